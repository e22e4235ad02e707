#!/usr/bin/env bash
# Test fixture: builds TorBelk with its message catalogue folder inside a test
# prefix and installs it there afresh, as a user's `cmake --install` would.
#   install_prefix.sh SOURCE BUILD PREFIX
set -euo pipefail
src=$1 build=$2 prefix=$3
cmake -S "$src" -B "$build" -DTORBELK_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DTORBELK_LOCALEDIR="$prefix/share/locale" >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
rm -rf "$prefix"
cmake --install "$build" >/dev/null
echo "installed into $prefix"
