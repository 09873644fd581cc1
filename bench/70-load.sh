#!/usr/bin/env bash
# floekeep under load: LOAD_BENCH_UPLOADS concurrent uploads into the local
# backend (stand-in zfs), beside LOAD_BENCH_IDLE idle connections and
# LOAD_BENCH_HEADERS connections that send nearly 1 MiB of header and stop.
# Prints failures, crashes and records lost (all must be 0), the server's peak
# memory and the /health p99 latency during the load beside the same with no
# load. The server runs with MAX_UPLOADS set to the upload count.
#
# LOAD_BENCH_UPLOADS      concurrent uploads (default 64)
# LOAD_BENCH_UPLOAD_SIZE  content size of each upload's stream (default 64M)
# LOAD_BENCH_IDLE         idle connections (default 2000)
# LOAD_BENCH_HEADERS      header-heavy connections (default 100)
set -euo pipefail
root="${FLOE_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}"
build="${FLOE_BUILD:-$root/build}"
uploads="${LOAD_BENCH_UPLOADS:-64}"
size="${LOAD_BENCH_UPLOAD_SIZE:-64M}"
floekeep="$build/src/apps/floekeep"
for f in "$floekeep" "$build/zfs-standin/zfs"; do
  [ -x "$f" ] || { echo "missing $f (build first)"; exit 1; }
done
for t in curl python3; do
  command -v "$t" >/dev/null || { echo "$t not installed"; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/floe-load-bench.XXXXXX")"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export PATH="$build/zfs-standin:$PATH"
export ZFS_STANDIN_ROOT="$work/zfs-root"
mkdir -p "$ZFS_STANDIN_ROOT"
zfs standin-pool tank
zfs create -o "standin:synthetic=$size:7" tank/src
zfs snapshot tank/src@s
zfs send tank/src@s >"$work/stream"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
url="http://127.0.0.1:$port"
api_key="$(openssl rand -hex 24)"
admin_pw="$(openssl rand -hex 12)"
# The client side needs a descriptor per held connection too.
ulimit -n "$(ulimit -Hn)"
# Every connection comes from loopback here: the caps per address are off,
# as they would be behind a proxy that all clients reach the server through.
(cd "$work" && exec env PORT="$port" DEFAULT_ADMIN_PASSWORD="$admin_pw" S3_ENABLED=false \
  MAX_UPLOADS="$uploads" MAX_CONNECTIONS_PER_ADDRESS=0 MAX_PENDING_PER_ADDRESS=0 "$floekeep") >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 200); do curl -sf "$url/health" >/dev/null && break; sleep 0.05; done
curl -sf "$url/health" >/dev/null || { echo "floekeep did not start:"; cat "$work/server.log"; exit 1; }
cookie=$(curl -sf -D - -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"username\":\"admin\",\"password\":\"$admin_pw\"}" "$url/admin/login" |
  sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\);.*/\1/p')
for n in $(seq 0 $((uploads - 1))); do
  curl -sf -H "Cookie: $cookie" -H 'Content-Type: application/json' \
    -d "{\"client_id\":\"c$n\",\"api_key\":\"$api_key\",\"dataset\":\"tank/c$n\",\"storage_type\":\"local\",\"enabled\":true,\"max_size_bytes\":1099511627776}" \
    "$url/admin/client/create" >/dev/null
done

status=0
LOAD_PORT="$port" LOAD_PID="$server_pid" LOAD_STREAM="$work/stream" LOAD_API_KEY="$api_key" \
  LOAD_COOKIE="$cookie" LOAD_BENCH_UPLOADS="$uploads" python3 "$root/bench/load/load.py" || status=$?
{ grep -a "http:" "$work/server.log" || true; } | head -5 | sed "s/^/  server: /"
exit $status
