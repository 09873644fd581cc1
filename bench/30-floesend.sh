#!/usr/bin/env bash
# floesend end to end and its compressors, in interleaved rounds on one
# synthetic dataset:
#   - `floesend snap` into floekeep (local ZFS backend, stand-in zfs) with 1
#     and 4 compression threads (and zstd when the server offers it) against
#     the direct pipe `zfs send | lz4 -B7 | lz4 -d | zfs recv`;
#   - the client side alone (`floesend snap` into an HTTP sink);
#   - the compressors alone on the same stream into the same byte-counting
#     sink: floesend's LZ4 frame (1 and 4 workers) against `lz4 -B7`, its
#     zstd mode against `zstd -T4` at the same level;
#   - compressed size per codec, peak memory of floesend (or its zfs child if
#     larger) and of floekeep during each backup;
#   - `/status` latency (p50, p99) while the backups run and record themselves.
# Ratios are taken per round, then their median is reported, never best
# against best. Every pipe of the reference pipelines is 1 MiB, as floesend
# makes the pipe from its `zfs send` and floekeep the pipe to its `zfs recv`
# (`floe_bench_floesend pipe`), so that the tools are compared on the same
# pipes as the project.
# FLOESEND_BENCH_SIZE (default 4G), FLOESEND_BENCH_ROUNDS (default 3),
# FLOESEND_BENCH_ZSTD_LEVEL (default 3).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
size="${FLOESEND_BENCH_SIZE:-4G}"
rounds="${FLOESEND_BENCH_ROUNDS:-3}"
level="${FLOESEND_BENCH_ZSTD_LEVEL:-3}"
tool="$build/bench/floe_bench_floesend"
need_files "$tool" "$floekeep" "$build/src/apps/floesend" "$build/zfs-standin/zfs"
need_tools lz4 zstd node python3

