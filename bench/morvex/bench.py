#!/usr/bin/python3
"""Times morvex against ImageMagick, GraphicsMagick and libvips on the same jobs.

Started by bench/morvex/run.sh, which installs the tools and builds morvex.  Every case is
one job, `morvex -i IN -o OUT W H Q`, given to each tool in its own terms; the runs of all
tools are interleaved, rotating the order each repetition, and medians are reported.
Picture quality is SSIM against a Lanczos resize of the same input in linear light.
"""

import argparse
import datetime
import math
import os
import platform
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time
from fractions import Fraction

import numpy as np
from skimage.metrics import structural_similarity

IM = "convert-im6.q16"   # Debian's real name: a `convert` earlier on PATH may be another program
GM = "gm"
VIPS = "vipsthumbnail"
MATE = "/usr/share/backgrounds/mate"
RUN_TIMEOUT = 120         # seconds; a run that takes longer is killed and counted as failed

PEERS = ["convert", "gm", "vips"]
TOOLS = ["morvex"] + PEERS
LABEL = {"morvex": "morvex", "convert": "convert", "gm": "gm", "vips": "vipsthumbnail"}

# ---------------------------------------------------------------------------- helpers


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


# ---------------------------------------------------------------------------- inputs


def biggest(exts):
    files = []
    for d, _, names in os.walk(MATE):
        for n in names:
            if n.lower().rsplit(".", 1)[-1] in exts:
                p = os.path.join(d, n)
                files.append((os.path.getsize(p), p))
    if not files:
        sys.exit(f"no {'/'.join(exts)} pictures under {MATE}: is mate-backgrounds installed?")
    return max(files)[1]


def mate(rel):
    p = os.path.join(MATE, rel)
    if not os.path.exists(p):
        sys.exit(f"{p} is missing: is mate-backgrounds installed?")
    return p


def make_inputs(d):
    os.makedirs(d, exist_ok=True)
    big_jpg = biggest({"jpg", "jpeg"})
    big_png = biggest({"png"})
    inp = {"big_jpg": big_jpg, "big_png": big_png}

    # A camera-style JPEG: the big photo again as baseline 4:2:0, as a camera writes it.
    inp["camera_jpg"] = make_once(os.path.join(d, "camera.jpg"), lambda t: subprocess.run(
        f"djpeg '{big_jpg}' | cjpeg -quality 92 -sample 2x2 -optimize -outfile '{t}'",
        shell=True, check=True))
    # A desktop wallpaper at 5K, baseline 4:2:0 as most are: 1920 wide is 2.67x down, too
    # little for morvex's DCT shrink, so the whole picture is decoded and filtered.
    inp["wallpaper_jpg"] = make_once(os.path.join(d, "wallpaper-5120.jpg"), lambda t: subprocess.run(
        f"{IM} '{big_jpg}' -resize 5120x2880^ -gravity center -extent 5120x2880 PPM:- | "
        f"cjpeg -quality 92 -sample 2x2 -optimize -outfile '{t}'", shell=True, check=True))
    # A lossy WebP of 4096 x 4096, as desktop wallpapers come today.
    inp["webp"] = make_once(os.path.join(d, "wallpaper-4096.webp"), lambda t: im(
        big_jpg, "-resize", "4096x4096^", "-gravity", "center", "-extent", "4096x4096", "-quality", "90",
        "WEBP:" + t))
    # A photo with a soft alpha: opaque in the middle, fully clear in the corners.
    inp["alpha_png"] = make_once(os.path.join(d, "alpha.png"), lambda t: im(
        mate("nature/TwoWings.jpg"), "(", "-size", "2560x1600", "radial-gradient:white-black", ")",
        "-alpha", "off", "-compose", "CopyOpacity", "-composite", "PNG32:" + t))
    inp["tiff"] = make_once(os.path.join(d, "photo.tif"), lambda t: im(
        mate("abstract/Elephants_3840x2160.jpg"), "-compress", "zip", "-define", "tiff:predictor=2",
        "TIFF:" + t))
    inp["small_png"] = make_once(os.path.join(d, "small.png"), lambda t: im(
        mate("nature/LadyBird.jpg"), "-resize", "256x256^", "-gravity", "center", "-extent", "256x256",
        "(", "-size", "256x256", "xc:black", "-fill", "white", "-draw", "roundrectangle 0,0 255,255 40,40", ")",
        "-alpha", "off", "-compose", "CopyOpacity", "-composite", "PNG32:" + t))
    inp["xpm"] = make_once(os.path.join(d, "photo.xpm"), lambda t: im(
        mate("nature/Garden.jpg"), "-resize", "960x600!", "-colors", "256", "XPM:" + t))
    inp["cmyk_jpg"] = make_once(os.path.join(d, "cmyk.jpg"), lambda t: im(
        mate("nature/YellowFlower.jpg"), "-colorspace", "CMYK", "-quality", "92", "JPEG:" + t))
    inp["bmp"] = make_once(os.path.join(d, "photo.bmp"), lambda t: im(
        mate("nature/Blinds.jpg"), "-type", "TrueColor", "BMP3:" + t))

    # The types people meet today, from one photo at a phone's and a wallpaper's size.
    photo = make_once(os.path.join(d, "photo-2560.png"), lambda t: im(
        big_jpg, "-resize", "2560x1600^", "-gravity", "center", "-extent", "2560x1600", "PNG24:" + t))
    inp["heic"] = make_once(os.path.join(d, "photo.heic"), lambda t: sh(
        ["heif-enc", "-q", "80", photo, "-o", t]))
    inp["avif"] = make_once(os.path.join(d, "photo.avif"), lambda t: sh(
        ["heif-enc", "-A", "-q", "60", photo, "-o", t]))
    inp["jxl"] = make_once(os.path.join(d, "photo.jxl"), lambda t: sh(["cjxl", photo, t, "-d", "1.0"]))
    inp["svg"] = make_once(os.path.join(d, "drawing.svg"), make_svg)
    # Twelve frames of 480 x 300 panning over the photo, 256 colours each, as a web GIF.
    inp["anim_gif"] = make_once(os.path.join(d, "anim.gif"), lambda t: im(
        *[a for k in range(12) for a in ("(", photo, "-crop", f"1280x800+{k * 100}+{k * 60}",
                                          "+repage", "-resize", "480x300", ")")],
        "-delay", "8", "-loop", "0", "-colors", "256", "GIF:" + t))

    # Twenty small icons from twenty different pictures, in four types.
    sources = sorted(os.path.join(dd, n) for dd, _, ns in os.walk(MATE) for n in ns
                     if n.lower().endswith((".jpg", ".png")))
    tiny = []
    kinds = ["png", "jpg", "bmp", "ico"]
    for i in range(20):
        src = sources[i * len(sources) // 20]
        kind = kinds[i % 4]
        path = os.path.join(d, f"icon{i:02d}.{kind}")
        base = [src + "[0]", "-alpha", "off", "-resize", "64x64^", "-gravity", "center", "-extent", "64x64"]
        mask = ["(", "-size", "64x64", "xc:black", "-fill", "white", "-draw",
                "roundrectangle 0,0 63,63 12,12", ")", "-alpha", "off", "-compose", "CopyOpacity", "-composite"]
        if kind == "png":
            make_once(path, lambda t, b=base: im(*b, *mask, "PNG32:" + t))
        elif kind == "jpg":
            make_once(path, lambda t, b=base: im(*b, "-quality", "90", "JPEG:" + t))
        elif kind == "bmp":
            make_once(path, lambda t, b=base: im(*b, "-type", "TrueColor", "BMP3:" + t))
        else:
            make_once(path, lambda t, b=base: im(*b, *mask, "ICO:" + t))
        tiny.append(path)
    inp["tiny"] = tiny
    return inp


def make_svg(t):
    """A drawing of 800 x 600: 600 shapes with gradients, strokes and transparency."""
    rnd = random.Random(11)
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="800" height="600" viewBox="0 0 800 600">',
             '<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">'
             '<stop offset="0" stop-color="#f80"/><stop offset="1" stop-color="#08f"/></linearGradient>'
             '<radialGradient id="r"><stop offset="0" stop-color="#fff"/>'
             '<stop offset="1" stop-color="#f0a" stop-opacity="0"/></radialGradient></defs>',
             '<rect width="800" height="600" fill="url(#g)"/>']
    for _ in range(600):
        x, y, s = rnd.uniform(0, 800), rnd.uniform(0, 600), rnd.uniform(4, 60)
        colour = f"#{rnd.randrange(1 << 24):06x}"
        if rnd.random() < 0.5:
            parts.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="{s:.1f}" fill="{colour}" '
                         f'fill-opacity="0.6" stroke="#000" stroke-width="1"/>')
        else:
            pts = " ".join(f"{x + rnd.uniform(-s, s):.1f},{y + rnd.uniform(-s, s):.1f}" for _ in range(5))
            parts.append(f'<polygon points="{pts}" fill="url(#r)" stroke="{colour}" stroke-width="2"/>')
    parts.append('<text x="40" y="560" font-family="Liberation Sans" font-size="48">TorBelk</text></svg>')
    with open(t, "w") as f:
        f.write("\n".join(parts) + "\n")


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


