"""TorBelk on a camera card, measured on a private X server.

1. Conversion: 60 camera-size JPEGs (4000 x 3000) to jpg 1920, from starting
   TorBelk to its exit (the window's jpg, 1920 and Convert clicked once it is
   mapped), against `xargs -P <cpus>` running the same morvex commands and
   against a serial shell loop of them.
2. Probe: 600 pictures, from starting TorBelk to its window being mapped,
   against `xargs -P <cpus> mediainfo` and a serial loop over the same paths.
3. Cancel: Cancel clicked half a second into the conversion of the 60
   photos; the time from the click to the end of the process, and what it
   leaves behind.

Uses the real morvex beside the TorBelk given and Debian's mediainfo.
Usage: batch.py TORBELK OUT RESULTS
"""

import datetime
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench as common  # noqa: E402  (Xvfb, the map watcher, clicks, the results file)

TORBELK, OUT, RESULTS = sys.argv[1:4]
MORVEX = os.path.join(os.path.dirname(os.path.abspath(TORBELK)), "morvex")
CPUS = len(os.sched_getaffinity(0))
REPS_CONVERT = int(os.environ.get("BENCH_REPS_CONVERT", "3"))
REPS_PROBE = int(os.environ.get("BENCH_REPS_PROBE", "5"))
REPS_CANCEL = int(os.environ.get("BENCH_REPS_CANCEL", "5"))

WIN = common.WIN
JPG = (WIN[0] + 20, WIN[1] + 62)
W1920 = (WIN[0] + 147, WIN[1] + 137)
CONVERT = common.CONVERT
CANCEL = common.CANCEL


def make_photos(n=60):
    """Camera-size JPEGs: a few noisy plasma seeds at 4000 x 3000, copied."""
    folder = os.path.join(OUT, "photos")
    names = [os.path.join(folder, "cam%02d.jpg" % i) for i in range(n)]
    if all(os.path.exists(f) for f in names):
        return names
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    seeds = []
    for i in range(3):
        seed = os.path.join(OUT, "seed%d.jpg" % i)
        if not os.path.exists(seed):
            common.sh("convert-im6.q16", "-seed", str(i + 1), "-size", "1000x750",
                      "plasma:fractal", "-resize", "4000x3000!", "-attenuate", "0.4",
                      "+noise", "Gaussian", "-quality", "92", seed)
        seeds.append(seed)
    for i, name in enumerate(names):
        shutil.copy(seeds[i % len(seeds)], name)
    return names


def make_probe_set(n=600):
    folder = os.path.join(OUT, "probe600")
    names = [os.path.join(folder, "p%03d.jpg" % i) for i in range(n)]
    if all(os.path.exists(f) for f in names):
        return names
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    seed = os.path.join(OUT, "probe-seed.jpg")
    common.sh("convert-im6.q16", "-size", "640x480", "plasma:fractal", seed)
    for name in names:
        shutil.copy(seed, name)
    return names


def outputs_of(photos):
    return [p[:-len(".jpg")] + "_1920x1440.jpg" for p in photos]


def clean(photos):
    folder = os.path.dirname(photos[0])
    for name in os.listdir(folder):
        if "_1920x1440" in name or ".morvex-" in name:
            os.remove(os.path.join(folder, name))


def morvex_args(photos):
    args = []
    for p, o in zip(photos, outputs_of(photos)):
        args += ["-i", p, "-o", o, "1920", "1440", "90"]
    return args


def timed_shell(script, args):
    t0 = time.monotonic()
    common.sh("sh", "-c", script, "sh", *args, env=dict(os.environ, OUTPUT_CHARSET="UTF-8"),
              stdout=subprocess.DEVNULL)
    return time.monotonic() - t0


def xargs_morvex(photos):
    clean(photos)
    return timed_shell('printf "%s\\0" "$@" | xargs -0 -n 7 -P ' + str(CPUS) + " " + MORVEX,
                       morvex_args(photos))


def serial_morvex(photos):
    clean(photos)
    return timed_shell('while [ $# -gt 0 ]; do "' + MORVEX + '" "$1" "$2" "$3" "$4" "$5" "$6" '
                       '"$7"; shift 7; done', morvex_args(photos))


def torbelk_convert(display, watcher, photos, cancel_after=None):
    """(start to exit, Convert click to exit) seconds; with cancel_after, Cancel
    is clicked that long after Convert and the result is (click to exit, leftovers)."""
    clean(photos)
    watcher.drain()
    env = common.environment(display)
    t0 = time.monotonic()
    proc = subprocess.Popen([TORBELK, *photos], stdout=subprocess.DEVNULL, env=env)
    watcher.wait_map(timeout=60)
    time.sleep(0.05)
    common.click(display, JPG)
    common.click(display, W1920)
    t_convert = time.monotonic()
    common.click(display, CONVERT)
    if cancel_after is None:
        proc.wait(timeout=600)
        t_end = time.monotonic()
        if proc.returncode != 0:
            raise SystemExit("torbelk ended with status %d" % proc.returncode)
        missing = [o for o in outputs_of(photos) if not os.path.exists(o)]
        if missing:
            raise SystemExit("not converted: %s" % missing[:3])
        return t_end - t0, t_end - t_convert
    time.sleep(cancel_after)
    t_cancel = time.monotonic()
    common.click(display, CANCEL)
    proc.wait(timeout=60)
    t_end = time.monotonic()
    folder = os.path.dirname(photos[0])
    temporary = [n for n in os.listdir(folder) if ".morvex-" in n]
    written = [o for o in outputs_of(photos) if os.path.exists(o)]
    broken = [o for o in written if not whole_jpeg(o)]
    return t_end - t_cancel, len(written), temporary + broken, proc.returncode


