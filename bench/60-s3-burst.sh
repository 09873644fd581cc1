#!/usr/bin/env bash
# floekeep's memory around a burst of concurrent S3 uploads: resident memory
# when idle, its peak during BURST_UPLOADS (default 16) uploads at once into
# Ceph's S3 gateway (tools/ceph-s3, memstore), and resident memory once they are
# over. Goals (printed): under 30 MiB per concurrent upload above idle, and
# back within 10 MiB of idle after the burst.
# BURST_SIZE sets each stream's content size (default 128M).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
uploads="${BURST_UPLOADS:-16}"
size="${BURST_SIZE:-128M}"
need_files "$floekeep" "$build/zfs-standin/zfs"
need_tools lz4 curl python3 radosgw bc

bench_work burst
export PATH="$build/zfs-standin:$PATH"
export ZFS_STANDIN_ROOT="$work/zfs-root"
mkdir -p "$ZFS_STANDIN_ROOT"

zfs standin-pool tank
lz4_stream tank/src "$size" 3 "$work/stream.lz4"

# The store keeps every object in RAM: room for the burst and the warm-up.
mkdir -p "$work/ceph"
ceph_start "$work/ceph" $(((($uploads + 1) * $(stat -c %s "$work/stream.lz4") >> 30) + 4))

key="$(openssl rand -hex 24)"
start_floekeep "$work/server" S3_ENABLED=true S3_ENDPOINT="$endpoint" S3_USE_SSL=false \
  S3_ACCESS_KEY="$access" S3_SECRET_KEY="$secret" S3_BUCKET=burst
for i in $(seq "$uploads"); do
  admin_post /admin/client/create \
    "{\"client_id\":\"c$i\",\"api_key\":\"$key\",\"max_size_bytes\":1099511627776,\"dataset\":\"tank/c$i\",\"storage_type\":\"s3\",\"enabled\":true}"
done

upload() {  # client
  local k
  k=$(negotiate "$1" "$key" 1) && post_stream "$1" "$key" "$k" "$work/stream.lz4" -o /dev/null
}

# Idle after one warm-up upload (the first request pays for pools and libraries).
upload c1
sleep 1
idle=$(kib_of VmRSS)
echo 5 >"/proc/$server_pid/clear_refs" 2>/dev/null || true
t0=$(date +%s.%N)
pids=""
for i in $(seq "$uploads"); do upload "c$i" & pids="$pids $!"; done
failed=0
for p in $pids; do wait "$p" || failed=$((failed + 1)); done
t1=$(date +%s.%N)
peak=$(kib_of VmHWM)
sleep 2
after=$(kib_of VmRSS)
[ "$failed" -eq 0 ] || { echo "$failed uploads failed"; tail -20 "$server_log"; exit 1; }

per_upload=$(echo "($peak - $idle) / 1024 / $uploads" | bc -l)
above=$(echo "($after - $idle) / 1024" | bc -l)
verdict() { [ "$(echo "$1" | bc -l)" = 1 ] && echo met || echo MISSED; }
printf "%d concurrent S3 uploads of %s (%d bytes LZ4 each) in %.1f s\n" "$uploads" "$size" \
  "$(stat -c %s "$work/stream.lz4")" "$(echo "$t1 - $t0" | bc -l)"
printf "  floekeep idle %d KiB, peak %d KiB (%.1f MiB per upload above idle; goal < 30: %s)\n" "$idle" "$peak" \
  "$per_upload" "$(verdict "$per_upload < 30")"
printf "  after the burst %d KiB (%.1f MiB above idle; goal < 10: %s)\n" "$after" "$above" "$(verdict "$above < 10")"
