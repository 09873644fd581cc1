#!/usr/bin/env bash
# A listing of a client's objects on a reused connection to Ceph's S3 gateway
# (the sweep and the restore checks list so, one request after the other),
# with the gateway as tools/ceph-s3 configures it (tcp_nodelay) beside the
# same gateway restarted without tcp_nodelay, in one run: without it each
# small answer on a reused connection waits for the peer's delayed ACK.
# Goal: the listing under 5 ms with tools/ceph-s3's settings.
# S3_LISTING_CALLS (default 50) listings per setting, the median counts.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
calls="${S3_LISTING_CALLS:-50}"
bin="$build/bench/floe_s3_list_bench"
need_files "$bin"
need_tools radosgw
bench_work listing
mkdir -p "$work/ceph"
ceph_start "$work/ceph" 2
grep -q "tcp_nodelay=1" "$cluster/ceph.conf" && set_by_tool=yes || set_by_tool=no
with=$("$bin" "$endpoint" "$access" "$secret" listing "$calls" | awk '{print $2}')
"$root/tools/ceph-s3" gateway-stop "$cluster"
sed -i 's/ tcp_nodelay=1//' "$cluster/ceph.conf"
"$root/tools/ceph-s3" gateway-start "$cluster"
without=$("$bin" "$endpoint" "$access" "$secret" listing "$calls" | awk '{print $2}')
verdict=$(awk -v m="$with" 'BEGIN { print (m < 5 ? "met" : "MISSED") }')
printf "listing on a reused connection, median of %d\n" "$calls"
printf "  gateway as tools/ceph-s3 starts it (tcp_nodelay in its conf: %s): %7.2f ms (goal < 5: %s)\n" \
  "$set_by_tool" "$with" "$verdict"
printf "  the same gateway without tcp_nodelay                      : %7.2f ms\n" "$without"
