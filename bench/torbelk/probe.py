"""TorBelk's probe of a big drop, on 2, 4 and all CPUs (pinned with taskset).

For 600 JPEGs: the time from starting TorBelk to its window being mapped,
and to the last line of its probe report (the whole probe, which runs behind
the window), against `xargs -0 -n 1 -P <cpus> mediainfo` over the same paths
on the same CPUs.

Uses the real morvex beside the TorBelk given and Debian's mediainfo.
Usage: probe.py TORBELK OUT RESULTS
"""

import datetime
import os
import platform
import select
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench as common  # noqa: E402  (Xvfb, the map watcher, the results file)
import batch  # noqa: E402  (the 600 pictures)

TORBELK, OUT, RESULTS = sys.argv[1:4]
REPS = int(os.environ.get("BENCH_REPS_PROBE", "5"))
ALL = sorted(os.sched_getaffinity(0))


def pinned(cpus):
    return ["taskset", "-c", ",".join(str(c) for c in ALL[:cpus])]


def torbelk_probe(display, watcher, files, cpus):
    """Seconds from the start to the window mapped, and to the probe's last line."""
    watcher.drain()
    t0 = time.monotonic()
    proc = subprocess.Popen(pinned(cpus) + [TORBELK, *files], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=common.environment(display))
    mapped = watcher.wait_map(timeout=120) - t0
    seen, data = 0, b""
    while seen < len(files):
        ready, _, _ = select.select([proc.stdout], [], [], 120)
        if not ready:
            raise SystemExit("the probe did not end")
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            raise SystemExit("TorBelk ended before its report")
        data += chunk
        seen = data.count(b"<<<  Info:  ")
    whole = time.monotonic() - t0
    proc.terminate()
    proc.wait()
    return mapped, whole


def xargs_mediainfo(files, cpus):
    t0 = time.monotonic()
    common.sh(*pinned(cpus), "sh", "-c",
              'printf "%s\\0" "$@" | xargs -0 -n 1 -P ' + str(cpus) + " mediainfo", "sh", *files,
              env=dict(os.environ, OUTPUT_CHARSET="UTF-8"), stdout=subprocess.DEVNULL)
    return time.monotonic() - t0


def main():
    files = batch.make_probe_set()
    xvfb, display = common.start_xvfb()
    started = time.time()
    rows = []
    try:
        watcher = common.MapWatcher(display)
        xargs_mediainfo(files, len(ALL))  # warm the caches
        torbelk_probe(display, watcher, files, len(ALL))
        for cpus in sorted({2, 4, len(ALL)}):
            if cpus > len(ALL):
                continue
            maps, wholes, xargs = [], [], []
            for _ in range(REPS):
                m, w = torbelk_probe(display, watcher, files, cpus)
                maps.append(m)
                wholes.append(w)
                xargs.append(xargs_mediainfo(files, cpus))
            rows.append((cpus, statistics.median(maps), max(maps), statistics.median(wholes),
                         statistics.median(xargs)))
    finally:
        xvfb.terminate()
        xvfb.wait()
    load = os.getloadavg()[0]
    lines = [
        "## TorBelk's probe of 600 pictures behind its window",
        "",
        "Run %s on %s: %d CPUs usable; load average %.0f at the end (a shared machine: the "
        "figures carry its noise); %d s in all. `bash bench/torbelk/run.sh` (BENCH_ONLY=probe)."
        % (datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC"), platform.node(), len(ALL),
           load, time.time() - started),
        "",
        "600 JPEGs 640 × 480, TorBelk and `xargs -P` pinned to the same CPUs with taskset; "
        "medians of %d." % REPS,
        "",
        "| CPUs | start to window mapped (median / worst) | target | met | whole probe "
        "| `xargs -P mediainfo` | ratio | target | met |",
        "|---:|---:|---:|---|---:|---:|---:|---:|---|",
    ]
    for cpus, m, worst, w, x in rows:
        lines.append("| %d | %.0f / %.0f ms | ≤ 200 ms | %s | %.2f s | %.2f s | %.2f× | ≤ 1.2× | %s |"
                     % (cpus, m * 1000, worst * 1000, "yes" if m <= 0.2 else "no", w, x, w / x,
                        "yes" if w <= 1.2 * x else "no"))
    lines += [
        "",
        "The window opens before any picture is measured (the measuring starts once it is "
        "drawn), so its time does not grow with the drop. The whole probe runs, besides one "
        "mediainfo per picture as `xargs` does (started directly, no shell between), the "
        "confinement of each measuring command, and one `morvex --size` per 16 "
        "JPEGs for their size as shown (a few milliseconds for 16); TorBelk's own main loop "
        "shares the same CPUs.",
    ]
    section = "\n".join(lines)
    print(section)
    if not os.environ.get("BENCH_NO_RESULTS"):
        common.write_section(section, "torbelk-probe")


if __name__ == "__main__":
    main()
