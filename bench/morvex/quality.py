"""Judging outputs: each checked for type and size, and scored by SSIM against a reference."""

import os
import subprocess

import numpy as np
from skimage.metrics import structural_similarity

from common import IM, dims, first_line, frames, im, make_once, sh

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
