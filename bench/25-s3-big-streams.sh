#!/usr/bin/env bash
# Streams larger than the store's part limit allows at 10 MiB parts, against
# Ceph's S3 gateway with its part limit lowered (tools/ceph-s3 --part-limit),
# side by side with today's fixed 10 MiB parts into a gateway of the usual
# limit, in the same run:
#   grown      floekeep /upload-stream, size unknown (chunked), S3_MAX_PARTS
#              set to the lowered limit: parts grow as the stream goes on and
#              those past S3_PART_SIZE are spooled to TMPDIR
#   hinted     the same parts chosen from a right estimate (the backend fed
#              directly, floe_s3_upload_bench with SIZE_HINT)
#   fixed      floekeep /upload-stream into the gateway of 10,000 parts: every
#              part 10 MiB, held in memory (the reference); fixed-direct the
#              same through the backend directly (the reference of hinted)
# and the cost of sealing a stored stream (its record written onto it) as a
# copy onto itself and as a multipart copy, for objects of 100 MiB, 1 GiB and
# S3_BIG_SEAL_MIB (default 6144: past AWS's 5 GiB copy limit).
# Goals: grown at least 0.9 of fixed; floekeep's peak memory per upload under
# 64 MiB above its idle figure, whatever the part size.
# S3_BIG_LIMIT sets the lowered limit (default 20 parts), the stream is 10
# times what that many 10 MiB parts hold (S3_BIG_MIB overrides), runs are
# interleaved S3_BENCH_ROUNDS times (default 3), each after a sync; medians
# count. The gateways store on bluestore (a sparse file: memstore keeps what
# was deleted in RAM, and these streams would pass 20 GiB); S3_BIG_STORE=memstore
# puts them in RAM.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
limit="${S3_BIG_LIMIT:-20}"
mib="${S3_BIG_MIB:-$((limit * 10 * 10))}"
rounds="${S3_BENCH_ROUNDS:-3}"
seal_mib="${S3_BIG_SEAL_MIB:-6144}"
store="${S3_BIG_STORE:-bluestore}"
bench_bin="$build/bench/floe_s3_upload_bench"
seal_bin="$build/bench/floe_s3_seal_bench"
need_files "$floekeep" "$build/zfs-standin/zfs" "$bench_bin" "$seal_bin"
need_tools curl python3 radosgw

bench_work s3-big

export PATH="$build/zfs-standin:$PATH"
export ZFS_STANDIN_ROOT="$work/zfs-root"
mkdir -p "$ZFS_STANDIN_ROOT"
zfs standin-pool tank
zfs create -o "standin:synthetic=${mib}M:1" tank/src
zfs snapshot tank/src@s
zfs send tank/src@s >"$work/data"
bytes=$(stat -c %s "$work/data")

