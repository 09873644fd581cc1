# Shared set-up of the benchmark scripts, sourced by each: paths and checks,
# timing and statistics helpers, a work folder removed on exit with every
# process the script started, floekeep on a free port with an administrator
# session, Ceph's S3 gateway (tools/ceph-s3) and LZ4 streams of synthetic
# datasets of the stand-in zfs.
root="${FLOE_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
build="${FLOE_BUILD:-$root/build}"
floekeep="$build/src/apps/floekeep"

need_files() {  # executables the build makes
  local f
  for f in "$@"; do [ -x "$f" ] || { echo "missing $f (build first)"; exit 1; }; done
}
need_tools() {  # commands scripts/setup.sh installs
  local t
  for t in "$@"; do command -v "$t" >/dev/null || { echo "$t not installed (run scripts/setup.sh)"; exit 1; }; done
}

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
mbs() { calc "$1 / $2 / 1000000"; }  # bytes seconds -> MB/s
median() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
bytes_of() {  # 4G, 256M, 1024K, 12345 -> bytes
  local v=$1 n=${1%[KkMmGgTt]}
  case "$v" in
    *[Kk]) echo $((n << 10)) ;; *[Mm]) echo $((n << 20)) ;;
    *[Gg]) echo $((n << 30)) ;; *[Tt]) echo $((n << 40)) ;; *) echo "$n" ;;
  esac
}
# A free port below the kernel's range for outgoing connections: one the
# system picks from that range can be taken by a client connection (to the
# gateway, to PostgreSQL) before the server binds it.
free_port() {
  python3 -c '
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
low = low if low > 12000 else 32768
for _ in range(200):
    p = random.randrange(10000, low)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
    except OSError:
        continue
    finally:
        s.close()
    print(p)
    break
'
}

# Stops and reaps processes this script started.
stop_pids() {
  local p
  for p in "$@"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
}

# bench_work NAME: a fresh work folder in $work; on exit floekeep, the
# gateway and the processes in $bench_pids are stopped and the folder goes.
server_pid="" cluster="" bench_pids=""
bench_work() {
  work="$(mktemp -d "${TMPDIR:-/tmp}/floe-$1-bench.XXXXXX")"
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}
bench_cleanup() {
  stop_pids $bench_pids
  stop_floekeep
  ceph_stop
  rm -rf "$work"
}

# start_floekeep DIR [VAR=VALUE...]: floekeep in DIR on a free port with the
# given settings and an administrator whose password is $admin_pw (made here
# when unset). Sets server_pid, url, cookies (the administrator's session),
# server_log and started_seconds (from the start until /health answered, in
# 10 ms steps); shows the log and fails when the server does not answer
# within $FLOE_START_WAIT seconds (default 10).
start_floekeep() {
  local dir=$1 port t0 up=0
  shift
  : "${admin_pw:=$(openssl rand -hex 12)}"
  mkdir -p "$dir"
  port=$(free_port)
  url="http://127.0.0.1:$port"
  cookies="$dir/cookies"
  server_log="$dir/server.log"
  t0=$(now)
  (cd "$dir" && exec env PORT="$port" DEFAULT_ADMIN_PASSWORD="$admin_pw" "$@" "$floekeep") >"$server_log" 2>&1 &
  server_pid=$!
  for _ in $(seq $((${FLOE_START_WAIT:-10} * 100))); do
    curl -sf --max-time 1 "$url/health" >/dev/null && { up=1; break; }
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.01
  done
  started_seconds=$(calc "$(now) - $t0")
  [ $up = 1 ] || { echo "floekeep did not start:"; cat "$server_log"; exit 1; }
  curl -sf -c "$cookies" -H 'Content-Type: application/json' \
    -d "{\"username\":\"admin\",\"password\":\"$admin_pw\"}" "$url/admin/login" >/dev/null
}
stop_floekeep() {
  if [ -n "$server_pid" ]; then
    stop_pids "$server_pid"
    server_pid=""
  fi
}
admin_post() {  # path json: a request of the administrator to the running floekeep
  curl -sf -b "$cookies" -H 'Content-Type: application/json' -d "$2" "$url$1" >/dev/null
}
kib_of() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$server_pid/status"; }  # VmRSS, VmHWM of floekeep

# negotiate CLIENT API_KEY ESTIMATE [COMPRESSED]: POST /upload for a full
# stream of dataset "bench", LZ4 unless COMPRESSED is false; prints the
# storage key handed out (each key serves one upload).
negotiate() {
  local reply
  reply=$(curl -sS --fail -H 'Content-Type: application/json' \
    -d "{\"client_id\":\"$1\",\"api_key\":\"$2\",\"dataset_name\":\"bench\",\"compressed\":${4:-true},\"estimated_size\":$3}" \
    "$url/upload") || return 1
  python3 -c 'import json, sys; print(json.loads(sys.argv[1])["storage_key"])' "$reply"
}
# post_stream CLIENT API_KEY STORAGE_KEY FILE [curl options]: the LZ4 stream
# in FILE POSTed chunked to /upload-stream; prints the reply.
post_stream() {
  local client=$1 key=$2 skey=$3 file=$4
  shift 4
  curl -sS --fail -X POST -H 'Transfer-Encoding: chunked' -T "$file" \
    -H "X-API-Key: $key" -H "X-Storage-Key: $skey" -H "X-Dataset-Name: bench" \
    -H "X-Compressed: true" -H "X-Incremental: false" "$@" "$url/upload-stream/$client"
}

# lz4_stream DATASET SIZE SEED FILE: a synthetic dataset of the stand-in zfs
# (SIZE of content from SEED), snapshotted as @s, its full stream framed by
# `lz4 -B7` into FILE.
lz4_stream() {
  zfs create -o "standin:synthetic=$2:$3" "$1"
  zfs snapshot "$1@s"
  zfs send "$1@s" | lz4 -q -B7 >"$4"
}

# ceph_start DIR GIB [STORE]: Ceph's S3 gateway under DIR (memstore unless
# STORE says bluestore), stopped by bench_cleanup or ceph_stop. Sets cluster,
# access, secret, endpoint (127.0.0.1:PORT) and s3 (its URL).
ceph_start() {
  eval "$("$root/tools/ceph-s3" start --dir "$1" --store "${3:-memstore}" --size "$2" --watch $$)"
  cluster="${CEPH_DIR:-}"
  [ -n "$cluster" ] || { echo "Ceph's S3 gateway did not start"; exit 1; }
  access="$S3_ACCESS_KEY" secret="$S3_SECRET_KEY" endpoint="$S3_ENDPOINT"
  s3="http://$endpoint"
}
ceph_stop() {
  if [ -n "$cluster" ]; then
    "$root/tools/ceph-s3" stop "$cluster"
    cluster=""
  fi
}
s3curl() {  # curl signed for the gateway, output discarded
  curl -sS --fail -o /dev/null --aws-sigv4 "aws:amz:us-east-1:s3" --user "$access:$secret" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@"
}
# s3_delete KEY: the object KEY of $bucket deleted, and the gateway's garbage
# collection run at once (on memstore deleted data is RAM until then).
s3_delete() {
  s3curl -X DELETE "$s3/$bucket/${1//:/%3A}" || echo "  (could not delete $1 from the store)"
  radosgw-admin -c "$cluster/ceph.conf" -n client.admin gc process --include-all >/dev/null 2>&1 || true
}
