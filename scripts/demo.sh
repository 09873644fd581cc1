#!/usr/bin/env bash
# A guided run of the whole system on this machine, with nothing installed
# system-wide: floekeep on a free port in a temp folder, Ceph's S3 gateway on
# a throwaway single-node cluster (reached over TLS with its own CA), the
# stand-in zfs for both "machines", two clients (local ZFS storage and S3),
# two backups each (full, then incremental; a third for the S3 client), a
# status query, `floesend list`, and `floesend restore` of the newest snapshot
# on both backends and of an older one of the S3 chain, each compared with the
# original data; then the catalogue copied to a throwaway PostgreSQL and two
# servers on it, one backing up and the other restoring. Everything it starts
# is stopped and its folder removed on the way out.
#
#   bash scripts/demo.sh [BUILD_DIR]      (make demo)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
FLOEKEEP="$build/src/apps/floekeep"
FLOESEND="$build/src/apps/floesend"
ZFS_DIR="$build/zfs-standin"
for f in "$FLOEKEEP" "$FLOESEND" "$ZFS_DIR/zfs"; do
  [ -x "$f" ] || { echo "demo: $f is missing; run 'make build' first" >&2; exit 1; }
done
command -v node >/dev/null || { echo "demo: node is needed (run scripts/setup.sh)" >&2; exit 1; }
command -v radosgw >/dev/null || { echo "demo: Ceph's S3 gateway is needed (run scripts/setup.sh)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/floe-demo-XXXXXX")"
pids=()
cleanup() {
  local rc=$?
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  # The gateway, then the OSD, then the mon (the launcher's watchdog does the
  # same should this script be killed outright).
  [ -d "$work/ceph" ] && "$root/tools/ceph-s3" stop "$work/ceph"
  [ -n "${pg_dir:-}" ] && "$root/tools/postgres" stop "$pg_dir"
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '\n\033[1m### %s\033[0m\n' "$*"; }
show() { printf '$ %s\n' "$*"; }

free_port() {
  node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
}
# Waits until FILE holds TEXT (or the process PID is gone).
wait_for_text() {
  local file=$1 text=$2 pid=$3
  for _ in $(seq 1 200); do
    grep -q "$text" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$file" >&2; return 1; }
    sleep 0.05
  done
  echo "demo: timed out waiting for '$text' in $file" >&2
  return 1
}
json_get() {  # json_get 'EXPRESSION over j' < json
  node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{const j=JSON.parse(s);const v=('"$1"');console.log(typeof v==="string"?v:JSON.stringify(v))})'
}
# The stand-in zfs of one of the two machines.
server_zfs() { ZFS_STANDIN_ROOT="$work/server-zfs" "$ZFS_DIR/zfs" "$@"; }
client_zfs() { ZFS_STANDIN_ROOT="$work/client-zfs" "$ZFS_DIR/zfs" "$@"; }

admin_pw="$(openssl rand -hex 12)"
key_local="$(openssl rand -hex 24)"
key_s3="$(openssl rand -hex 24)"
s3_access="demo-$(openssl rand -hex 4)"
s3_secret="$(openssl rand -hex 16)"

step "Starting Ceph's S3 gateway (one mon, one in-memory OSD, tools/ceph-s3)"
mkdir -p "$work/ceph"
show "tools/ceph-s3 start --dir $work/ceph --tls --access-key $s3_access --secret-key ..."
eval "$("$root/tools/ceph-s3" start --dir "$work/ceph" --tls --watch $$ --access-key "$s3_access" --secret-key "$s3_secret")"
s3_endpoint="$S3_TLS_ENDPOINT"
echo "S3 gateway at https://$s3_endpoint (certificate signed by the demo's own CA: $S3_CA_FILE)"

step "Starting floekeep (local ZFS storage in pool 'backup', S3 bucket 'floe-demo')"
mkdir -p "$work/server"
server_zfs standin-pool backup
port="$(free_port)"
url="http://127.0.0.1:$port"
(
  cd "$work/server"
  export PATH="$ZFS_DIR:$PATH" ZFS_STANDIN_ROOT="$work/server-zfs" PORT="$port" \
    DATABASE_PATH="$work/server/floekeep.db" DEFAULT_ADMIN_PASSWORD="$admin_pw" \
    S3_ENABLED=true S3_ACCESS_KEY="$s3_access" S3_SECRET_KEY="$s3_secret" S3_ENDPOINT="$s3_endpoint" \
    S3_USE_SSL=true S3_CA_FILE="$S3_CA_FILE" S3_BUCKET=floe-demo MIN_RETENTION=0
  exec "$FLOEKEEP"
) >"$work/floekeep.log" 2>&1 &
pids+=($!)
wait_for_text "$work/floekeep.log" "starting on port" "${pids[-1]}"
for _ in $(seq 1 100); do curl -sf "$url/health" >/dev/null && break; sleep 0.05; done
cat "$work/floekeep.log"

step "Logging in as admin and registering two clients through the admin API"
show "curl -c cookies -d '{\"username\":\"admin\",\"password\":…}' $url/admin/login"
curl -sf -c "$work/cookies" -H 'Content-Type: application/json' \
  -d "{\"username\":\"admin\",\"password\":\"$admin_pw\"}" "$url/admin/login" | json_get 'j.message'
