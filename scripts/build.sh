#!/usr/bin/env bash
# Builds BUILD_DIR with Ninja: `build.sh BUILD_DIR JOBS [TARGET...]`.
#
# On a terminal Ninja's own status line is kept (one line, rewritten per
# step). Elsewhere (a pipe, a log, CI) Ninja would print one line per step,
# so its step lines are folded into a progress line at each quarter and the
# end; everything else it prints (compiler warnings and errors, a failed
# step's command line, "ninja: build stopped") is passed through as it comes.
set -euo pipefail
build="$1"
jobs="$2"
shift 2
targets=()
for t in "$@"; do targets+=(--target "$t"); done

if [ -t 1 ]; then
  exec cmake --build "$build" -j "$jobs" "${targets[@]}"
fi
set -o pipefail
cmake --build "$build" -j "$jobs" "${targets[@]}" 2>&1 | awk '
  /^\[[0-9]+\/[0-9]+\] / {
    split(substr($1, 2, length($1) - 2), n, "/")
    done = n[1] + 0; total = n[2] + 0
    if (total > 0 && done > 0) {
      quarter = int(done * 4 / total)
      if (quarter > shown) {
        shown = quarter
        printf "build: %d/%d steps\n", done, total
        fflush()
      }
    }
    next
  }
  { print; fflush() }
'
