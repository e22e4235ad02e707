#!/usr/bin/env bash
# Extracts the translatable texts of the sources into po/torbelk.pot and
# brings every po/*.po up to date with it. Given a file name, it writes the
# template there instead and leaves po/ alone.
#
# The grid labels are written in the source as one text per column
# ("png jpg bmp ico tiff") that the program splits at its spaces before it
# looks up each word; their comment for translators says "one per word".
# Such a text becomes one entry per word here, since those words are what
# the catalogue is asked for.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
pot=${1:-$here/torbelk.pot}
version=$(sed -n 's/^project(torbelk VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")

raw=$(mktemp)
trap 'rm -f "$raw"' EXIT
(
  cd "$top"
  find src -name '*.cpp' | LC_ALL=C sort |
    xgettext --files-from=- --output="$raw" --from-code=UTF-8 --language=C++ \
      --keyword=N_ --add-comments=TRANSLATORS: --add-location=file \
      --package-name=torbelk --package-version="$version" \
      --copyright-holder="The TorBelk developers" --msgid-bugs-address=none 2>/dev/null
)
# The texts are UTF-8 (--from-code); say so, as the tools that read it want.
sed -i -e 's/charset=CHARSET/charset=UTF-8/' \
  -e 's/^# SOME DESCRIPTIVE TITLE\./# Translatable texts of TorBelk./' \
  -e 's/^"Report-Msgid-Bugs-To: none\\n"/"Report-Msgid-Bugs-To: \\n"/' "$raw"

# One entry per word for the texts marked "one per word". An entry is the
# run of lines up to a blank line; its msgid is a single line here.
awk '
  function flush(   i, n, words, w) {
    if (count == 0) return
    if (split_words && msgid != "") {
      n = split(msgid, words, " ")
      for (w = 1; w <= n; ++w) {
        for (i = 1; i <= count; ++i) {
          if (lines[i] ~ /^msgid "/) print "msgid \"" words[w] "\""
          else print lines[i]
        }
        print ""
      }
    } else {
      for (i = 1; i <= count; ++i) print lines[i]
      print ""
    }
    count = 0; split_words = 0; msgid = ""
  }
  /^$/ { flush(); next }
  {
    lines[++count] = $0
    if ($0 ~ /^#\. TRANSLATORS: .*one per word/) split_words = 1
    if ($0 ~ /^msgid "/) { msgid = substr($0, 8, length($0) - 8) }
  }
  END { flush() }
' "$raw" | msguniq --output-file="$pot" -

[ $# -eq 0 ] || exit 0
for po in "$here"/*.po; do
  [ -e "$po" ] || continue
  msgmerge --quiet --update --backup=none --no-fuzzy-matching "$po" "$pot"
done
