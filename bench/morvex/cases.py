"""The benchmark's cases: each one job, or a series run back to back, with its reference."""

import os

from common import IM, dims, even_height, frames, has_alpha, is_cmyk, sh
from quality import decode, make_ref


def make_cases(inp, refdir, reps_all):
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
        dict(id="bmp-png", title="BMP → png 1280 Q7", jobs=[job(inp["bmp"], "png", 1280, 7)]),
        dict(id="png16-png", title="16-bit PNG (Flow.png at 16 bits) → png 1280 Q7",
             jobs=[job(inp["png16"], "png", 1280, 7)]),
        dict(id="gif-png", title="GIF (256 colours, 480×300) → png 480 Q6", jobs=[job(inp["gif"], "png", 480, 6)]),
        dict(id="png-jpg-1920", title="PNG photo (2560×1600) → jpg 1920 Q85",
             jobs=[job(inp["photo"], "jpg", 1920, 85)]),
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
    return cases
