#!/usr/bin/env bash
# Sets up a fresh Debian machine if needed, then builds and runs every test: in build/
# with warnings as errors, and again in build-sanitize/ under AddressSanitizer (with leak
# checking) and UndefinedBehaviorSanitizer (less the tests that would only repeat the
# first run), with morvex's own tests under ThreadSanitizer and a short smoke run of every
# fuzz target between them (about 30 s in all, in build-fuzz/). Each GUI test starts and
# stops its own Xvfb; no display is assumed. scripts/quick-test.sh is the quick loop.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
"$top/scripts/install-deps.sh"

echo "== build/: warnings as errors" >&2
"$top/scripts/build.sh" "$top/build" -DTORBELK_WERROR=ON
(cd "$top/build" && ctest --output-on-failure -j"$jobs" --timeout 600)

echo "== build-tsan/: morvex's threads under ThreadSanitizer" >&2
# Only morvex and its own tests: every conversion they make runs the prefetch stage, and
# the larger ones the parallel passes and PNG and TIFF compressed in pieces. A race ends
# morvex with a report on its standard error, which fails the test. TSan maps its shadow
# memory at fixed addresses that high mmap randomisation can take: setarch -R.
cmake -S "$top" -B "$top/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORBELK_WERROR=ON \
  -DTORBELK_TSAN=ON >/dev/null
cmake --build "$top/build-tsan" -j"$jobs" --target morvex morvex_escape morvex_cli_test \
  morvex_picture_test morvex_write_test morvex_confine_test
(cd "$top/build-tsan" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  setarch "$(uname -m)" -R ctest --output-on-failure -j"$jobs" --timeout 900 \
  -R '^morvex_(cli|picture|write|confine)_test')

echo "== build-fuzz/: fuzz smoke" >&2
# A fixed seed: every run tries the same mutations of the same seeds, so the smoke
# checks the code, not luck; new ground is for the long runs of fuzz/run.sh.
FUZZ_BUILD=$top/build-fuzz bash "$top/fuzz/run.sh" all 30 -seed=1

echo "== build-sanitize/: AddressSanitizer and UndefinedBehaviorSanitizer" >&2
"$top/scripts/build.sh" "$top/build-sanitize" -DTORBELK_WERROR=ON -DTORBELK_SANITIZE=ON
export ASAN_OPTIONS=detect_leaks=1
export LSAN_OPTIONS=suppressions=$top/tests/hardening/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The leak checker needs a thread of its own at exit, which a test that lets the program
# start no new process (ForkFailure: one process at most) denies it; that test runs with
# the other checks only.
(cd "$top/build-sanitize" &&
  ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0 ctest --output-on-failure --timeout 900 -R ForkFailure)
# The whole suite last, so its summary closes the output; less what only repeats the
# release run: the desktop tests install and package programs built without the
# sanitizers, and the window's layout at other desktop fonts runs the same code as at
# the default one.
(cd "$top/build-sanitize" &&
  ctest --output-on-failure -j"$jobs" --timeout 900 -E 'ForkFailure|^Desktop|^Sans(9|12|16)\.')
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