# ---------------------------------------------------------------------------- the tools


def sampling(q, w, h):
    """Chroma as morvex writes it: 4:4:4 from Q 90 up and for up to 256 x 256 pixels, 4:2:0 otherwise."""
    return "1x1" if q >= 90 or w * h <= 256 * 256 else "2x2"


def cmd_for(tool, job, out):
    """The command that does JOB with TOOL, or (None, why) when the tool cannot."""
    i, w, h, q, ext, alpha = job["in"], job["w"], job["h"], job["q"], job["ext"], job["alpha"]
    flatten = alpha and ext in ("jpg", "bmp")
    if tool == "morvex":
        return [MORVEX, "-i", i, "-o", out, str(w), str(h)] + ([str(q)] if q is not None else []), None
    if tool in ("convert", "gm"):
        c = [IM] if tool == "convert" else [GM, "convert"]
        c += [i]
        if job["cmyk"]:
            # Both would otherwise write a CMYK JPEG back; morvex writes RGB, as the job asks.
            c += ["-colorspace", "sRGB" if tool == "convert" else "RGB"]
        c += ["-resize", f"{w}x{h}!"]
        if flatten:
            c += ["-background", "white"] + (["-alpha", "remove", "-alpha", "off"] if tool == "convert"
                                             else ["-flatten"])
        if ext == "jpg":
            c += ["-sampling-factor", sampling(q, w, h), "-quality", str(q)]
        elif ext == "png":
            c += ["-quality", str(q * 10 + 5)]          # tens: zlib level; 5: adaptive filters
        elif ext == "tiff":
            c += ["-compress", "Zip", "-quality", str(q * 10), "-define", "tiff:predictor=2"]
        elif ext == "ico" and tool == "gm":
            return None, "GraphicsMagick cannot write ICO"
        return c + [out], None
    if tool == "vips":
        if ext == "ico":
            return None, "libvips cannot write ICO"
        opts = []
        if ext == "jpg":
            opts = [f"Q={q}", "subsample-mode=" + ("off" if sampling(q, w, h) == "1x1" else "on")]
        elif ext == "png":
            opts = [f"compression={q}", "filter=all"]
        elif ext == "tiff":
            opts = ["compression=deflate", "predictor=horizontal"]   # level: libtiff's default, 6
        if flatten:
            opts.append("background=255")
        if job.get("frames", 1) > 1:
            i += "[n=-1]"       # every frame, not the first only
        return [VIPS, i, "-s", f"{w}x{h}!", "-o", out + (f"[{','.join(opts)}]" if opts else "")], None
    raise ValueError(tool)


