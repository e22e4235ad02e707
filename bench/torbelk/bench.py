"""TorBelk's own costs, measured on a private X server.

1. The probe: 100 pictures measured by TorBelk against a bare shell loop of
   mediainfo over the same files (per picture, medians).
2. Start to window: from spawning TorBelk with one picture to the X server
   mapping its window, with mediainfo replaced by an instant stand-in, split
   into its phases.
3. Peak memory with 1, 100 and 1000 pictures dropped, leaving the window by
   Cancel and by Convert (with an instant morvex stand-in).
"""

import ctypes
import ctypes.util
import datetime
import os
import platform
import select
import shutil
import statistics
import subprocess
import sys
import time

TORBELK, OUT, RESULTS = sys.argv[1:4]
# TorBelk runs the morvex beside its executable first; the runs with stand-ins
# use a copy of it alone in a folder, so the stand-in morvex on PATH is used.
os.makedirs(os.path.join(OUT, "alone"), exist_ok=True)
TORBELK_ALONE = shutil.copy(TORBELK, os.path.join(OUT, "alone", "torbelk"))
REPS_PROBE = int(os.environ.get("BENCH_REPS_PROBE", "5"))
REPS_START = int(os.environ.get("BENCH_REPS_START", "15"))

# The window sits at (400, 400) when no pinboard line is found; these are its
# buttons at the default font size.
WIN = (400, 400)
CANCEL = (WIN[0] + 127, WIN[1] + 227)
CONVERT = (WIN[0] + 42, WIN[1] + 227)


def start_xvfb():
    r, w = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
        pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            raise SystemExit("Xvfb did not start")
        number += chunk
    os.close(r)
    return proc, ":" + number.decode().strip()


class MapWatcher:
    """Tells when a top-level window is mapped, from the X server's own events."""

    MAP_NOTIFY = 19
    SUBSTRUCTURE_NOTIFY_MASK = 1 << 19

    def __init__(self, display):
        x = ctypes.CDLL(ctypes.util.find_library("X11"))
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x.XConnectionNumber.argtypes = [ctypes.c_void_p]
        self.x = x
        self.dpy = x.XOpenDisplay(display.encode())
        x.XSelectInput(self.dpy, x.XDefaultRootWindow(self.dpy), self.SUBSTRUCTURE_NOTIFY_MASK)
        x.XSync(self.dpy, 0)
        self.fd = x.XConnectionNumber(self.dpy)
        self.event = (ctypes.c_long * 24)()

    def drain(self):
        while self.x.XPending(self.dpy):
            self.x.XNextEvent(self.dpy, self.event)

    def wait_map(self, timeout=20):
        end = time.monotonic() + timeout
        while True:
            while self.x.XPending(self.dpy):
                self.x.XNextEvent(self.dpy, self.event)
                if ctypes.cast(self.event, ctypes.POINTER(ctypes.c_int))[0] == self.MAP_NOTIFY:
                    return time.monotonic()
            left = end - time.monotonic()
            if left <= 0:
                raise SystemExit("no window was mapped")
            select.select([self.fd], [], [], left)


def sh(*args, **kw):
    return subprocess.run(args, check=True, **kw)


def make_inputs():
    pics = os.path.join(OUT, "pictures")
    if not os.path.isdir(pics) or len(os.listdir(pics)) < 1000:
        shutil.rmtree(pics, ignore_errors=True)
        os.makedirs(pics)
        sizes = ["640x480", "1920x1080", "48x48", "800x600", "333x777"]
        for i, size in enumerate(sizes):
            sh("convert-im6.q16", "-size", size, "plasma:fractal", "-depth", "8",
               os.path.join(pics, "seed%d.png" % i))
        for i in range(1000):
            shutil.copy(os.path.join(pics, "seed%d.png" % (i % len(sizes))),
                        os.path.join(pics, "p%04d.png" % i))
    files = sorted(os.path.join(pics, f) for f in os.listdir(pics) if f.startswith("p"))
    return files


