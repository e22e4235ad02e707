#!/usr/bin/env python3
"""How fast morvex stops on SIGTERM (what TorBelk's Cancel sends) during its longest encodes.

    python3 bench/morvex/stop.py [--morvex PATH] [--reps N] [-- PREFIX...]

Each case converts a small picture to a large AVIF, HEIC, JPEG XL or GIF, whose encoding
takes seconds inside its library; once morvex has used 0.3 s of processor time it gets
SIGTERM, and the time until it has ended (its exit reaped) is measured. A PREFIX such as
`taskset -c 0,1` runs morvex on fewer CPUs. Reported: the times in ms, how morvex ended,
any file left in the folder, and whether every stop met the 100 ms target.
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

CASES = [("avif", 3000, 2000, 60), ("heic", 6000, 4000, 60), ("jxl", 4000, 3000, 100),
         ("gif", 4000, 3000, 0)]
TARGET_MS = 100


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stop_once(morvex, prefix, folder, case):
    kind, w, h, q = case
    out = os.path.join(folder, "out." + kind)
    p = subprocess.Popen(prefix + [morvex, "-i", os.path.join(folder, "in.png"), "-o", out,
                                   str(w), str(h), str(q)])
    while p.poll() is None and cpu_seconds(p.pid) < 0.3:
        time.sleep(0.005)
    start = time.monotonic()
    p.send_signal(signal.SIGTERM)
    p.wait()
    ms = (time.monotonic() - start) * 1000
    left = sorted(n for n in os.listdir(folder) if n != "in.png")
    for n in left:
        os.unlink(os.path.join(folder, n))
    return ms, p.returncode, left


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--morvex", default=os.environ.get("MORVEX", "build/morvex"))
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("prefix", nargs="*")
    args = ap.parse_args()
    ok = True
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(["convert-im6.q16", "-seed", "1", "-size", "64x64", "plasma:",
                        os.path.join(folder, "in.png")], check=True)
        print("| encode | stop ms (each run) | median | ended by | files left |")
        print("|---|---|---|---|---|")
        for case in CASES:
            runs = [stop_once(args.morvex, args.prefix, folder, case) for _ in range(args.reps)]
            times = [r[0] for r in runs]
            ended = sorted({("signal %d" % -r[1]) if r[1] < 0 else ("exit %d" % r[1])
                            for r in runs})
            left = [n for r in runs for n in r[2]]
            ok = ok and max(times) <= TARGET_MS and not left and all(r[1] == -15 for r in runs)
            print("| %s %dx%d | %s | %.1f | %s | %s |" % (
                case[0], case[1], case[2], " ".join("%.1f" % t for t in times),
                statistics.median(times), ", ".join(ended), ", ".join(left) or "none"))
    print("\nTarget: every stop within %d ms, by SIGTERM, no file left: %s"
          % (TARGET_MS, "met" if ok else "NOT met"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
