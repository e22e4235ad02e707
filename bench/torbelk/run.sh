#!/usr/bin/env bash
# TorBelk's own costs: the probe per picture against a bare loop of mediainfo,
# the time from start to the window on the screen, and peak memory for large
# drops. Run from the repository root:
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

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
wanted=(xvfb xdotool mediainfo imagemagick python3 time)
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  "${sudo[@]}" apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi
"$top/scripts/install-deps.sh" "$top/scripts/packages/base.txt"

if [ -z "${TORBELK:-}" ]; then
  "$top/scripts/build.sh" "$top/bench/out/torbelk-build" -DTORBELK_TESTS=OFF >&2
  TORBELK="$top/bench/out/torbelk-build/torbelk"
fi
exec /usr/bin/python3 "$top/bench/torbelk/bench.py" "$TORBELK" "$out" "$top/bench/RESULTS.md"
