#!/usr/bin/env bash
# The tree that `cmake --install` leaves under a prefix: every file in its
# place and nothing else, the desktop entry and the ROX-Filer application
# directory valid and in agreement, icons of their folders' sizes, manual
# pages that render cleanly, one version everywhere, and an AppRun that runs
# the programs installed beside it.
#   install_tree_test.sh PREFIX
set -uo pipefail
prefix=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/check.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every file installed, and nothing else.
expected="bin/morvex
bin/torbelk
share/applications/torbelk.desktop
share/doc/torbelk/README.md
share/doc/torbelk/changelog.gz
share/doc/torbelk/copyright
share/doc/torbelk/docs/window-run.png
share/doc/torbelk/docs/window.png
share/icons/hicolor/128x128/apps/torbelk.png
share/icons/hicolor/16x16/apps/torbelk.png
share/icons/hicolor/22x22/apps/torbelk.png
share/icons/hicolor/24x24/apps/torbelk.png
share/icons/hicolor/256x256/apps/torbelk.png
share/icons/hicolor/32x32/apps/torbelk.png
share/icons/hicolor/48x48/apps/torbelk.png
share/icons/hicolor/64x64/apps/torbelk.png
share/icons/hicolor/scalable/apps/torbelk.svg
share/lintian/overrides/torbelk
share/locale/de/LC_MESSAGES/torbelk.mo
share/man/man1/morvex.1.gz
share/man/man1/torbelk.1.gz
share/metainfo/org.example.torbelk.metainfo.xml
share/torbelk/TorBelk/.DirIcon
share/torbelk/TorBelk/AppInfo.xml
share/torbelk/TorBelk/AppRun"
actual=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's,^\./,,' | LC_ALL=C sort)
if [ "$expected" != "$actual" ]; then
  fail "installed files differ from the expected list:
$(diff <(echo "$expected") <(echo "$actual"))"
fi
for f in bin/torbelk bin/morvex share/torbelk/TorBelk/AppRun; do
  [ -x "$prefix/$f" ] || fail "$f is not executable"
done

# The desktop entry.
desktop=$prefix/share/applications/torbelk.desktop
out=$(desktop-file-validate "$desktop" 2>&1)
expect_eq "desktop-file-validate status" 0 $?
expect_eq "desktop-file-validate output" "" "$out"
expect_eq "Exec line" "Exec=torbelk %F" "$(grep '^Exec=' "$desktop")"

# The application directory: well-formed, and offered for the same picture
# types as the desktop entry.
appinfo=$prefix/share/torbelk/TorBelk/AppInfo.xml
xmllint --noout "$appinfo" || fail "AppInfo.xml is not well-formed"
desktop_types=$(grep '^MimeType=' "$desktop" | cut -d= -f2 | tr ';' '\n' | sed '/^$/d' | sort)
appinfo_types=$(xmllint --xpath '//CanRun/MimeType/@type' "$appinfo" | tr ' ' '\n' |
  sed -n 's/^type="\(.*\)"$/\1/p' | sort)
expect_eq "AppInfo.xml CanRun types against the desktop entry's MimeType" \
  "$desktop_types" "$appinfo_types"
for type in image/png image/jpeg image/gif image/tiff image/webp image/bmp \
  image/vnd.microsoft.icon image/x-xpixmap image/heic image/heif image/avif image/jxl \
  image/svg+xml image/svg+xml-compressed; do
  grep -qx "$type" <<<"$desktop_types" || fail "the desktop entry does not offer $type"
done

# The AppStream entry: clean under appstreamcli, even pedantic, launching the
# desktop entry, and offering the same types.
metainfo=$prefix/share/metainfo/org.example.torbelk.metainfo.xml
out=$(appstreamcli validate --no-net --pedantic "$metainfo" 2>&1)
expect_eq "appstreamcli validate status" 0 $?
grep -Eq '^(I|W|E|P): ' <<<"$out" && fail "appstreamcli validate reports:
$out"
expect_eq "metainfo launchable" "torbelk.desktop" \
  "$(xmllint --xpath 'string(//launchable[@type="desktop-id"])' "$metainfo")"
