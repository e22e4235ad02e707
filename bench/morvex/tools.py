"""Each tool's command for a job, and the JPEG floor's."""

import math

from common import GM, IM, VIPS

MORVEX = None   # set by bench.py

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
