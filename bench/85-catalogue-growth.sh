#!/usr/bin/env bash
# What floekeep's requests cost as the catalogue grows. Catalogues are written
# straight into the SQLite file (made by floekeep itself, so in its own schema;
# bench/growth/catalogue.py): one record an hour, chains of a full and 30
# incrementals linked by guids, plausible sizes. Each size is served by a fresh
# floekeep (the real binary) with Ceph's S3 gateway as its store, and timed:
#   - one client with GROWTH_RECORDS records (1 1000 10000 100000);
#   - GROWTH_CLIENTS clients (10 1000 10000) with GROWTH_CLIENT_RECORDS (100)
#     records each: 10,000 clients so are 1 M records.
# (An empty GROWTH_RECORDS or GROWTH_CLIENTS leaves that part out.)
# The requests: an incremental negotiation (POST /upload with base_guid), the
# restore plan of the newest snapshot, GET /snapshots/<client> (and with
# `limit` once the server pages), /status, /admin/clients, /admin/snapshots
# whole, with `limit` and for one client; the rotation after an over-quota
# upload (its reply, and its deletion until the log says it is done); the
# start-up until /health answers and until the sweep's first pass has listed
# every client; floekeep's resident memory after start-up and at its peak.
# Each request is asked GROWTH_CALLS times (default 5), the median counts; a
# call over GROWTH_TIMEOUT seconds (default 120) is cut and shown as over.
# Then GROWTH_BURST (64; 0: none) clients run `floesend snap` at once against
# a fresh server with the default settings (GROWTH_BURST_SIZE, 16M each;
# GROWTH_FLOESEND names another floesend to run).
# GROWTH_PERF=DIR: where the calls are timed at the sizes in GROWTH_PERF_SIZES
# (default 100000 10000), floekeep is sampled by `perf record -e cpu-clock --call-graph dwarf`
# during them (and during its start-up), and the hottest functions of each
# are written to DIR/SCENARIO-SIZE-LABEL.txt (with what they call) and
# .self.txt (their own time); the figures then carry perf's overhead.
#
# Goals: every request under 50 ms at 10,000 records of one client and under
# 200 ms at 100,000; growth at most n log n (the log-log slope between two
# sizes no steeper than n log n's between them, plus 0.15 for noise);
# /health within 1 s of the start at 10,000 clients; floekeep under 128 MiB at
# 1 M records; every client of the burst backed up.
#
# The objects: the sweep lists every client in the store; a small fixed set is
# stored (the rotated client's oldest GROWTH_OBJECTS records, 100, and one
# unrecorded object under the last client, whose line in the log shows that
# the sweep has listed every client: the sweep logs no end of its pass).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
records_sizes="${GROWTH_RECORDS-1 1000 10000 100000}"
client_sizes="${GROWTH_CLIENTS-10 1000 10000}"
per_client="${GROWTH_CLIENT_RECORDS:-100}"
calls="${GROWTH_CALLS:-5}"
timeout="${GROWTH_TIMEOUT:-120}"
burst="${GROWTH_BURST:-64}"
burst_size="${GROWTH_BURST_SIZE:-16M}"
objects="${GROWTH_OBJECTS:-100}"
floesend="${GROWTH_FLOESEND:-$build/src/apps/floesend}"
perf_dir="${GROWTH_PERF:-}"
perf_sizes=" ${GROWTH_PERF_SIZES:-100000 10000} "
[ -z "$perf_dir" ] || { need_tools perf; mkdir -p "$perf_dir"; perf_dir=$(cd "$perf_dir" && pwd); }
tool="$build/bench/floe_bench_floesend"
need_files "$floekeep" "$floesend" "$tool" "$build/zfs-standin/zfs"
need_tools curl python3 radosgw sqlite3

bench_work growth
export PATH="$build/zfs-standin:$PATH"
czfs() { ZFS_STANDIN_ROOT="$work/client-zfs" zfs "$@"; }
export ZFS_STANDIN_ROOT="$work/server-zfs"
zfs standin-pool backup
czfs standin-pool tank
results="$work/results"
: >"$results"

mkdir -p "$work/ceph"
ceph_start "$work/ceph" 4
api_key="$(openssl rand -hex 24)"
key_hash=$(printf '%s' "$api_key" | sha256sum | cut -d' ' -f1)
admin_pw="$(openssl rand -hex 12)"
s3_settings() {  # BUCKET: floekeep's settings for the gateway
  echo S3_ENABLED=true S3_ENDPOINT="$endpoint" S3_USE_SSL=false S3_ACCESS_KEY="$access" S3_SECRET_KEY="$secret" \
    S3_BUCKET="$1"
}

