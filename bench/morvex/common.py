"""What every part of the benchmark shares: the tools' names, running a command, a picture's facts."""

import os
import signal
import subprocess
import time
from fractions import Fraction

IM = "convert-im6.q16"   # Debian's real name: a `convert` earlier on PATH may be another program


GM = "gm"


VIPS = "vipsthumbnail"


MATE = "/usr/share/backgrounds/mate"


RUN_TIMEOUT = 120         # seconds; a run that takes longer is killed and counted as failed


PEERS = ["convert", "gm", "vips"]


TOOLS = ["morvex"] + PEERS


LABEL = {"morvex": "morvex", "convert": "convert", "gm": "gm", "vips": "vipsthumbnail"}


def sh(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw).stdout


def first_line(data):
    text = data.decode("utf-8", "replace") if isinstance(data, bytes) else data
    for line in text.splitlines():
        if line.strip():
            return line.strip()
    return ""


def dims(path):
    if path.endswith((".svg", ".jxl")):     # beyond ImageMagick 6 here: libvips says
        return tuple(int(sh(["vipsheader", "-f", f, path])) for f in ("width", "height"))
    w, h = sh([IM.replace("convert", "identify"), "-ping", "-format", "%w %h", path + "[0]"]).split()
    return int(w), int(h)


def even_height(w0, h0, w):
    """Height that keeps the proportions, rounded half to even."""
    return round(Fraction(w * h0, w0))


def make_once(path, build):
    """Makes PATH with build(tmp) unless it exists; the rename keeps a half-made file out."""
    if os.path.exists(path):
        return path
    tmp = os.path.join(os.path.dirname(path), ".tmp-" + os.path.basename(path))
    build(tmp)
    os.replace(tmp, path)
    return path


def im(*args):
    sh([IM, *args])


class Alarm:
    """Kills the child if it overruns RUN_TIMEOUT, without polling while it runs."""

    def __init__(self):
        self.pid = None
        signal.signal(signal.SIGALRM, self._fire)

    def _fire(self, *_):
        if self.pid:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


ALARM = None


def spawn(cmd, env, errpath):
    """Runs CMD once: (wall seconds, exit ok, peak RSS KiB, cpu seconds)."""
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
        (os.POSIX_SPAWN_OPEN, 2, errpath, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
    ]
    t0 = time.perf_counter()
    try:
        pid = os.posix_spawnp(cmd[0], cmd, env, file_actions=actions)
    except OSError as e:
        with open(errpath, "w") as f:
            f.write(f"{cmd[0]}: {e}\n")
        return None, False, None, None
    ALARM.pid = pid
    signal.setitimer(signal.ITIMER_REAL, RUN_TIMEOUT)
    _, status, ru = os.wait4(pid, 0)
    wall = time.perf_counter() - t0
    signal.setitimer(signal.ITIMER_REAL, 0)
    ALARM.pid = None
    ok = os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    if not ok and os.WIFSIGNALED(status):
        with open(errpath, "a") as f:
            f.write(f"killed by signal {os.WTERMSIG(status)}\n")
    return wall, ok, ru.ru_maxrss, ru.ru_utime + ru.ru_stime


def peak_kib(cmd, env, errpath):
    """Peak memory of one run, as /usr/bin/time -f %M reports it."""
    mfile = errpath + ".mem"
    wall, ok, _, _ = spawn(["/usr/bin/time", "-f", "%M", "-o", mfile, *cmd], env, errpath)
    try:
        with open(mfile) as f:
            kib = int(f.read().split()[-1])
    except (OSError, ValueError, IndexError):
        kib = None
    return ok, kib


def frames(path):
    return len(sh([IM.replace("convert", "identify"), "-format", "%s\n", path]).split())


def is_cmyk(path):
    if path.endswith((".svg", ".jxl")):
        return False
    return sh([IM, path + "[0]", "-format", "%[colorspace]", "info:"]).strip() == b"CMYK"


def has_alpha(path):
    if path.endswith((".svg", ".jxl")):
        return False                    # neither the drawing nor the photo leaves a pixel clear
    return sh([IM, path + "[0]", "-format", "%A", "info:"]).strip().lower() not in (b"false", b"undefined")
