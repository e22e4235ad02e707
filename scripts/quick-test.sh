#!/usr/bin/env bash
# The quick loop while changing the code: builds build/ with warnings as errors and runs
# its unit and GUI tests, each GUI test under an Xvfb of its own. Left to scripts/test.sh,
# the whole check CI runs: the desktop tests (the Debian package and an install under a
# prefix, each built afresh), ThreadSanitizer, the fuzz smoke and the AddressSanitizer
# suite. Extra arguments go to ctest (-R NAME, say).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$top/build" -DTORBELK_WERROR=ON
cd "$top/build"
# The desktop tests install and package a build of their own first: minutes on two cores.
ctest --output-on-failure -j"$(nproc)" --timeout 600 -E '^Desktop' "$@"
