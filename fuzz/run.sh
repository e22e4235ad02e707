#!/usr/bin/env bash
# Runs one fuzz target for a given time:   bash fuzz/run.sh TARGET SECONDS [libFuzzer options]
# or every target, the time shared out:    bash fuzz/run.sh all SECONDS
# Targets: text, probe, placement, rules, morvex, decode_TYPE for each of morvex's
# decoders (png jpeg gif tiff webp bmp ico xpm heic avif jxl svg), and diff_TYPE (png bmp
# ico xpm tiff jpeg: our reader against the library's), each with its format's dictionary
# (fuzz/dicts/TYPE.dict), and roundtrip (the PNG and TIFF writers read back by libpng and
# libtiff), and size (`morvex --size` against the decoded picture). The first run configures a clang build with libFuzzer, ASan and UBSan in
# build-fuzz/ (or $FUZZ_BUILD) and writes each target's seed corpus to fuzz/corpus/TARGET
# (or $FUZZ_CORPUS/TARGET), which later runs grow.
# A crash, a sanitizer finding or a broken invariant stops the run with status 1 and
# leaves the input in fuzz/corpus-crashes/; keep it as fuzz/regressions/TARGET/NAME once
# fixed, where every build's tests replay it.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
decoders=(png jpeg gif tiff webp bmp ico xpm heic avif jxl svg)
targets=(text probe placement rules morvex "${decoders[@]/#/decode_}"
  diff_png diff_bmp diff_ico diff_xpm diff_tiff diff_jpeg roundtrip size)
[ $# -ge 2 ] || { sed -n '2,10s/^# \{0,1\}//p' "${BASH_SOURCE[0]}" >&2; exit 2; }
target=$1
seconds=$2
shift 2

build=${FUZZ_BUILD:-$top/build-fuzz}
corpus_top=${FUZZ_CORPUS:-$here/corpus}
crashes=${corpus_top}-crashes

if [ "$target" = all ]; then
  each=$(( seconds / ${#targets[@]} ))
  [ "$each" -ge 1 ] || each=1
  for t in "${targets[@]}"; do "${BASH_SOURCE[0]}" "$t" "$each" "$@"; done
  exit 0
fi
case " ${targets[*]} " in *" $target "*) ;; *)
  echo "fuzz/run.sh: no such target: $target (${targets[*]} or all)" >&2
  exit 2
  ;;
esac

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DTORBELK_FUZZ=ON >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target "fuzz_$target" >/dev/null

corpus=$corpus_top/$target
seeds=$target
if [ "$target" = size ] && [ -n "${FUZZ_SIZE_TYPE:-}" ]; then
  # One type's pictures only (FUZZ_SIZE_TYPE=jpeg, say), in a corpus of its own.
  corpus=$corpus_top/size-$FUZZ_SIZE_TYPE
  seeds=size-$FUZZ_SIZE_TYPE
fi
if [ ! -d "$corpus" ] || [ -z "$(ls -A "$corpus")" ]; then
  bash "$here/seeds.sh" "$seeds" "$corpus"
fi
dirs=("$corpus")
[ -d "$here/regressions/$target" ] && dirs+=("$here/regressions/$target")
mkdir -p "$crashes"

limits=()
asan=abort_on_error=1:detect_leaks=1
if [ "$target" = morvex ]; then
  # Pictures may grow. morvex keeps its own buffers under 256 MiB, so memory in use
  # beyond 2 GiB (with ASan's overhead) is a fault. Single allocations are allowed to be
  # large: gdk-pixbuf's BMP loader reserves what a header claims (4 GiB for a colour
  # count of 2^30) but touches only what the file holds.
  limits=(-max_len=65536 -rss_limit_mb=2048 -malloc_limit_mb=8192)
  # The codec archives have no frame pointers: leak stacks need the slow unwinder to
  # reach our frames, which the suppressions name.
  asan=$asan:fast_unwind_on_malloc=0
elif [ "$target" = roundtrip ]; then
  # Pictures up to 1.5 MiB of rows, made from the input's bytes.
  limits=(-max_len=4096 -rss_limit_mb=2048)
elif [ "$target" = size ]; then
  limits=(-max_len=65536 -rss_limit_mb=2048 -malloc_limit_mb=8192)
  [ -n "${FUZZ_SIZE_TYPE:-}" ] && limits+=(-dict="$here/dicts/$FUZZ_SIZE_TYPE.dict")
elif [[ $target == decode_* || $target == diff_* ]]; then
  # The same limits as the whole conversion; the fast unwinder only, for speed (a leak's
  # stack may then stop in a codec archive).
  limits=(-max_len=65536 -rss_limit_mb=2048 -malloc_limit_mb=8192
    -dict="$here/dicts/${target#*_}.dict")
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-$asan}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
echo "fuzz/run.sh: $target for ${seconds}s" >&2
# libFuzzer reads the first folder as the corpus it adds to; the rest only seed it.
"$build/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$crashes/$target-" "${limits[@]}" "$@" "${dirs[@]}"
