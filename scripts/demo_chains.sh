# Part of scripts/demo.sh (sourced there, with its server, store and helpers):
# a client stored in S3 whose quota holds one full backup and a few
# increments. Each day adds a change; when the next increment no longer fits,
# the server asks for a full, floesend sends one in the same run, and once it
# is stored the whole older chain is rotated out. Every snapshot the server
# then lists is restored from its chain and compared with the original.

key_chain="$(openssl rand -hex 24)"
step "Chains under quota (S3): client demo-chain, quota for a full and about four increments"
client_zfs create tank/daily
dir="$(client_zfs standin-path tank/daily)"
head -c 400000 /dev/urandom >"$dir/base.bin"
quota=820000
show "curl -b cookies -d '{\"client_id\":\"demo-chain\",\"storage_type\":\"s3\",\"max_size_bytes\":$quota,…}' $url/admin/client/create"
curl -sf -b "$work/cookies" -H 'Content-Type: application/json' \
  -d "{\"client_id\":\"demo-chain\",\"api_key\":\"$key_chain\",\"max_size_bytes\":$quota,\"dataset\":\"\",\"storage_type\":\"s3\",\"enabled\":true}" \
  "$url/admin/client/create" | json_get 'j.message'
mkdir -p "$work/client-chain"
printf 'CLIENT_ID=demo-chain\nAPI_KEY=%s\nSERVER_URL=%s\nLOCAL_DATASET=tank/daily\nKEEP_LOCAL_SNAPSHOTS=100\n' "$key_chain" "$url" \
  >"$work/client-chain/.env"

chain_status() {
  curl -sf "$url/status?client_id=demo-chain&api_key=$key_chain" |
    json_get '(j.snapshots||[]).slice().reverse().map(s=>(s.incremental?"  incr ":"  FULL ")+s.snapshot_id+" ("+s.size_bytes+" bytes)").join("\n")+"\n  used "+j.used_bytes+" of "+j.max_bytes+" bytes"'
}

for day in 1 2 3 4 5 6 7 8 9; do
  next_second
  head -c 80000 /dev/urandom >"$dir/day.bin"
  step "demo-chain, day $day"
  show "floesend snap"
  out="$(floesend chain snap)" || { echo "$out"; exit 1; }
  grep -E '^(→|✓ Full|✓ Incremental)' <<<"$out" || true
  { grep -E 'Rotated out snapshot: demo-chain/' "$work/floekeep.log" || true; } | tail -n +"${rotated_seen:-1}" |
    sed 's/^/  server: /'
  rotated_seen=$(($({ grep -c 'Rotated out snapshot: demo-chain/' "$work/floekeep.log" || true; }) + 1))
  echo "what the server lists now, oldest first:"
  chain_status
done

step "Restoring every listed demo-chain snapshot from its chain (full first, LZ4-decoded, received in turn)"
snaps="$(curl -sf "$url/status?client_id=demo-chain&api_key=$key_chain")"
count="$(json_get 'j.snapshots.length' <<<"$snaps")"
fulls="$(json_get 'j.snapshots.filter(s=>!s.incremental).length' <<<"$snaps")"
echo "$count snapshots listed, $fulls of them full: the older chain went whole, the newest chain is kept whole"
client_zfs create tank/restored-daily-root
chain_ok=1
for i in $(seq $((count - 1)) -1 0); do
  id="$(json_get "j.snapshots[$i].snapshot_id" <<<"$snaps")"
  incremental="$(json_get "j.snapshots[$i].incremental" <<<"$snaps")"
  # A full starts a new restore target; an increment goes on top of the one before.
  [ "$incremental" = "true" ] || target="tank/restored-daily-root/r$i"
  curl -sf -G "$url/download" --data-urlencode client_id=demo-chain --data-urlencode "api_key=$key_chain" \
    --data-urlencode "snapshot_id=$id" -o "$work/chain-$i.lz4"
  lz4 -d -q -c "$work/chain-$i.lz4" | client_zfs recv -u "$target"
  restored="$(client_zfs list -t snapshot -H -o name -r "$target" | tail -1)"
  orig="tank/daily@${restored#*@}"
  if [ "$(client_zfs standin-digest "$restored")" = "$(client_zfs standin-digest "$orig")" ]; then
    echo "✓ $id restores to $orig"
  else
    echo "✗ $id does not restore to $orig"
    chain_ok=0
  fi
done
[ $chain_ok -eq 1 ] || { echo "Demo found a chain that does not restore." >&2; exit 1; }