measure() {  # command... < data: prints its seconds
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

api_key="$(openssl rand -hex 24)"
bucket=bench-bucket
results="$work/results"
: >"$results"
# Room for three streams, and for the sealed object twice over (a multipart
# copy writes it again before the first copy is collected).
size_gib=$(((bytes * 3 >> 30) + 4))
[ "$size_gib" -ge $(((seal_mib >> 10) * 2 + 4)) ] || size_gib=$(((seal_mib >> 10) * 2 + 4))

# Two gateways at once: the lowered limit and the usual one.
start_gateway() {  # DIR [--part-limit N]: sets the gateway's endpoint and keys in G_*
  local dir=$1
  shift
  mkdir -p "$dir"
  eval "$("$root/tools/ceph-s3" start --dir "$dir" --store "$store" --size "$size_gib" --watch $$ "$@")"
  G_DIR="$CEPH_DIR" G_ENDPOINT="$S3_ENDPOINT" G_ACCESS="$S3_ACCESS_KEY" G_SECRET="$S3_SECRET_KEY"
}
start_gateway "$work/ceph-limited" --part-limit "$limit"
lim_dir=$G_DIR lim_ep=$G_ENDPOINT lim_ak=$G_ACCESS lim_sk=$G_SECRET
start_gateway "$work/ceph-usual"
usual_dir=$G_DIR usual_ep=$G_ENDPOINT usual_ak=$G_ACCESS usual_sk=$G_SECRET
stop_gateways() { "$root/tools/ceph-s3" stop "$lim_dir" || true; "$root/tools/ceph-s3" stop "$usual_dir" || true; }
trap 'stop_gateways; bench_cleanup' EXIT

gc() { radosgw-admin -c "$1/ceph.conf" -n client.admin gc process --include-all >/dev/null 2>&1 || true; }
delete() {  # DIR ENDPOINT AK SK KEY: the object and its volumes
  curl -sS -o /dev/null --aws-sigv4 "aws:amz:us-east-1:s3" --user "$3:$4" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" \
    -X DELETE "http://$2/$bucket/${5//:/%3A}" || true
  gc "$1"
}

# One floekeep per gateway: its peak memory is read per upload.
upload_via() {  # NAME DIR ENDPOINT AK SK [VAR=VALUE...]: one upload through a fresh floekeep
  local name=$1 dir=$2 ep=$3 ak=$4 sk=$5
  shift 5
  start_floekeep "$work/server-$name" DEFAULT_CLIENT_API_KEY="$api_key" S3_ENABLED=true S3_ENDPOINT="$ep" \
    S3_USE_SSL=false S3_ACCESS_KEY="$ak" S3_SECRET_KEY="$sk" S3_BUCKET="$bucket" "$@"
  admin_post /admin/client/update '{"client_id":"client1","dataset":"tank/bench","storage_type":"s3","enabled":true}'
  local idle key s
  idle=$(kib_of VmRSS)
  key=$(negotiate client1 "$api_key" "$bytes" false)
  s=$(measure curl -sS --fail -X POST -H 'Transfer-Encoding: chunked' -T - -H "X-API-Key: $api_key" \
    -H "X-Storage-Key: $key" -H "X-Dataset-Name: bench" -H "X-Compressed: false" -H "X-Incremental: false" \
    "$url/upload-stream/client1")
  echo "$name $s $(($(kib_of VmHWM) - idle))" >>"$results"
  stop_floekeep
  delete "$dir" "$ep" "$ak" "$sk" "$key"
  for v in $(seq 2 8); do delete "$dir" "$ep" "$ak" "$sk" "$key.v$v"; done
}

for round in $(seq "$rounds"); do
  upload_via fixed "$usual_dir" "$usual_ep" "$usual_ak" "$usual_sk"
  upload_via grown "$lim_dir" "$lim_ep" "$lim_ak" "$lim_sk" S3_MAX_PARTS="$limit"
  s=$(measure env S3_MAX_PARTS="$limit" SIZE_HINT="$bytes" "$bench_bin" "$lim_ep" "$lim_ak" "$lim_sk" "$bucket" hinted)
  echo "hinted $s 0" >>"$results"
  delete "$lim_dir" "$lim_ep" "$lim_ak" "$lim_sk" hinted
  s=$(measure "$bench_bin" "$usual_ep" "$usual_ak" "$usual_sk" "$bucket" fixed-direct)
  echo "fixed-direct $s 0" >>"$results"
  delete "$usual_dir" "$usual_ep" "$usual_ak" "$usual_sk" fixed-direct
done

seals="$work/seals"
: >"$seals"
for m in 100 1024 "$seal_mib"; do
  "$seal_bin" "$usual_ep" "$usual_ak" "$usual_sk" seal-bench "$m" 2>/dev/null | sed "s/^/$m /" >>"$seals"
  gc "$usual_dir"
done

/usr/bin/python3 - "$bytes" "$results" "$rounds" "$limit" "$seals" "$store" <<'PY'
import statistics, sys
b, rounds, limit = int(sys.argv[1]), sys.argv[3], sys.argv[4]
runs = {}
for line in open(sys.argv[2]):
    name, secs, kib = line.split()
    runs.setdefault(name, []).append((float(secs), int(kib)))
med = {k: statistics.median(r[0] for r in v) for k, v in runs.items()}
print(f"S3 upload of {b / 2**20:.0f} MiB (10 x {limit} parts of 10 MiB) into Ceph's S3 gateway ({sys.argv[6]}), "
      f"median of {rounds} interleaved runs")
print(f"  {'':58} {'seconds':>8} {'MB/s':>7}   all runs (s)")
for k, label in [('fixed', 'fixed 10 MiB parts, usual limit (floekeep, size unknown)'),
                 ('grown', f'parts grown, {limit}-part limit (floekeep, size unknown)'),
                 ('fixed-direct', 'fixed 10 MiB parts, usual limit (backend)'),
                 ('hinted', f'parts from a right estimate, {limit}-part limit (backend)')]:
    alls = ' '.join(f"{r[0]:.2f}" for r in runs[k])
    print(f"  {label:58} {med[k]:8.2f} {b / med[k] / 1e6:7.1f}   {alls}")
verdict = lambda ok: "met" if ok else "missed"
ratio = med['fixed'] / med['grown']
print(f"  grown / fixed throughput: {ratio:.2f} (goal >= 0.9: {verdict(ratio >= 0.9)}); "
      f"hinted / fixed-direct: {med['fixed-direct'] / med['hinted']:.2f} (goal >= 0.9: "
      f"{verdict(med['fixed-direct'] / med['hinted'] >= 0.9)})")
for k in ('fixed', 'grown'):
    peak = max(r[1] for r in runs[k]) / 1024
    print(f"  floekeep peak memory above idle, {k}: {peak:.1f} MiB (goal < 64: {verdict(peak < 64)})")
print("  sealing a stored stream (its record written onto it):")
for line in open(sys.argv[5]):
    print(f"    {line.split(' ', 1)[0]:>6} MiB  {line.split(' ', 1)[1].strip()}")
PY
