#!/usr/bin/env bash
# Writes the seed corpus of one fuzz target into a folder: bash fuzz/seeds.sh TARGET DIR
# The seeds are made here, from the real tools where there are some (mediainfo's own
# report, ImageMagick's pictures), so no binary seed is kept in the repository.
set -euo pipefail
target=$1
dir=$2
mkdir -p "$dir"
n=0
# seed BYTES...: one seed file from printf's format and arguments.
seed() {
  n=$((n + 1))
  # shellcheck disable=SC2059
  printf "$@" >"$dir/seed-$n"
}

case "$target" in
text)
  # start (4 bytes) and its shift, length (4 bytes) and its shift, delimiter, then
  # text, search and replacement separated by zero bytes.
  seed '\0\0\0\1\0\0\0\0\3\0 1 920 pixels\0 \0'
  seed '\0\0\0\2\0\377\377\377\367\0.a.b.c\0.\0--'
  seed '\377\377\377\377\0\0\0\0\5\0|640|480\n48|48\n\0|\0\1'
  seed '\0\0\0\0\0\0\0\0\0\0  640 480 3 1\r\n\0\1\0x'
  seed '\177\377\377\377\0\200\0\0\0\0\n1.5e308\0\0'
  seed '\0\0\0\3\0\0\0\0\2\0 -2147483648.5 NaN inf\0NaN\0Infinity'
  ;;
probe)
  # a mediainfo report, an XPM values line and a path, separated by zero bytes.
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  for picture in 640x480:a.png 1920x1080:b.jpg 7x3:c.gif 300x200:d.tiff 16x16:e.bmp; do
    convert-im6.q16 -size "${picture%%:*}" xc:'#3366cc' "$tmp/${picture#*:}"
    { mediainfo "$tmp/${picture#*:}"; printf '\0'; printf '48 32 16 1\0/p/%s' "${picture#*:}"; } \
      >"$dir/report-${picture#*:}"
  done
  seed 'Width                                    : 1 920 pixels\nHeight                                   : 1 080 pixels\0  64  64 2 1\0/a.b/pic'
  seed '\0""\0photo.'
  seed 'Width : 12 pixels\0 48\0/P/A.XPM'
  ;;
placement)
  # screen width and height (4 bytes each), then the pinboard line.
  seed '\0\0\7\200\0\0\4\70<icon x="1210" y="48" label="TorBelk">/apps/TorBelk</icon>'
  seed '\0\0\2\200\0\0\1\340<icon x="12.9" y="-3.7" label="TorBelk">/x</icon>'
  seed '\0\0\7\200\0\0\4\70x="9999999999" y="-1e300" label="TorBelk"'
  seed '\0\0\0\0\0\0\0\0TorBelk'
  seed '\0\0\7\200\0\0\4\70label=y=x='
  ;;
rules)
  # entry, source width, source height, type label, path and tail, separated by zero bytes.
  seed '128\000640\000480\000jpg\000/p/a.png\000_128x96.jpg'
  seed '\000400\000200\000\000/pics/Photo.JPG\000_400x200.jpg'
  seed '1\0002\0005\000bmp\000/p/photo.\000_1x2.bmp'
  seed '201\0000\0000\000ico\000/home/u/pic\000_201x0.ico'
  seed 'abc\000\000\000gif\000/a.b/pic\000\1'
  seed '1e10\0001e-300\0001e300\000tiff\000x.\000'
  ;;
morvex)
  # Four bytes that choose the job (output type, quality, width, height), then a
  # picture of each type morvex reads, made by ImageMagick in the forms it meets.
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  im=convert-im6.q16
  base=(-size 12x8 gradient:'#ff0000-#0000ff')
  alpha=(-size 12x8 gradient:'#ff000080-#0000ffff')
  pics=(
    "png-rgb.png:${base[*]}"
    "png-rgba.png:${alpha[*]}"
    "png-grey16.png:${base[*]} -colorspace Gray -depth 16"
    "png-palette.png:${base[*]} -colors 8 -type Palette PNG8:"
    "png-interlaced.png:${base[*]} -interlace PNG"
    "jpeg-base.jpg:${base[*]} -quality 80"
    "jpeg-progressive.jpg:${base[*]} -interlace JPEG"
    "jpeg-grey.jpg:${base[*]} -colorspace Gray"
    "jpeg-cmyk.jpg:${base[*]} -colorspace CMYK"
    "jpeg-turned.jpg:${base[*]} -orient RightTop"
    "gif.gif:${base[*]} -colors 16"
    "gif-alpha.gif:${alpha[*]}"
    "tiff-deflate.tiff:${base[*]} -compress Zip"
    "tiff-lzw-alpha.tiff:${alpha[*]} -compress LZW"
    "tiff-jpeg.tiff:${base[*]} -compress JPEG"
    "tiff-grey16.tiff:${base[*]} -colorspace Gray -depth 16"
    "tiff-turned.tiff:${base[*]} -orient LeftBottom"
    "webp-lossy.webp:${base[*]} -quality 50"
    "webp-lossless.webp:${alpha[*]} -define webp:lossless=true"
    "bmp24.bmp:${base[*]} -type TrueColor"
    "bmp32.bmp:${alpha[*]}"
    "bmp8.bmp:${base[*]} -colors 16 -type Palette"
    "bmp-v3.bmp:${base[*]} BMP3:"
    "ico.ico:${alpha[*]}"
    "xpm.xpm:${base[*]} -colors 8"
  )
  jobs=('\000\000\006\004' '\001\120\030\020' '\002\000\003\003' '\003\000\020\020' '\004\006\200\001')
  i=0
  for entry in "${pics[@]}"; do
    name=${entry%%:*}
    read -r -a args <<<"${entry#*:}"
    out="$tmp/$name"
    # A trailing "PNG8:" or "BMP3:" names the writer for the output.
    last=${args[-1]}
    if [[ $last == *: ]]; then
      unset 'args[-1]'
      out="$last$out"
    fi
    $im "${args[@]}" "$out"
    { printf "${jobs[$((i % ${#jobs[@]}))]}"; cat "$tmp/$name"; } >"$dir/$name"
    i=$((i + 1))
  done
  ;;
*)
  echo "seeds.sh: no such target: $target (text, probe, placement, rules, morvex)" >&2
  exit 2
  ;;
esac