def dct_scale(job):
    """The smallest libjpeg DCT scale M/8 whose decode is not below the target."""
    w0, h0 = job["w0"], job["h0"]
    m = next((m for m in range(1, 9) if math.ceil(w0 * m / 8) >= job["w"] and math.ceil(h0 * m / 8) >= job["h"]), 8)
    return f"{m}/8"


def floor_cmds(job, ppm):
    """libjpeg-turbo's decode at the smallest DCT scale not below the target, then encode."""
    m = job["scale"] = dct_scale(job)
    return (["djpeg", "-scale", m, "-outfile", "/dev/null", job["in"]],
            ["cjpeg", "-quality", str(job["q"]), "-sample", sampling(job["q"], job["w"], job["h"]), "-outfile",
             "/dev/null", ppm])


# ---------------------------------------------------------------------------- pictures


def decode(path):
    """Any picture as float RGBA in [0, 1], read by ImageMagick (not by the tool that wrote it)."""
    data = sh([IM, path + "[0]", "-colorspace", "sRGB", "-alpha", "set", "-type", "TrueColorAlpha",
               "-depth", "16", "PAM:-"])
    end = data.index(b"ENDHDR\n") + 7
    head = dict(line.split(" ", 1) for line in data[:end].decode().splitlines()[1:-1])
    w, h, depth = int(head["WIDTH"]), int(head["HEIGHT"]), int(head["DEPTH"])
    px = np.frombuffer(data, dtype=">u2", offset=end, count=w * h * depth).reshape(h, w, depth)
    return px.astype(np.float64) / 65535.0


def on_white(rgba):
    a = rgba[..., 3:4]
    return rgba[..., :3] * a + (1.0 - a)


def luma(rgb):
    return rgb @ np.array([0.299, 0.587, 0.114])


def ssim_pair(ref, out):
    kw = dict(data_range=1.0, gaussian_weights=True, sigma=1.5, use_sample_covariance=False)
    return (structural_similarity(luma(ref), luma(out), **kw),
            structural_similarity(ref, out, channel_axis=2, **kw))


MAGIC = {"jpg": [b"\xff\xd8\xff"], "png": [b"\x89PNG\r\n\x1a\n"], "tiff": [b"II*\x00", b"MM\x00*"],
         "bmp": [b"BM"], "ico": [b"\x00\x00\x01\x00"], "gif": [b"GIF8"]}


def carries_exif(path):
    with open(path, "rb") as f:
        return b"Exif\x00\x00" in f.read(1 << 16)


def check_output(path, ext, w, h, want_frames=1):
    """None when PATH is a W x H picture of type EXT (with every frame), else what is wrong with it."""
    try:
        with open(path, "rb") as f:
            head = f.read(8)
    except OSError:
        return "no output"
    if not any(head.startswith(m) for m in MAGIC[ext]):
        return f"not a {ext} file"
    try:
        got = dims(path)
    except subprocess.CalledProcessError as e:
        return "unreadable: " + first_line(e.stderr)
    if got != (w, h):
        return f"{got[0]}x{got[1]}, not {w}x{h}"
    if want_frames > 1 and frames(path) != want_frames:
        return f"{frames(path)} frames, not {want_frames}"
    return None


def make_ref(job, refdir):
    """A Lanczos resize in linear light at 16 bits, with alpha kept; an SVG drawn at the size."""
    name = os.path.basename(job["in"]).replace(".", "_") + f"-{job['w']}x{job['h']}.png"
    path = os.path.join(refdir, name)
    src = job["in"]
    if src.endswith(".svg"):
        # librsvg at the size itself (what a vector picture should become), made exact.
        def draw(t):
            sh(["vips", "svgload", src, t + ".png", "--scale", str(job["w"] / job["w0"])])
            im(t + ".png", "-resize", f"{job['w']}x{job['h']}!", "-depth", "16", "PNG64:" + t)
            os.unlink(t + ".png")
        return make_once(path, draw)
    if src.endswith(".jxl"):
        # ImageMagick 6 reads no JPEG XL: libjxl's own decoder first.
        src = make_once(os.path.join(refdir, os.path.basename(src) + ".png"),
                        lambda t: sh(["djxl", job["in"], t + ".png"])
                        or os.replace(t + ".png", t))
    make_once(path, lambda t: im(src + "[0]", "-colorspace", "RGB", "-filter", "Lanczos",
                                 "-resize", f"{job['w']}x{job['h']}!", "-colorspace", "sRGB",
                                 "-depth", "16", "PNG64:" + t))
    return path


def make_dct_ref(job, refdir):
    """What a decode at the floor's DCT scale keeps: that decode, then the reference's own resize.

    Not encoded again, so it bounds the SSIM of any output made from such a decode."""
    name = os.path.basename(job["in"]).replace(".", "_") + f"-{job['w']}x{job['h']}-dct{job['scale'][0]}.png"
    path = os.path.join(refdir, name)

    def build(t):
        ppm = t + ".ppm"
        with open(ppm, "wb") as f:
            subprocess.run(["djpeg", "-scale", job["scale"], job["in"]], stdout=f, check=True)
        im(ppm, "-colorspace", "RGB", "-filter", "Lanczos", "-resize", f"{job['w']}x{job['h']}!",
           "-colorspace", "sRGB", "-depth", "16", "PNG48:" + t)
        os.unlink(ppm)
    return make_once(path, build)


# ---------------------------------------------------------------------------- measuring


