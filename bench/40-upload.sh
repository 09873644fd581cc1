#!/usr/bin/env bash
# The streaming upload receiver end to end: an LZ4 stream of a synthetic
# dataset (stand-in zfs) POSTed chunked by curl to a running floekeep through
# the real protocol (POST /upload, then POST /upload-stream/client1), side by
# side in the same run with the same bytes taken the shortest way:
#   local: floekeep into the local backend  vs  lz4 -d | zfs recv on the machine
#   S3:    floekeep into Ceph's S3 gateway   vs  one curl PutObject into it
#          (tools/ceph-s3, memstore; and, to show what the multipart form
#          itself costs in this store, curl sending the same 10 MiB parts, 3 at
#          a time, with their SHA-256)
# and floekeep's peak memory (VmHWM) after the upload, for the stream and for a
# smaller one: it must not grow with the stream.
# Goals (printed, not enforced): local >= 0.9 of the pipe, S3 >= 1.0 of the
# PutObject, peak under 64 MiB (+ 30 MiB per concurrent S3 upload).
#
# UPLOAD_BENCH_SIZE    content size of the stream (default 4G)
# UPLOAD_BENCH_SMALL   content size of the memory comparison stream (default 1G; "0" skips it)
# UPLOAD_BENCH_ROUNDS  interleaved rounds, best time counts (default 2)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
size="${UPLOAD_BENCH_SIZE:-4G}"
small="${UPLOAD_BENCH_SMALL:-1G}"
rounds="${UPLOAD_BENCH_ROUNDS:-2}"
need_files "$floekeep" "$build/zfs-standin/zfs"
need_tools lz4 curl python3 radosgw bc
size_bytes=$(bytes_of "$size")
small_bytes=$(bytes_of "$small")
[ "$small_bytes" -ge "$size_bytes" ] && small_bytes=0

bench_work upload

# At the worst at once: the two compressed streams and the large one cut into
# parts (the store keeps its objects in RAM). Content size is the upper bound
# of the LZ4 output.
need_kib=$(((3 * size_bytes + small_bytes) / 1024 + (512 << 10)))
avail_kib=$(df -Pk "$work" | awk 'NR == 2 {print $4}')
if [ "$avail_kib" -lt "$need_kib" ]; then
  echo "not enough space in $work: $((avail_kib >> 20)) GiB free, want $((need_kib >> 20)) GiB (set TMPDIR or UPLOAD_BENCH_SIZE)"
  exit 1
fi

export PATH="$build/zfs-standin:$PATH"
export ZFS_STANDIN_ROOT="$work/zfs-root"
mkdir -p "$ZFS_STANDIN_ROOT"
recv_opts=(-F -u -x mountpoint -x sharenfs -x sharesmb -o canmount=noauto)

# ---- the streams
zfs standin-pool tank
lz4_stream tank/src-big "$size" 1 "$work/big.lz4"
[ "$small_bytes" -gt 0 ] && lz4_stream tank/src-small "$small" 2 "$work/small.lz4"
stream_bytes=$(stat -c %s "$work/big.lz4")
content_bytes=$(zfs send -nP tank/src-big@s | awk '$1 == "size" {print $2}')

# ---- the store: Ceph's S3 gateway on memstore, room for two streams at once
mkdir -p "$work/ceph"
ceph_start "$work/ceph" $(((2 * size_bytes >> 30) + 4))
bucket=zfs-snapshots
s3curl_out() {
  curl -sS --fail --aws-sigv4 "aws:amz:us-east-1:s3" --user "$access:$secret" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@"
}

# ---- floekeep
api_key="$(openssl rand -hex 24)"
admin_pw="$(openssl rand -hex 12)"
serial=0
start_server() {  # storage type of client1: local | s3
  serial=$((serial + 1))
  local s3env=(S3_ENABLED=false)
  [ "$1" = s3 ] && s3env=(S3_ENABLED=true S3_ENDPOINT="$endpoint" S3_USE_SSL=false
    S3_ACCESS_KEY="$access" S3_SECRET_KEY="$secret" S3_BUCKET="$bucket")
  start_floekeep "$work/server$serial" DEFAULT_CLIENT_API_KEY="$api_key" "${s3env[@]}"
  admin_post /admin/client/update "{\"client_id\":\"client1\",\"dataset\":\"tank/bench\",\"storage_type\":\"$1\",\"enabled\":true}"
}
# The store's CompleteMultipartUpload time (ms) of the last upload, from the gateway's request log.
complete_ms() {
  grep -a '"POST /[^ ]*?uploadId=[^ ]* HTTP/1.1" 200' "$cluster/log/client.rgw.s3.log" | tail -1 |
    sed -n 's/.*latency=\([0-9.]*\)s.*/\1/p' | awk '{printf "%d", $1 * 1000}'
}

