#!/usr/bin/env bash
# floesend restore end to end: a synthetic dataset backed up into floekeep
# (local ZFS backend, stand-in zfs), then `floesend restore` of it against
# `curl /download | zfs recv` of the same snapshot, in the same run; and the
# client's peak memory for a small and a large stream, which must not grow
# with the stream (the download is never held whole).
# RESTORE_BENCH_SIZE (default 2G) sets the dataset's size.
set -euo pipefail
root="${FLOE_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}"
build="${FLOE_BUILD:-$root/build}"
size="${RESTORE_BENCH_SIZE:-2G}"
tool="$build/bench/floe_bench_floesend"
for f in "$tool" "$build/src/apps/floekeep" "$build/src/apps/floesend" "$build/zfs-standin/zfs"; do
  [ -x "$f" ] || { echo "missing $f (build first)"; exit 1; }
done
command -v node >/dev/null || { echo "node not installed"; exit 1; }

work="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
export PATH="$build/zfs-standin:$PATH"
czfs() { ZFS_STANDIN_ROOT="$work/client-zfs" zfs "$@"; }
szfs() { ZFS_STANDIN_ROOT="$work/server-zfs" zfs "$@"; }
now() { date +%s.%N; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" "$2" | tail -1; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
mbs() { calc "$1 / $2 / 1000000"; }

szfs standin-pool backup
port=$(node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
url="http://127.0.0.1:$port"
pw="$(openssl rand -hex 12)"
key="$(openssl rand -hex 24)"
mkdir -p "$work/server" "$work/client"
(cd "$work/server" && ZFS_STANDIN_ROOT="$work/server-zfs" PORT="$port" S3_ENABLED=false \
  DEFAULT_ADMIN_PASSWORD="$pw" exec "$build/src/apps/floekeep") >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 200); do curl -sf "$url/health" >/dev/null && break; sleep 0.05; done
curl -sf -c "$work/cookies" -H 'Content-Type: application/json' \
  -d "{\"username\":\"admin\",\"password\":\"$pw\"}" "$url/admin/login" >/dev/null
czfs standin-pool tank
for dataset in "small:256M:8" "bench:$size:7"; do
  IFS=: read -r id sz seed <<<"$dataset"
  curl -sf -b "$work/cookies" -H 'Content-Type: application/json' \
    -d "{\"client_id\":\"$id\",\"api_key\":\"$key\",\"max_size_bytes\":1099511627776,\"dataset\":\"backup/$id\",\"storage_type\":\"local\",\"enabled\":true}" \
    "$url/admin/client/create" >/dev/null
  czfs create -o "standin:synthetic=$sz:$seed" "tank/$id"
  (cd "$work/client" && ZFS_STANDIN_ROOT="$work/client-zfs" SERVER_URL="$url" CLIENT_ID="$id" API_KEY="$key" \
    LOCAL_DATASET="tank/$id" "$build/src/apps/floesend" snap) >"$work/snap.out" || { cat "$work/snap.out"; exit 1; }
done
restore() {  # client target figures-file
  (cd "$work/client" && ZFS_STANDIN_ROOT="$work/client-zfs" SERVER_URL="$url" CLIENT_ID="$1" API_KEY="$key" \
    "$tool" run "$build/src/apps/floesend" restore latest "$2") >"$work/restore.out" 2>"$3" || true
  grep -q "Restore completed" "$work/restore.out" || { cat "$work/restore.out" "$work/server.log"; exit 1; }
}
restore small tank/small-restored "$work/small.fig"
restore bench tank/bench-restored "$work/big.fig"
ours=$(field seconds "$work/big.fig")
snapname=$(czfs list -t snapshot -H -o name -r tank/bench | grep '^tank/bench@' | tail -1)
content=$(czfs send -nP "$snapname" | awk '$1 == "size" {print $2}')
id=$(curl -sf -H "X-API-Key: $key" "$url/snapshots/bench" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).snapshots[0].snapshot_id))')
t0=$(now)
curl -sf -G -H "X-API-Key: $key" "$url/download" --data-urlencode client_id=bench --data-urlencode "snapshot_id=$id" |
  czfs recv tank/reference
t1=$(now)
ref=$(calc "$t1 - $t0")
[ "$(czfs standin-digest tank/reference)" = "$(czfs standin-digest tank/bench-restored)" ] || { echo "restores differ"; exit 1; }

printf "snapshot: %s synthetic (%d bytes of stream), local backend\n" "$size" "$content"
printf "  floesend restore                 : %7.1f MB/s (%.2f s)\n" "$(mbs "$content" "$ours")" "$ours"
printf "  curl /download | zfs recv        : %7.1f MB/s (%.2f s)\n" "$(mbs "$content" "$ref")" "$ref"
printf "  ratio floesend/pipeline          : %.2f\n" "$(calc "$ref / $ours")"
printf "client peak RSS (floesend, or its zfs child if larger): %d KiB for %s, %d KiB for 256M\n" \
  "$(field maxrss_kib "$work/big.fig")" "$size" "$(field maxrss_kib "$work/small.fig")"