def make_stand_ins():
    bin_dir = os.path.join(OUT, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    report = ("Image\n" + "Width".ljust(41) + ": 640 pixels\n" + "Height".ljust(41)
              + ": 480 pixels\n")
    with open(os.path.join(bin_dir, "mediainfo"), "w") as f:
        f.write("#!/bin/sh\nprintf '%s' '" + report + "'\n")
    with open(os.path.join(bin_dir, "morvex"), "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    for name in ("mediainfo", "morvex"):
        os.chmod(os.path.join(bin_dir, name), 0o755)
    return bin_dir


def environment(display, stand_ins=None):
    env = dict(os.environ)
    env["DISPLAY"] = display
    env["GTK2_RC_FILES"] = "/dev/null"
    env["HOME"] = os.path.join(OUT, "home")
    env["LC_ALL"] = "C.UTF-8"
    os.makedirs(env["HOME"], exist_ok=True)
    if stand_ins:
        env["PATH"] = stand_ins + ":" + env["PATH"]
    return env


def click(display, point):
    env = dict(os.environ, DISPLAY=display)
    subprocess.run(["xdotool", "mousemove", str(point[0]), str(point[1]), "click", "1"],
                   env=env, check=True)


def bare_mediainfo_loop(files):
    # The environment TorBelk gives mediainfo: its locale and OUTPUT_CHARSET.
    env = environment(":0")
    env["OUTPUT_CHARSET"] = "UTF-8"
    start = time.monotonic()
    sh("sh", "-c", 'for f; do mediainfo "$f" >/dev/null; done', "sh", *files, env=env)
    return time.monotonic() - start


def torbelk_probe(display, files):
    """Seconds from the end of start-up (the report's first empty line) to the
    end of the last picture's report."""
    proc = subprocess.Popen([TORBELK, *files], stdout=subprocess.PIPE,
                            env=environment(display))
    first = None
    infos = 0
    while True:
        line = proc.stdout.readline()
        if not line:
            raise SystemExit("torbelk ended early")
        now = time.monotonic()
        if first is None:
            first = now
        if line.startswith(b"<<<  Info:"):
            infos += 1
        if infos == len(files) and line == b"\n":
            end = now
            break
    proc.terminate()
    proc.wait()
    return end - first


def start_to_window(display, watcher, stand_ins, picture):
    """(start-up, probe, window) seconds for one picture."""
    watcher.drain()
    env = environment(display, stand_ins)
    t0 = time.monotonic()
    proc = subprocess.Popen([TORBELK, picture], stdout=subprocess.PIPE, env=env)
    fd = proc.stdout.fileno()
    os.read(fd, 1)  # the report's first empty line: start-up done
    t1 = time.monotonic()
    buf = b""
    while not buf.endswith(b"\n\n") or buf.count(b"\n") < 3:
        buf += os.read(fd, 4096)
    t2 = time.monotonic()
    mapped = watcher.wait_map()
    proc.terminate()
    proc.wait()
    return t1 - t0, t2 - t1, mapped - t2


def bare_start(display):
    """A started TorBelk with no picture: start-up and GTK+ initialisation only."""
    env = environment(display)
    t0 = time.monotonic()
    subprocess.run([TORBELK], env=env, check=True)
    return time.monotonic() - t0


def peak_memory(display, watcher, stand_ins, files, button):
    watcher.drain()
    env = environment(display, stand_ins)
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", TORBELK_ALONE, *files],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    watcher.wait_map(timeout=120)
    time.sleep(0.2)
    click(display, button)
    _, err = proc.communicate(timeout=300)
    return int(err.decode().strip().splitlines()[-1])


def median_ms(values):
    return statistics.median(values) * 1000


def main():
    files = make_inputs()
    stand_ins = make_stand_ins()
    xvfb, display = start_xvfb()
    started = time.time()
    try:
        watcher = MapWatcher(display)
        hundred = files[:100]

        # Warm the caches once.
        bare_mediainfo_loop(hundred)
        torbelk_probe(display, hundred)
        loop, probe = [], []
        for _ in range(REPS_PROBE):
            loop.append(bare_mediainfo_loop(hundred) / 100)
            probe.append(torbelk_probe(display, hundred) / 100)
        loop_ms, probe_ms = median_ms(loop), median_ms(probe)

        start_to_window(display, watcher, stand_ins, files[0])
        phases = [start_to_window(display, watcher, stand_ins, files[0])
                  for _ in range(REPS_START)]
        startup_ms = median_ms([p[0] for p in phases])
        probe1_ms = median_ms([p[1] for p in phases])
        window_ms = median_ms([p[2] for p in phases])
        total_ms = median_ms([sum(p) for p in phases])
        bare_ms = median_ms([bare_start(display) for _ in range(REPS_START)])
        true_ms = median_ms([timed(["/bin/true"]) for _ in range(REPS_START)])

        memory = []
        for n in (1, 100, 1000):
            memory.append((n, peak_memory(display, watcher, stand_ins, files[:n], CANCEL),
                           peak_memory(display, watcher, stand_ins, files[:n], CONVERT)))
    finally:
        xvfb.terminate()
        xvfb.wait()

    per_line = (memory[2][1] - memory[0][1]) / 999 * 1024
    lines = [
        "## TorBelk's own costs",
        "",
        "Run %s on %s: %d cores (nproc), %s; %.0f s in all. `bash bench/torbelk/run.sh`."
        % (datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC"), platform.node(),
           os.cpu_count(), cpu_model(), time.time() - started),
        "",
        "| what | measured | target | met |",
        "|---|---:|---:|---|",
        "| probe, per picture (100 PNGs, real mediainfo; median of %d) | %.2f ms | | |"
        % (REPS_PROBE, probe_ms),
        "| bare `for f; do mediainfo \"$f\"; done` over the same files, per picture | %.2f ms"
        " | | |" % loop_ms,
        "| probe ÷ bare loop | %.3f× | ≤ 1.1× | %s |"
        % (probe_ms / loop_ms, "yes" if probe_ms / loop_ms <= 1.1 else "no"),
        "| start to window mapped, one picture, mediainfo stand-in (median of %d) | %.1f ms"
        " | ≤ 150 ms | %s |" % (REPS_START, total_ms, "yes" if total_ms <= 150 else "no"),
        "",
        "Where the start-to-window time goes (medians):",
        "",
        "| phase | ms |",
        "|---|---:|",
        "| spawn to the report's first line: process start, libraries, locale, GTK+ "
        "initialisation, desktop font, rc style | %.1f |" % startup_ms,
        "| probe of the one picture (the stand-in mediainfo, a /bin/sh script) | %.1f |"
        % probe1_ms,
        "| report end to the window mapped: placement (`grep` is not run without a pinboard "
        "file), 27 widgets, font loading for the first text, the X round trips of mapping | %.1f |"
        % window_ms,
        "| for comparison: `torbelk` with no picture (start-up, GTK+ initialisation, exit) | %.1f |"
        % bare_ms,
        "| for comparison: `/bin/true` | %.1f |" % true_ms,
        "",
        "Peak memory (`/usr/bin/time -f %M`, KiB), mediainfo and morvex stand-ins:",
        "",
        "| pictures dropped | leaving by Cancel | after Convert |",
        "|---:|---:|---:|",
    ]
    lines += ["| %d | %d | %d |" % m for m in memory]
    lines += [
        "",
        "From 1 to 1000 pictures the peak (by Cancel) grows by %.0f bytes per picture: its "
        "path, its argument word and its size line; resident-set figures move by a page or "
        "two from run to run, so small differences are noise." % per_line,
    ]
    section = "\n".join(lines)
    print(section)
    if not os.environ.get("BENCH_NO_RESULTS"):
        write_section(section)


def timed(argv):
    t0 = time.monotonic()
    subprocess.run(argv, check=True)
    return time.monotonic() - t0


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def write_section(section, name="torbelk"):
    """Puts the section between its markers in the results file, in place of
    an earlier one of the same name."""
    begin, end = f"<!-- {name}:begin -->", f"<!-- {name}:end -->"
    text = open(RESULTS).read() if os.path.exists(RESULTS) else "# Benchmark results\n"
    block = begin + "\n" + section + "\n" + end
    if begin in text and end in text:
        text = text[:text.index(begin)] + block + text[text.index(end) + len(end):]
    else:
        text = text.rstrip("\n") + "\n\n" + block + "\n"
    with open(RESULTS, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