bench_work floesend
export PATH="$build/zfs-standin:$PATH"
czfs() { ZFS_STANDIN_ROOT="$work/client-zfs" zfs "$@"; }
szfs() { ZFS_STANDIN_ROOT="$work/server-zfs" zfs "$@"; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" "$2" | tail -1; }

# The server, with an administrator to register the clients.
szfs standin-pool backup
key="$(openssl rand -hex 24)"
start_floekeep "$work/server" ZFS_STANDIN_ROOT="$work/server-zfs" S3_ENABLED=false
register() {
  admin_post /admin/client/create \
    "{\"client_id\":\"$1\",\"api_key\":\"$key\",\"max_size_bytes\":1099511627776,\"dataset\":\"backup/$1\",\"storage_type\":\"local\",\"enabled\":true}"
}
# Does this server accept zstd? (the negotiation reply names its codecs)
register probe
offers_zstd=0
curl -sf -H 'Content-Type: application/json' \
  -d "{\"api_key\":\"$key\",\"client_id\":\"probe\",\"codec\":\"zstd\",\"compressed\":true,\"dataset_name\":\"tank/x\",\"estimated_size\":1,\"incremental\":false,\"timestamp\":\"2025-01-01T00:00:00Z\"}" \
  "$url/upload" | grep -q '"zstd"' && offers_zstd=1
modes="t1 t4"
[ $offers_zstd = 1 ] && modes="$modes zstd"

# The HTTP sink for the client side alone: accepts the negotiation (offering
# zstd) and discards the body.
node -e '
const s = require("http").createServer((req, res) => {
  let n = 0;
  req.on("data", d => { n += d.length; }).on("end", () => {
    res.setHeader("Content-Type", "application/json");
    res.end(req.url === "/upload"
      ? JSON.stringify({success: true, message: "", upload_url: "/upload-stream/bench", upload_method: "sink", storage_key: "k", codecs: ["lz4", "zstd"]})
      : JSON.stringify({success: true, message: "", size: n}));
  });
});
s.listen(0, "127.0.0.1", () => console.log(s.address().port));' >"$work/sink.port" &
sink_pid=$!
bench_pids="$sink_pid"
for _ in $(seq 1 100); do [ -s "$work/sink.port" ] && break; sleep 0.05; done
sink_url="http://127.0.0.1:$(cat "$work/sink.port")"

czfs standin-pool tank
mkdir -p "$work/client"
mode_env() {  # mode -> env assignments
  case "$1" in
    t1) echo "COMPRESS=true COMPRESS_THREADS=1" ;;
    t4) echo "COMPRESS=true COMPRESS_THREADS=4" ;;
    zstd) echo "COMPRESS=zstd COMPRESS_THREADS=4 ZSTD_LEVEL=$level" ;;
  esac
}
# Asks /status of the probe client every 20 ms until the file $1.stop exists;
# one latency in milliseconds per line.
status_probe() {
  while [ ! -e "$1.stop" ]; do
    curl -s -o /dev/null -w '%{time_total}\n' "$url/status?client_id=probe&api_key=$key" | awk '{printf "%.3f\n", $1 * 1000}' >>"$1"
    sleep 0.02
  done
}
# snap client dataset mode figures-file server-url: a full backup of a fresh
# synthetic dataset (same size and seed every time, so the same content).
snap() {
  czfs create -o "standin:synthetic=$size:7" "$2"
  [ "$5" = "$url" ] && echo 5 > "/proc/$server_pid/clear_refs" 2>/dev/null || true
  (cd "$work/client" && env $(mode_env "$3") ZFS_STANDIN_ROOT="$work/client-zfs" SERVER_URL="$5" CLIENT_ID="$1" \
    API_KEY="$key" LOCAL_DATASET="$2" LOCK_DIR="$work/locks" "$tool" run "$build/src/apps/floesend" snap) >"$work/snap.out" 2>"$4" || true
  grep -q "Full backup completed" "$work/snap.out" || { cat "$work/snap.out" "$server_log"; exit 1; }
  if [ "$5" = "$url" ]; then
    echo "server_hwm_kib=$(awk '/VmHWM/ {print $2}' "/proc/$server_pid/status")" >>"$4"
  fi
}
# Compression alone: `zfs send` through CMD into the counting sink.
compress_run() {  # snapshot figures-file cmd...
  local snapname=$1 fig=$2
  shift 2
  local t0 t1 bytes
  t0=$(now)
  bytes=$(czfs send "$snapname" | "$tool" pipe "$@" 2>"$fig.err" | "$tool" count)
  t1=$(now)
  echo "seconds=$(calc "$t1 - $t0") bytes=$bytes maxrss_kib=$(field maxrss_kib "$fig.err")" >"$fig"
}

