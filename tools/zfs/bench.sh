#!/usr/bin/env bash
# Throughput of the stand-in zfs on synthetic data, beside the machine's plain pipe copy as reference.
# Usage: bench.sh [BUILD_DIR] [SIZE_GIB]   (FLOE_BUILD is used when set)
set -euo pipefail
build="${FLOE_BUILD:-${1:-build}}"
gib="${2:-4}"
z="$build/zfs-standin/zfs"
[ -x "$z" ] || { echo "no stand-in at $z"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export ZFS_STANDIN_ROOT="$work/root"
bytes=$((gib * 1024 * 1024 * 1024))
"$z" create tank
"$z" create -o "standin:synthetic=${gib}G:7" tank/big
"$z" snapshot tank/big@s
secs() { local t0 t1; t0=$(date +%s.%N); "$@"; t1=$(date +%s.%N); echo "$t0 $t1" | awk '{printf "%.2f", $2-$1}'; }
rate() { awk -v b="$bytes" -v s="$1" 'BEGIN{printf "%.2f GB/s", b/s/1e9}'; }
t=$(secs sh -c "head -c $bytes /dev/zero | cat > /dev/null"); echo "reference: head | cat (pipe)      ${t}s  $(rate "$t")"
t=$(secs sh -c "'$z' send tank/big@s > /dev/null");          echo "stand-in:  send > /dev/null        ${t}s  $(rate "$t")"
"$z" send tank/big@s > "$work/stream"
t=$(secs sh -c "'$z' recv tank/fromfile < '$work/stream'");  echo "stand-in:  recv < file             ${t}s  $(rate "$t")"
rm -f "$work/stream"
t=$(secs sh -c "'$z' send tank/big@s | '$z' recv tank/piped"); echo "stand-in:  send | recv (one pipe)  ${t}s  $(rate "$t")"
