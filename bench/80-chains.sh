#!/usr/bin/env bash
# The chain rules of one client at 1k to 1M records: building the index, then
# admission, the deletable units and a rotation plan read from it; beside
# them the rules before the index at 1k-4k records. After the figures, each
# benchmark's growth between sizes as a log-log slope (1: linear, 2: square).
# CHAINS_BENCH_FILTER (a benchmark regex) picks a subset.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bin="$build/bench/floe_bench_chains"
need_files "$bin"
need_tools python3
bench_work chains
"$bin" --benchmark_filter="${CHAINS_BENCH_FILTER:-.}" --benchmark_min_time=0.2 \
  --benchmark_out="$work/chains.json" --benchmark_out_format=json
python3 - "$work/chains.json" <<'PY'
import json, math, sys
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    name, _, size = b["run_name"].rpartition("/")
    runs.setdefault(name, []).append((int(size), b["cpu_time"]))
print("growth (log-log slope between sizes):")
for name, pts in runs.items():
    pts.sort()
    slopes = ["%d->%d: %.2f" % (a[0], b[0], math.log(b[1] / a[1]) / math.log(b[0] / a[0]))
              for a, b in zip(pts, pts[1:]) if a[1] > 0 and b[1] > 0]
    print("  %-40s %s" % (name, ", ".join(slopes)))
PY
