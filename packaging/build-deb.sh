#!/usr/bin/env bash
# Builds the Debian package torbelk_<version>_<arch>.deb from a fresh release
# build in the folder given as $1 (default build-deb/), and prints its path.
#
#   bash packaging/build-deb.sh [build-folder]
#
# The package build links morvex against Debian's shared codec libraries
# (MORVEX_STATIC_CODECS=OFF): a package must not carry its own copies of
# libjpeg, libpng, libtiff and zlib, so that Debian's security updates of
# them reach morvex too.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${1:-$top/build-deb}
# Debian's build flags, with every hardening feature (lintian's hardening
# checks look for them).
cd "$top"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CXXFLAGS CFLAGS LDFLAGS
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DTORBELK_TESTS=OFF -DMORVEX_STATIC_CODECS=OFF >&2
cmake --build "$dir" -j"$(nproc)" >&2
(cd "$dir" && cpack -G DEB >&2)
ls "$dir"/torbelk_*.deb
