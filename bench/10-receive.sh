#!/usr/bin/env bash
# Local receive throughput: LocalBackend::Receive of an LZ4 stream (decoded and
# piped into `zfs recv`) against `lz4 -d | zfs recv` and against the bare
# decoder `lz4 -d > /dev/null` on the same stream, in interleaved rounds, with
# the stand-in zfs. Beside them the ceiling of any receive fed through a pipe
# on this machine: the decoded stream itself, `cat stream | zfs recv`. Also Receive's peak RSS for a small and the
# large stream: it must not grow with the stream.
# RECEIVE_BENCH_SIZE (default 4G) sets the stream's content size.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
size="${RECEIVE_BENCH_SIZE:-4G}"
rounds="${RECEIVE_BENCH_ROUNDS:-3}"
bin="$build/bench/floe_bench_receive"
need_files "$bin" "$build/zfs-standin/zfs"
need_tools lz4

bench_work receive
export ZFS_STANDIN_ROOT="$work/zfs-root"
mkdir -p "$ZFS_STANDIN_ROOT"
export PATH="$build/zfs-standin:$PATH"
recv_opts=(-F -u -x mountpoint -x sharenfs -x sharesmb -o canmount=noauto)

lz4_stream srcbig "$size" 1 "$work/big.lz4"
lz4_stream srcsmall 256M 2 "$work/small.lz4"
zfs create dst
big_bytes=$(stat -c %s "$work/big.lz4")
lz4 -d -c < "$work/big.lz4" > "$work/big.raw"
content=$(zfs send -nP srcbig@s | awk '$1 == "size" {print $2}')

r_pipe="" r_dec="" r_cat="" m_ours="" m_pipe="" m_dec="" m_cat=""
rss_big=0
for i in $(seq 1 "$rounds"); do
  # The bare decoder: lz4's own speed with nothing downstream.
  t0=$(now)
  lz4 -d -c < "$work/big.lz4" > /dev/null
  t1=$(now)
  dec=$(calc "$t1 - $t0")

  t0=$(now)
  lz4 -d -c < "$work/big.lz4" | zfs recv "${recv_opts[@]}" "dst/ref$i@s"
  t1=$(now)
  ref=$(calc "$t1 - $t0")
  zfs destroy "dst/ref$i@s"

  t0=$(now)
  cat "$work/big.raw" | zfs recv "${recv_opts[@]}" "dst/cat$i@s"
  t1=$(now)
  cat_s=$(calc "$t1 - $t0")
  zfs destroy "dst/cat$i@s"

  out=$("$bin" "dst/ours$i@s" --compressed < "$work/big.lz4" 2>/dev/null)
  ours=$(echo "$out" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p')
  rss=$(echo "$out" | sed -n 's/.*maxrss_kib=\([0-9]*\).*/\1/p')
  zfs destroy "dst/ours$i@s"
  [ "$rss" -gt "$rss_big" ] && rss_big=$rss
  printf "  round %d: lz4 -d > /dev/null %.2f s   lz4 -d | zfs recv %.2f s   cat | zfs recv %.2f s   Receive %.2f s\n" \
    "$i" "$dec" "$ref" "$cat_s" "$ours"
  r_pipe="$r_pipe $(calc "$ref / $ours")"
  r_dec="$r_dec $(calc "$dec / $ours")"
  m_ours="$m_ours $(mbs "$content" "$ours")"
  m_pipe="$m_pipe $(mbs "$content" "$ref")"
  m_dec="$m_dec $(mbs "$content" "$dec")"
  r_cat="$r_cat $(calc "$cat_s / $ours")"
  m_cat="$m_cat $(mbs "$content" "$cat_s")"
done
small=$("$bin" dst/small@s --compressed < "$work/small.lz4" 2>/dev/null)
rss_small=$(echo "$small" | sed -n 's/.*maxrss_kib=\([0-9]*\).*/\1/p')

printf "stream: %s of content, %d bytes LZ4 (-B7); %d interleaved rounds, medians of per-round figures\n" \
  "$size" "$big_bytes" "$rounds"
printf "  lz4 -d > /dev/null : %7.1f MB/s of content (the decoder alone)\n" "$(echo $m_dec | median)"
printf "  lz4 -d | zfs recv  : %7.1f MB/s of content\n" "$(echo $m_pipe | median)"
printf "  cat | zfs recv     : %7.1f MB/s of content (the pipe into zfs recv alone: no receive fed by a pipe goes faster)\n" \
  "$(echo $m_cat | median)"
printf "  Receive            : %7.1f MB/s of content (goal >= 1500)\n" "$(echo $m_ours | median)"
printf "  ratio Receive/cat | zfs recv: %.2f (1.00 is the pipe's ceiling)\n" "$(echo $r_cat | median)"
printf "  ratio Receive/pipe : %.2f\n" "$(echo $r_pipe | median)"
printf "  ratio Receive/lz4 -d alone: %.2f (goal >= 1.5)\n" "$(echo $r_dec | median)"
printf "  Receive peak RSS   : %d KiB for %s, %d KiB for 256M\n" "$rss_big" "$size" "$rss_small"
