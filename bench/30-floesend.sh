#!/usr/bin/env bash
# floesend end to end: `floesend snap` of a synthetic dataset into floekeep
# (local ZFS backend, stand-in zfs) against `zfs send | lz4 -B7 | lz4 -d |
# zfs recv` of the same snapshot, in the same run; then floesend's
# compression alone against `lz4 -B7` on the same stream, with sizes; and the
# client's peak memory, which must not grow with the stream.
# FLOESEND_BENCH_SIZE (default 4G) sets the dataset's size.
set -euo pipefail
root="${FLOE_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}"
build="${FLOE_BUILD:-$root/build}"
size="${FLOESEND_BENCH_SIZE:-4G}"
tool="$build/bench/floe_bench_floesend"
for f in "$tool" "$build/src/apps/floekeep" "$build/src/apps/floesend" "$build/zfs-standin/zfs"; do
  [ -x "$f" ] || { echo "missing $f (build first)"; exit 1; }
done
command -v lz4 >/dev/null || { echo "lz4 not installed"; exit 1; }
command -v node >/dev/null || { echo "node not installed"; exit 1; }

work="$(mktemp -d)"
server_pid=""
sink_pid=""
cleanup() {
  for p in $server_pid $sink_pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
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

# The server, with an administrator to register the client.
szfs standin-pool backup
port=$(node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
url="http://127.0.0.1:$port"
pw="$(openssl rand -hex 12)"
key="$(openssl rand -hex 24)"
mkdir -p "$work/server"
(cd "$work/server" && ZFS_STANDIN_ROOT="$work/server-zfs" PORT="$port" S3_ENABLED=false \
  DEFAULT_ADMIN_PASSWORD="$pw" exec "$build/src/apps/floekeep") >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 200); do curl -sf "$url/health" >/dev/null && break; sleep 0.05; done
curl -sf -c "$work/cookies" -H 'Content-Type: application/json' \
  -d "{\"username\":\"admin\",\"password\":\"$pw\"}" "$url/admin/login" >/dev/null
for id in small bench; do
  curl -sf -b "$work/cookies" -H 'Content-Type: application/json' \
    -d "{\"client_id\":\"$id\",\"api_key\":\"$key\",\"max_size_bytes\":1099511627776,\"dataset\":\"backup/$id\",\"storage_type\":\"local\",\"enabled\":true}" \
    "$url/admin/client/create" >/dev/null
done

# The client machine.
czfs standin-pool tank
czfs create -o "standin:synthetic=$size:7" tank/bench
czfs create -o "standin:synthetic=256M:8" tank/small
mkdir -p "$work/client"
snap() {  # client dataset figures-file [server-url]
  (cd "$work/client" && ZFS_STANDIN_ROOT="$work/client-zfs" SERVER_URL="${4:-$url}" CLIENT_ID="$1" API_KEY="$key" \
    LOCAL_DATASET="$2" LOCK_DIR="$work/locks" "$tool" run "$build/src/apps/floesend" snap) >"$work/snap.out" 2>"$3" || true
  grep -q "Full backup completed" "$work/snap.out" || { cat "$work/snap.out" "$work/server.log"; exit 1; }
}

# 1. floesend snap into floekeep vs the shell pipeline, same snapshot, same run.
snap small tank/small "$work/small.fig"
snap bench tank/bench "$work/big.fig"
ours=$(field seconds "$work/big.fig")
rss_big=$(field maxrss_kib "$work/big.fig")
rss_small=$(field maxrss_kib "$work/small.fig")
snapname=$(czfs list -t snapshot -H -o name -r tank/bench | tail -1)
content=$(czfs send -nP "$snapname" | awk '$1 == "size" {print $2}')
t0=$(now)
czfs send "$snapname" | lz4 -q -B7 -c | lz4 -q -d -c | szfs recv -F backup/reference
t1=$(now)
ref=$(calc "$t1 - $t0")

# The client side alone: the same snapshot sent to an HTTP sink that accepts
# the negotiation and discards the body.
node -e '
const s = require("http").createServer((req, res) => {
  let n = 0;
  req.on("data", d => { n += d.length; }).on("end", () => {
    res.setHeader("Content-Type", "application/json");
    res.end(req.url === "/upload"
      ? JSON.stringify({success: true, message: "", upload_url: "/upload-stream/bench", upload_method: "sink", storage_key: "k"})
      : JSON.stringify({success: true, message: "", size: n}));
  });
});
s.listen(0, "127.0.0.1", () => console.log(s.address().port));' >"$work/sink.port" &
sink_pid=$!
for _ in $(seq 1 100); do [ -s "$work/sink.port" ] && break; sleep 0.05; done
czfs create -o "standin:synthetic=$size:7" tank/sink
snap bench tank/sink "$work/sink.fig" "http://127.0.0.1:$(cat "$work/sink.port")"
sink_s=$(field seconds "$work/sink.fig")

# 2. Compression alone on the same stream (generator cost included in both,
#    and measured alone as the floor).
t0=$(now); czfs send "$snapname" >/dev/null; t1=$(now)
gen=$(calc "$t1 - $t0")
t0=$(now); lz4_bytes=$(czfs send "$snapname" | lz4 -q -B7 -c | wc -c); t1=$(now)
lz4_s=$(calc "$t1 - $t0")
t0=$(now); our_bytes=$(czfs send "$snapname" | "$tool" compress 2>"$work/compress.fig" | wc -c); t1=$(now)
cmp_s=$(calc "$t1 - $t0")
"$tool" run env ZFS_STANDIN_ROOT="$work/client-zfs" "$build/zfs-standin/zfs" send "$snapname" >/dev/null 2>"$work/gen.fig"
rss_gen=$(field maxrss_kib "$work/gen.fig")

printf "snapshot: %s synthetic (%d bytes of stream)\n" "$size" "$content"
printf "  floesend snap -> floekeep             : %7.1f MB/s (%.2f s)\n" "$(mbs "$content" "$ours")" "$ours"
printf "  zfs send|lz4 -B7|lz4 -d|zfs recv      : %7.1f MB/s (%.2f s)\n" "$(mbs "$content" "$ref")" "$ref"
printf "  ratio floesend/pipeline               : %.2f\n" "$(calc "$ref / $ours")"
printf "  floesend snap -> discarding HTTP sink : %7.1f MB/s (%.2f s; the client side alone)\n" \
  "$(mbs "$content" "$sink_s")" "$sink_s"
printf "compression alone, stream from zfs send (zfs send alone: %.1f MB/s)\n" "$(mbs "$content" "$gen")"
printf "  floesend LZ4 frame                    : %7.1f MB/s, %d bytes (%.3f of the stream)\n" \
  "$(mbs "$content" "$cmp_s")" "$our_bytes" "$(calc "$our_bytes / $content")"
printf "  lz4 -B7                               : %7.1f MB/s, %d bytes (%.3f of the stream)\n" \
  "$(mbs "$content" "$lz4_s")" "$lz4_bytes" "$(calc "$lz4_bytes / $content")"
printf "  ratio speed floesend/lz4 -B7          : %.2f, size %.4f\n" "$(calc "$lz4_s / $cmp_s")" \
  "$(calc "$our_bytes / $lz4_bytes")"
printf "client peak RSS (floesend, or its zfs child if larger): %d KiB for %s, %d KiB for 256M; zfs send alone %d KiB\n" \
  "$rss_big" "$size" "$rss_small" "$rss_gen"
printf "  compressor alone: %d KiB\n" "$(field maxrss_kib "$work/compress.fig")"