# The empty catalogue, made once by floekeep with its administrator.
start_floekeep "$work/template" $(s3_settings template)
stop_floekeep
template="$work/template/zfs-backup.db"
sqlite3 "$template" 'PRAGMA wal_checkpoint(TRUNCATE);' >/dev/null

# The real snapshots the newest record of the timed client stands for: an
# incremental from its base is the rotation's upload.
czfs create -o standin:synthetic=4M:5 tank/data
czfs snapshot tank/data@growth-base
tip_guid=$(czfs get -H -o value guid tank/data@growth-base)
czfs snapshot tank/data@growth-next
czfs send -i tank/data@growth-base tank/data@growth-next | "$tool" compress lz4 1 >"$work/incremental.lz4" 2>/dev/null

# profile_start SCENARIO SIZE LABEL / profile_stop: with GROWTH_PERF, floekeep
# sampled in between, its hottest functions written beside the figures.
perf_pid="" perf_out=""
profile_start() {
  [ -n "$perf_dir" ] && [ -n "$server_pid" ] && [[ "$perf_sizes" == *" $2 "* ]] || return 0
  perf_out="$perf_dir/$1-$2-$3"
  perf record -q -e cpu-clock -F 499 --call-graph dwarf,32768 -p "$server_pid" -o "$perf_out.data" >/dev/null 2>&1 &
  perf_pid=$!
  sleep 0.5
}
profile_stop() {
  [ -n "$perf_pid" ] || return 0
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" 2>/dev/null || true
  # Where the time goes: floekeep's own functions with what they call
  # (the request's frames and the connection machinery left out), then the
  # hottest functions by their own time.
  perf report -i "$perf_out.data" --stdio --children --percent-limit 2 -g none 2>/dev/null |
    grep -E 'floe::|sqlite3_step|sysmalloc|exc_page_fault' |
    grep -vE 'Connection::|Mux::serve|std::function|_State_impl|startConnection|__variant|json::Value::Value' |
    awk '{printf "%8s %8s  ", $1, $2; for (i = 5; i <= NF; i++) printf "%s ", $i; print ""}' |
    cut -c1-180 | head -30 >"$perf_out.txt" || true
  perf report -i "$perf_out.data" --stdio --no-children --percent-limit 1.5 -g none 2>/dev/null |
    grep -v '^#' | grep . | cut -c1-180 | head -25 >"$perf_out.self.txt" || true
  rm -f "$perf_out.data"
  perf_pid=""
}

# time_call LABEL SCENARIO SIZE curl-args...: GROWTH_CALLS calls, each a
# line "SCENARIO SIZE LABEL SECONDS BYTES STATUS" in the results.
time_call() {
  local label=$1 scenario=$2 size=$3 i line
  shift 3
  profile_start "$scenario" "$size" "$label"
  for i in $(seq "$calls"); do
    line=$(curl -s -o "$work/reply" --max-time "$timeout" -w '%{time_total} %{size_download} %{http_code}' "$@" || true)
    [ -n "$line" ] || line="$timeout 0 000"
    case "$line" in *" 000") line="$timeout 0 000" ;; esac
    echo "$scenario $size $label $line" >>"$results"
    # The first answer is checked (bench/growth/check.py): a wrong one is
    # reported with the figures.
    if [ "$i" = 1 ] && [ "${line##* }" = 200 ]; then
      local wrong
      wrong=$(python3 "$root/bench/growth/check.py" "$label" "$work/reply" "$check_records" "$check_clients" "$tip_guid")
      [ -z "$wrong" ] || echo "$scenario $size $label $wrong" >>"$work/wrong"
    fi
    # A call that took most of the limit is not asked again.
    awk -v t="${line%% *}" -v m="$timeout" 'BEGIN { exit !(t > m / 4) }' && break
  done
  profile_stop
  return 0
}
record() { echo "$1 $2 $3 $4 0 200" >>"$results"; }  # SCENARIO SIZE LABEL SECONDS

# The kib of VmHWM or VmRSS of floekeep.
peak_kib() { kib_of VmHWM; }

# wait_log PATTERN SECONDS: waits until the server's log has a line matching
# PATTERN (extended regex); prints the seconds waited, or fails.
wait_log() {
  local t0 i
  t0=$(now)
  for i in $(seq $(($2 * 50))); do
    grep -Eq "$1" "$server_log" && { calc "$(now) - $t0"; return 0; }
    sleep 0.02
  done
  return 1
}

