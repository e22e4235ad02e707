#!/usr/bin/env bash
# Sets up a fresh Debian machine if needed, builds, and runs TorBelk on the pictures given.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
shopt -s nullglob
lists=()
for f in "$top"/scripts/packages/*.txt; do
  case "$f" in */test*.txt) ;; *) lists+=("$f") ;; esac
done
"$top/scripts/install-deps.sh" "${lists[@]}"
# Only the program and its scaler: the tests and fuzz targets are for scripts/test.sh.
BUILD_TARGETS="torbelk morvex" "$top/scripts/build.sh" "$top/build" >&2
PATH="$top/build:$PATH" exec "$top/build/torbelk" "$@"