# The stream in the server's parts, each with its payload hash, for the
# multipart reference. Prints its seconds, all parts and the Complete included.
mkdir -p "$work/parts"
(cd "$work/parts" && split -b 10M -d -a 5 ../big.lz4 p && sha256sum p* >../parts.sha256)
export access secret s3 bucket work
curl_multipart() {  # key
  local id t0 t1 n
  n=$(wc -l <"$work/parts.sha256")
  rm -f "$work"/etag.*
  sync
  t0=$(now)
  id=$(s3curl_out -X POST "$s3/$bucket/$1?uploads=" | sed -n 's:.*<UploadId>\(.*\)</UploadId>.*:\1:p')
  KEY=$1 ID=$id xargs -P3 -L1 bash -c '
    n=$((10#${1#p} + 1))
    curl -sS --fail -o /dev/null -D "$work/etag.$n" --aws-sigv4 "aws:amz:us-east-1:s3" --user "$access:$secret" \
      -H "x-amz-content-sha256: $0" -T "$work/parts/$1" "$s3/$bucket/$KEY?partNumber=$n&uploadId=$ID"' \
    <"$work/parts.sha256"
  {
    echo "<CompleteMultipartUpload>"
    for i in $(seq 1 "$n"); do
      echo "<Part><PartNumber>$i</PartNumber><ETag>$(sed -n 's/^[Ee][Tt][Aa][Gg]: *\([^\r]*\).*/\1/p' "$work/etag.$i")</ETag></Part>"
    done
    echo "</CompleteMultipartUpload>"
  } >"$work/complete.xml"
  s3curl -X POST --data-binary @"$work/complete.xml" "$s3/$bucket/$1?uploadId=$id"
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}

# Negotiates as client1 and posts the stream; prints "seconds stored_size key".
upload() {  # stream-file
  local key t0 t1 reply
  key=$(negotiate client1 "$api_key" "$(stat -c %s "$1")")
  sync
  t0=$(now)
  reply=$(post_stream client1 "$api_key" "$key" "$1") || {
    echo "upload failed:" >&2; tail -5 "$server_log" >&2; exit 1; }
  t1=$(now)
  python3 -c 'import json, sys; r = json.loads(sys.argv[1]); assert r["success"]; print(f"{float(sys.argv[2]) - float(sys.argv[3]):.3f}", r["size"], sys.argv[4])' \
    "$reply" "$t1" "$t0" "$key"
}

results="$work/results"
: >"$results"
s3curl -X PUT "$s3/$bucket" 2>/dev/null || true  # floekeep creates it too; either may be first
for round in $(seq "$rounds"); do
  # local: the pipe on the machine, then floekeep
  sync
  t0=$(now)
  lz4 -q -d -c <"$work/big.lz4" | zfs recv "${recv_opts[@]}" tank/direct@x
  t1=$(now)
  echo "pipe $(echo "$t1 - $t0" | bc -l) 0" >>"$results"
  zfs destroy -r tank/direct

  start_server local
  read -r secs stored key < <(upload "$work/big.lz4")
  [ "$stored" = "$stream_bytes" ] || { echo "local upload recorded $stored bytes, sent $stream_bytes"; exit 1; }
  echo "local $secs $(kib_of VmHWM)" >>"$results"
  stop_floekeep
  zfs destroy -r tank/bench

  # S3: one PutObject, then floekeep
  sync
  t0=$(now)
  s3curl -T "$work/big.lz4" "$s3/$bucket/reference.zfs.lz4"
  t1=$(now)
  echo "put $(echo "$t1 - $t0" | bc -l) 0" >>"$results"
  s3_delete reference.zfs.lz4

  start_server s3
  read -r secs stored key < <(upload "$work/big.lz4")
  [ "$stored" = "$stream_bytes" ] || { echo "S3 upload recorded $stored bytes, sent $stream_bytes"; exit 1; }
  echo "s3 $secs $(kib_of VmHWM) $(complete_ms)" >>"$results"
  stop_floekeep
  s3_delete "$key"

  secs=$(curl_multipart multipart.zfs.lz4)
  echo "mp $secs 0 $(complete_ms)" >>"$results"
  s3_delete multipart.zfs.lz4
done

# Peak memory for the smaller stream, each backend in a fresh process.
if [ "$small_bytes" -gt 0 ]; then
  start_server local
  read -r secs stored key < <(upload "$work/small.lz4")
  echo "local-small $secs $(kib_of VmHWM)" >>"$results"
  stop_floekeep
  zfs destroy -r tank/bench
  start_server s3
  read -r secs stored key < <(upload "$work/small.lz4")
  echo "s3-small $secs $(kib_of VmHWM)" >>"$results"
  stop_floekeep
  s3_delete "$key"
fi

python3 - "$stream_bytes" "$content_bytes" "$size" "$small" "$results" <<'PY'
import sys
stream, content, size, small = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
runs = {}
for line in open(sys.argv[5]):
    f = line.split()
    runs.setdefault(f[0], []).append((float(f[1]), int(f[2]), float(f[3]) if len(f) > 3 else 0.0))
best = {k: min(r[0] for r in v) for k, v in runs.items()}
peak = {k: max(r[1] for r in v) / 1024 for k, v in runs.items()}
complete = {k: min(v)[2] / 1000 for k, v in runs.items()}  # in the best run
rate = lambda k: stream / best[k] / 1e6
n = len(runs['local'])
print(f"stream: {size} of synthetic content ({content} bytes), {stream} bytes LZ4 -B7, "
      f"POSTed chunked by curl; best of {n} interleaved rounds")
print(f"  {'':40} {'seconds':>8} {'MB/s':>7} {'peak MiB':>9}   all runs (s)")
rows = [('pipe', 'lz4 -d | zfs recv (on the machine)'), ('local', 'floekeep, local backend'),
        ('put', 'curl, one PutObject into the store'), ('s3', 'floekeep, S3 backend'),
        ('mp', 'curl, 10 MiB parts, 3 at a time')]
for k, label in rows:
    pk = f"{peak[k]:9.1f}" if k in ('local', 's3') else f"{'':9}"
    alls = ' '.join(f"{r[0]:.2f}" for r in runs[k])
    print(f"  {label:40} {best[k]:8.2f} {rate(k):7.1f} {pk}   {alls}")
print("  (MB/s of the compressed stream as sent; content MB/s is that times "
      f"{content / stream:.2f})")
print(f"  of which the store's CompleteMultipartUpload (assembling the parts, no bytes sent): "
      f"floekeep {complete['s3']:.2f} s, curl parts {complete['mp']:.2f} s")
def verdict(ok): return "met" if ok else "MISSED"
lr = best['pipe'] / best['local']
sr = best['put'] / best['s3']
print(f"  local ratio floekeep/pipe     : {lr:.2f}  (goal >= 0.90: {verdict(lr >= 0.9)})")
print(f"  S3 ratio floekeep/PutObject   : {sr:.2f}  (goal >= 1.00: {verdict(sr >= 1.0)})")
mr = best['mp'] / best['s3']
print(f"  S3 ratio floekeep/curl parts  : {mr:.2f}  (no goal: the multipart form's own cost here)")
print(f"  peak memory, local upload     : {peak['local']:.1f} MiB (goal < 64: {verdict(peak['local'] < 64)})")
print(f"  peak memory, one S3 upload    : {peak['s3']:.1f} MiB (goal < 94: {verdict(peak['s3'] < 94)})")
if 'local-small' in peak:
    print(f"  peak memory for {small} vs {size}   : local {peak['local-small']:.1f} vs {peak['local']:.1f} MiB, "
          f"S3 {peak['s3-small']:.1f} vs {peak['s3']:.1f} MiB (goal: independent of stream size)")
PY
