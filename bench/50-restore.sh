#!/usr/bin/env bash
# floesend restore end to end: a synthetic dataset backed up into floekeep
# (local ZFS backend, stand-in zfs), then `floesend restore` of it against
# `curl /download | zfs recv` of the same snapshot, interleaved over
# RESTORE_BENCH_ROUNDS rounds (default 3; the median and the spread of each
# are printed, and the ratio is the median of the per-round ratios); and the
# client's peak memory for a small and a large stream, which must not grow
# with the stream (the download is never held whole).
# RESTORE_BENCH_SIZE (default 2G) sets the dataset's size.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
size="${RESTORE_BENCH_SIZE:-2G}"
rounds="${RESTORE_BENCH_ROUNDS:-3}"
tool="$build/bench/floe_bench_floesend"
need_files "$tool" "$floekeep" "$build/src/apps/floesend" "$build/zfs-standin/zfs"
need_tools node curl

bench_work restore
export PATH="$build/zfs-standin:$PATH"
czfs() { ZFS_STANDIN_ROOT="$work/client-zfs" zfs "$@"; }
szfs() { ZFS_STANDIN_ROOT="$work/server-zfs" zfs "$@"; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" "$2" | tail -1; }

szfs standin-pool backup
key="$(openssl rand -hex 24)"
start_floekeep "$work/server" ZFS_STANDIN_ROOT="$work/server-zfs" S3_ENABLED=false
mkdir -p "$work/client"
czfs standin-pool tank
for dataset in "small:256M:8" "bench:$size:7"; do
  IFS=: read -r id sz seed <<<"$dataset"
  admin_post /admin/client/create \
    "{\"client_id\":\"$id\",\"api_key\":\"$key\",\"max_size_bytes\":1099511627776,\"dataset\":\"backup/$id\",\"storage_type\":\"local\",\"enabled\":true}"
  czfs create -o "standin:synthetic=$sz:$seed" "tank/$id"
  (cd "$work/client" && ZFS_STANDIN_ROOT="$work/client-zfs" SERVER_URL="$url" CLIENT_ID="$id" API_KEY="$key" \
    LOCAL_DATASET="tank/$id" "$build/src/apps/floesend" snap) >"$work/snap.out" || { cat "$work/snap.out"; exit 1; }
done
restore() {  # client target figures-file
  # `latest` is the newest snapshot of LOCAL_DATASET, the dataset backed up.
  (cd "$work/client" && ZFS_STANDIN_ROOT="$work/client-zfs" SERVER_URL="$url" CLIENT_ID="$1" API_KEY="$key" \
    LOCAL_DATASET="tank/$1" \
    "$tool" run "$build/src/apps/floesend" restore latest "$2") >"$work/restore.out" 2>"$3" || true
  grep -q "Restore completed" "$work/restore.out" || { cat "$work/restore.out" "$server_log"; exit 1; }
}
restore small tank/small-restored "$work/small.fig"
snapname=$(czfs list -t snapshot -H -o name -r tank/bench | grep '^tank/bench@' | tail -1)
content=$(czfs send -nP "$snapname" | awk '$1 == "size" {print $2}')
id=$(curl -sf -H "X-API-Key: $key" "$url/snapshots/bench" |
  node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).snapshots[0].snapshot_id))')

ours="" ref="" ratio="" rss=""
for i in $(seq "$rounds"); do
  restore bench "tank/bench-restored$i" "$work/big$i.fig"
  s=$(field seconds "$work/big$i.fig")
  t0=$(now)
  curl -sf -G -H "X-API-Key: $key" "$url/download" --data-urlencode client_id=bench --data-urlencode "snapshot_id=$id" |
    czfs recv "tank/reference$i"
  r=$(calc "$(now) - $t0")
  [ "$(czfs standin-digest "tank/reference$i")" = "$(czfs standin-digest "tank/bench-restored$i")" ] ||
    { echo "restores differ"; exit 1; }
  # Each round's targets go before the next, so that every round writes
  # into the same room.
  czfs destroy -r "tank/reference$i" >/dev/null 2>&1 || true
  czfs destroy -r "tank/bench-restored$i" >/dev/null 2>&1 || true
  printf "round %d: floesend restore %.2f s, curl /download | zfs recv %.2f s\n" "$i" "$s" "$r"
  ours="$ours $s" ref="$ref $r" ratio="$ratio $(calc "$r / $s")" rss="$rss $(field maxrss_kib "$work/big$i.fig")"
done
spread() { tr ' ' '\n' | grep . | sort -g | awk 'NR == 1 {a = $1} {b = $1} END {printf "%.2f-%.2f", a, b}'; }
m_ours=$(echo "$ours" | median) m_ref=$(echo "$ref" | median)

printf "snapshot: %s synthetic (%d bytes of stream), local backend, %d interleaved rounds (median, spread)\n" \
  "$size" "$content" "$rounds"
printf "  floesend restore                 : %7.1f MB/s (%.2f s; %s s)\n" "$(mbs "$content" "$m_ours")" "$m_ours" \
  "$(echo "$ours" | spread)"
printf "  curl /download | zfs recv        : %7.1f MB/s (%.2f s; %s s)\n" "$(mbs "$content" "$m_ref")" "$m_ref" \
  "$(echo "$ref" | spread)"
printf "  ratio floesend/pipeline          : %.2f (median of the rounds' ratios; %s)\n" "$(echo "$ratio" | median)" \
  "$(echo "$ratio" | spread)"
printf "client peak RSS (floesend, or its zfs child if larger): %d KiB for %s (highest of the rounds), %d KiB for 256M\n" \
  "$(echo "$rss" | tr ' ' '\n' | grep . | sort -n | tail -1)" "$size" "$(field maxrss_kib "$work/small.fig")"
