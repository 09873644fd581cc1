#!/usr/bin/env bash
# floekeep's S3 path against Ceph's S3 gateway (tools/ceph-s3, one mon, one
# OSD, the gateway), side by side in the same run, into the same gateway:
#   floekeep   a 2 GiB stream of unknown size (chunked) POSTed to /upload-stream
#   (a) curl   one PutObject of the same bytes from the file (the gateway's own
#              ceiling for one stream)
#   (b) aws    the AWS CLI, `aws s3 cp -` reading the same bytes from stdin
# on memstore (data in RAM) and, when the disk has room, on bluestore (a
# sparse file). Goals: floekeep at least 1.0 of (a) on memstore, ahead of (b)
# on both; floekeep's peak memory per upload under 30 MiB above its idle figure.
# The runs are interleaved S3_BENCH_ROUNDS times (default 2), each after a
# sync; the best time of each counts. S3_BENCH_MIB sets the size (default
# 2048); S3_BENCH_STORES the stores (default "memstore bluestore").
set -euo pipefail
root="${FLOE_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}"
build="${FLOE_BUILD:-$root/build}"
mib="${S3_BENCH_MIB:-2048}"
rounds="${S3_BENCH_ROUNDS:-2}"
stores="${S3_BENCH_STORES:-memstore bluestore}"
floekeep="$build/src/apps/floekeep"
launcher="$root/tools/ceph-s3"
aws=/usr/bin/aws
[ -x "$floekeep" ] || { echo "missing $floekeep (build first)"; exit 1; }
for t in curl python3 radosgw "$aws"; do
  command -v "$t" >/dev/null || { echo "$t not installed (run scripts/setup.sh)"; exit 1; }
done