def whole_jpeg(path):
    with open(path, "rb") as f:
        data = f.read()
    return data[:2] == b"\xff\xd8" and data.rstrip(b"\0")[-2:] == b"\xff\xd9"


def torbelk_to_window(display, watcher, files):
    watcher.drain()
    t0 = time.monotonic()
    proc = subprocess.Popen([TORBELK, *files], stdout=subprocess.DEVNULL,
                            env=common.environment(display))
    mapped = watcher.wait_map(timeout=120)
    proc.terminate()
    proc.wait()
    return mapped - t0


def xargs_mediainfo(files):
    return timed_shell('printf "%s\\0" "$@" | xargs -0 -n 1 -P ' + str(CPUS) + " mediainfo",
                       files)


def serial_mediainfo(files):
    return timed_shell('for f; do mediainfo "$f"; done', files)


def median(values):
    return statistics.median(values)


def main():
    photos = make_photos()
    probe_files = make_probe_set()
    xvfb, display = common.start_xvfb()
    started = time.time()
    try:
        watcher = common.MapWatcher(display)
        # Warm the caches once.
        xargs_morvex(photos)
        torbelk_convert(display, watcher, photos)
        conv, conv_click, xargs, serial = [], [], [], []
        for _ in range(REPS_CONVERT):
            total, from_click = torbelk_convert(display, watcher, photos)
            conv.append(total)
            conv_click.append(from_click)
            xargs.append(xargs_morvex(photos))
            serial.append(serial_morvex(photos))

        xargs_mediainfo(probe_files)
        torbelk_to_window(display, watcher, probe_files)
        probe, probe_xargs, probe_serial = [], [], []
        for _ in range(REPS_PROBE):
            probe.append(torbelk_to_window(display, watcher, probe_files))
            probe_xargs.append(xargs_mediainfo(probe_files))
        probe_serial.append(serial_mediainfo(probe_files))
        window_one = median([torbelk_to_window(display, watcher, probe_files[:1])
                             for _ in range(REPS_PROBE)])

        cancels = [torbelk_convert(display, watcher, photos, cancel_after=0.5)
                   for _ in range(REPS_CANCEL)]
        clean(photos)
    finally:
        xvfb.terminate()
        xvfb.wait()

    c, cc, x, s = median(conv), median(conv_click), median(xargs), median(serial)
    p, px, ps = median(probe), median(probe_xargs), median(probe_serial)
    cancel_times = [k[0] for k in cancels]
    leftovers = sum(len(k[2]) for k in cancels)
    statuses = sorted(set(k[3] for k in cancels))
    lines = [
        "## TorBelk on a camera card: side by side, and Cancel",
        "",
        "Run %s on %s: %d CPUs usable, %s; %.0f s in all. `bash bench/torbelk/run.sh`."
        % (datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC"), platform.node(), CPUS,
           common.cpu_model(), time.time() - started),
        "",
        "| what | measured | target | met |",
        "|---|---:|---:|---|",
        "| 60 JPEGs 4000 × 3000 to jpg 1920: TorBelk from start to exit (median of %d) "
        "| %.2f s | | |" % (REPS_CONVERT, c),
        "| the same, from the Convert click to exit | %.2f s | | |" % cc,
        "| the same 60 morvex commands by `xargs -P %d` | %.2f s | | |" % (CPUS, x),
        "| the same 60 morvex commands one after the other | %.2f s | | |" % s,
        "| TorBelk ÷ `xargs -P` | %.2f× | ≤ 1.25× | %s |" % (c / x, "yes" if c / x <= 1.25 else "no"),
        "| 600 pictures: TorBelk from start to window mapped (median of %d) | %.2f s | | |"
        % (REPS_PROBE, p),
        "| `xargs -P %d mediainfo` over the same paths | %.2f s | | |" % (CPUS, px),
        "| a serial loop of mediainfo over them (once) | %.2f s | | |" % ps,
        "| TorBelk ÷ `xargs -P` | %.2f× | ≤ 1.5× | %s |" % (p / px, "yes" if p / px <= 1.5 else "no"),
        "| Cancel 0.5 s into the run, click to exit (median / worst of %d) | %.0f / %.0f ms "
        "| ≤ 500 ms | %s |" % (REPS_CANCEL, median(cancel_times) * 1000, max(cancel_times) * 1000,
                              "yes" if max(cancel_times) <= 0.5 else "no"),
        "",
        "After each Cancel: %s of 60 outputs written, each a whole JPEG; %d temporary or "
        "broken files left; exit status %s. For scale, start to window with one picture: "
        "%.0f ms." % ("/".join(str(k[1]) for k in cancels), leftovers,
                      "/".join(str(v) for v in statuses), window_one * 1000),
        "",
        "Where the time goes: TorBelk's conversion figure holds its start, the probe of the 60 "
        "photos and the clicks (%.2f s from start to the Convert click); from the click on it "
        "takes %.2f× the `xargs -P` time. Its probe runs two commands for each JPEG (mediainfo, "
        "then `morvex --size` for the size as shown, upright), where `xargs` runs one; both run "
        "one per CPU. Measured on a shared machine (load average about %.0f), so the figures "
        "carry its noise." % (c - cc, cc / x, os.getloadavg()[0]),
    ]
    section = "\n".join(lines)
    print(section)
    if not os.environ.get("BENCH_NO_RESULTS"):
        common.write_section(section, "torbelk-batch")


if __name__ == "__main__":
    main()
