#!/usr/bin/env bash
# Runs every benchmark script in bench/ in name order; each prints its figures
# side by side with its reference, measured in the same run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
export FLOE_BUILD="$build" FLOE_ROOT="$root"
shopt -s nullglob
ran=0
for b in "$root"/bench/[0-9]*.sh; do
  echo "== $(basename "$b" .sh)"
  bash "$b"
  ran=1
done
[ $ran -eq 1 ] || echo "no benchmarks yet"
