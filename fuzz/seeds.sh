#!/usr/bin/env bash
# Writes the seed corpus of one fuzz target into a folder: bash fuzz/seeds.sh TARGET DIR
# The seeds are made here, from the real tools where there are some (mediainfo's own
# report, ImageMagick's pictures), so no binary seed is kept in the repository.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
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
roundtrip)
  # writer (odd: TIFF), level, channels, width and height (two bytes each), pixels.
  seed '\0\6\2\0\13\0\7\377\0\0\0\377\0\0\0\377\200\200\200'
  seed '\1\6\3\0\13\0\7\377\0\0\0\0\377\0\100\0\0\377\377'
  seed '\0\0\0\0\0\0\0\1'
  seed '\1\0\1\0\40\0\3\0\377\1\376'
  # 1024 x 512 RGB: large enough for PNG's trials on bands of rows and TIFF strips side by side.
  seed '\0\11\2\3\377\1\377\1\2\3\4\5\6\7\10\11\12'
  seed '\1\11\3\3\377\1\377\1\2\3\4\5\6\7\10\11\12'
  ;;
diff_*)
  # The same pictures as the decoder's own target, and for the TIFF strip path and the
  # progressive JPEG rewrite, more of the forms they read.
  bash "${BASH_SOURCE[0]}" "decode_${target#diff_}" "$dir"
  im=convert-im6.q16
  base=(-size 12x8 gradient:'#ff0000-#0000ff')
  alpha=(-size 12x8 gradient:'#ff000080-#0000ffff')
  case "$target" in
  diff_tiff)
    $im "${base[@]}" -compress None "$dir/strips-plain.tiff"
    $im "${base[@]}" -compress Zip -define tiff:predictor=2 -define tiff:rows-per-strip=3 \
      "$dir/strips-predictor.tiff"
    $im "${alpha[@]}" -compress Zip -define tiff:rows-per-strip=1 "$dir/strips-alpha.tiff"
    $im "${base[@]}" -colorspace Gray -compress Zip -define tiff:predictor=2 "$dir/strips-grey.tiff"
    $im "${alpha[@]}" -colorspace Gray -compress None "$dir/strips-grey-alpha.tiff"
    ;;
  diff_jpeg)
    $im -size 40x24 gradient:red-blue -sampling-factor 2x2 -interlace JPEG "$dir/p420.jpg"
    $im -size 40x24 gradient:red-blue -sampling-factor 2x1 -interlace JPEG "$dir/p422.jpg"
    $im -size 40x24 gradient:red-blue -sampling-factor 1x1 -interlace JPEG "$dir/p444.jpg"
    $im -size 40x24 gradient:red-blue -colorspace Gray -interlace JPEG "$dir/pgrey.jpg"
    $im -size 40x24 gradient:red-blue -colorspace CMYK -interlace JPEG "$dir/pcmyk.jpg"
    # DC scans only, and chroma given only coefficients 1 to 5: libjpeg estimates the
    # rest from the neighbouring blocks.
    tmp=$(mktemp -d)
    printf '0,1,2: 0-0, 0, 0;\n' >"$tmp/dc"
    printf '0,1,2: 0-0, 0, 0;\n1: 1-5, 0, 0;\n2: 1-5, 0, 0;\n0: 1-63, 0, 0;\n' >"$tmp/part"
    jpegtran -scans "$tmp/dc" "$dir/p420.jpg" >"$dir/p420-dc-only.jpg"
    jpegtran -scans "$tmp/part" "$dir/p420.jpg" >"$dir/p420-chroma-part.jpg"
    rm -rf "$tmp"
    ;;
  esac
  ;;
