#!/usr/bin/env bash
# The stream walker (verifying a stored stream: framing and every fletcher-4)
# on one core, over a synthetic stream of the stand-in zfs read from a file,
# beside `cat file > /dev/null` on the same file: the walk should cost little
# more than reading the bytes. It must run at well over 1 GB/s.
# WALK_BENCH_SIZE (default 4G) sets the stream's content size.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
size="${WALK_BENCH_SIZE:-4G}"
rounds="${WALK_BENCH_ROUNDS:-3}"
bin="$build/bench/floe_bench_walk"
need_files "$bin" "$build/zfs-standin/zfs"

bench_work walk
export ZFS_STANDIN_ROOT="$work/zfs-root"
mkdir -p "$ZFS_STANDIN_ROOT"
export PATH="$build/zfs-standin:$PATH"
zfs create tank
zfs create -o "standin:synthetic=$size:3" tank/src
zfs snapshot tank/src@s
zfs send tank/src@s > "$work/stream"
bytes=$(stat -c %s "$work/stream")

r_walk="" r_cat=""
for i in $(seq 1 "$rounds"); do
  t0=$(now)
  cat "$work/stream" > /dev/null
  t1=$(now)
  cat_s=$(calc "$t1 - $t0")
  out=$("$bin" < "$work/stream")
  walk=$(echo "$out" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p')
  printf "  round %d: cat > /dev/null %.2f s   walk %.2f s\n" "$i" "$cat_s" "$walk"
  r_walk="$r_walk $(mbs "$bytes" "$walk")"
  r_cat="$r_cat $(mbs "$bytes" "$cat_s")"
done
printf "stream walk of %s bytes: %.0f MB/s (median of %d)   reference cat > /dev/null: %.0f MB/s\n" \
  "$bytes" "$(echo "$r_walk" | median)" "$rounds" "$(echo "$r_cat" | median)"
