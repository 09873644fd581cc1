#!/usr/bin/env bash
# floekeep's memory around a burst of concurrent S3 uploads: resident memory
# when idle, its peak during BURST_UPLOADS (default 16) uploads at once into
# the test store (tests/s3/launcher.js), and resident memory once they are
# over. Goals (printed): under 30 MiB per concurrent upload above idle, and
# back within 10 MiB of idle after the burst.
# BURST_SIZE sets each stream's content size (default 128M).
set -euo pipefail
root="${FLOE_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}"
build="${FLOE_BUILD:-$root/build}"
uploads="${BURST_UPLOADS:-16}"
size="${BURST_SIZE:-128M}"
floekeep="$build/src/apps/floekeep"
for f in "$floekeep" "$build/zfs-standin/zfs"; do
  [ -x "$f" ] || { echo "missing $f (build first)"; exit 1; }
done
for t in lz4 curl node python3; do
  command -v "$t" >/dev/null || { echo "$t not installed"; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/floe-burst-bench.XXXXXX")"
server_pid=""
launcher_pid=""
cleanup() {
  for p in $server_pid $launcher_pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export PATH="$build/zfs-standin:$PATH"
export ZFS_STANDIN_ROOT="$work/zfs-root"
mkdir -p "$ZFS_STANDIN_ROOT"
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status"; }

zfs standin-pool tank
zfs create -o "standin:synthetic=$size:3" tank/src
zfs snapshot tank/src@s
zfs send tank/src@s | lz4 -q -B7 >"$work/stream.lz4"

access="bench-$(openssl rand -hex 4)" secret="$(openssl rand -hex 16)"
node "$root/tests/s3/launcher.js" --port 0 --dir "$work/store" \
  --access-key "$access" --secret-key "$secret" >"$work/launcher.out" 2>"$work/launcher.err" &
launcher_pid=$!
for _ in $(seq 200); do grep -q '^listening on ' "$work/launcher.out" && break; sleep 0.05; done
s3_port="$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/launcher.out")"
[ -n "$s3_port" ] || { echo "test store did not start: $(cat "$work/launcher.err")"; exit 1; }

port=$(free_port)
url="http://127.0.0.1:$port"
pw="$(openssl rand -hex 12)" key="$(openssl rand -hex 24)"
mkdir -p "$work/server"
(cd "$work/server" && exec env PORT="$port" DEFAULT_ADMIN_PASSWORD="$pw" S3_ENABLED=true \
  S3_ENDPOINT="127.0.0.1:$s3_port" S3_USE_SSL=false S3_ACCESS_KEY="$access" S3_SECRET_KEY="$secret" \
  S3_BUCKET=burst "$floekeep") >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 200); do curl -sf "$url/health" >/dev/null && break; sleep 0.05; done
curl -sf -c "$work/cookies" -H 'Content-Type: application/json' \
  -d "{\"username\":\"admin\",\"password\":\"$pw\"}" "$url/admin/login" >/dev/null
for i in $(seq "$uploads"); do
  curl -sf -b "$work/cookies" -H 'Content-Type: application/json' \
    -d "{\"client_id\":\"c$i\",\"api_key\":\"$key\",\"max_size_bytes\":1099511627776,\"dataset\":\"tank/c$i\",\"storage_type\":\"s3\",\"enabled\":true}" \
    "$url/admin/client/create" >/dev/null
done

upload() {  # client
  local neg k
  neg=$(curl -sS --fail -H 'Content-Type: application/json' \
    -d "{\"client_id\":\"$1\",\"api_key\":\"$key\",\"dataset_name\":\"bench\",\"compressed\":true,\"estimated_size\":1}" \
    "$url/upload")
  k=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["storage_key"])' "$neg")
  curl -sS --fail -o /dev/null -X POST -H 'Transfer-Encoding: chunked' -T "$work/stream.lz4" \
    -H "X-API-Key: $key" -H "X-Storage-Key: $k" -H "X-Dataset-Name: bench" \
    -H "X-Compressed: true" -H "X-Incremental: false" "$url/upload-stream/$1"
}

# Idle after one warm-up upload (the first request pays for pools and libraries).
upload c1
sleep 1
idle=$(rss_kib)
echo 5 >"/proc/$server_pid/clear_refs" 2>/dev/null || true
t0=$(date +%s.%N)
pids=""
for i in $(seq "$uploads"); do upload "c$i" & pids="$pids $!"; done
failed=0
for p in $pids; do wait "$p" || failed=$((failed + 1)); done
t1=$(date +%s.%N)
peak=$(hwm_kib)
sleep 2
after=$(rss_kib)
[ "$failed" -eq 0 ] || { echo "$failed uploads failed"; tail -20 "$work/server.log"; exit 1; }

printf "%d concurrent S3 uploads of %s (%d bytes LZ4 each) in %.1f s\n" "$uploads" "$size" \
  "$(stat -c %s "$work/stream.lz4")" "$(echo "$t1 - $t0" | bc -l)"
printf "  floekeep idle %d KiB, peak %d KiB (%.1f MiB per upload above idle; goal < 30)\n" "$idle" "$peak" \
  "$(echo "($peak - $idle) / 1024 / $uploads" | bc -l)"
printf "  after the burst %d KiB (%.1f MiB above idle; goal < 10)\n" "$after" "$(echo "($after - $idle) / 1024" | bc -l)"