declare -A col
add() { col[$1]="${col[$1]:-} $2"; }
for i in $(seq 1 "$rounds"); do
  status_probe "$work/status.ms" &
  probe_pid=$!
  bench_pids="$sink_pid $probe_pid"
  for m in $modes; do
    register "r$i$m"
    snap "r$i$m" "tank/r$i$m" "$m" "$work/r$i$m.fig" "$url"
  done
  touch "$work/status.ms.stop"
  wait "$probe_pid" 2>/dev/null || true
  bench_pids="$sink_pid"
  rm -f "$work/status.ms.stop"
  snapname=$(czfs list -t snapshot -H -o name -r tank/r${i}t1 | tail -1)
  content=$(czfs send -nP "$snapname" | awk '$1 == "size" {print $2}')
  t0=$(now)
  czfs send "$snapname" | "$tool" pipe lz4 -q -B7 -c | "$tool" pipe lz4 -q -d -c |
    "$tool" pipe env ZFS_STANDIN_ROOT="$work/server-zfs" zfs recv -F "backup/ref$i"
  t1=$(now)
  ref=$(calc "$t1 - $t0")
  szfs destroy -r "backup/ref$i" >/dev/null 2>&1 || true
  for m in $modes; do szfs destroy -r "backup/r$i$m" >/dev/null 2>&1 || true; done

  # The client side alone, into the sink.
  for m in t1 t4; do snap sink "tank/s$i$m" "$m" "$work/s$i$m.fig" "$sink_url"; done

  # Compression alone (the generator alone as the floor).
  t0=$(now); czfs send "$snapname" | "$tool" count >/dev/null; t1=$(now)
  gen=$(calc "$t1 - $t0")
  compress_run "$snapname" "$work/c$i.lz4" lz4 -q -B7 -c
  compress_run "$snapname" "$work/c$i.t1" "$tool" compress lz4 1
  compress_run "$snapname" "$work/c$i.t4" "$tool" compress lz4 4
  compress_run "$snapname" "$work/c$i.zstd" zstd -q -T4 "-$level" -c
  compress_run "$snapname" "$work/c$i.ours-zstd" "$tool" compress zstd 4 "$level"

  s_t1=$(field seconds "$work/r${i}t1.fig"); s_t4=$(field seconds "$work/r${i}t4.fig")
  printf "round %d: snap t1 %.2f s, t4 %.2f s, pipe %.2f s; sink t1 %.2f s, t4 %.2f s; send alone %.2f s\n" "$i" \
    "$s_t1" "$s_t4" "$ref" "$(field seconds "$work/s${i}t1.fig")" "$(field seconds "$work/s${i}t4.fig")" "$gen"
  printf "         compress: lz4 -B7 %.2f s, ours t1 %.2f s, t4 %.2f s; zstd -T4 -%s %.2f s, ours %.2f s\n" \
    "$(field seconds "$work/c$i.lz4")" "$(field seconds "$work/c$i.t1")" "$(field seconds "$work/c$i.t4")" "$level" \
    "$(field seconds "$work/c$i.zstd")" "$(field seconds "$work/c$i.ours-zstd")"
  add snap_t1 "$(calc "$ref / $s_t1")"
  add snap_t4 "$(calc "$ref / $s_t4")"
  add mbs_t1 "$(mbs "$content" "$s_t1")"
  add mbs_t4 "$(mbs "$content" "$s_t4")"
  add mbs_pipe "$(mbs "$content" "$ref")"
  add mbs_sink_t1 "$(mbs "$content" "$(field seconds "$work/s${i}t1.fig")")"
  add mbs_sink_t4 "$(mbs "$content" "$(field seconds "$work/s${i}t4.fig")")"
  if [ $offers_zstd = 1 ]; then
    add snap_zstd "$(calc "$ref / $(field seconds "$work/r${i}zstd.fig")")"
    add mbs_zstd "$(mbs "$content" "$(field seconds "$work/r${i}zstd.fig")")"
  fi
  add cmp_t1 "$(calc "$(field seconds "$work/c$i.lz4") / $(field seconds "$work/c$i.t1")")"
  add cmp_t4 "$(calc "$(field seconds "$work/c$i.lz4") / $(field seconds "$work/c$i.t4")")"
  add cmp_zstd "$(calc "$(field seconds "$work/c$i.zstd") / $(field seconds "$work/c$i.ours-zstd")")"
  add mbs_lz4 "$(mbs "$content" "$(field seconds "$work/c$i.lz4")")"
  add mbs_c_t1 "$(mbs "$content" "$(field seconds "$work/c$i.t1")")"
  add mbs_c_t4 "$(mbs "$content" "$(field seconds "$work/c$i.t4")")"
  add mbs_zstdtool "$(mbs "$content" "$(field seconds "$work/c$i.zstd")")"
  add mbs_c_zstd "$(mbs "$content" "$(field seconds "$work/c$i.ours-zstd")")"
  for m in $modes; do
    add rss_c_$m "$(field maxrss_kib "$work/r$i$m.fig")"
    add rss_s_$m "$(field server_hwm_kib "$work/r$i$m.fig")"
  done
done
med() { echo "${col[$1]}" | median; }
last=$rounds

printf "snapshot: %s synthetic (%d bytes of stream), %d interleaved rounds, medians of per-round figures\n" \
  "$size" "$content" "$rounds"