metainfo_types=$(xmllint --xpath '//provides/mediatype/text()' "$metainfo" | sort)
expect_eq "metainfo media types against the desktop entry's MimeType" \
  "$desktop_types" "$metainfo_types"

# Icons: each PNG as large as its folder says; the SVG and .DirIcon sound.
for png in "$prefix"/share/icons/hicolor/*x*/apps/torbelk.png; do
  size=$(basename "$(dirname "$(dirname "$png")")")
  expect_eq "size of $png" "PNG $size" "$(identify -format '%m %wx%h' "$png")"
done
expect_eq ".DirIcon" "PNG 48x48" "$(identify -format '%m %wx%h' "$prefix/share/torbelk/TorBelk/.DirIcon")"
xmllint --noout "$prefix/share/icons/hicolor/scalable/apps/torbelk.svg" || fail "torbelk.svg is not well-formed"

# One version: morvex's own, the manual pages', AppInfo.xml's.
version=$("$prefix/bin/morvex" --version)
expect_eq "morvex --version status" 0 $?
version=${version#morvex }
[ -n "$version" ] || fail "morvex --version printed no version"
expect_eq "AppInfo.xml version" "$version" "$(xmllint --xpath 'string(//About/Version)' "$appinfo")"
expect_eq "metainfo release" "$version" "$(xmllint --xpath 'string(//release[1]/@version)' "$metainfo")"
help=$("$prefix/bin/morvex" --help)
expect_eq "morvex --help status" 0 $?
grep -q '^Usage: morvex -i IN -o OUT W H \[Q\]' <<<"$help" || fail "morvex --help prints no usage line"

# Manual pages: found under the prefix, rendered without a warning, every
# placeholder filled in.
for page in torbelk morvex; do
  found=$(MANPATH=$prefix/share/man man -w "$page" 2>&1)
  expect_eq "man -w $page" "$prefix/share/man/man1/$page.1.gz" "$found"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
    "$prefix/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  expect_eq "warnings of $page.1" "" "$warnings"
  text=$(MANWIDTH=80 man -l "$prefix/share/man/man1/$page.1.gz" 2>/dev/null)
  grep -q "$page $version" <<<"$text" || fail "$page.1 does not name version $version"
  if grep -q '@[A-Z_]*@' <<<"$text"; then fail "$page.1 holds an unfilled placeholder"; fi
done

# AppRun. A fake torbelk first on PATH records what it is given.
mkdir -p "$work/fake"
cat >"$work/fake/torbelk" <<'EOF'
#!/bin/sh
for arg in "$@"; do printf '[%s]' "$arg"; done >"$FAKE_LOG"
EOF
chmod +x "$work/fake/torbelk"
# Installed, it runs the torbelk installed beside it, ahead of any on PATH
# (the real one, given no display here, ends at once).
rm -f "$work/log"
FAKE_LOG=$work/log PATH=$work/fake:$PATH DISPLAY= "$prefix/share/torbelk/TorBelk/AppRun" 2>/dev/null
[ ! -e "$work/log" ] || fail "the installed AppRun ran the torbelk on PATH, not its own"
# A copy away from the installation runs the torbelk on PATH, even where its
# relative path to bin/ reaches a torbelk of another installation (as /bin
# does from a copy in /tmp/X/ once the package is installed). Either way the
# paths reach it unchanged.
mkdir -p "$work/away/x" "$work/bin"
printf '#!/bin/sh\necho "[another installation]" >"$FAKE_LOG"\n' >"$work/bin/torbelk"
chmod +x "$work/bin/torbelk"
cp -r "$prefix/share/torbelk/TorBelk" "$work/away/x/TorBelk"
FAKE_LOG=$work/log PATH=$work/fake:$PATH "$work/away/x/TorBelk/AppRun" /p/a.png "/p/My Pic.png" \
  -x.png '/p/$(x)`y`.png'
expect_eq "arguments through a copied AppRun" '[/p/a.png][/p/My Pic.png][-x.png][/p/$(x)`y`.png]' \
  "$(cat "$work/log" 2>/dev/null)"

finish
