"""Each case's limit: the fastest decode a Debian library (or a plain parser) offers, then the
fastest encode that gives the same output, in one single-threaded, statically linked process
(limit.cpp, built by run.sh into bench/out/limit).

The encode is given the output's own pixels (morvex's output, read back by ImageMagick before
the timed runs), so its output has the same size and settings: JPEG at Q with morvex's chroma
subsampling, TIFF deflate at Q with the horizontal predictor, BMP and ICO as morvex writes
them, and PNG with the filter and libdeflate level that are fastest on those pixels while no
bigger than zlib at Q with the adaptive filter (searched once, before the timed runs, and
kept in bench/out/refs). The JPEG cases keep their floor: djpeg at the smallest DCT scale
plus cjpeg, two processes.

Lower bounds only: the animated GIF (giflib decodes every frame and encodes morvex's own
indices: no scaling or choice of colours) and every limit in that it scales nothing.
No limit: HEIC, AVIF, JPEG XL and SVG, whose one decoder is the library morvex itself uses.
"""

import hashlib
import os

from common import IM, has_alpha, make_once, sh
from tools import dct_scale, sampling

LIMIT = None   # the built program, set by bench.py
LOWER_BOUND = {"gif": "decodes every frame and encodes morvex's own indices; scales nothing"}


def decode_kind(job):
    """How limit.cpp decodes JOB's input, or None where no limit is defined."""
    ext = job["in"].rsplit(".", 1)[-1].lower()
    if ext in ("png", "bmp", "xpm", "ico", "gif"):
        return ext
    if ext in ("tif", "tiff"):
        return "tiff"
    if ext in ("jpg", "jpeg"):
        return "jpg:" + dct_scale(job).split("/")[0]
    if ext == "webp":
        return f"webp:{job['w']}:{job['h']}"
    return None


def pixels_for(job, made, refdir, key):
    """The output's pixels as the limit's encoder takes them, from MADE (morvex's output)."""
    if job["ext"] == "gif":
        raw = os.path.join(refdir, key + ".frames")
        sh([LIMIT, "frames", made, raw])
        return raw
    pam = os.path.join(refdir, key + ".pam")
    keep_alpha = job["ext"] in ("png", "ico") and (job["ext"] == "ico" or has_alpha(made))
    sh([IM, made + "[0]", "-depth", "8", "-type", "TrueColorAlpha" if keep_alpha else "TrueColor",
        "PAM:" + pam])
    return pam


def encode_kind(job, pixels, refdir, key):
    ext, q = job["ext"], job["q"]
    if ext == "png":
        # The search takes seconds on a large picture: kept, keyed by the output's pixels.
        with open(pixels, "rb") as f:
            digest = hashlib.sha1(f.read()).hexdigest()[:16]
        pick = make_once(os.path.join(refdir, f"{key}-{digest}-q{q}.pick"),
                         lambda t: open(t, "wb").write(sh([LIMIT, "pick", pixels, str(q)])))
        with open(pick) as f:
            flt, level = f.read().split()
        return f"png:{flt}:{level}"
    if ext == "jpg":
        return f"jpg:{q}:{1 if sampling(q, job['w'], job['h']) == '1x1' else 2}"
    if ext == "tiff":
        return f"tiff:{q}"
    return ext   # bmp, ico, gif


def limit_cmd(job, made, refdir, key, out):
    """The limit's command for JOB, or None where it has none."""
    dec = decode_kind(job)
    if dec is None or LIMIT is None:
        return None
    pixels = pixels_for(job, made, refdir, key)
    return [LIMIT, "run", job["in"], dec, pixels, encode_kind(job, pixels, refdir, key), out]