printf "  floesend snap -> floekeep, 1 thread   : %7.1f MB/s, %.2f x the pipe\n" "$(med mbs_t1)" "$(med snap_t1)"
printf "  floesend snap -> floekeep, 4 threads  : %7.1f MB/s, %.2f x the pipe   (goal: >= 2.5 x and >= 1000 MB/s)\n" \
  "$(med mbs_t4)" "$(med snap_t4)"
if [ $offers_zstd = 1 ]; then
  printf "  floesend snap -> floekeep, zstd -%s T4 : %7.1f MB/s, %.2f x the pipe\n" "$level" "$(med mbs_zstd)" "$(med snap_zstd)"
else
  printf "  floesend snap -> floekeep, zstd       : (this server does not offer zstd)\n"
fi
printf "  zfs send|lz4 -B7|lz4 -d|zfs recv      : %7.1f MB/s\n" "$(med mbs_pipe)"
printf "  floesend snap -> discarding HTTP sink : %7.1f MB/s with 1 thread, %7.1f MB/s with 4 (the client side alone)\n" \
  "$(med mbs_sink_t1)" "$(med mbs_sink_t4)"
printf "compression alone, stream from zfs send into one counting sink\n"
printf "  lz4 -B7                               : %7.1f MB/s, %d bytes (%.3f of the stream)\n" \
  "$(med mbs_lz4)" "$(field bytes "$work/c$last.lz4")" "$(calc "$(field bytes "$work/c$last.lz4") / $content")"
printf "  floesend LZ4 frame, 1 worker          : %7.1f MB/s, %.2f x lz4 -B7, %d bytes\n" \
  "$(med mbs_c_t1)" "$(med cmp_t1)" "$(field bytes "$work/c$last.t1")"
printf "  floesend LZ4 frame, 4 workers         : %7.1f MB/s, %.2f x lz4 -B7 (goal: >= 3 x), %d bytes\n" \
  "$(med mbs_c_t4)" "$(med cmp_t4)" "$(field bytes "$work/c$last.t4")"
printf "  zstd -T4 -%s                           : %7.1f MB/s, %d bytes (%.3f of the stream)\n" "$level" \
  "$(med mbs_zstdtool)" "$(field bytes "$work/c$last.zstd")" "$(calc "$(field bytes "$work/c$last.zstd") / $content")"
printf "  floesend zstd -%s, 4 workers           : %7.1f MB/s, %.2f x zstd -T4 (goal: >= 0.9), %d bytes (%.4f of zstd's)\n" \
  "$level" "$(med mbs_c_zstd)" "$(med cmp_zstd)" "$(field bytes "$work/c$last.ours-zstd")" \
  "$(calc "$(field bytes "$work/c$last.ours-zstd") / $(field bytes "$work/c$last.zstd")")"
pct() { sort -g "$work/status.ms" | awk -v p="$1" '{a[NR]=$1} END {i=int(NR*p/100); if (i<1) i=1; if (i>NR) i=NR; print a[i]}'; }
printf "/status during the backups: %d calls, p50 %.1f ms, p99 %.1f ms, max %.1f ms (goal: p99 < 50 ms)\n" \
  "$(wc -l <"$work/status.ms")" "$(pct 50)" "$(pct 99)" "$(pct 100)"
printf "peak memory during the backups (KiB; highest of the rounds)\n"
for m in $modes; do
  goal=""
  case $m in t1) goal="(goal: client < 32768)" ;; t4) goal="(goal: client < 65536)" ;; esac
  printf "  %-5s floesend %6d, floekeep %6d %s\n" "$m" \
    "$(echo "${col[rss_c_$m]}" | tr ' ' '\n' | grep . | sort -n | tail -1)" \
    "$(echo "${col[rss_s_$m]}" | tr ' ' '\n' | grep . | sort -n | tail -1)" "$goal"
done
printf "  compressors alone: LZ4 1 worker %d, 4 workers %d, zstd 4 workers %d\n" \
  "$(field maxrss_kib "$work/c$last.t1")" "$(field maxrss_kib "$work/c$last.t4")" "$(field maxrss_kib "$work/c$last.ours-zstd")"
