#!/usr/bin/env bash
# Several floekeep servers on one catalogue and one bucket: CLUSTER_UPLOADS
# (16) concurrent S3 uploads into Ceph's S3 gateway (memstore) through one
# server and through two (round robin), on the same machine; their
# aggregate throughput, two against one (the store is shared here, so the
# point is no loss and no collapse from contention); the p99 of /status
# asked during the uploads on PostgreSQL against SQLite; and the latency of
# negotiation (POST /upload, one at a time, p50 and p99) on both catalogues.
# PostgreSQL runs durable (fsync on), as SQLite's commits are.
# CLUSTER_SIZE sets each stream's content size (default 256M).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
uploads="${CLUSTER_UPLOADS:-16}"
size="${CLUSTER_SIZE:-256M}"
negotiations="${CLUSTER_NEGOTIATIONS:-300}"
need_files "$floekeep" "$build/zfs-standin/zfs"
need_tools lz4 curl python3 radosgw bc

bench_work cluster
export PATH="$build/zfs-standin:$PATH"
export ZFS_STANDIN_ROOT="$work/zfs-root"
mkdir -p "$ZFS_STANDIN_ROOT"
zfs standin-pool tank
lz4_stream tank/src "$size" 3 "$work/stream.lz4"
bytes=$(stat -c %s "$work/stream.lz4")

pg_dir=""
pg_cleanup() {
  [ -z "$pg_dir" ] || "$root/tools/postgres" stop "$pg_dir"
  bench_cleanup
}
trap pg_cleanup EXIT
eval "$("$root/tools/postgres" start --durable --watch $$)"
pg_dir="$PG_DIR"

key="$(openssl rand -hex 24)"
servers=()  # the URLs of the servers of the current run
pids=()

# run_servers N CATALOGUE_SETTING: N servers on a fresh bucket (and the
# catalogue named, a SQLite file per server folder when empty), the
# clients c1..c$uploads created through the first.
run=0
run_servers() {
  local n=$1 catalogue=$2 i
  run=$((run + 1))
  servers=() pids=()
  for i in $(seq "$n"); do
    start_floekeep "$work/run$run-$i" S3_ENABLED=true S3_ENDPOINT="$endpoint" S3_USE_SSL=false \
      S3_ACCESS_KEY="$access" S3_SECRET_KEY="$secret" S3_BUCKET="cluster$run" INSTANCE_ID="s$i" \
      MAX_UPLOADS=64 ${catalogue:+DATABASE_URL=$catalogue}
    servers+=("$url")
    pids+=("$server_pid")
    bench_pids="$bench_pids $server_pid"
    server_pid=""
    [ "$i" -gt 1 ] || first_cookies="$cookies" first_url="$url"
  done
  for i in $(seq "$uploads"); do
    curl -sf -b "$first_cookies" -H 'Content-Type: application/json' \
      -d "{\"client_id\":\"c$i\",\"api_key\":\"$key\",\"max_size_bytes\":1099511627776,\"dataset\":\"tank/c$i\",\"storage_type\":\"s3\",\"enabled\":true}" \
      "$first_url/admin/client/create" >/dev/null
  done
}
stop_servers() {
  local p
  for p in "${pids[@]}"; do stop_pids "$p"; done
  pids=()
}

upload() {  # client server-url
  local url=$2 k
  k=$(negotiate "$1" "$key" 1) && post_stream "$1" "$key" "$k" "$work/stream.lz4" -o /dev/null
}

p99() { sort -g | awk '{a[NR]=$1} END {i=int(NR*0.99); if (i < 1) i=1; print a[i]*1000}'; }
p50() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]*1000}'; }