# serve SCENARIO SIZE CLIENTS RECORDS: a catalogue of CLIENTS x RECORDS, a
# fresh floekeep on it, every timing of the scenario.
serve() {
  local scenario=$1 size=$2 nclients=$3 nrecords=$4
  local dir="$work/$scenario-$size" bucket="growth-$scenario-$size" info client tip_name used t
  rm -rf "$dir" && mkdir -p "$dir"
  cp "$template" "$dir/zfs-backup.db"
  info=$(python3 "$root/bench/growth/catalogue.py" "$dir/zfs-backup.db" --clients "$nclients" --records "$nrecords" \
    --key-hash "$key_hash" --tip-guid "$tip_guid" --tip-name tank/data@growth-base --oldest "$objects")
  client=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["client"])' "$info")
  used=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["used"])' "$info")
  # The store: the rotated client's oldest records and the sweep's marker.
  s3curl -X PUT "$s3/$bucket"
  echo x >"$work/object"
  python3 -c 'import json,sys; print("\n".join(json.loads(sys.argv[1])["oldest"]))' "$info" |
    while read -r k; do s3curl -T "$work/object" "$s3/$bucket/${k//:/%3A}"; done
  s3curl -T "$work/object" "$s3/$bucket/$client/sweep-marker.zfs.lz4"

  FLOE_START_WAIT=600 start_floekeep "$dir" $(s3_settings "$bucket")
  record "$scenario" "$size" startup-health "$started_seconds"
  profile_start "$scenario" "$size" startup-sweep
  if t=$(wait_log "sweep-marker" 900); then
    record "$scenario" "$size" startup-sweep "$(calc "$started_seconds + $t")"
  else
    record "$scenario" "$size" startup-sweep 900
  fi
  profile_stop
  echo "$scenario $size rss-after-startup $(kib_of VmRSS) 0 200" >>"$results"
  echo "$scenario $size rss-peak-startup $(peak_kib) 0 200" >>"$results"

  local auth=(-H "X-API-Key: $api_key")
  check_records=$nrecords check_clients=$nclients
  local base_snap="tank/data#growth-base"
  time_call negotiate "$scenario" "$size" -H 'Content-Type: application/json' -d \
    "{\"client_id\":\"$client\",\"api_key\":\"$api_key\",\"dataset_name\":\"tank/data\",\"timestamp\":\"$(date -u +%FT%TZ)\",\"compressed\":true,\"codec\":\"lz4\",\"estimated_size\":52428800,\"incremental\":true,\"base_snapshot\":\"$base_snap\",\"base_guid\":\"$tip_guid\"}" \
    "$url/upload"
  # What the timed negotiation answered (an incremental admitted on its base).
  echo "  $scenario $size: negotiation: $(head -c 200 "$work/reply" | sed 's/"storage_key":"[^"]*"/"storage_key":…/')"
  time_call restore-plan "$scenario" "$size" "${auth[@]}" "$url/restore-plan/$client?snapshot=latest"
  time_call snapshots "$scenario" "$size" "${auth[@]}" "$url/snapshots/$client"
  time_call snapshots-limit "$scenario" "$size" "${auth[@]}" "$url/snapshots/$client?limit=100"
  time_call status "$scenario" "$size" "${auth[@]}" "$url/status?client_id=$client"
  time_call admin-clients "$scenario" "$size" -b "$cookies" "$url/admin/clients"
  time_call admin-snapshots "$scenario" "$size" -b "$cookies" "$url/admin/snapshots"
  time_call admin-snapshots-limit "$scenario" "$size" -b "$cookies" "$url/admin/snapshots?limit=100"
  time_call admin-snapshots-client "$scenario" "$size" -b "$cookies" "$url/admin/snapshots?client_id=$client"
  # Does the server page? (a reply of at most 100 snapshots to ?limit=100)
  if [ "$nclients" -gt 1 ] || [ "$nrecords" -gt 100 ]; then
    curl -s -b "$cookies" "$url/admin/snapshots?limit=100" | python3 -c '
import json, sys
v = json.load(sys.stdin)
n = len(v) if isinstance(v, list) else len(v.get("snapshots") or [])
print("pages" if n <= 100 else "whole")' >"$work/paging.$scenario-$size" || true
  fi

  # The rotation: the client's quota set to what it stores, then an
  # incremental from its newest record; the reply, then the deletion.
  if [ "$nrecords" -ge 1000 ]; then
    sqlite3 "$dir/zfs-backup.db" "PRAGMA busy_timeout=5000; UPDATE clients SET max_size_bytes = $used WHERE client_id = '$client';" >/dev/null
    local reply skey line
    line=$(curl -s -o "$work/reply" --max-time "$timeout" -w '%{time_total} %{size_download} %{http_code}' \
      -H 'Content-Type: application/json' -d \
      "{\"client_id\":\"$client\",\"api_key\":\"$api_key\",\"dataset_name\":\"tank/data\",\"timestamp\":\"$(date -u +%FT%TZ)\",\"compressed\":true,\"codec\":\"lz4\",\"estimated_size\":1048576,\"incremental\":true,\"base_snapshot\":\"$base_snap\",\"base_guid\":\"$tip_guid\"}" \
      "$url/upload" || echo "$timeout 0 000")
    echo "$scenario $size negotiate-over-quota $line" >>"$results"
    skey=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("storage_key",""))' "$work/reply" 2>/dev/null || true)
    if [ -n "$skey" ]; then
      profile_start "$scenario" "$size" rotation
      line=$(curl -s -o "$work/reply" --max-time "$timeout" -w '%{time_total} %{size_download} %{http_code}' \
        -X POST -H 'Transfer-Encoding: chunked' -T "$work/incremental.lz4" "${auth[@]}" -H "X-Storage-Key: $skey" \
        -H "X-Dataset-Name: tank/data" -H "X-Compressed: true" -H "X-Compression: lz4" -H "X-Incremental: true" \
        -H "X-Base-Snapshot: $base_snap" "$url/upload-stream/$client" || echo "$timeout 0 000")
      local t_reply
      t_reply=$(now)
      echo "$scenario $size rotation-reply $line" >>"$results"
      deleted=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("deleted_count",0))' "$work/reply" 2>/dev/null || echo 0)
      echo "$scenario $size rotation-deleted $deleted 0 200" >>"$results"
      if [ "${deleted:-0}" -gt 0 ] && wait_log "Rotation: deleted .* for client $client" "$timeout" >/dev/null; then
        record "$scenario" "$size" rotation-deletion "$(calc "$(now) - $t_reply")"
      else
        echo "  $scenario $size: the upload's reply: $(head -c 300 "$work/reply")"
      fi
      profile_stop
    else
      echo "  $scenario $size: over-quota negotiation refused: $(head -c 300 "$work/reply")"
    fi
  fi
  echo "$scenario $size rss-peak $(peak_kib) 0 200" >>"$results"
  echo "  $scenario $size: served ($(grep -c . "$server_log") log lines)"
  stop_floekeep
  s3curl -X DELETE "$s3/$bucket" 2>/dev/null || true
  rm -rf "$dir"
}

