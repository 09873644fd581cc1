#!/usr/bin/env bash
# floekeep under load: LOAD_BENCH_UPLOADS concurrent uploads into the local
# backend (stand-in zfs), beside LOAD_BENCH_IDLE idle connections and
# LOAD_BENCH_HEADERS connections that send nearly 1 MiB of header and stop.
# Each upload sends what floesend sends: the negotiation, then the stream as
# floesend's LZ4 body (its compressor, bench/floesend) posted chunked.
# Prints failures, crashes and records lost (all must be 0), the server's peak
# memory and the p99 latency of /health and of /status of a client with
# LOAD_BENCH_STATUS_RECORDS records during the load, beside the same with no
# load. Each probe is asked by LOAD_BENCH_PROBERS threads without pause, and
# the load lasts until each has LOAD_BENCH_PROBES calls: every upload slot
# streams again (a new full of its client) while they have fewer, at most
# LOAD_BENCH_ROUNDS times. The server runs with MAX_UPLOADS set to the upload
# count.
#
# LOAD_BENCH_UPLOADS         concurrent uploads (default 64)
# LOAD_BENCH_UPLOAD_SIZE     content size of each upload's stream (default 64M)
# LOAD_BENCH_IDLE            idle connections (default 2000)
# LOAD_BENCH_HEADERS         header-heavy connections (default 100)
# LOAD_BENCH_STATUS_RECORDS  records of the client whose /status is probed (default 1000)
# LOAD_BENCH_PROBES          calls of each probe a p99 needs (default 1000)
# LOAD_BENCH_PROBERS         threads asking each probe (default 8)
# LOAD_BENCH_ROUNDS          uploads one slot streams at most, one after the other (default 4)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
uploads="${LOAD_BENCH_UPLOADS:-64}"
size="${LOAD_BENCH_UPLOAD_SIZE:-64M}"
status_records="${LOAD_BENCH_STATUS_RECORDS:-1000}"
tool="$build/bench/floe_bench_floesend"
need_files "$floekeep" "$tool" "$build/zfs-standin/zfs"
need_tools curl python3 sqlite3

bench_work load
export PATH="$build/zfs-standin:$PATH"
export ZFS_STANDIN_ROOT="$work/zfs-root"
mkdir -p "$ZFS_STANDIN_ROOT"
zfs standin-pool tank
zfs create -o "standin:synthetic=$size:7" tank/src
zfs snapshot tank/src@s
zfs send tank/src@s | "$tool" compress lz4 4 >"$work/stream.lz4" 2>/dev/null

api_key="$(openssl rand -hex 24)"
# The client side needs a descriptor per held connection too.
ulimit -n "$(ulimit -Hn)"
# Every connection comes from loopback here: the caps per address are off,
# as they would be behind a proxy that all clients reach the server through.
settings=(S3_ENABLED=false MAX_UPLOADS="$uploads" MAX_CONNECTIONS_PER_ADDRESS=0 MAX_PENDING_PER_ADDRESS=0)
# The catalogue made by floekeep, then the probed client's records written
# into it (bench/growth/catalogue.py), then the server that is measured.
start_floekeep "$work/server" "${settings[@]}"
stop_floekeep
python3 "$root/bench/growth/catalogue.py" "$work/server/zfs-backup.db" --prefix probe --records "$status_records" \
  --storage-type local --key-hash "$(printf '%s' "$api_key" | sha256sum | cut -d' ' -f1)" >/dev/null
start_floekeep "$work/server" "${settings[@]}"
for n in $(seq 0 $((uploads - 1))); do
  admin_post /admin/client/create \
    "{\"client_id\":\"c$n\",\"api_key\":\"$api_key\",\"dataset\":\"tank/c$n\",\"storage_type\":\"local\",\"enabled\":true,\"max_size_bytes\":1099511627776}"
done
cookie="admin_token=$(awk '$6 == "admin_token" {print $7}' "$cookies")"

status=0
LOAD_PORT="${url##*:}" LOAD_PID="$server_pid" LOAD_STREAM="$work/stream.lz4" LOAD_API_KEY="$api_key" \
  LOAD_COOKIE="$cookie" LOAD_BENCH_UPLOADS="$uploads" LOAD_STATUS_CLIENT=probe1 LOAD_BENCH_STATUS_RECORDS="$status_records" \
  python3 "$root/bench/load/load.py" || status=$?
{ grep -a "http:" "$server_log" || true; } | head -5 | sed "s/^/  server: /"
exit $status
