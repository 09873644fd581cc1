#!/usr/bin/env bash
# An interrupted first full that resumes: `floesend snap` of a synthetic
# dataset through a byte-counting relay (bench/resume/proxy.py) that resets
# the connection once 60 % of the stream's body has passed, then `floesend
# snap` again through the relay uncut; the second run's bytes as a share of
# the stream, on the local backend (stand-in zfs) and on Ceph's S3 gateway.
# Goal: the resumed run sends at most 55 % of the stream (under 5 % sent
# again). A floesend that does not resume sends the whole stream again and
# says no "Resumed": the share is printed all the same, with a note.
# RESUME_BENCH_SIZE (default 512M) the dataset's content size,
# RESUME_BENCH_BACKENDS (default "local s3").
set -euo pipefail
source "$(dirname "$0")/lib.sh"
size="${RESUME_BENCH_SIZE:-512M}"
backends="${RESUME_BENCH_BACKENDS:-local s3}"
tool="$build/bench/floe_bench_floesend"
floesend="$build/src/apps/floesend"
need_files "$floekeep" "$floesend" "$tool" "$build/zfs-standin/zfs"
need_tools python3 curl radosgw

bench_work resume
export PATH="$build/zfs-standin:$PATH"
czfs() { ZFS_STANDIN_ROOT="$work/client-zfs" zfs "$@"; }
czfs standin-pool tank
mkdir -p "$work/client"
key="$(openssl rand -hex 24)"

# relay CUT RUN-NAME: the relay in front of floekeep; sets relay_pid, relay_url.
relay() {
  python3 "$root/bench/resume/proxy.py" "${url##*:}" "$1" "$work/$2.count" >"$work/$2.port" &
  relay_pid=$!
  bench_pids="$relay_pid"
  for _ in $(seq 100); do [ -s "$work/$2.port" ] && break; sleep 0.05; done
  relay_url="http://127.0.0.1:$(cat "$work/$2.port")"
}
relay_stop() { kill "$relay_pid" 2>/dev/null || true; wait "$relay_pid" 2>/dev/null || true; bench_pids=""; }
snap() {  # client dataset server-url output
  (cd "$work/client" && ZFS_STANDIN_ROOT="$work/client-zfs" SERVER_URL="$3" CLIENT_ID="$1" API_KEY="$key" \
    LOCAL_DATASET="$2" LOCK_DIR="$work/locks" COMPRESS=true COMPRESS_THREADS=4 RETRY_MAX_TIME=0s \
    "$floesend" snap) >"$4" 2>&1 || true
}

for backend in $backends; do
  if [ "$backend" = s3 ]; then
    mkdir -p "$work/ceph"
    ceph_start "$work/ceph" $((($(bytes_of "$size") * 3 >> 30) + 3))
    start_floekeep "$work/server-s3" S3_ENABLED=true S3_ENDPOINT="$endpoint" S3_USE_SSL=false \
      S3_ACCESS_KEY="$access" S3_SECRET_KEY="$secret" S3_BUCKET=resume
  else
    ZFS_STANDIN_ROOT="$work/server-zfs" zfs standin-pool backup
    start_floekeep "$work/server-local" ZFS_STANDIN_ROOT="$work/server-zfs" S3_ENABLED=false
  fi
  id="r$backend"
  admin_post /admin/client/create \
    "{\"client_id\":\"$id\",\"api_key\":\"$key\",\"max_size_bytes\":1099511627776,\"dataset\":\"backup/$id\",\"storage_type\":\"$backend\",\"enabled\":true}"
  czfs create -o "standin:synthetic=$size:11" "tank/$id"
  # The body floesend sends for this content (its LZ4 frames).
  czfs snapshot "tank/$id@size"
  body=$(czfs send "tank/$id@size" | "$tool" compress lz4 4 2>/dev/null | "$tool" count)
  czfs destroy "tank/$id@size"

  relay $((body * 6 / 10)) "$id-cut"
  snap "$id" "tank/$id" "$relay_url" "$work/$id-cut.out"
  relay_stop
  sleep 1.1  # floesend names its snapshots by the second
  relay 0 "$id-resumed"
  snap "$id" "tank/$id" "$relay_url" "$work/$id-resumed.out"
  relay_stop
  stop_floekeep
  ceph_stop

  cut=$(cat "$work/$id-cut.count") again=$(cat "$work/$id-resumed.count")
  share=$(calc "100 * $again / $body")
  if grep -q "Resumed" "$work/$id-resumed.out"; then
    note="resumed"
  elif grep -qi "backup completed" "$work/$id-resumed.out"; then
    note="not resumed: this floesend sent the whole stream again (resuming is being built)"
  else
    note="the second run failed: $(grep -i "error" "$work/$id-resumed.out" | head -1)"
  fi
  verdict=$(awk -v s="$share" 'BEGIN { print (s <= 55 ? "met" : "MISSED") }')
  case "$note" in "the second run failed"*) verdict=MISSED ;; esac
  printf "%s backend, %s content, %d bytes of body\n" "$backend" "$size" "$body"
  printf "  cut run     : %d bytes through the relay (%.1f %% of the body), then reset: %s\n" "$cut" \
    "$(calc "100 * $cut / $body")" "$(grep -i "error" "$work/$id-cut.out" | head -1 | cut -c1-120)"
  printf "  resumed run : %d bytes, %.1f %% of the body (goal <= 55: %s; %s)\n" "$again" "$share" "$verdict" "$note"
done
