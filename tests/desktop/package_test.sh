#!/usr/bin/env bash
# The Debian package as built by packaging/build-deb.sh: lintian finds no
# error, its Depends name the libraries the programs link and the commands
# and font TorBelk needs, and it holds exactly the files of a
# `cmake --install` under /usr.
#   package_test.sh DEB PREFIX
set -uo pipefail
deb=$1 prefix=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/check.sh"

[ -f "$deb" ] || { echo "no package at $deb" >&2; exit 1; }
version=$(dpkg-deb -f "$deb" Version)
expect_eq "package file name" "torbelk_${version}_$(dpkg --print-architecture).deb" "$(basename "$deb")"

report=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges')
echo "lintian:"
echo "$report"
if grep -q '^E: ' <<<"$report"; then fail "lintian reports errors"; fi

# Depends: the shared libraries come from the binaries; the rest is named.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
for p in mediainfo sed grep fonts-liberation libgdk-pixbuf-2.0-0 libc6 libgtk2.0-0 \
  libstdc++6 libpng16-16 libjpeg62-turbo libtiff6 libheif1 libjxl0.7 librsvg2-2 \
  liblcms2-2; do
  grep -qx "$p" <<<"$depends" || fail "Depends lacks $p: $(dpkg-deb -f "$deb" Depends)"
done
for p in sed grep; do
  dpkg-deb -f "$deb" Depends | grep -Eq "(^|, )$p \(>= " || fail "Depends names the essential $p without a version"
done
dpkg-deb -f "$deb" Suggests | grep -qw rox-filer || fail "Suggests lacks rox-filer"

# The same files as an install under a prefix.
in_package=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sed 's,^\./usr/,,' | LC_ALL=C sort)
in_prefix=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's,^\./,,' | LC_ALL=C sort)
if [ "$in_package" != "$in_prefix" ]; then
  fail "the package's files differ from the install tree:
$(diff <(echo "$in_prefix") <(echo "$in_package"))"
fi
# Owned by root, and nothing writable by others.
if dpkg-deb -c "$deb" | awk '$2 != "root/root" || substr($1, 9, 1) == "w"' | grep .; then
  fail "files not owned by root or writable by others"
fi

finish
