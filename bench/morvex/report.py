"""Formatting the tables and writing them into bench/RESULTS.md."""

import math
import re
import statistics
import subprocess

import datetime
import os
import platform
import time

from common import IM, GM, LABEL, PEERS, TOOLS, VIPS, first_line
from limits import LOWER_BOUND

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


def tables(cases, results, run):
    """The section written into bench/RESULTS.md: the run's facts, the tables and the targets."""
    MORVEX, MORVEX_OK, MORVEX_WHY = run["morvex"], run["morvex_ok"], run["morvex_why"]
    morvex_version, commit, threads = run["morvex_version"], run["commit"], run["threads"]
    spawn_cost, load0, waited, started = run["spawn_cost"], run["load0"], run["waited"], run["started"]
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
             "| limit | ratio |")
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
        elif r.get("limit"):
            lm = r["limit"]["median"]
            low = " (lower bound)" if c["jobs"][0]["ext"] in LOWER_BOUND else ""
            row += [("n/a" if lm is None else fmt_ms(lm)) + low, fmt_ratio(m, lm)]
        else:
            row += ["–", "–"]
        L.append("| " + " | ".join(row) + " |")
    L.append("")
    L.append("Limit: for JPEG the floor, `djpeg -scale M/8` at the smallest DCT scale not below the target "
             "plus `cjpeg` of a picture of the output’s size (two processes); for the rest the fastest decode "
             "a Debian library or a plain parser offers, then the fastest encode of morvex’s own output "
             "pixels that gives the same output, single-threaded in one statically linked process "
             "(bench/morvex/limit.cpp; PNG: the filter and libdeflate level fastest on those pixels while "
             "no bigger than zlib at Q with the adaptive filter, sizes below). Lower bound: the animated "
             "GIF (" + LOWER_BOUND["gif"] + "). –: no limit defined (HEIC, AVIF, JPEG XL and SVG have one "
             "decoder, the library morvex uses).")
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
    L.append("| case | morvex | convert | gm | vipsthumbnail | limit |")
    L.append("|---|---:|---:|---:|---:|---:|")
    for c in cases:
        r = results[c["id"]]
        lb = (r.get("limit") or {}).get("bytes")
        L.append("| " + " | ".join([c["id"]] + ["n/a" if r[t]["bytes"] is None else
                                                f"{r[t]['bytes'] / 1024:.1f}" + (" (EXIF)" if r[t].get("exif") else "")
                                                for t in TOOLS] + ["–" if lb is None else f"{lb / 1024:.1f}"]) + " |")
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
    # Every case with a limit (the JPEG floor or limit.cpp's): each within 1.2x, and 1.0x
    # as the geometric mean.
    lim = {}
    for c in cases:
        r = results[c["id"]]
        base = r.get("floor") or r.get("limit")
        if base and base.get("median") and r["morvex"]["median"]:
            lim[c["id"]] = r["morvex"]["median"] / base["median"]
    with_limit = [c["id"] for c in cases if results[c["id"]].get("floor") or results[c["id"]].get("limit")]
    over = sorted(((v, k) for k, v in lim.items() if v > 1.2), reverse=True)
    ok = None if not lim else (len(lim) == len(with_limit) and not over)
    L.append(f"- {verdict(ok)}: every case within 1.2× its limit: {len(lim)} of {len(with_limit)} cases measured"
             + ("; over it: " + ", ".join(f"{k} {v:.2f}×" for v, k in over) if over else "")
             + ("; highest: " + ", ".join(f"{k} {v:.2f}×" for v, k in sorted(((v, k) for k, v in lim.items()),
                                                                          reverse=True)[:3]) if lim else ""))
    g = geomean(list(lim.values()))
    ok = None if g is None else (g <= 1.0 and len(lim) == len(with_limit))
    L.append(f"- {verdict(ok)}: geometric mean time at most 1.0× the limits: "
             f"{'n/a' if g is None else f'{g:.2f}×'} over {len(lim)} cases")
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

    return "\n".join(L)