decode_*)
  # Pictures of the one type, in the forms morvex meets, small enough for quick runs.
  type=${target#decode_}
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  im=convert-im6.q16
  base=(-size 12x8 gradient:'#ff0000-#0000ff')
  alpha=(-size 12x8 gradient:'#ff000080-#0000ffff')
  $im "${base[@]}" "$tmp/base.png"
  $im "${alpha[@]}" "$tmp/alpha.png"
  case "$type" in
  png)
    $im "${base[@]}" "$dir/rgb.png"
    $im "${alpha[@]}" "$dir/rgba.png"
    $im "${base[@]}" -colorspace Gray -depth 16 "$dir/grey16.png"
    $im "${alpha[@]}" -depth 16 "$dir/rgba16.png"
    $im "${base[@]}" -colors 8 -type Palette "PNG8:$dir/palette.png"
    $im "${base[@]}" -interlace PNG "$dir/interlaced.png"
    $im "${base[@]}" -transparent red "$dir/trns.png"
    ;;
  jpeg)
    $im "${base[@]}" -quality 80 "$dir/base.jpg"
    $im -size 40x24 gradient:red-blue -interlace JPEG "$dir/progressive.jpg"
    $im "${base[@]}" -colorspace Gray "$dir/grey.jpg"
    $im "${base[@]}" -colorspace CMYK "$dir/cmyk.jpg"
    $im "${base[@]}" -orient RightTop "$dir/turned.jpg"
    $im "${base[@]}" -sampling-factor 2x2 -quality 50 "$dir/420.jpg"
    ;;
  gif)
    $im "${base[@]}" -colors 16 "$dir/still.gif"
    $im "${alpha[@]}" "$dir/alpha.gif"
    $im -delay 10 "$tmp/base.png" "$tmp/alpha.png" -loop 0 "$dir/animated.gif"
    $im "${base[@]}" -interlace GIF "$dir/interlaced.gif"
    ;;
  tiff)
    $im "${base[@]}" -compress Zip "$dir/deflate.tiff"
    $im "${alpha[@]}" -compress LZW "$dir/lzw-alpha.tiff"
    $im "${base[@]}" -compress JPEG "$dir/jpeg.tiff"
    $im "${base[@]}" -colorspace Gray -depth 16 "$dir/grey16.tiff"
    $im "${base[@]}" -orient LeftBottom "$dir/turned.tiff"
    $im "${base[@]}" -define tiff:tile-geometry=16x16 "$dir/tiled.tiff"
    $im "${base[@]}" -interlace Plane "$dir/planar.tiff"
    $im "${base[@]}" -colors 8 -type Palette "$dir/palette.tiff"
    ;;
  webp)
    cwebp -quiet -q 50 "$tmp/base.png" -o "$dir/lossy.webp"
    cwebp -quiet -lossless "$tmp/alpha.png" -o "$dir/lossless.webp"
    img2webp -d 10 "$tmp/base.png" "$tmp/alpha.png" -o "$dir/animated.webp" >/dev/null 2>&1
    ;;
  bmp)
    $im "${base[@]}" -type TrueColor "$dir/24.bmp"
    $im "${alpha[@]}" "$dir/32.bmp"
    $im "${base[@]}" -colors 16 -type Palette "$dir/8.bmp"
    $im "${base[@]}" "BMP3:$dir/v3.bmp"
    $im "${base[@]}" -define bmp:subtype=RGB565 "$dir/16.bmp"
    $im "${base[@]}" -monochrome "$dir/1.bmp"
    ;;
  ico)
    $im "${alpha[@]}" "$dir/32.ico"
    $im "${base[@]}" -colors 16 "$dir/palette.ico"
    $im -size 16x16 gradient:red-blue "PNG:$tmp/inner.png"
    $im "$tmp/inner.png" -define icon:auto-resize=16 "$dir/png-entry.ico"
    cp "$here/../morvex/tests/hostile/icon16-alpha-field.ico" "$dir/"
    ;;
  xpm)
    $im "${base[@]}" -colors 8 "$dir/hex.xpm"
    $im "${alpha[@]}" -colors 8 "$dir/none.xpm"
    $im -size 40x4 gradient:red-blue -colors 200 "$dir/two-chars.xpm"
    printf '/* XPM */\nstatic char *x[] = {\n"2 2 2 1",\n"a c red",\n"b c #00ff00",\n"ab",\n"ba"\n};\n' >"$dir/named.xpm"
    ;;
  heic)
    heif-enc -q 50 "$tmp/base.png" -o "$dir/base.heic" >/dev/null
    heif-enc -q 50 "$tmp/alpha.png" -o "$dir/alpha.heic" >/dev/null
    ;;
  avif)
    vips heifsave "$tmp/base.png" "$dir/base.avif" --compression av1 --Q 50
    vips heifsave "$tmp/alpha.png" "$dir/alpha.avif" --compression av1 --Q 50
    ;;
  jxl)
    cjxl --quiet -d 1 "$tmp/base.png" "$dir/lossy.jxl" 2>/dev/null
    cjxl --quiet -d 0 "$tmp/alpha.png" "$dir/lossless.jxl" 2>/dev/null
    ;;
  svg)
    printf '<svg xmlns="http://www.w3.org/2000/svg" width="12" height="8"><rect width="12" height="8" fill="#36c"/></svg>' >"$dir/rect.svg"
    printf '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 30 20"><circle cx="10" cy="10" r="8" fill="red" opacity=".5"/><path d="M0 0L30 20" stroke="blue"/></svg>' >"$dir/viewbox.svg"
    printf '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20"><defs><linearGradient id="g"><stop offset="0" stop-color="red"/><stop offset="1" stop-color="blue"/></linearGradient></defs><text x="2" y="15" fill="url(#g)">Ab</text></svg>' >"$dir/text.svg"
    gzip -9 -n -c "$dir/rect.svg" >"$dir/rect.svgz"
    ;;
  esac
  ;;
size | size-*)
  # The decoders' pictures of every type that has a size of its own (or of the one type
  # named: size-jpeg), and pictures turned by a quarter where the type records it.
  types=(jpeg png tiff webp heic avif jxl gif bmp ico xpm)
  [ "$target" = size ] || types=("${target#size-}")
  for type in "${types[@]}"; do
    bash "${BASH_SOURCE[0]}" "decode_$type" "$dir/$type"
    case "$type" in
    png | webp | jxl)
      for f in "$dir/$type"/*; do
        exiftool -q -q -Orientation#=6 -o "$dir/$type/turned-${f##*/}" "$f" || true
      done
      ;;
    esac
  done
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