for n in $records_sizes; do serve one "$n" 1 "$n"; done
for c in $client_sizes; do serve many "$c" "$c" "$per_client"; done

# The burst: GROWTH_BURST clients at once, each `floesend snap` of a small
# dataset of its own, into a fresh floekeep with the default settings (the
# caps per address off: every client here comes from loopback).
if [ "$burst" -gt 0 ]; then
  burst_dir="$work/burst"
  mkdir -p "$burst_dir"
  start_floekeep "$burst_dir" $(s3_settings growth-burst) MAX_CONNECTIONS_PER_ADDRESS=0 MAX_PENDING_PER_ADDRESS=0
  for i in $(seq "$burst"); do
    admin_post /admin/client/create \
      "{\"client_id\":\"b$i\",\"api_key\":\"$api_key\",\"max_size_bytes\":1099511627776,\"dataset\":\"backup/b$i\",\"storage_type\":\"s3\",\"enabled\":true}"
    czfs create -o "standin:synthetic=$burst_size:$i" "tank/b$i"
  done
  pids=""
  t0=$(now)
  for i in $(seq "$burst"); do
    (cd "$burst_dir" && ZFS_STANDIN_ROOT="$work/client-zfs" SERVER_URL="$url" CLIENT_ID="b$i" API_KEY="$api_key" \
      LOCAL_DATASET="tank/b$i" LOCK_DIR="$burst_dir/locks" "$floesend" snap) >"$burst_dir/b$i.out" 2>&1 &
    pids="$pids $!"
  done
  for p in $pids; do wait "$p" || true; done
  burst_seconds=$(calc "$(now) - $t0")
  burst_ok=$({ grep -l "backup completed" "$burst_dir"/b*.out || true; } | wc -l)
  retries=$({ grep -l "retrying in" "$burst_dir"/b*.out || true; } | wc -l)
  grep -h -i "error\|fail\|refused\|too many" "$burst_dir"/b*.out | sort | uniq -c | sort -rn | head -3 >"$work/burst.errors" || true
  stop_floekeep
  echo "burst $burst burst-ok $burst_ok $burst_seconds $retries" >>"$results"
fi

python3 "$root/bench/growth/report.py" "$results" "$work" "$floesend"
