#!/usr/bin/env bash
# Configures and builds into build/ (or the folder given as $1), leaving build/torbelk and build/morvex.
# Further arguments go to CMake's configure step; BUILD_TARGETS="torbelk morvex" builds only those.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${1:-$top/build}
shift || true
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
targets=()
for t in ${BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" -j"$(nproc)" "${targets[@]}"