def measure_case(case, jobs, reps, env, rundir, refdir, log):
    """Times every tool on CASE (one job, or a series run back to back) and judges the outputs."""
    cdir = os.path.join(rundir, case["id"])
    os.makedirs(cdir, exist_ok=True)
    res = {t: {"times": [], "cpu": [], "mem": None, "ok": True, "why": None, "ssim": None, "bytes": None} for t in TOOLS}
    cmds = {}
    for t in TOOLS:
        cmds[t] = []
        if t == "morvex" and not MORVEX_OK:
            res[t].update(ok=False, why=MORVEX_WHY)
            continue
        for k, job in enumerate(jobs):
            out = os.path.join(cdir, f"{t}-{k:02d}.{job['ext']}" if len(jobs) > 1 else f"{t}.{job['ext']}")
            c, why = cmd_for(t, job, out)
            if c is None:
                res[t].update(ok=False, why=why)
                cmds[t] = []
                break
            cmds[t].append((c, out))
    floor = None
    if case.get("floor"):
        ppm = os.path.join(refdir, os.path.basename(case["ref"]) + ".ppm")
        make_once(ppm, lambda tmp: im(case["ref"], "-depth", "8", "PPM:" + tmp))
        floor = {"cmds": floor_cmds(jobs[0], ppm), "dj": [], "cj": [], "ok": True}
        res["floor"] = floor
    err = os.path.join(cdir, "stderr")

    def run_tool(t):
        total, cpu = 0.0, 0.0
        for c, out in cmds[t]:
            try:
                os.unlink(out)
            except FileNotFoundError:
                pass
            wall, ok, _, cs = spawn(c, env, err)
            if not ok:
                with open(err, "rb") as f:
                    why = first_line(f.read()) or "failed"
                res[t].update(ok=False, why=f"exit non-zero: {why}")
                log(f"    {LABEL[t]} failed: {' '.join(c)}\n      {why}")
                return None
            total += wall
            cpu += cs
        return total, cpu

    # One warm-up run of each under /usr/bin/time: page cache filled, peak memory taken.
    for t in TOOLS:
        if not res[t]["ok"]:
            continue
        peak = 0
        for c, out in cmds[t]:
            ok, kib = peak_kib(c, env, err)
            if not ok:
                with open(err, "rb") as f:
                    why = first_line(b"\n".join(line for line in f.read().splitlines()
                                                if not line.startswith(b"Command "))) or "failed"
                res[t].update(ok=False, why=f"exit non-zero: {why}")
                log(f"    {LABEL[t]} failed: {' '.join(c)}\n      {why}")
                break
            peak = max(peak, kib or 0)
        res[t]["mem"] = peak if res[t]["ok"] else None
    if floor:
        for c in floor["cmds"]:
            wall, ok, _, _ = spawn(c, env, err)
            if not ok:
                floor["ok"] = False

    order = TOOLS + (["floor"] if floor and floor["ok"] else [])
    for r in range(reps):
        k = r % len(order)
        for t in order[k:] + order[:k]:
            if t == "floor":
                dj, _, _, _ = spawn(floor["cmds"][0], env, err)
                cj, _, _, _ = spawn(floor["cmds"][1], env, err)
                floor["dj"].append(dj)
                floor["cj"].append(cj)
                continue
            if not res[t]["ok"]:
                continue
            got = run_tool(t)
            if got:
                res[t]["times"].append(got[0])
                res[t]["cpu"].append(got[1])

    # Quality: the last outputs against the references.
    for t in TOOLS:
        if not res[t]["ok"]:
            continue
        scores = []
        for (c, out), job in zip(cmds[t], jobs):
            bad = check_output(out, job["ext"], job["w"], job["h"], job.get("frames", 1))
            if bad:
                res[t].update(ok=False, why=bad)
                log(f"    {LABEL[t]}: {out}: {bad}")
                break
            scores.append(ssim_pair(on_white(job["refpx"]), on_white(decode(out))))
        if res[t]["ok"]:
            res[t]["bytes"] = sum(os.path.getsize(out) for _, out in cmds[t])
            res[t]["exif"] = any(carries_exif(out) for _, out in cmds[t])
            res[t]["ssim"] = (statistics.fmean(s[0] for s in scores), statistics.fmean(s[1] for s in scores))
    if floor and not jobs[0]["cmyk"]:
        dref = make_dct_ref(jobs[0], refdir)
        floor["ssim"] = ssim_pair(on_white(jobs[0]["refpx"]), on_white(decode(dref)))
    for t in TOOLS:
        rt = res[t]
        rt["median"] = statistics.median(rt["times"]) if rt["ok"] and rt["times"] else None
        rt["cpu_median"] = statistics.median(rt["cpu"]) if rt["ok"] and rt["cpu"] else None
    if floor and floor["ok"] and floor["dj"]:
        floor["median"] = statistics.median(floor["dj"]) + statistics.median(floor["cj"])
    elif floor:
        floor["median"] = None
    return res


# ---------------------------------------------------------------------------- reporting


def fmt_ms(s):
    return "n/a" if s is None else (f"{s * 1000:.0f}" if s >= 0.1 else f"{s * 1000:.1f}")


def fmt_ratio(a, b):
    return "n/a" if a is None or b is None else f"{a / b:.2f}×"


def geomean(xs):
    return math.exp(statistics.fmean(math.log(x) for x in xs)) if xs else None


def version(cmd, pattern=None):
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=20)
        text = p.stdout.decode("utf-8", "replace")
    except (OSError, subprocess.TimeoutExpired):
        return "n/a"
    if pattern:
        m = re.search(pattern, text)
        return m.group(1) if m else first_line(text)
    return first_line(text)


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = "?"
    try:
        with open("/proc/meminfo") as f:
            kib = int(f.readline().split()[1])
            mem = f"{kib / 1048576:.0f} GiB"
    except (OSError, ValueError, IndexError):
        pass
    return model, mem


