#!/usr/bin/env bash
# Runs CTest in BUILD_DIR with JOBS at once: `test.sh BUILD_DIR JOBS [CTEST ARGS...]`.
#
# What is kept of CTest's output: every failed test with its output
# (--output-on-failure), a progress line at each quarter of the tests, and
# CTest's closing summary (the "tests passed, … failed out of" line, the
# tests that failed or did not run, the total time). Dropped: the "Start"
# line and the result line of each test that passed or was skipped (the
# summary names the skipped ones).
set -euo pipefail
build="$1"
jobs="$2"
shift 2
cd "$build"
ctest --output-on-failure -j "$jobs" "$@" 2>&1 | awk '
  /^ *Start +[0-9]+: / { next }
  /^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: / {
    split($1, n, "/")
    done = n[1] + 0; total = n[2] + 0
    passed = ($0 ~ / Passed +[0-9.]+ sec$/)
    skipped = ($0 ~ /\*\*\*Skipped +[0-9.]+ sec$/)
    if (!passed && !skipped) failed++
    if (total > 0) {
      quarter = int(done * 4 / total)
      if (quarter > shown) {
        shown = quarter
        printf "tests: %d/%d done, %d failed\n", done, total, failed
      }
    }
    # A failure line is followed by the output of that test.
    if (!passed && !skipped) print
    fflush()
    next
  }
  { print; fflush() }
'
