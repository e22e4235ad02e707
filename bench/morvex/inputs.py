"""The benchmark's input pictures, made once into bench/out/inputs from the mate-backgrounds photos."""

import os
import random
import subprocess
import sys

from common import IM, MATE, im, make_once, sh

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

    # A 16-bit PNG (a smooth drawing, as exported at 16 bits) and a GIF's 256 colours as one
    # still picture: where PNG's best filter differs from a photo's.
    inp["png16"] = make_once(os.path.join(d, "flow-16bit.png"), lambda t: im(
        mate("abstract/Flow.png"), "-alpha", "off", "-depth", "16", "PNG48:" + t))
    inp["gif"] = make_once(os.path.join(d, "garden.gif"), lambda t: im(
        mate("nature/Garden.jpg"), "-resize", "480x300!", "-colors", "256", "GIF:" + t))

    # The types people meet today, from one photo at a phone's and a wallpaper's size.
    photo = inp["photo"] = make_once(os.path.join(d, "photo-2560.png"), lambda t: im(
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
