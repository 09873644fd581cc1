#!/usr/bin/env bash
# floekeep's own TLS: the same LZ4 stream of a synthetic dataset (stand-in
# zfs) POSTed chunked by curl into the local backend over HTTPS and over the
# plain HTTP port of the same server (PLAIN_HTTP_PORT), then downloaded back
# over each. The plain transfers are the reference, measured in the same run.
# Prints MB/s of each, HTTPS as a share of plain, and floekeep's peak memory.
# On loopback curl's own TLS shares the machine with the server's.
# Goal (printed, not enforced): HTTPS >= 400 MB/s each way (a 1 Gbit/s link
# carries 125 MB/s, a 10 Gbit/s one 1250).
#
# HTTPS_BENCH_SIZE    content size of the stream (default 2G)
# HTTPS_BENCH_ROUNDS  interleaved rounds, best time counts (default 2)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
size="${HTTPS_BENCH_SIZE:-2G}"
rounds="${HTTPS_BENCH_ROUNDS:-2}"
need_files "$floekeep" "$build/zfs-standin/zfs"
need_tools lz4 curl python3 openssl bc

bench_work https
export PATH="$build/zfs-standin:$PATH"
export ZFS_STANDIN_ROOT="$work/zfs-root"
mkdir -p "$ZFS_STANDIN_ROOT"
zfs standin-pool tank
lz4_stream tank/src "$size" 1 "$work/stream.lz4"
stream_bytes=$(stat -c %s "$work/stream.lz4")

# A CA and a certificate for 127.0.0.1, as an operator's own CA would make.
tls="$work/tls"
mkdir -p "$tls"
(
  cd "$tls"
  ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
  openssl req -x509 "${ec[@]}" -days 2 -subj "/CN=bench CA" -keyout ca.key -out ca.pem
  openssl req "${ec[@]}" -subj "/CN=127.0.0.1" -keyout server.key -out server.csr
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >ext.cnf
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out server.pem
) >"$work/tls.log" 2>&1

# floekeep with HTTPS on one port and plain HTTP on another (start_floekeep
# checks plain HTTP on PORT, so it is started here).
api_key="$(openssl rand -hex 24)"
admin_pw="$(openssl rand -hex 12)"
tls_port=$(free_port)
plain_port=$(free_port)
mkdir -p "$work/server"
server_log="$work/server/server.log"
cookies="$work/server/cookies"
(cd "$work/server" && exec env PORT="$tls_port" PLAIN_HTTP_PORT="127.0.0.1:$plain_port" LISTEN_ADDRESS=127.0.0.1 \
  TLS_CERT_FILE="$tls/server.pem" TLS_KEY_FILE="$tls/server.key" S3_ENABLED=false \
  DEFAULT_ADMIN_PASSWORD="$admin_pw" DEFAULT_CLIENT_API_KEY="$api_key" "$floekeep") >"$server_log" 2>&1 &
server_pid=$!
https_url="https://127.0.0.1:$tls_port"
plain_url="http://127.0.0.1:$plain_port"
for _ in $(seq 200); do curl -sf "$plain_url/health" >/dev/null && break; sleep 0.05; done
curl -sf --cacert "$tls/ca.pem" "$https_url/health" >/dev/null || { echo "floekeep did not start:"; cat "$server_log"; exit 1; }
url="$plain_url"
curl -sf -c "$cookies" -H 'Content-Type: application/json' \
  -d "{\"username\":\"admin\",\"password\":\"$admin_pw\"}" "$url/admin/login" >/dev/null
admin_post /admin/client/update '{"client_id":"client1","dataset":"tank/bench","storage_type":"local","enabled":true}'

results="$work/results"
: >"$results"
for round in $(seq "$rounds"); do
  for via in plain https; do
    opts=()
    url="$plain_url"
    if [ "$via" = https ]; then url="$https_url" opts=(--cacert "$tls/ca.pem"); fi
    key=$(curl -sS --fail "${opts[@]}" -H 'Content-Type: application/json' \
      -d "{\"client_id\":\"client1\",\"api_key\":\"$api_key\",\"dataset_name\":\"bench\",\"compressed\":true,\"estimated_size\":$stream_bytes}" \
      "$url/upload" | python3 -c 'import json, sys; print(json.load(sys.stdin)["storage_key"])')
    sync
    t0=$(now)
    post_stream client1 "$api_key" "$key" "$work/stream.lz4" "${opts[@]}" >/dev/null
    t1=$(now)
    got=$(curl -sS --fail "${opts[@]}" -H "X-API-Key: $api_key" -o /dev/null -w '%{size_download}' -G \
      --data-urlencode "client_id=client1" --data-urlencode "snapshot_id=$key" "$url/download")
    t2=$(now)
    echo "$via $(echo "$t1 - $t0" | bc -l) $(echo "$t2 - $t1" | bc -l) $got" >>"$results"
    # The record and the stored snapshot go, so that the next upload is a full of its own.
    url="$plain_url"
    curl -sf -b "$cookies" -X POST -G --data-urlencode "client_id=client1" --data-urlencode "snapshot_id=$key" \
      "$url/admin/snapshot/delete" >/dev/null
    zfs destroy -r tank/bench 2>/dev/null || true
  done
done

best() { awk -v v="$1" -v c="$2" '$1 == v {print $c}' "$results" | sort -g | head -1; }
down_bytes=$(awk '$1 == "plain" {print $4; exit}' "$results")
up_plain=$(best plain 2) up_tls=$(best https 2) down_plain=$(best plain 3) down_tls=$(best https 3)
echo "HTTPS beside the plain port of the same floekeep, $size of content, best of $rounds:"
printf '  upload   (%5d MiB of LZ4)   plain %7.1f MB/s   https %7.1f MB/s   https/plain %.2f (goal: https >= 400)\n' \
  "$((stream_bytes >> 20))" "$(mbs "$stream_bytes" "$up_plain")" "$(mbs "$stream_bytes" "$up_tls")" \
  "$(calc "$up_plain / $up_tls")"
printf '  download (%5d MiB of send)  plain %7.1f MB/s   https %7.1f MB/s   https/plain %.2f (goal: https >= 400)\n' \
  "$((down_bytes >> 20))" "$(mbs "$down_bytes" "$down_plain")" "$(mbs "$down_bytes" "$down_tls")" \
  "$(calc "$down_plain / $down_tls")"
echo "  floekeep peak memory $(($(kib_of VmHWM) >> 10)) MiB"
