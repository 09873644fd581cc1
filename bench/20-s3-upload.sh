#!/usr/bin/env bash
# floekeep's S3 path against Ceph's S3 gateway (tools/ceph-s3, one mon, one
# OSD, the gateway), side by side in the same run, into the same gateway:
#   floekeep   a 2 GiB send stream of unknown size (chunked) POSTed to
#              /upload-stream after the negotiation
#   (a) curl   one PutObject of the same bytes from the file (the gateway's own
#              ceiling for one stream)
#   (b) aws    the AWS CLI, `aws s3 cp -` reading the same bytes from stdin
# on memstore (data in RAM) and, when the disk has room, on bluestore (a
# sparse file). Goals: floekeep at least 1.0 of (a) on memstore, ahead of (b)
# on both; floekeep's peak memory per upload under 30 MiB above its idle figure.
# floekeep's CPU time per GiB (all its threads) is printed beside.
# The runs are interleaved S3_BENCH_ROUNDS times (default 3), each after a
# sync; the median time of each counts (the spread is printed beside), and the
# ratios are the medians of the per-round ratios. The memory goal is judged
# once, on the highest peak of all floekeep runs of every store.
# S3_BENCH_MIB sets the size (default 2048); S3_BENCH_STORES the stores
# (default "memstore bluestore").
set -euo pipefail
source "$(dirname "$0")/lib.sh"
mib="${S3_BENCH_MIB:-2048}"
rounds="${S3_BENCH_ROUNDS:-3}"
stores="${S3_BENCH_STORES:-memstore bluestore}"
aws=/usr/bin/aws
need_files "$floekeep" "$build/zfs-standin/zfs"
need_tools curl python3 radosgw "$aws"

bench_work s3

# The full send stream of a synthetic dataset (stand-in zfs; half text, half
# noise), sent as it is and read from the page cache by all three.
export PATH="$build/zfs-standin:$PATH"
export ZFS_STANDIN_ROOT="$work/zfs-root"
mkdir -p "$ZFS_STANDIN_ROOT"
zfs standin-pool tank
zfs create -o "standin:synthetic=${mib}M:1" tank/src
zfs snapshot tank/src@s
zfs send tank/src@s >"$work/data"
bytes=$(stat -c %s "$work/data")

# Runs a command with stdin from the data file; prints its seconds.
measure() {
  sync
  /usr/bin/python3 - "$work/data" "$@" <<'PY'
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

export AWS_DEFAULT_REGION=us-east-1 AWS_EC2_METADATA_DISABLED=true AWS_CONFIG_FILE=/dev/null \
  AWS_SHARED_CREDENTIALS_FILE=/dev/null
# floekeep's CPU time (user and system, all threads) in clock ticks.
tick_hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }

api_key="$(openssl rand -hex 24)"
admin_pw="$(openssl rand -hex 12)"
bucket=bench-bucket
results="$work/results"
: >"$results"
ran=""

