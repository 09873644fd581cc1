#!/usr/bin/env bash
# The stand-in zfs must never be what limits a measurement: its send and recv
# rates beside the machine's plain pipe copy.
exec bash "$FLOE_ROOT/tools/zfs/bench.sh" "$FLOE_BUILD" "${STANDIN_BENCH_GIB:-4}"
