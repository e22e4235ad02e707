#!/usr/bin/env bash
# Renders data/icons/torbelk.svg into the PNG sizes of the hicolor theme and
# the ROX-Filer application icon. The PNGs are committed, so building and
# packaging need no SVG renderer; run this after changing the SVG.
# Needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
svg=$top/data/icons/torbelk.svg
for size in 16 22 24 32 48 64 128 256; do
  dir=$top/data/icons/hicolor/${size}x${size}
  mkdir -p "$dir"
  rsvg-convert -w "$size" -h "$size" -o "$dir/torbelk.png" "$svg"
done
# ROX-Filer shows an application directory's .DirIcon at 48 x 48.
cp "$top/data/icons/hicolor/48x48/torbelk.png" "$top/data/TorBelk/.DirIcon"
