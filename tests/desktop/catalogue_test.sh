#!/usr/bin/env bash
# The message catalogues in po/: the template holds exactly the texts the
# sources look up, every catalogue builds and covers the template, and the
# German one translates the window title and the usage text but no grid
# label (a translated grid label would become the chosen type or width).
#   catalogue_test.sh SOURCE
set -uo pipefail
src=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/check.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

msgids() { msgcat --no-location --no-wrap "$1" | sed -n 's/^msgid "\(.*\)"$/\1/p' | sed '/^$/d' | LC_ALL=C sort; }

# The template against the sources as they are now.
bash "$src/po/update-pot.sh" "$work/fresh.pot" || fail "update-pot.sh failed"
expect_eq "texts of po/torbelk.pot (run po/update-pot.sh)" "$(msgids "$work/fresh.pot")" \
  "$(msgids "$src/po/torbelk.pot")"
# Each grid label is an entry of its own, as the window looks it up.
for label in png jpg bmp ico tiff 16 20 22 24 32 36 48 64 72 96 128 256 1280 1440 1920 " TorBelk"; do
  grep -qxF "$label" <(msgids "$src/po/torbelk.pot") || fail "po/torbelk.pot lacks \"$label\""
done

# LINGUAS and the .po files name the same languages.
linguas=$(sed 's/#.*//' "$src/po/LINGUAS" | tr -s ' \t' '\n' | sed '/^$/d' | LC_ALL=C sort)
files=$(cd "$src/po" && ls *.po | sed 's/\.po$//' | LC_ALL=C sort)
expect_eq "languages of po/LINGUAS against po/*.po" "$files" "$linguas"

for lang in $linguas; do
  po=$src/po/$lang.po
  msgfmt --check -o /dev/null "$po" || fail "$lang.po does not build"
  msgcmp --use-untranslated "$po" "$src/po/torbelk.pot" || fail "$lang.po lacks texts of the template"
done

# German: the title, the usage text, the cancel button, the line about a
# width the type cannot hold, the texts of a conversion run (its
# progress, what was not converted and why), what the probe passes over
# and why, and no grid label.
translated=$(msgattrib --translated --no-fuzzy --no-obsolete "$src/po/de.po" | msgids /dev/stdin |
  grep -v '^Usage: torbelk ')
expected=$(printf '%s\n' " TorBelk" "%s / %s" "TorBelk: pictures not converted" \
  "These pictures were not converted:" "its output is the one made from %s" \
  "its output would replace the dropped picture %s" "morvex could not be started: %s" \
  "morvex ended with status %s" "morvex was ended by signal %s" \
  "the same picture as %s, converted once" "width 1 to %s" "width 1 to %s for %s" \
  "Ca_ncel" "no such file; passed over" "a folder, not a picture; passed over" \
  "not a regular file (a pipe or a device), not a picture; passed over" \
  "not a picture TorBelk can read: %s" "measuring took too long; stopped" \
  "measuring took too long" "morvex did not measure it" "no picture to convert" |
  LC_ALL=C sort)
expect_eq "texts translated in de.po besides the usage" "$expected" "$translated"
title=$(msgattrib --translated --no-fuzzy "$src/po/de.po" | msgcat --no-wrap - |
  sed -n '/^msgid " TorBelk"$/{n;s/^msgstr "\(.*\)"$/\1/p}')
[ "${title:0:1}" = " " ] || fail "the German title [$title] lost its leading space"

finish
