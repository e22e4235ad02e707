#!/usr/bin/env bash
# Sets up a fresh Debian machine if needed, builds with warnings as errors, and runs every test.
# Each GUI test starts and stops its own Xvfb; no display is assumed.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$top/build" -DTORBELK_WERROR=ON
cd "$top/build"
ctest --output-on-failure -j"$(nproc)" --timeout 600
