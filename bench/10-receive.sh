#!/usr/bin/env bash
# Local receive throughput: LocalBackend::Receive of an LZ4 stream (decoded and
# piped into `zfs recv`) against `lz4 -d | zfs recv` on the same stream, in the
# same run, with the stand-in zfs. Also Receive's peak RSS for a small and the
# large stream: it must not grow with the stream.
# RECEIVE_BENCH_SIZE (default 4G) sets the stream's content size.
set -euo pipefail
root="${FLOE_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}"
build="${FLOE_BUILD:-$root/build}"
size="${RECEIVE_BENCH_SIZE:-4G}"
rounds="${RECEIVE_BENCH_ROUNDS:-3}"
bin="$build/bench/floe_bench_receive"
[ -x "$bin" ] || { echo "missing $bin (build first)"; exit 1; }
[ -x "$build/zfs-standin/zfs" ] || { echo "missing $build/zfs-standin/zfs (build first)"; exit 1; }
command -v lz4 >/dev/null || { echo "lz4 not installed"; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export ZFS_STANDIN_ROOT="$work/zfs-root"
mkdir -p "$ZFS_STANDIN_ROOT"
export PATH="$build/zfs-standin:$PATH"
recv_opts=(-F -u -x mountpoint -x sharenfs -x sharesmb -o canmount=noauto)

make_stream() {  # name size seed
  zfs create -o "standin:synthetic=$2:$3" "src$1"
  zfs snapshot "src$1@s"
  zfs send "src$1@s" | lz4 -q -B7 > "$work/$1.lz4"
}
make_stream big "$size" 1
make_stream small 256M 2
zfs create dst
big_bytes=$(stat -c %s "$work/big.lz4")
content=$(zfs send -nP srcbig@s | awk '$1 == "size" {print $2}')

now() { date +%s.%N; }
best_ref=""
best_ours=""
rss_big=0
for i in $(seq 1 "$rounds"); do
  t0=$(now)
  lz4 -d -c < "$work/big.lz4" | zfs recv "${recv_opts[@]}" "dst/ref$i@s"
  t1=$(now)
  ref=$(echo "$t1 - $t0" | bc -l)
  zfs destroy "dst/ref$i@s"

  out=$("$bin" "dst/ours$i@s" --compressed < "$work/big.lz4" 2>/dev/null)
  ours=$(echo "$out" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p')
  rss=$(echo "$out" | sed -n 's/.*maxrss_kib=\([0-9]*\).*/\1/p')
  zfs destroy "dst/ours$i@s"
  [ "$rss" -gt "$rss_big" ] && rss_big=$rss
  printf "  round %d: lz4 -d | zfs recv %.2f s   Receive %.2f s\n" "$i" "$ref" "$ours"
  if [ -z "$best_ref" ] || [ "$(echo "$ref < $best_ref" | bc -l)" = 1 ]; then best_ref=$ref; fi
  if [ -z "$best_ours" ] || [ "$(echo "$ours < $best_ours" | bc -l)" = 1 ]; then best_ours=$ours; fi
done
small=$("$bin" dst/small@s --compressed < "$work/small.lz4" 2>/dev/null)
rss_small=$(echo "$small" | sed -n 's/.*maxrss_kib=\([0-9]*\).*/\1/p')

mbs() { echo "$1 / $2 / 1000000" | bc -l; }
printf "stream: %s of content, %d bytes LZ4 (-B7); best of %d rounds\n" "$size" "$big_bytes" "$rounds"
printf "  lz4 -d | zfs recv  : %7.1f MB/s of content (%.2f s)\n" "$(mbs "$content" "$best_ref")" "$best_ref"
printf "  Receive            : %7.1f MB/s of content (%.2f s)\n" "$(mbs "$content" "$best_ours")" "$best_ours"
printf "  ratio Receive/ref  : %.2f (goal >= 0.95)\n" "$(echo "$best_ref / $best_ours" | bc -l)"
printf "  Receive peak RSS   : %d KiB for %s, %d KiB for 256M\n" "$rss_big" "$size" "$rss_small"