tmp="$(mktemp -d "${TMPDIR:-/tmp}/floe-s3-bench.XXXXXX")"
server_pid=""
cluster=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
stop_cluster() {
  if [ -n "$cluster" ]; then
    "$launcher" stop "$cluster"
    cluster=""
  fi
}
cleanup() {
  stop_server
  stop_cluster
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Incompressible bytes, read from the page cache by all three.
bytes=$((mib * 1024 * 1024))
head -c "$bytes" /dev/urandom >"$tmp/data"

# Runs a command with stdin from the data file; prints its seconds.
measure() {
  sync
  /usr/bin/python3 - "$tmp/data" "$@" <<'PY'
import subprocess, sys, time
with open(sys.argv[1], 'rb') as data:
    t0 = time.monotonic()
    p = subprocess.run(sys.argv[2:], stdin=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    secs = time.monotonic() - t0
if p.returncode != 0:
    sys.stderr.write(p.stderr.decode(errors='replace') + p.stdout.decode(errors='replace'))
    sys.exit(1)
print(f"{secs:.3f}")
PY
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}
kib_of() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$server_pid/status"; }

export AWS_DEFAULT_REGION=us-east-1 AWS_EC2_METADATA_DISABLED=true AWS_CONFIG_FILE=/dev/null \
  AWS_SHARED_CREDENTIALS_FILE=/dev/null
api_key="$(openssl rand -hex 24)"
admin_pw="$(openssl rand -hex 12)"
bucket=bench-bucket
results="$tmp/results"
: >"$results"
ran=""

for store in $stores; do
  if [ "$store" = bluestore ]; then
    # The block file is sparse; what is written stays until it is removed.
    need_kib=$(((bytes * 3 + (2 << 30)) / 1024))
    avail_kib=$(df -Pk "$tmp" | awk 'NR == 2 {print $4}')
    if [ "$avail_kib" -lt "$need_kib" ]; then
      echo "bluestore skipped: $((avail_kib >> 20)) GiB free in $tmp, want $((need_kib >> 20)) GiB"
      continue
    fi
  fi
  mkdir -p "$tmp/$store"
  size_gib=$(((bytes * 3 >> 30) + 4))
  eval "$("$launcher" start --dir "$tmp/$store" --store "$store" --size "$size_gib" --watch $$)"
  cluster="$CEPH_DIR"
  access=$S3_ACCESS_KEY secret=$S3_SECRET_KEY endpoint=$S3_ENDPOINT
  export AWS_ACCESS_KEY_ID="$access" AWS_SECRET_ACCESS_KEY="$secret"
  s3curl() {
    curl -sS --fail -o /dev/null --aws-sigv4 "aws:amz:us-east-1:s3" --user "$access:$secret" \
      -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@"
  }
  # Deleted objects go to the gateway's garbage collection; on memstore they
  # are RAM, so each round collects them at once.
  forget() {
    s3curl -X DELETE "http://$endpoint/$bucket/$1"
    radosgw-admin -c "$cluster/ceph.conf" -n client.admin gc process --include-all >/dev/null 2>&1 || true
  }

  # floekeep with the gateway as its store; client1 stores in S3.
  port=$(free_port)
  url="http://127.0.0.1:$port"
  mkdir -p "$tmp/server-$store"
  (cd "$tmp/server-$store" && exec env PORT="$port" DEFAULT_CLIENT_API_KEY="$api_key" DEFAULT_ADMIN_PASSWORD="$admin_pw" \
    S3_ENABLED=true S3_ENDPOINT="$endpoint" S3_USE_SSL=false S3_ACCESS_KEY="$access" S3_SECRET_KEY="$secret" \
    S3_BUCKET="$bucket" "$floekeep") >"$tmp/server-$store/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 200); do curl -sf "$url/health" >/dev/null && break; sleep 0.05; done
  curl -sf "$url/health" >/dev/null || { echo "floekeep did not start:"; cat "$tmp/server-$store/server.log"; exit 1; }
  curl -sf -c "$tmp/cookies" -H 'Content-Type: application/json' \
    -d "{\"username\":\"admin\",\"password\":\"$admin_pw\"}" "$url/admin/login" >/dev/null
  curl -sf -b "$tmp/cookies" -H 'Content-Type: application/json' \
    -d '{"client_id":"client1","dataset":"tank/bench","storage_type":"s3","enabled":true}' \
    "$url/admin/client/update" >/dev/null
  idle_kib=$(kib_of VmRSS)

  for round in $(seq "$rounds"); do
    s=$(measure curl -sS --fail -o /dev/null --aws-sigv4 "aws:amz:us-east-1:s3" --user "$access:$secret" \
      -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" -T "$tmp/data" "http://$endpoint/$bucket/curl")
    echo "$store curl $s 0" >>"$results"
    forget curl

    key="client1/bench_r$round.zfs"
    s=$(measure curl -sS --fail -X POST -H 'Transfer-Encoding: chunked' -T - -H "X-API-Key: $api_key" \
      -H "X-Storage-Key: $key" -H "X-Dataset-Name: bench" -H "X-Compressed: false" "$url/upload-stream/client1")
    echo "$store floekeep $s $(($(kib_of VmHWM) - idle_kib))" >>"$results"
    forget "$key"

    s=$(measure "$aws" s3 cp - "s3://$bucket/aws" --only-show-errors --endpoint-url "http://$endpoint")
    echo "$store aws $s 0" >>"$results"
    forget aws
  done
  stop_server
  stop_cluster
  ran="$ran $store"
done

/usr/bin/python3 - "$bytes" "$results" "$rounds" <<'PY'
import sys
b, rounds = int(sys.argv[1]), sys.argv[3]
runs = {}
for line in open(sys.argv[2]):
    store, path, secs, kib = line.split()
    runs.setdefault(store, {}).setdefault(path, []).append((float(secs), int(kib)))
print(f"S3 upload of {b / 2**20:.0f} MiB into Ceph's S3 gateway (one mon, one OSD), "
      f"best of {rounds} interleaved runs")
verdict = lambda ok: "met" if ok else "MISSED"
for store, paths in runs.items():
    best = {k: min(r[0] for r in v) for k, v in paths.items()}
    print(f" {store}:")
    print(f"  {'':42} {'seconds':>8} {'MB/s':>7}   all runs (s)")
    for k, label in [('floekeep', 'floekeep /upload-stream, size unknown'), ('curl', '(a) curl, one PutObject'),
                     ('aws', '(b) aws s3 cp - (stdin)')]:
        alls = ' '.join(f"{r[0]:.2f}" for r in paths[k])
        print(f"  {label:42} {best[k]:8.2f} {b / best[k] / 1e6:7.1f}   {alls}")
    ra = best['curl'] / best['floekeep']
    rb = best['aws'] / best['floekeep']
    peak = max(r[1] for r in paths['floekeep']) / 1024
    goal_a = f"(goal >= 1.0: {verdict(ra >= 1.0)})" if store == 'memstore' else "(no goal on bluestore)"
    print(f"  ratio to (a): {ra:.2f} {goal_a}   ratio to (b): {rb:.2f} (goal > 1: {verdict(rb > 1)})")
    print(f"  floekeep peak memory above idle: {peak:.1f} MiB (goal < 30: {verdict(peak < 30)})")
PY
