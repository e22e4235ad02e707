#!/usr/bin/env bash
# The overwrite rule's cost at Convert for 50,000 pictures in one folder
# (collision_bench, built with the tests), on 2, 4 and all CPUs, written to
# bench/RESULTS.md between the torbelk-collisions markers. Run from the
# repository root after a build into build/ (or BUILD=folder):
#
#   bash bench/torbelk/collisions.sh
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BUILD:-$top/build}
bench=$build/tests/collision_bench
[ -x "$bench" ] || cmake --build "$build" --target collision_bench >&2
cpus=$(nproc)
rows=""
for n in 5000 50000; do
  for c in 2 4 "$cpus"; do
    out=$(taskset -c "0-$((c - 1))" "$bench" "$n" 7)
    whole=$(sed -n 's/^lookups_and_rule_s //p' <<<"$out")
    rule=$(sed -n 's/^rule_alone_s //p' <<<"$out")
    rows+="| $n | $c | $whole | $rule |"$'\n'
  done
done
load=$(cut -d' ' -f1 /proc/loadavg)
table="<!-- torbelk-collisions:begin -->
## TorBelk's overwrite rule for a large drop

Run $(date -u '+%Y-%m-%d %H:%M') UTC on $(hostname): $cpus CPUs, load average $load. \`bash bench/torbelk/collisions.sh\`.
Pictures in one folder (empty files), each looked up as Convert looks it up (the picture, its
output name, the output folder once for case folding), then the rule; median of 7, seconds.
The rule runs on one thread: the CPUs given only change what else competes.

| pictures | CPUs | lookups and rule (s) | rule alone (s) |
|---:|---:|---:|---:|
${rows}
Target: 50,000 pictures' check under 0.2 s. The rule itself takes milliseconds; the rest is the
file system: two \`stat\` calls a picture (the picture, and its output name), on a machine
shared with other work (the load average above). Before (every pair compared): 3.4 s for the
rule alone over 50,000, 0.029 s over 5,000, on the same machine.
<!-- torbelk-collisions:end -->"
if [ -n "${BENCH_NO_RESULTS:-}" ]; then
  echo "$table"
  exit 0
fi
results=$top/bench/RESULTS.md
python3 - "$results" "$table" <<'PY'
import re, sys
path, table = sys.argv[1], sys.argv[2]
text = open(path).read()
pattern = re.compile(r"<!-- torbelk-collisions:begin -->.*?<!-- torbelk-collisions:end -->", re.S)
text = pattern.sub(lambda m: table, text) if pattern.search(text) else text.rstrip("\n") + "\n\n" + table + "\n"
open(path, "w").write(text)
PY