for entry in "demo-local:$key_local:local:backup/demo-local" "demo-s3:$key_s3:s3:"; do
  IFS=: read -r id key type dataset <<<"$entry"
  show "curl -b cookies -d '{\"client_id\":\"$id\",\"storage_type\":\"$type\",…}' $url/admin/client/create"
  curl -sf -b "$work/cookies" -H 'Content-Type: application/json' \
    -d "{\"client_id\":\"$id\",\"api_key\":\"$key\",\"max_size_bytes\":10737418240,\"dataset\":\"$dataset\",\"storage_type\":\"$type\",\"enabled\":true}" \
    "$url/admin/client/create" | json_get 'j.message'
done

step "Preparing the client machine: pool 'tank' with datasets tank/docs and tank/photos"
client_zfs standin-pool tank
for ds in tank/docs tank/photos; do
  client_zfs create "$ds"
  dir="$(client_zfs standin-path "$ds")"
  mkdir -p "$dir/notes"
  for i in 1 2 3; do seq 1 20000 | sed "s|^|$ds line |" >"$dir/notes/file$i.txt"; done
  head -c 3000000 /dev/urandom >"$dir/blob.bin"
done
client_zfs list -r tank

# One working folder per client, each with its own .env (the settings file).
# The clients keep their snapshots (KEEP_LOCAL_SNAPSHOTS), so that each
# restore can be compared with the snapshot it came from.
for c in local s3; do
  mkdir -p "$work/client-$c"
done
umask 077
printf 'CLIENT_ID=demo-local\nAPI_KEY=%s\nSERVER_URL=%s\nLOCAL_DATASET=tank/docs\nKEEP_LOCAL_SNAPSHOTS=100\n' "$key_local" "$url" \
  >"$work/client-local/.env"
printf 'CLIENT_ID=demo-s3\nAPI_KEY=%s\nSERVER_URL=%s\nLOCAL_DATASET=tank/photos\nKEEP_LOCAL_SNAPSHOTS=100\n' "$key_s3" "$url" \
  >"$work/client-s3/.env"
umask 022
floesend() {
  local c=$1
  shift
  (cd "$work/client-$c" && PATH="$ZFS_DIR:$PATH" ZFS_STANDIN_ROOT="$work/client-zfs" LOCK_DIR="$work/locks" "$FLOESEND" "$@")
}
# Snapshot names have one-second resolution.
next_second() { local s; s=$(date +%s); while [ "$(date +%s)" = "$s" ]; do sleep 0.05; done; }

for c in local s3; do
  ds=$([ $c = local ] && echo tank/docs || echo tank/photos)
  step "Client demo-$c ($ds): first backup (full)"
  show "floesend snap"
  floesend $c snap
  next_second
  dir="$(client_zfs standin-path "$ds")"
  echo "changed on $(date)" >>"$dir/notes/file2.txt"
  head -c 500000 /dev/urandom >"$dir/new.bin"
  rm "$dir/notes/file3.txt"
  step "Client demo-$c ($ds): second backup (incremental from the bookmark)"
  show "floesend snap"
  floesend $c snap
  show "floesend status"
  floesend $c status
  next_second
done

step "What the server keeps"
server_zfs list -t all -r backup
echo "S3 objects in bucket floe-demo:"
curl -sf --cacert "$S3_CA_FILE" --aws-sigv4 "aws:amz:us-east-1:s3" --user "$s3_access:$s3_secret" \
  -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "https://$s3_endpoint/floe-demo?list-type=2" |
  grep -o '<Key>[^<]*</Key><LastModified>[^<]*</LastModified><ETag>[^<]*</ETag><Size>[0-9]*' |
  sed 's|<Key>\([^<]*\)</Key>.*<Size>\([0-9]*\)|  \1 (\2 bytes)|' | sort

step "Client demo-s3 (tank/photos): a third backup, so the chain has an older snapshot in its middle"
dir="$(client_zfs standin-path tank/photos)"
head -c 300000 /dev/urandom >"$dir/third.bin"
show "floesend snap"
floesend s3 snap

step "Listing what the server holds, and restoring with floesend"
show "floesend list"
floesend local list
show "floesend restore latest tank/restored-docs"
floesend local restore latest tank/restored-docs
show "floesend list"
floesend s3 list
# The newest snapshot of the S3 chain: its full, then every incremental.
show "floesend restore latest tank/restored-photos"
floesend s3 restore latest tank/restored-photos
# An older one: the chain's full and the first incremental only.
older="$(floesend s3 list --json | json_get 'j.snapshots[1].snapshot_id')"
show "floesend restore $older tank/restored-photos-older"
floesend s3 restore "$older" tank/restored-photos-older

ok=1
snap_of() { client_zfs list -t snapshot -H -o name -r "$1" | grep "^$1@" | sed -n "$2p"; }
for triple in "tank/docs:tank/restored-docs:\$" "tank/photos:tank/restored-photos:\$" \
  "tank/photos:tank/restored-photos-older:2"; do
  IFS=: read -r orig restored which <<<"$triple"
  snap="$(snap_of "$orig" "$which")"
  a="$(client_zfs standin-digest "$snap")"
  b="$(client_zfs standin-digest "$restored")"
  if [ "$a" = "$b" ]; then
    echo "✓ $restored equals $snap (content digest $a)"
  else
    echo "✗ $restored differs from $snap: $a vs $b"
    ok=0
  fi
done

source "$root/scripts/demo_chains.sh"
source "$root/scripts/demo_cluster.sh"

step "Stopping"
[ $ok -eq 1 ] && echo "Demo finished: every restore matches the original data." || { echo "Demo found a mismatch." >&2; exit 1; }
