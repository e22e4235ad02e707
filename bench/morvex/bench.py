#!/usr/bin/python3
"""Times morvex against ImageMagick, GraphicsMagick and libvips on the same jobs, and against
each case's limit (limits.py).

Started by bench/morvex/run.sh, which installs the tools and builds morvex and the limit.
Every case is one job, `morvex -i IN -o OUT W H Q`, given to each tool in its own terms; the
runs of all tools are interleaved, rotating the order each repetition, and medians are
reported. Picture quality is SSIM against a Lanczos resize of the same input in linear light.
The parts: common.py (running things), inputs.py, cases.py, tools.py (each tool's command),
limits.py, quality.py (checks and SSIM), report.py (the tables and targets).
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

import common
import limits
import tools
from cases import make_cases
from common import LABEL, TOOLS, first_line, im, make_once, peak_kib, sh, spawn
from inputs import make_inputs
from quality import carries_exif, check_output, decode, make_dct_ref, on_white, ssim_pair
from report import tables, version, write_section
from tools import cmd_for, floor_cmds

MORVEX_WHY = None


def measure_case(case, jobs, reps, env, rundir, refdir, log):
    """Times every tool on CASE (one job, or a series run back to back) and judges the outputs."""
    cdir = os.path.join(rundir, case["id"])
    os.makedirs(cdir, exist_ok=True)
    res = {t: {"times": [], "cpu": [], "mem": None, "ok": True, "why": None, "ssim": None, "bytes": None} for t in TOOLS}
    cmds = {}
    for t in TOOLS:
        cmds[t] = []
        if t == "morvex" and not tools.MORVEX:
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
    # The limit, given morvex's outputs of the warm-up run as the pixels to encode.
    limit = None
    if not floor and res["morvex"]["ok"]:
        limit = {"cmds": [], "times": [], "ok": True, "bytes": None}
        for k, ((_, made), job) in enumerate(zip(cmds["morvex"], jobs)):
            out = os.path.join(cdir, f"limit-{k:02d}.{job['ext']}")
            key = f"{case['id']}-{k:02d}"
            try:
                c = limits.limit_cmd(job, made, refdir, key, out)
            except subprocess.CalledProcessError as e:
                log(f"    limit: preparing {key} failed: {first_line(e.stderr)}")
                c = None
            if c is None:
                limit = None
                break
            limit["cmds"].append((c, out))
        if limit:
            res["limit"] = limit
            for c, _ in limit["cmds"]:
                if not spawn(c, env, err)[1]:
                    with open(err, "rb") as f:
                        log(f"    limit failed: {' '.join(c)}\n      {first_line(f.read())}")
                    limit["ok"] = False

    order = TOOLS + (["floor"] if floor and floor["ok"] else []) + (["limit"] if limit and limit["ok"] else [])
    for r in range(reps):
        k = r % len(order)
        for t in order[k:] + order[:k]:
            if t == "floor":
                dj, _, _, _ = spawn(floor["cmds"][0], env, err)
                cj, _, _, _ = spawn(floor["cmds"][1], env, err)
                floor["dj"].append(dj)
                floor["cj"].append(cj)
                continue
            if t == "limit":
                limit["times"].append(sum(spawn(c, env, err)[0] for c, _ in limit["cmds"]))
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
    if limit:
        ok = limit["ok"] and limit["times"]
        limit["median"] = statistics.median(limit["times"]) if ok else None
        limit["bytes"] = sum(os.path.getsize(out) for _, out in limit["cmds"]) if ok else None
    return res


def main():
    global MORVEX_WHY
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    args = ap.parse_args()
    root = args.root
    out = os.path.join(root, "bench", "out")
    indir, refdir, rundir = (os.path.join(out, d) for d in ("inputs", "refs", "run"))
    for d in (indir, refdir, rundir):
        os.makedirs(d, exist_ok=True)
    common.ALARM = common.Alarm()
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
    tools.MORVEX = MORVEX if MORVEX_OK else None
    morvex_version = version([MORVEX, "--version"]) if MORVEX_OK else "n/a"
    limit = os.path.join(out, "limit")
    limits.LIMIT = limit if os.access(limit, os.X_OK) else None
    if not limits.LIMIT:
        log(f"  no {limit}: the limits are left out")
    try:
        commit = sh(["git", "-C", root, "rev-parse", "--short", "HEAD"]).decode().strip()
        dirty = sh(["git", "-C", root, "status", "--porcelain", "--", "morvex"]).strip()
        commit += " with uncommitted morvex changes" if dirty else ""
    except (subprocess.CalledProcessError, OSError):
        commit = "?"

    log("Making inputs and references in bench/out ...")
    inp = make_inputs(indir)
    cases = make_cases(inp, refdir, reps_all)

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

    run = {"morvex": MORVEX, "morvex_ok": MORVEX_OK, "morvex_why": MORVEX_WHY,
           "morvex_version": morvex_version, "commit": commit, "threads": threads,
           "spawn_cost": spawn_cost, "load0": load0, "waited": waited, "started": started}
    text = tables(cases, results, run)
    print(text)
    if os.environ.get("BENCH_NO_RESULTS"):
        return
    write_section(os.path.join(root, "bench", "RESULTS.md"), text)
    log(f"Wrote bench/RESULTS.md ({time.time() - started:.0f} s)")


if __name__ == "__main__":
    main()
