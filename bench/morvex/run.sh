#!/usr/bin/env bash
# Holds morvex to its peers: ImageMagick, GraphicsMagick and libvips, and to each case's
# limit (libjpeg-turbo's decode-and-encode floor for JPEG, limit.cpp for the rest).
# Run from the repository root:
#
#   bash bench/morvex/run.sh
#
# Installs what it needs with apt-get, builds the project into bench/out/build (or uses
# MORVEX=/path/to/morvex), makes its inputs in bench/out/inputs, and writes its tables to
# bench/RESULTS.md between the morvex markers.  Safe to run again; inputs and references
# are kept between runs.
#
# Settings from the environment:
#   MORVEX=path        the morvex binary to measure (skips the build)
#   BENCH_THREADS=N    threads each tool may use (default: nproc, each tool's own default here)
#   BENCH_REPS=N       repetitions for every case (default: 7 for big cases, 11 for the rest,
#                      5 for the series of twenty tiny conversions)
#   BENCH_NO_RESULTS=1 print the tables only; leave bench/RESULTS.md alone
#   BENCH_CALM_WAIT=S  wait up to S seconds (default 120) for the load average to settle first
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out="$top/bench/out"
mkdir -p "$out"

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

# What the benchmark itself runs.  Debian's /usr/bin/python3 is used on purpose: the
# numpy and scikit-image it needs come from Debian, not from whatever python3 is first on PATH.
wanted=(mate-backgrounds imagemagick graphicsmagick libvips-tools libjpeg-turbo-progs libheif-examples libjxl-tools
        python3 python3-numpy python3-skimage python3-pil time
        g++ pkg-config libdeflate-dev libgif-dev libjpeg62-turbo-dev libtiff-dev libwebp-dev zlib1g-dev)
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

if [ -z "${MORVEX:-}" ]; then
  build="$out/build"
  log="$out/build.log"
  echo "Building into $build (log: $log)" >&2
  # The project's build-time packages, without the test-only ones.
  if [ -f "$top/scripts/install-deps.sh" ]; then
    lists=()
    for f in "$top"/scripts/packages/*.txt; do
      case "$f" in */test*.txt) ;; *) lists+=("$f") ;; esac
    done
    bash "$top/scripts/install-deps.sh" "${lists[@]}" >&2 || echo "warning: installing the build's packages failed" >&2
  fi
  # The program lands at build/morvex, or at build/morvex/morvex while the morvex folder's
  # own build files take that name.  Never measure a binary left from an earlier build.
  find_morvex() {
    MORVEX=
    if [ -f "$build/morvex" ]; then MORVEX="$build/morvex"
    elif [ -f "$build/morvex/morvex" ]; then MORVEX="$build/morvex/morvex"; fi
  }
  build_once() {
    for f in "$build/morvex" "$build/morvex/morvex"; do
      if [ -f "$f" ]; then rm -f "$f"; fi
    done
    if ! bash "$top/scripts/build.sh" "$build" -DTORBELK_TESTS=OFF >>"$log" 2>&1; then
      # Something else in the tree may not build yet; morvex alone may still.
      echo "warning: the full build failed (see $log); trying the morvex target alone" >&2
      cmake --build "$build" --target morvex -j"$(nproc)" >>"$log" 2>&1 || true
    fi
    find_morvex
  }
  : >"$log"
  build_once
  if [ -z "$MORVEX" ]; then
    # A build folder laid out by an older tree can stand in the way: start it afresh.
    echo "warning: no morvex from $build; building again from scratch" >&2
    rm -rf "$build"
    build_once
  fi
  [ -n "$MORVEX" ] || { echo "warning: morvex did not build; it is reported as n/a" >&2; MORVEX="$build/morvex"; }
fi
export MORVEX

# The limits' program (limit.cpp): single-threaded, linked statically.
if ! g++ -std=c++20 -O2 -static -o "$out/limit" "$top/bench/morvex/limit.cpp" -lgif -ljpeg \
    $(pkg-config --static --libs libtiff-4 libwebp zlib) -ldeflate >"$out/limit.log" 2>&1; then
  echo "warning: the limits' program did not build (see $out/limit.log); the limits are left out" >&2
  rm -f "$out/limit"
fi

export PYTHONDONTWRITEBYTECODE=1
exec /usr/bin/python3 "$top/bench/morvex/bench.py" --root "$top"
