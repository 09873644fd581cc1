# Part of scripts/demo.sh (sourced there, with its server, store and helpers):
# the demo's catalogue moved to a throwaway PostgreSQL (tools/postgres), and
# two servers on it and on the same bucket, as behind a load balancer: the
# S3 client backs up through one and lists and restores through the other,
# and `floekeep catalogue check` finds the copy consistent.

step "The catalogue on PostgreSQL: copying it over (tools/postgres, floekeep catalogue copy)"
show "tools/postgres start"
# A folder of its own (the server runs as the user postgres, who may not
# enter the demo's private folder).
eval "$("$root/tools/postgres" start --watch $$)"
pg_dir="$PG_DIR"
pg_url="$DATABASE_URL"
echo "PostgreSQL on 127.0.0.1:$PG_PORT"
# The SQLite server stops first: a catalogue is copied while nothing writes to it.
kill "${pids[0]}"
wait "${pids[0]}" 2>/dev/null || true
pids=("${pids[@]:1}")
show "floekeep catalogue copy --from sqlite:$work/server/floekeep.db --to postgresql://floe:…@127.0.0.1:$PG_PORT/floe"
"$FLOEKEEP" catalogue copy --from "sqlite:$work/server/floekeep.db" --to "$pg_url"

start_on_pg() {  # NAME: a server on the PostgreSQL catalogue; sets started_url
  local name=$1 p
  p="$(free_port)"
  mkdir -p "$work/$name"
  (
    cd "$work/$name"
    export PATH="$ZFS_DIR:$PATH" ZFS_STANDIN_ROOT="$work/server-zfs" PORT="$p" DATABASE_URL="$pg_url" \
      INSTANCE_ID="$name" INSTANCE_URL="http://127.0.0.1:$p" \
      S3_ENABLED=true S3_ACCESS_KEY="$s3_access" S3_SECRET_KEY="$s3_secret" S3_ENDPOINT="$s3_endpoint" \
      S3_USE_SSL=true S3_CA_FILE="$S3_CA_FILE" S3_BUCKET=floe-demo MIN_RETENTION=0
    exec "$FLOEKEEP"
  ) >"$work/$name.log" 2>&1 &
  # Stopped with the demo's other processes.
  pids+=($!)
  wait_for_text "$work/$name.log" "Listening on port" "${pids[-1]}"
  started_url="http://127.0.0.1:$p"
}
step "Two servers on the one catalogue and bucket"
start_on_pg demo-one
url_one="$started_url"
start_on_pg demo-two
url_two="$started_url"
grep -h "Database:\|Instance:\|Lease:" "$work/demo-one.log" "$work/demo-two.log" | sed 's/^/  /'
show "floekeep catalogue check   (DATABASE_URL=postgresql://…)"
(cd "$work/demo-one" && S3_ENABLED=true S3_ACCESS_KEY="$s3_access" S3_SECRET_KEY="$s3_secret" \
  S3_ENDPOINT="$s3_endpoint" S3_USE_SSL=true S3_CA_FILE="$S3_CA_FILE" S3_BUCKET=floe-demo \
  DATABASE_URL="$pg_url" INSTANCE_ID=demo-one PATH="$ZFS_DIR:$PATH" ZFS_STANDIN_ROOT="$work/server-zfs" \
  "$FLOEKEEP" catalogue check)

step "Client demo-s3: a backup through one server, the list and a restore through the other"
dir="$(client_zfs standin-path tank/photos)"
head -c 200000 /dev/urandom >"$dir/fourth.bin"
next_second
show "SERVER_URL=$url_two floesend snap"
(cd "$work/client-s3" && SERVER_URL="$url_two" PATH="$ZFS_DIR:$PATH" ZFS_STANDIN_ROOT="$work/client-zfs" \
  LOCK_DIR="$work/locks" "$FLOESEND" snap)
show "SERVER_URL=$url_one floesend list"
(cd "$work/client-s3" && SERVER_URL="$url_one" PATH="$ZFS_DIR:$PATH" ZFS_STANDIN_ROOT="$work/client-zfs" \
  LOCK_DIR="$work/locks" "$FLOESEND" list)
show "SERVER_URL=$url_one floesend restore latest tank/restored-photos-pg"
(cd "$work/client-s3" && SERVER_URL="$url_one" PATH="$ZFS_DIR:$PATH" ZFS_STANDIN_ROOT="$work/client-zfs" \
  LOCK_DIR="$work/locks" "$FLOESEND" restore latest tank/restored-photos-pg)
snap="$(client_zfs list -t snapshot -H -o name -r tank/photos | grep '^tank/photos@' | tail -n 1)"
if [ "$(client_zfs standin-digest "$snap")" = "$(client_zfs standin-digest tank/restored-photos-pg)" ]; then
  echo "✓ tank/restored-photos-pg equals $snap, stored through demo-two and restored through demo-one"
else
  echo "✗ tank/restored-photos-pg differs from $snap"
  ok=0
fi