# burst: every client uploads once at the same moment, client i through
# server i mod N; /status is asked meanwhile, round robin as well. Prints
# "SECONDS STATUS_P99_MS".
burst() {
  local i t0 t1 failed=0 pids_up=() stop="$work/burst-done" n=${#servers[@]}
  rm -f "$stop" "$work/status-times"
  (
    j=0
    while [ ! -e "$stop" ]; do
      curl -s -o /dev/null -w '%{time_total}\n' -H "X-API-Key: $key" \
        "${servers[$((j % n))]}/status?client_id=c1" >>"$work/status-times"
      j=$((j + 1))
      sleep 0.02
    done
  ) &
  local prober=$!
  t0=$(now)
  for i in $(seq "$uploads"); do
    url="${servers[$((i % n))]}" upload "c$i" "${servers[$((i % n))]}" &
    pids_up+=($!)
  done
  for p in "${pids_up[@]}"; do wait "$p" || failed=$((failed + 1)); done
  t1=$(now)
  touch "$stop"
  wait "$prober" || true
  [ "$failed" -eq 0 ] || { echo "$failed uploads failed"; exit 1; }
  echo "$(calc "$t1 - $t0") $(p99 <"$work/status-times")"
}

# negotiation_latency: one client negotiating one at a time (each renews the
# same reservation), through the first server. Prints "P50_MS P99_MS".
negotiation_latency() {
  local i body
  body="{\"client_id\":\"c1\",\"api_key\":\"$key\",\"dataset_name\":\"bench\",\"compressed\":true,\"estimated_size\":1}"
  rm -f "$work/neg-times"
  for i in $(seq "$negotiations"); do
    curl -s -o /dev/null -w '%{time_total}\n' -H 'Content-Type: application/json' -d "$body" \
      "${servers[0]}/upload" >>"$work/neg-times"
  done
  echo "$(p50 <"$work/neg-times") $(p99 <"$work/neg-times")"
}

# One phase: a fresh store, N servers, a warm-up upload, the burst, the
# negotiations. Sets phase_seconds, phase_status, phase_neg50, phase_neg99.
phase() {
  local n=$1 catalogue=$2 out
  mkdir -p "$work/ceph$run"
  ceph_start "$work/ceph$run" $(((($uploads + 2) * bytes >> 30) + 3))
  run_servers "$n" "$catalogue"
  url="${servers[0]}" upload c1 "${servers[0]}"
  out=$(burst)
  phase_seconds=${out% *} phase_status=${out#* }
  out=$(negotiation_latency)
  phase_neg50=${out% *} phase_neg99=${out#* }
  stop_servers
  ceph_stop
}

phase 1 ""
sqlite_seconds=$phase_seconds sqlite_status=$phase_status sqlite_neg50=$phase_neg50 sqlite_neg99=$phase_neg99
phase 1 "$("$root/tools/postgres" createdb "$pg_dir" one)"
one_seconds=$phase_seconds one_status=$phase_status pg_neg50=$phase_neg50 pg_neg99=$phase_neg99
phase 2 "$("$root/tools/postgres" createdb "$pg_dir" two)"
two_seconds=$phase_seconds two_status=$phase_status

total=$((uploads * bytes))
printf "%d concurrent S3 uploads of %d bytes each (LZ4 of %s) into one gateway:\n" "$uploads" "$bytes" "$size"
printf "  one server, SQLite:      %6.1f s, %7.1f MB/s\n" "$sqlite_seconds" "$(mbs "$total" "$sqlite_seconds")"
printf "  one server, PostgreSQL:  %6.1f s, %7.1f MB/s\n" "$one_seconds" "$(mbs "$total" "$one_seconds")"
printf "  two servers, PostgreSQL: %6.1f s, %7.1f MB/s (round robin); two against one: %.2f\n" "$two_seconds" \
  "$(mbs "$total" "$two_seconds")" "$(calc "$one_seconds / $two_seconds")"
printf "/status p99 during the uploads: SQLite %.1f ms, PostgreSQL one server %.1f ms, two servers %.1f ms\n" \
  "$sqlite_status" "$one_status" "$two_status"
printf "negotiation latency (%d one at a time): SQLite p50 %.2f ms p99 %.2f ms; PostgreSQL p50 %.2f ms p99 %.2f ms\n" \
  "$negotiations" "$sqlite_neg50" "$sqlite_neg99" "$pg_neg50" "$pg_neg99"