for store in $stores; do
  if [ "$store" = bluestore ]; then
    # The block file is sparse; what is written stays until it is removed.
    need_kib=$(((bytes * 3 + (2 << 30)) / 1024))
    avail_kib=$(df -Pk "$work" | awk 'NR == 2 {print $4}')
    if [ "$avail_kib" -lt "$need_kib" ]; then
      echo "bluestore skipped: $((avail_kib >> 20)) GiB free in $work, want $((need_kib >> 20)) GiB"
      continue
    fi
  fi
  mkdir -p "$work/$store"
  size_gib=$(((bytes * 3 >> 30) + 4))
  ceph_start "$work/$store" "$size_gib" "$store"
  export AWS_ACCESS_KEY_ID="$access" AWS_SECRET_ACCESS_KEY="$secret"

  # floekeep with the gateway as its store; client1 stores in S3.
  start_floekeep "$work/server-$store" DEFAULT_CLIENT_API_KEY="$api_key" S3_ENABLED=true S3_ENDPOINT="$endpoint" \
    S3_USE_SSL=false S3_ACCESS_KEY="$access" S3_SECRET_KEY="$secret" S3_BUCKET="$bucket"
  admin_post /admin/client/update '{"client_id":"client1","dataset":"tank/bench","storage_type":"s3","enabled":true}'
  idle_kib=$(kib_of VmRSS)

  for round in $(seq "$rounds"); do
    s=$(measure curl -sS --fail -o /dev/null --aws-sigv4 "aws:amz:us-east-1:s3" --user "$access:$secret" \
      -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" -T "$work/data" "$s3/$bucket/curl")
    echo "$store curl $s 0 0" >>"$results"
    s3_delete curl

    key=$(negotiate client1 "$api_key" "$bytes" false)
    ticks0=$(cpu_ticks)
    s=$(measure curl -sS --fail -X POST -H 'Transfer-Encoding: chunked' -T - -H "X-API-Key: $api_key" \
      -H "X-Storage-Key: $key" -H "X-Dataset-Name: bench" -H "X-Compressed: false" -H "X-Incremental: false" \
      "$url/upload-stream/client1")
    echo "$store floekeep $s $(($(kib_of VmHWM) - idle_kib)) $(calc "($(cpu_ticks) - $ticks0) / $tick_hz")" >>"$results"
    s3_delete "$key"

    s=$(measure "$aws" s3 cp - "s3://$bucket/aws" --only-show-errors --endpoint-url "http://$endpoint")
    echo "$store aws $s 0 0" >>"$results"
    s3_delete aws
  done
  stop_floekeep
  ceph_stop
  ran="$ran $store"
done

/usr/bin/python3 - "$bytes" "$results" "$rounds" <<'PY'
import statistics, sys
b, rounds = int(sys.argv[1]), sys.argv[3]
runs = {}
for line in open(sys.argv[2]):
    store, path, secs, kib, cpu = line.split()
    runs.setdefault(store, {}).setdefault(path, []).append((float(secs), int(kib), float(cpu)))
print(f"S3 upload of {b / 2**20:.0f} MiB into Ceph's S3 gateway (one mon, one OSD), "
      f"median of {rounds} interleaved runs")
verdict = lambda ok: "met" if ok else "MISSED"
peaks = []
for store, paths in runs.items():
    med = {k: statistics.median(r[0] for r in v) for k, v in paths.items()}
    print(f" {store}:")
    print(f"  {'':42} {'seconds':>8} {'MB/s':>7}   all runs (s)")
    for k, label in [('floekeep', 'floekeep /upload-stream, size unknown'), ('curl', '(a) curl, one PutObject'),
                     ('aws', '(b) aws s3 cp - (stdin)')]:
        alls = ' '.join(f"{r[0]:.2f}" for r in paths[k])
        print(f"  {label:42} {med[k]:8.2f} {b / med[k] / 1e6:7.1f}   {alls}")
    # Ratios per round (the runs of a round are neighbours in time).
    ra = statistics.median(c[0] / f[0] for c, f in zip(paths['curl'], paths['floekeep']))
    rb = statistics.median(a[0] / f[0] for a, f in zip(paths['aws'], paths['floekeep']))
    goal_a = f"(goal >= 1.0: {verdict(ra >= 1.0)})" if store == 'memstore' else "(no goal on bluestore)"
    print(f"  ratio to (a): {ra:.2f} {goal_a}   ratio to (b): {rb:.2f} (goal > 1: {verdict(rb > 1)})")
    store_peaks = [r[1] / 1024 for r in paths['floekeep']]
    peaks += store_peaks
    print(f"  floekeep peak memory above idle: {' '.join(f'{p:.1f}' for p in store_peaks)} MiB (the runs)")
    cpus = [r[2] / (b / 2**30) for r in paths['floekeep']]
    print(f"  floekeep CPU per GiB stored: {statistics.median(cpus):.2f} s (median; all runs: "
          f"{' '.join(f'{c:.2f}' for c in cpus)})")
if peaks:
    print(f"floekeep peak memory per upload above idle: {max(peaks):.1f} MiB, the highest of {len(peaks)} runs "
          f"(goal < 30: {verdict(max(peaks) < 30)})")
PY
