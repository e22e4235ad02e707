#!/usr/bin/env bash
# TorBelk's own costs: the probe per picture against a bare loop of mediainfo,
# the time from start to the window on the screen, and peak memory for large
# drops (bench.py); a camera card of photos converted side by side against
# xargs -P, 600 pictures measured before the window opens, and Cancel
# (batch.py); 600 pictures measured behind the window on 2, 4 and all CPUs
# (probe.py). Run from the repository root:
#
#   bash bench/torbelk/run.sh
#
# Installs what it needs, builds the project into bench/out/torbelk-build (or uses
# TORBELK=path), and writes its table to bench/RESULTS.md between the torbelk
# markers. BENCH_NO_RESULTS=1 prints the table only.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out="$top/bench/out/torbelk"
mkdir -p "$out"

"$top/scripts/install-deps.sh" "$top/scripts/packages/base.txt" "$top/bench/torbelk/packages.txt"

if [ -z "${TORBELK:-}" ]; then
  "$top/scripts/build.sh" "$top/bench/out/torbelk-build" -DTORBELK_TESTS=OFF >&2
  TORBELK="$top/bench/out/torbelk-build/torbelk"
fi
# BENCH_ONLY=costs, BENCH_ONLY=batch or BENCH_ONLY=probe runs one of the parts.
if [ "${BENCH_ONLY:-costs}" = costs ]; then
  /usr/bin/python3 "$top/bench/torbelk/bench.py" "$TORBELK" "$out" "$top/bench/RESULTS.md"
fi
if [ "${BENCH_ONLY:-batch}" = batch ]; then
  /usr/bin/python3 "$top/bench/torbelk/batch.py" "$TORBELK" "$out" "$top/bench/RESULTS.md"
fi
if [ "${BENCH_ONLY:-probe}" = probe ]; then
  /usr/bin/python3 "$top/bench/torbelk/probe.py" "$TORBELK" "$out" "$top/bench/RESULTS.md"
fi
