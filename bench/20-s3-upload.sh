#!/usr/bin/env bash
# A 2 GiB stream of unknown size through S3Backend::Upload into the test store
# (s3rver behind tests/s3/launcher.js), side by side in the same run with
#   (a) one curl PutObject of the same bytes (the store's own ceiling for one stream),
#   (b) the AWS CLI, `aws s3 cp - s3://bucket/key` reading the same bytes from stdin.
# Goals: at least 0.8 of (a), ahead of (b), peak memory under 64 MiB.
# The runs are interleaved, S3_BENCH_ROUNDS times (default 2), each after a
# sync so that no run pays for the previous one's disk writes; the best time
# of each counts. S3_BENCH_MIB changes the size (default 2048).
set -euo pipefail
root="${FLOE_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}"
build="${FLOE_BUILD:-$root/build}"
mib="${S3_BENCH_MIB:-2048}"
rounds="${S3_BENCH_ROUNDS:-2}"
prog="$build/bench/floe_s3_upload_bench"
aws=/usr/bin/aws
[ -x "$prog" ] || cmake --build "$build" --target floe_s3_upload_bench >/dev/null

tmp="$(mktemp -d "${TMPDIR:-/tmp}/floe-s3-bench.XXXXXX")"
launcher_pid=""
cleanup() {
  if [ -n "$launcher_pid" ]; then
    kill "$launcher_pid" 2>/dev/null || true
    wait "$launcher_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

access=bench-key secret=bench-secret bucket=bench-bucket
S3_LAUNCHER_TRACE=1 node "$root/tests/s3/launcher.js" --port 0 --dir "$tmp/store" \
  --access-key "$access" --secret-key "$secret" >"$tmp/launcher.out" 2>"$tmp/launcher.err" &
launcher_pid=$!
for _ in $(seq 200); do grep -q '^listening on ' "$tmp/launcher.out" && break; sleep 0.05; done
port="$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$tmp/launcher.out")"
[ -n "$port" ] || { echo "test store did not start: $(cat "$tmp/launcher.err")" >&2; exit 1; }
endpoint="127.0.0.1:$port"

# Incompressible bytes, read from the page cache by all three.
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$tmp/data"
bytes="$(stat -c %s "$tmp/data")"

# Runs a command with stdin from the data file; prints "seconds peak_rss_kib".
measure() {
  sync
  /usr/bin/python3 - "$tmp/data" "$@" <<'PY'
import resource, subprocess, sys, time
with open(sys.argv[1], 'rb') as data:
    t0 = time.monotonic()
    p = subprocess.run(sys.argv[2:], stdin=data, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    secs = time.monotonic() - t0
if p.returncode != 0:
    sys.stderr.write(p.stderr.decode(errors='replace'))
    sys.exit(1)
print(f"{secs:.3f} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}")
PY
}

fail() {
  echo "$1 failed; the store's answers other than 200/204:" >&2
  grep -av ' 20[04] ' "$tmp/launcher.err" | tail -20 >&2
  exit 1
}

signed_curl() {
  curl -sS --fail -o /dev/null --aws-sigv4 "aws:amz:us-east-1:s3" --user "$access:$secret" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@"
}

export AWS_ACCESS_KEY_ID="$access" AWS_SECRET_ACCESS_KEY="$secret" AWS_DEFAULT_REGION=us-east-1 \
  AWS_EC2_METADATA_DISABLED=true AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null

signed_curl -X PUT "http://$endpoint/$bucket"
results="$tmp/results"
: >"$results"
for round in $(seq "$rounds"); do
  out="$(measure curl -sS --fail -o /dev/null --aws-sigv4 "aws:amz:us-east-1:s3" --user "$access:$secret" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" -T "$tmp/data" "http://$endpoint/$bucket/curl")" || fail curl
  read -r s kb <<<"$out"
  echo "curl $s $kb" >>"$results"
  signed_curl -X DELETE "http://$endpoint/$bucket/curl"

  out="$(measure "$prog" "$endpoint" "$access" "$secret" "$bucket" ours)" || fail S3Backend::Upload
  read -r s kb <<<"$out"
  complete_ms="$(grep -a "POST /$bucket/ours?uploadId=" "$tmp/launcher.err" | awk '{print $(NF-1)}' | tail -1)"
  echo "ours $s $kb ${complete_ms:-0}" >>"$results"
  signed_curl -X DELETE "http://$endpoint/$bucket/ours"

  out="$(measure "$aws" s3 cp - "s3://$bucket/aws" --only-show-errors --endpoint-url "http://$endpoint")" || fail "aws s3 cp"
  read -r s kb <<<"$out"
  echo "aws $s $kb" >>"$results"
  signed_curl -X DELETE "http://$endpoint/$bucket/aws"
done

/usr/bin/python3 - "$bytes" "$results" <<'PY'
import sys
b = int(sys.argv[1])
runs = {}
for line in open(sys.argv[2]):
    f = line.split()
    runs.setdefault(f[0], []).append([float(x) for x in f[1:]])
best = {k: min(v, key=lambda r: r[0]) for k, v in runs.items()}
peak = {k: max(r[1] for r in v) / 1024 for k, v in runs.items()}
rate = lambda s: b / s / 1e6
print(f"S3 upload of {b / 2**20:.0f} MiB, size unknown, into s3rver behind the test launcher "
      f"(best of {len(runs['ours'])} interleaved runs)")
print(f"  {'':27} {'seconds':>8} {'MB/s':>7} {'peak RSS MiB':>13}   all runs (s)")
names = [('ours', 'S3Backend::Upload'), ('curl', '(a) curl, one PutObject'), ('aws', '(b) aws s3 cp - (stdin)')]
for k, label in names:
    alls = ' '.join(f"{r[0]:.2f}" for r in runs[k])
    print(f"  {label:27} {best[k][0]:8.2f} {rate(best[k][0]):7.1f} {peak[k]:13.1f}   {alls}")
print(f"  of which the store's CompleteMultipartUpload (server-side assembly) in our best run: "
      f"{best['ours'][2] / 1000:.2f} s")
print(f"  ratio to (a): {best['curl'][0] / best['ours'][0]:.2f} (goal >= 0.80)   "
      f"ratio to (b): {best['aws'][0] / best['ours'][0]:.2f} (goal > 1)   "
      f"peak {peak['ours']:.1f} MiB (goal < 64)")
PY