def main():
    global ALARM, MORVEX, MORVEX_OK, MORVEX_WHY
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    args = ap.parse_args()
    root = args.root
    out = os.path.join(root, "bench", "out")
    indir, refdir, rundir = (os.path.join(out, d) for d in ("inputs", "refs", "run"))
    for d in (indir, refdir, rundir):
        os.makedirs(d, exist_ok=True)
    ALARM = Alarm()
    started = time.time()
    load0 = os.getloadavg()

    def log(msg):
        print(msg, file=sys.stderr, flush=True)

    threads = int(os.environ.get("BENCH_THREADS") or os.cpu_count())
    reps_all = os.environ.get("BENCH_REPS")
    env = dict(os.environ)
    env.update({
        "OMP_NUM_THREADS": str(threads),       # GraphicsMagick's and ImageMagick's OpenMP
        "MAGICK_THREAD_LIMIT": str(threads),   # ImageMagick
        "VIPS_CONCURRENCY": str(threads),      # libvips
        "LC_ALL": "C",
    })

    MORVEX = os.environ.get("MORVEX") or os.path.join(out, "build", "morvex")
    MORVEX_OK, MORVEX_WHY = True, None
    if not (os.path.isfile(MORVEX) and os.access(MORVEX, os.X_OK)):
        MORVEX_OK, MORVEX_WHY = False, f"not built ({MORVEX} missing)"
    morvex_version = version([MORVEX, "--version"]) if MORVEX_OK else "n/a"
    try:
        commit = sh(["git", "-C", root, "rev-parse", "--short", "HEAD"]).decode().strip()
        dirty = sh(["git", "-C", root, "status", "--porcelain", "--", "morvex"]).strip()
        commit += " with uncommitted morvex changes" if dirty else ""
    except (subprocess.CalledProcessError, OSError):
        commit = "?"

    log("Making inputs and references in bench/out ...")
    inp = make_inputs(indir)

    def job(path, ext, w, q):
        w0, h0 = dims(path)
        return {"in": path, "ext": ext, "w": w, "h": even_height(w0, h0, w), "q": q,
                "w0": w0, "h0": h0, "alpha": has_alpha(path), "cmyk": is_cmyk(path),
                "frames": frames(path) if path.endswith(".gif") and ext == "gif" else 1}

    def name(path):
        what = [os.path.basename(path)]
        if not path.endswith((".svg", ".jxl")) and sh(
                [IM.replace("convert", "identify"), "-format", "%[interlace]", path + "[0]"]).strip() not in (b"None", b""):
            what.append("progressive")
        if has_alpha(path):
            what.append("with alpha")
        return ", ".join(what)
    cases = [
        dict(id="big-jpg-1920", title=f"big JPEG ({name(inp['big_jpg'])}) → jpg 1920 Q90", floor=True,
             jobs=[job(inp["big_jpg"], "jpg", 1920, 90)]),
        dict(id="big-jpg-128", title=f"big JPEG ({name(inp['big_jpg'])}) → jpg 128 Q60", floor=True,
             jobs=[job(inp["big_jpg"], "jpg", 128, 60)]),
        dict(id="wallpaper-jpg-1920", title="wallpaper JPEG (the big photo at 5120×2880, baseline 4:2:0) → jpg 1920 Q90",
             floor=True, jobs=[job(inp["wallpaper_jpg"], "jpg", 1920, 90)]),
        dict(id="camera-jpg-1280", title="camera JPEG (the big photo as baseline 4:2:0) → jpg 1280 Q85",
             floor=True, jobs=[job(inp["camera_jpg"], "jpg", 1280, 85)]),
        dict(id="big-png-1280", title=f"big PNG ({name(inp['big_png'])}) → png 1280 Q7",
             jobs=[job(inp["big_png"], "png", 1280, 7)]),
        dict(id="alpha-png-jpg", title="PNG with alpha → jpg 1024 Q85 (onto white)",
             jobs=[job(inp["alpha_png"], "jpg", 1024, 85)]),
        dict(id="tiff-tiff", title="TIFF (deflate) → tiff 1280 Q6",
             jobs=[job(inp["tiff"], "tiff", 1280, 6)]),
        dict(id="cmyk-jpg", title="CMYK JPEG → jpg 800 Q85", floor=True,
             jobs=[job(inp["cmyk_jpg"], "jpg", 800, 85)]),
        dict(id="bmp-bmp", title="BMP → bmp 960", jobs=[job(inp["bmp"], "bmp", 960, None)]),
        dict(id="small-png-ico", title="small PNG with alpha → ico 48",
             jobs=[job(inp["small_png"], "ico", 48, None)]),
        dict(id="xpm-png", title="XPM (256 colours) → png 480 Q6",
             jobs=[job(inp["xpm"], "png", 480, 6)]),
        dict(id="webp-jpg", title="WebP (lossy, 4096×4096) → jpg 1024 Q85", jobs=[job(inp["webp"], "jpg", 1024, 85)]),
        dict(id="heic-jpg", title="HEIC (a phone's photo) → jpg 1280 Q85", new=True,
             jobs=[job(inp["heic"], "jpg", 1280, 85)]),
        dict(id="avif-jpg", title="AVIF → jpg 1280 Q85", new=True, jobs=[job(inp["avif"], "jpg", 1280, 85)]),
        dict(id="jxl-jpg", title="JPEG XL → jpg 1280 Q85", new=True, jobs=[job(inp["jxl"], "jpg", 1280, 85)]),
        dict(id="svg-png", title="SVG (600 shapes, 800×600) → png 1600 Q6", new=True,
             jobs=[job(inp["svg"], "png", 1600, 6)]),
        dict(id="anim-gif", title="animated GIF (12 frames) → gif 240, every frame", new=True,
             jobs=[job(inp["anim_gif"], "gif", 240, None)]),
        dict(id="tiny-20", title="twenty tiny conversions in a row (64² png/jpg/bmp/ico → 32² png Q6 or jpg Q85)",
             jobs=[job(p, "png" if k % 2 == 0 else "jpg", 32, 6 if k % 2 == 0 else 85)
                              for k, p in enumerate(inp["tiny"])]),
    ]
    # BENCH_CASES=id,id...: only those cases, for repeating a few on a busy machine.
    only = [x for x in os.environ.get("BENCH_CASES", "").split(",") if x]
    if only:
        cases = [c for c in cases if c["id"] in only]
    for c in cases:
        w0, h0 = c["jobs"][0]["w0"], c["jobs"][0]["h0"]
        c["input"] = f"{w0}×{h0}" + (" ×20" if len(c["jobs"]) > 1 else "")
        c["output"] = f"{c['jobs'][0]['w']}×{c['jobs'][0]['h']}" + (" ×20" if len(c["jobs"]) > 1 else "")
        c["big"] = len(c["jobs"]) == 1 and w0 * h0 >= 2_000_000
        c["reps"] = int(reps_all) if reps_all else (5 if c["id"] == "tiny-20" else 7 if c["big"] else 11)
        for j in c["jobs"]:
            j["ref"] = make_ref(j, refdir)
            j["refpx"] = decode(j["ref"])
        c["ref"] = c["jobs"][0]["ref"]

    # Others share this machine: give a burst of their work a chance to pass first.
    calm_limit = max(2.0, os.cpu_count() / 4)
    calm_wait = float(os.environ.get("BENCH_CALM_WAIT", "120"))
    waited = 0
    while os.getloadavg()[0] > calm_limit and waited < calm_wait:
        if waited == 0:
            log(f"Load average {os.getloadavg()[0]:.1f}: waiting up to {calm_wait:.0f} s for it to fall below {calm_limit:.1f}")
        time.sleep(5)
        waited += 5
    load0 = os.getloadavg()

    # The cost of starting a process at all, included in every time below.
    spawn_cost = statistics.median(spawn(["/bin/true"], env, os.path.join(rundir, "true.err"))[0]
                                   for _ in range(51))

    results = {}
    for c in cases:
        log(f"  {c['id']}: {c['reps']} repetitions")
        results[c["id"]] = measure_case(c, c["jobs"], c["reps"], env, rundir, refdir, log)

    # ------------------------------------------------------------------ tables
    L = []
    model, mem = machine()
    now = datetime.datetime.now().astimezone()
    L.append("## morvex against its peers")
    L.append("")
    L.append(f"Run {now:%Y-%m-%d %H:%M %Z} on {platform.node()}: {os.cpu_count()} cores (nproc), {model}, "
             f"{mem}, Linux {platform.release()}; this run may use {len(os.sched_getaffinity(0))} of them; load average {load0[0]:.1f} at the start"
             f"{f' (after waiting {waited} s for it to settle)' if waited else ''}, "
             f"{os.getloadavg()[0]:.1f} at the end; {time.time() - started:.0f} s in all.")
    L.append("")
    L.append(f"- morvex: {MORVEX if MORVEX_OK else 'n/a: ' + MORVEX_WHY}; `--version`: {morvex_version}; tree {commit}")
    v_im = version([IM, "-version"], r"ImageMagick (\S+ \S+)")
    v_gm = version([GM, "version"], r"GraphicsMagick (\S+)")
    v_vips = version([VIPS, "--version"], r"vips-(\S+)")
    v_jpeg = version(["djpeg", "-version"], r"version (\S+)")
    L.append(f"- ImageMagick {v_im} as `{IM}`; GraphicsMagick {v_gm} as `gm convert`; "
             f"libvips {v_vips} as `{VIPS}`; libjpeg-turbo {v_jpeg} as `djpeg`/`cjpeg`")
    L.append(f"- Threads: every tool may use {threads} "
             f"({'all cores, each tool’s own default here' if threads == os.cpu_count() else 'set by BENCH_THREADS'}): "
             f"OMP_NUM_THREADS={threads} and MAGICK_THREAD_LIMIT={threads} (ImageMagick, GraphicsMagick), "
             f"VIPS_CONCURRENCY={threads} (libvips); morvex runs as it is. CPU time below shows what each used.")
    L.append(f"- Method: wall time of each run from spawn to exit, medians over the repetitions given per case; "
             f"the tools’ runs are interleaved, the order rotating each repetition, after one warm-up run each. "
             f"Starting a process at all (`/bin/true`) costs {spawn_cost * 1000:.2f} ms here and is in every time. "
             f"Peak memory is `/usr/bin/time -f %M` of the warm-up run (for the series, the largest of its twenty).")
    L.append("- Quality: SSIM (Gaussian window σ 1.5, as Wang et al.; scikit-image) of each output against "
             "ImageMagick’s Lanczos resize of the same input in linear light, saved as 16-bit PNG; pictures with "
             "alpha are laid on white first, in sRGB values as viewers and the peers do; luma is Y′ = 0.299 R′ + 0.587 G′ + 0.114 B′. All outputs are read "
             "back by ImageMagick and must be of the right type and exactly W×H.")
    L.append("- Each job as the peers are told it: JPEG quality Q with 4:4:4 chroma from Q 90 up and for outputs "
             "of up to 256×256 pixels, 4:2:0 otherwise, for every tool; PNG zlib level Q with adaptive filters (`-quality Q×10+5`, "
             "`[compression=Q,filter=all]`); TIFF deflate level Q with the horizontal predictor (`-compress Zip "
             "-quality Q×10 -define tiff:predictor=2`; libvips 8.14 cannot set the deflate level and uses libtiff’s 6); "
             "alpha into JPEG or BMP laid on white (`-background white -alpha remove` / `-flatten`, "
             "`[background=255]`); a CMYK input comes out as sRGB from every tool (`-colorspace sRGB`, "
             "for GraphicsMagick `RGB`: both would keep CMYK otherwise); heights keep the proportions, rounded half to even.")
    L.append("")

    # Time.
    L.append("### Time (ms, median) and morvex’s ratio to each")
    L.append("")
    L.append("| case | input | output | reps | morvex | convert | ratio | gm | ratio | vipsthumbnail | ratio "
             "| decode+encode floor | ratio |")
    L.append("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|")
    for c in cases:
        r = results[c["id"]]
        m = r["morvex"]["median"]
        row = [c["title"], c["input"], c["output"], str(c["reps"]), fmt_ms(m)]
        for t in PEERS:
            row += [fmt_ms(r[t]["median"]), fmt_ratio(m, r[t]["median"])]
        fl = r.get("floor")
        if fl:
            row += [f"{fmt_ms(fl['median'])} (`-scale {c['jobs'][0]['scale']}`)" if fl["median"] else "n/a",
                    fmt_ratio(m, fl["median"])]
        else:
            row += ["–", "–"]
        L.append("| " + " | ".join(row) + " |")
    L.append("")

    # CPU time.
    L.append("### CPU time (ms, user + system, median)")
    L.append("")
    L.append("| case | morvex | convert | gm | vipsthumbnail |")
    L.append("|---|---:|---:|---:|---:|")
    for c in cases:
        r = results[c["id"]]
        L.append("| " + " | ".join([c["id"]] + [fmt_ms(r[t]["cpu_median"]) for t in TOOLS]) + " |")
    L.append("")

    # Memory.
    L.append("### Peak memory (MiB)")
    L.append("")
    L.append("| case | big | morvex | convert | gm | vipsthumbnail |")
    L.append("|---|---|---:|---:|---:|---:|")
    for c in cases:
        r = results[c["id"]]
        L.append("| " + " | ".join([c["id"], "yes" if c["big"] else ""] +
                                   ["n/a" if r[t]["mem"] is None else f"{r[t]['mem'] / 1024:.1f}"
                                    for t in TOOLS]) + " |")
    L.append("")

    # Output sizes: a tool can buy time by compressing less.
    L.append("### Output size (KiB)")
    L.append("")
    L.append("| case | morvex | convert | gm | vipsthumbnail |")
    L.append("|---|---:|---:|---:|---:|")
    for c in cases:
        r = results[c["id"]]
        L.append("| " + " | ".join([c["id"]] + ["n/a" if r[t]["bytes"] is None else
                                                f"{r[t]['bytes'] / 1024:.1f}" + (" (EXIF)" if r[t].get("exif") else "")
                                                for t in TOOLS]) + " |")
    L.append("")
    L.append("(EXIF): the output carries EXIF metadata, as a rule copied from the input.")
    L.append("")

    # SSIM.
    L.append("### SSIM against the reference (luma / RGB; higher is better)")
    L.append("")
    L.append("| case | morvex | convert | gm | vipsthumbnail | morvex − best peer | DCT-scaled decode alone |")
    L.append("|---|---:|---:|---:|---:|---:|---:|")
    ssim_gaps = {}
    for c in cases:
        r = results[c["id"]]
        cells = []
        for t in TOOLS:
            s = r[t]["ssim"]
            cells.append("n/a" if s is None else f"{s[0]:.4f} / {s[1]:.4f}")
        peers = [r[t]["ssim"] for t in PEERS if r[t]["ssim"]]
        gap = "n/a"
        if peers and r["morvex"]["ssim"]:
            dl = r["morvex"]["ssim"][0] - max(p[0] for p in peers)
            dr = r["morvex"]["ssim"][1] - max(p[1] for p in peers)
            ssim_gaps[c["id"]] = (dl, dr)
            gap = f"{dl:+.4f} / {dr:+.4f}"
        fs = (r.get("floor") or {}).get("ssim")
        dct = f"{fs[0]:.4f} / {fs[1]:.4f} (`{c['jobs'][0]['scale']}`)" if fs else "–"
        L.append("| " + " | ".join([c["id"]] + cells + [gap, dct]) + " |")
    L.append("")
    L.append("DCT-scaled decode alone: `djpeg -scale M/8` at the floor’s scale, then the reference’s own "
             "linear-light Lanczos, not encoded again; what any output made from that decode can reach at best.")
    L.append("")

    # What failed or could not be asked, one line per tool and reason.
    notes = {}
    for c in cases:
        for t in TOOLS:
            rt = results[c["id"]][t]
            if not rt["ok"] and rt["why"]:
                notes.setdefault((LABEL[t], rt["why"]), []).append(c["id"])
    if notes:
        L.append("### n/a")
        L.append("")
        for (tool, why), ids in notes.items():
            where = "every case" if len(ids) == len(cases) else ", ".join(ids)
            L.append(f"- {tool} on {where}: {why}")
        L.append("")

    # Targets.
    L.append("### Targets")
    L.append("")

    def verdict(ok):
        return "n/a" if ok is None else ("met" if ok else "**not met**")

    morvex_failed = [c["id"] for c in cases if results[c["id"]]["morvex"]["median"] is None]
    for t, limit in (("vips", 0.25), ("convert", 0.2), ("gm", 0.25)):
        ratios = [results[c["id"]]["morvex"]["median"] / results[c["id"]][t]["median"] for c in cases
                  if results[c["id"]]["morvex"]["median"] and results[c["id"]][t]["median"]]
        g = geomean(ratios)
        ok = None if g is None else (g <= limit and not morvex_failed)
        extra = f" (morvex failed on {', '.join(morvex_failed)})" if morvex_failed and g is not None else ""
        if ok is False:
            per = sorted(((results[c["id"]]["morvex"]["median"] / results[c["id"]][t]["median"], c["id"])
                          for c in cases if results[c["id"]]["morvex"]["median"] and results[c["id"]][t]["median"]),
                         reverse=True)
            extra += "; highest: " + ", ".join(f"{cid} {x:.2f}×" for x, cid in per[:4])
        L.append(f"- {verdict(ok)}: geometric mean time at most {limit}× {LABEL[t]}: "
                 f"{'n/a' if g is None else f'{g:.2f}×'} over {len(ratios)} cases{extra}")
    # The new types: each within 0.8x the fastest peer that reads it.
    new_rows, new_ok = [], None
    for c in (c for c in cases if c.get("new")):
        r = results[c["id"]]
        m = r["morvex"]["median"]
        peers = [(r[t]["median"], LABEL[t]) for t in PEERS if r[t]["median"]]
        if not m or not peers:
            new_rows.append(f"{c['id']} n/a")
            new_ok = False if not m else new_ok
            continue
        best, who = min(peers)
        new_rows.append(f"{c['id']} {m / best:.2f}× {who}")
        new_ok = (new_ok is not False) and m / best <= 0.8
    L.append(f"- {verdict(new_ok)}: every new type (HEIC, AVIF, JPEG XL, SVG, animated GIF) at most 0.8× "
             f"the fastest peer that reads it: " + (", ".join(new_rows) if new_rows else "n/a"))
    fl_cases = [c for c in cases if c.get("floor")]
    fl_ratios = {c["id"]: (results[c["id"]]["morvex"]["median"], results[c["id"]]["floor"]["median"])
                 for c in fl_cases}
    have = {k: v[0] / v[1] for k, v in fl_ratios.items() if v[0] and v[1]}
    ok = None if not have else (len(have) == len(fl_cases) and all(x <= 1.2 for x in have.values()))
    L.append(f"- {verdict(ok)}: every JPEG case within 1.2× the decode-and-encode floor: " +
             (", ".join(f"{k} {v:.2f}×" for k, v in have.items()) if have else "n/a"))
    if "tiny-20" in results:
        tiny = results["tiny-20"]
        tm, ti = tiny["morvex"]["median"], tiny["convert"]["median"]
        ok = None if not (tm and ti) else tm / ti <= 0.4
        L.append(f"- {verdict(ok)}: twenty tiny conversions at most 0.4× convert’s time: "
                 f"{fmt_ratio(tm, ti)} ({fmt_ms(tm)} ms against {fmt_ms(ti)} ms)")
    if ssim_gaps:
        worst_l = min(ssim_gaps.items(), key=lambda kv: kv[1][0])
        worst_r = min(ssim_gaps.items(), key=lambda kv: kv[1][1])
        complete = len(ssim_gaps) == len(cases)
        below_l = [f"{k} {v[0]:+.4f}" for k, v in ssim_gaps.items() if v[0] < -0.002]
        below_r = [f"{k} {v[1]:+.4f}" for k, v in ssim_gaps.items() if v[1] < -0.01]
        L.append(f"- {verdict(worst_l[1][0] >= -0.002 and complete)}: luma SSIM never more than 0.002 below the "
                 f"best peer’s: worst {worst_l[1][0]:+.4f} on {worst_l[0]}"
                 + (f"; below the limit: {', '.join(below_l)}" if below_l else "")
                 + ("" if complete else f" (over {len(ssim_gaps)} of {len(cases)} cases)"))
        L.append(f"- {verdict(worst_r[1][1] >= -0.01 and complete)}: RGB SSIM never more than 0.01 below the "
                 f"best peer’s: worst {worst_r[1][1]:+.4f} on {worst_r[0]}"
                 + (f"; below the limit: {', '.join(below_r)}" if below_r else "")
                 + ("" if complete else f" (over {len(ssim_gaps)} of {len(cases)} cases)"))
    else:
        L.append("- n/a: luma SSIM never more than 0.002 below the best peer’s")
        L.append("- n/a: RGB SSIM never more than 0.01 below the best peer’s")
    big = [c for c in cases if c["big"]]
    mem_rows, mem_ok = [], (True if big and MORVEX_OK else None)
    for c in big:
        r = results[c["id"]]
        mm = r["morvex"]["mem"] if r["morvex"]["ok"] else None
        pm = [r[t]["mem"] for t in PEERS if r[t]["mem"]]
        if mm is None or not pm:
            mem_rows.append(f"{c['id']} n/a")
            mem_ok = mem_ok and False if mem_ok is not None else None
            continue
        mem_ok = mem_ok and mm < min(pm)
        mem_rows.append(f"{c['id']} {mm / 1024:.0f} MiB against {min(pm) / 1024:.0f}")
    L.append(f"- {verdict(mem_ok)}: peak memory below every peer’s on the big cases (input of 2 megapixels or "
             f"more): " + "; ".join(mem_rows))
    L.append("")

    text = "\n".join(L)
    print(text)
    if os.environ.get("BENCH_NO_RESULTS"):
        return
    write_section(os.path.join(root, "bench", "RESULTS.md"), text)
    log(f"Wrote bench/RESULTS.md ({time.time() - started:.0f} s)")


BEGIN, END = "<!-- morvex:begin -->", "<!-- morvex:end -->"


def write_section(path, text):
    """Replaces only the morvex section of PATH, creating the file or the section when missing."""
    block = f"{BEGIN}\n{text.rstrip()}\n{END}\n"
    try:
        with open(path, encoding="utf-8") as f:
            old = f.read()
    except FileNotFoundError:
        old = "# Benchmark results\n\n"
    if BEGIN in old and END in old and old.index(BEGIN) < old.index(END):
        a = old.index(BEGIN)
        b = old.index(END) + len(END)
        if old[b:b + 1] == "\n":
            b += 1
        new = old[:a] + block + old[b:]
    else:
        new = old.rstrip("\n") + "\n\n" + block if old.strip() else block
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(new)
    os.replace(tmp, path)


MORVEX = None
MORVEX_OK = False
MORVEX_WHY = None

if __name__ == "__main__":
    main()
