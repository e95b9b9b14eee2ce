#!/usr/bin/env python3
"""Runs the vok benchmarks and prints one table.

1. Process overhead: `ar --plugin P t lib.a` run directly, through vok-ar,
   through the minimal launcher and through a shell-script wrapper; the same
   four with the trivial tool in place of ar.
2. Response files: vok-ar with a 200,000-argument @file running the trivial
   tool, against `cat` of the same bytes into the same temporary directory.
3. Micro-benchmarks of the library operations (Google Benchmark).

Processes are timed by bench_harness, which interleaves the compared
commands (a fresh random order every round). Every figure is a median over
the runs with its interquartile range (p25..p75). Ratios are medians of the
per-round ratios: both commands of a ratio ran in the same round, next to
each other in time.
"""

import argparse
import csv
import datetime
import io
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys


def quantiles(values):
    """(p25, median, p75) of values (linear interpolation)."""
    v = sorted(values)
    if not v:
        return (float("nan"),) * 3
    if len(v) == 1:
        return (v[0],) * 3
    q = statistics.quantiles(v, n=4, method="inclusive")
    return (q[0], statistics.median(v), q[2])


class Stat:
    def __init__(self, values):
        self.values = list(values)
        self.p25, self.median, self.p75 = quantiles(self.values)
        self.n = len(self.values)

    def fmt(self, scale=1.0, digits=1, unit=""):
        m, lo, hi = self.median * scale, self.p25 * scale, self.p75 * scale
        return f"{m:.{digits}f}{unit}", f"{lo:.{digits}f}..{hi:.{digits}f}"


# ---------------------------------------------------------------- staging


def stage_tree(root, vok_ar, plugin, tool, triplet, release):
    """An installed toolchain moved to root: root/bin/vok-ar (a copy, so that
    its own location is root/bin), the plug-in in root/lib/vok/T/R/ and the
    tool as root/T/bin/ar, where the wrapper's first tool directory leads."""
    if os.path.exists(root):
        shutil.rmtree(root)
    bindir = os.path.join(root, "bin")
    plugdir = os.path.join(root, "lib", "vok", triplet, release)
    tooldir = os.path.join(root, triplet, "bin")
    for d in (bindir, plugdir, tooldir):
        os.makedirs(d)
    shutil.copy2(vok_ar, os.path.join(bindir, "vok-ar"))
    shutil.copy2(plugin, os.path.join(plugdir, "libzarn_plugin.so"))
    shutil.copy2(tool, os.path.join(tooldir, "ar"))
    return {
        "vok_ar": os.path.join(bindir, "vok-ar"),
        "plugin": os.path.join(plugdir, "libzarn_plugin.so"),
        "tool": os.path.join(tooldir, "ar"),
    }


def write_shell_wrapper(path, tool, plugin):
    with open(path, "w") as f:
        f.write(f'#!/bin/sh\nexec {tool} --plugin {plugin} "$@"\n')
    os.chmod(path, 0o755)


# ---------------------------------------------------------------- harness


def run_harness(harness, commands, workdir, tag, warmup, rounds, env=None):
    """commands: list of (name, stdout, argv). Returns {name: [rows]}."""
    cmdfile = os.path.join(workdir, f"{tag}.commands")
    with open(cmdfile, "w") as f:
        for name, out, argv in commands:
            f.write("\t".join([name, out] + argv) + "\n")
    csvfile = os.path.join(workdir, f"{tag}.csv")
    with open(csvfile, "w") as out:
        subprocess.run([harness, "-w", str(warmup), "-n", str(rounds), cmdfile], stdout=out, check=True, env=env)
    rows = {}
    with open(csvfile) as f:
        for r in csv.DictReader(f):
            rec = {k: int(v) for k, v in r.items() if k != "name"}
            rows.setdefault(r["name"], []).append(rec)
    for name, rs in rows.items():
        bad = [r for r in rs if r["status"] != 0]
        if bad:
            sys.exit(f"bench: {name} failed in {len(bad)} of {len(rs)} runs (wait status {bad[0]['status']})")
    return rows


def wall_us(rows):
    return Stat(r["wall_ns"] / 1000.0 for r in rows)


def paired(rows_a, rows_b, fn):
    """Stat of fn(a, b) over the rounds in which both ran."""
    by_round = {r["round"]: r for r in rows_b}
    return Stat(fn(r["wall_ns"], by_round[r["round"]]["wall_ns"]) for r in rows_a if r["round"] in by_round)


# ---------------------------------------------------------------- table


class Table:
    def __init__(self):
        self.rows = []

    def section(self, title):
        self.rows.append(("section", title))

    def row(self, what, median, spread, runs, note=""):
        self.rows.append(("row", what, median, spread, str(runs), note))

    def text(self):
        header = ("measurement", "median", "IQR (p25..p75)", "runs", "note")
        body = [r[1:] for r in self.rows if r[0] == "row"]
        widths = [max(len(header[i]), *(len(b[i]) for b in body)) for i in range(4)]
        line = "-" * (sum(widths) + 3 * 4 + 30)
        out = [line, "  ".join(h.ljust(widths[i]) if i < 4 else h for i, h in enumerate(header)), line]
        for r in self.rows:
            if r[0] == "section":
                out.append(r[1])
            else:
                cells = r[1:]
                out.append(
                    "  ".join(
                        (c.ljust(widths[i]) if i == 0 else c.rjust(widths[i])) if i < 4 else c
                        for i, c in enumerate(cells)
                    ).rstrip()
                )
        out.append(line)
        return "\n".join(out)

    def markdown(self):
        out = ["| measurement | median | IQR (p25..p75) | runs | note |", "|---|---:|---:|---:|---|"]
        for r in self.rows:
            if r[0] == "section":
                out.append(f"| **{r[1]}** | | | | |")
            else:
                cells = [c.replace("|", "\\|") for c in r[1:]]
                out.append("| " + " | ".join(cells) + " |")
        return "\n".join(out)


# ---------------------------------------------------------------- main


def main():
    ap = argparse.ArgumentParser()
    for opt in ("harness", "launcher", "nop", "rspgen", "micro", "vok-ar", "plugin", "ar", "archive", "workdir"):
        ap.add_argument("--" + opt, required=True)
    ap.add_argument("--triplet", required=True)
    ap.add_argument("--release", required=True)
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("VOK_BENCH_ROUNDS", "1000")))
    ap.add_argument("--rsp-rounds", type=int, default=int(os.environ.get("VOK_BENCH_RSP_ROUNDS", "40")))
    ap.add_argument("--repetitions", type=int, default=int(os.environ.get("VOK_BENCH_REPETITIONS", "15")))
    a = ap.parse_args()

    work = os.path.abspath(a.workdir)
    os.makedirs(work, exist_ok=True)
    tmp = os.path.join(work, "tmp")
    if os.path.exists(tmp):
        shutil.rmtree(tmp)
    os.makedirs(tmp)

    real_ar = os.path.realpath(shutil.which(a.ar) or a.ar)
    st_ar = stage_tree(os.path.join(work, "stage-ar"), a.vok_ar, a.plugin, real_ar, a.triplet, a.release)
    st_nop = stage_tree(os.path.join(work, "stage-nop"), a.vok_ar, a.plugin, a.nop, a.triplet, a.release)
    sh_ar = os.path.join(work, "sh-ar")
    sh_nop = os.path.join(work, "sh-nop")
    write_shell_wrapper(sh_ar, st_ar["tool"], st_ar["plugin"])
    write_shell_wrapper(sh_nop, st_nop["tool"], st_nop["plugin"])
    archive = os.path.join(work, "lib.a")
    shutil.copy2(a.archive, archive)

    # The wrapper's temporary response file goes where cat writes its copy.
    env = dict(os.environ, TMPDIR=tmp)
    env.pop("VOK_EXEC_PREFIX", None)

    # Sanity: every command works before anything is timed.
    probe = subprocess.run([st_ar["vok_ar"], "t", archive], capture_output=True, text=True, env=env)
    if probe.returncode != 0:
        sys.exit(f"bench: vok-ar t lib.a failed ({probe.returncode}): {probe.stderr.strip()}")
    members = probe.stdout.split()

    # ---- 1. process overhead
    cmds = []
    for tag, st, sh in (("ar", st_ar, sh_ar), ("nop", st_nop, sh_nop)):
        cmds += [
            (f"a.{tag}", "-", [st["tool"], "--plugin", st["plugin"], "t", archive]),
            (f"b.{tag}", "-", [st["vok_ar"], "t", archive]),
            (f"c.{tag}", "-", [a.launcher, st["tool"], "--plugin", st["plugin"], "t", archive]),
            (f"d.{tag}", "-", [sh, "t", archive]),
        ]
    print(f"bench: process overhead, {len(cmds)} commands x {a.rounds} rounds ...", flush=True)
    p1 = run_harness(a.harness, cmds, work, "overhead", max(20, a.rounds // 20), a.rounds, env)

    # ---- 2. response files
    rspdir = os.path.join(work, "rsp")
    os.makedirs(rspdir, exist_ok=True)
    gen = subprocess.run([a.rspgen, rspdir], capture_output=True, text=True, check=True)
    main_bytes, nested_bytes, nargs = (int(x) for x in gen.stdout.split())
    big = os.path.join(rspdir, "big.rsp")
    nested = os.path.join(rspdir, "nested.rsp")
    rsp_bytes = main_bytes + nested_bytes
    cmds2 = [
        ("e", "-", [st_nop["vok_ar"], "@" + big]),
        ("f", "-", [st_nop["vok_ar"], "t", archive]),
        ("g", "-", [st_nop["tool"], "t", archive]),
        ("h", os.path.join(tmp, "cat.out"), ["/bin/cat", big, nested]),
    ]
    print(f"bench: response file ({rsp_bytes} bytes, {nargs} arguments), {a.rsp_rounds} rounds ...", flush=True)
    p2 = run_harness(a.harness, cmds2, work, "rsp", 3, a.rsp_rounds, env)
    leftover = [n for n in os.listdir(tmp) if n != "cat.out"]

    # ---- 3. micro-benchmarks
    print(f"bench: micro-benchmarks, {a.repetitions} repetitions each ...", flush=True)
    micro_json = os.path.join(work, "micro.json")
    menv = dict(os.environ, VOK_BENCH_RSP=big, VOK_BENCH_TMP=tmp)
    subprocess.run(
        [
            a.micro,
            f"--benchmark_repetitions={a.repetitions}",
            "--benchmark_min_time=0.05",
            "--benchmark_format=json",
            f"--benchmark_out={micro_json}",
            "--benchmark_out_format=json",
        ],
        stdout=subprocess.DEVNULL,
        check=True,
        env=menv,
    )
    with open(micro_json) as f:
        mj = json.load(f)
    micro = {}
    for b in mj["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        if b.get("error_occurred"):
            sys.exit(f"bench: {b['name']}: {b.get('error_message')}")
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
        m = micro.setdefault(b["run_name"], {"us": [], "bps": []})
        m["us"].append(b["real_time"] * scale)
        if "bytes_per_second" in b:
            m["bps"].append(b["bytes_per_second"])

    # ---------------------------------------------------------- report
    t = Table()
    us = lambda s: s.fmt(1.0, 1, " us")
    goals = []

    t.section(f"1. Process overhead: `t lib.a` ({len(members)} members), P = {os.path.basename(a.plugin)}")
    labels = {
        "a": "(a) tool --plugin P t lib.a, direct",
        "b": "(b) vok-ar t lib.a (staged tree)",
        "c": "(c) minimal launcher (posix_spawn+wait)",
        "d": "(d) sh wrapper: exec tool --plugin P",
    }
    stats1 = {}
    for tag, title in (("ar", f"real ar ({real_ar})"), ("nop", "trivial tool (exit 0)")):
        t.section(f"  tool: {title}")
        for k in "abcd":
            s = wall_us(p1[f"{k}.{tag}"])
            stats1[(k, tag)] = s
            t.row("  " + labels[k], *us(s), s.n)
        for num, den in (("b", "a"), ("b", "c"), ("b", "d")):
            r = paired(p1[f"{num}.{tag}"], p1[f"{den}.{tag}"], lambda x, y: x / y)
            note = ""
            if den == "c":
                ok = r.median <= 1.05
                note = "goal <= 1.05: " + ("met" if ok else "MISSED")
                goals.append((f"b/c <= 1.05, {tag}", f"{r.median:.3f}", ok))
            if den == "d":
                goals.append((f"b/d (reported), {tag}", f"{r.median:.3f}", None))
            t.row(f"  ratio {num}/{den}", *r.fmt(1.0, 3), r.n, note)
        for num, den, what in (
            ("c", "a", "c-a: one more waiting process (spawn+wait+exit)"),
            ("b", "c", "b-c: vok-ar's own work beyond the floor"),
            ("d", "a", "d-a: the shell's cost"),
        ):
            r = paired(p1[f"{num}.{tag}"], p1[f"{den}.{tag}"], lambda x, y: (x - y) / 1000.0)
            t.row(f"  {what}", *us(r), r.n)
    wait_cost = paired(p1["c.nop"], p1["a.nop"], lambda x, y: (x - y) / 1000.0)

    mb = rsp_bytes / 1e6
    t.section(f"2. Response file: {nargs} arguments, {mb:.2f} MB (big {main_bytes} + nested {nested_bytes} bytes)")
    e, f_, g_, h = (wall_us(p2[k]) for k in "efgh")
    t.row("  (e) vok-ar @big.rsp -> trivial tool", *us(e), e.n)
    t.row("  (f) vok-ar t lib.a -> trivial tool", *us(f_), f_.n, "no @file: baseline")
    t.row("  (g) trivial tool, direct", *us(g_), g_.n)
    t.row("  (h) cat big.rsp nested.rsp > tmp/out", *us(h), h.n, "read-and-write floor")
    own = paired(p2["e"], p2["g"], lambda x, y: (x - y) / 1000.0)
    t.row("  wrapper's own time e-g", *us(own), own.n)
    by_h = {r["round"]: r["wall_ns"] for r in p2["h"]}
    by_g = {r["round"]: r["wall_ns"] for r in p2["g"]}
    ratio = Stat((r["wall_ns"] - by_g[r["round"]]) / by_h[r["round"]] for r in p2["e"] if r["round"] in by_h)
    ok = ratio.median <= 3.0
    goals.append(("own time <= 3 x floor", f"{ratio.median:.2f}", ok))
    t.row("  ratio (e-g)/h", *ratio.fmt(1.0, 2), ratio.n, "goal <= 3: " + ("met" if ok else "MISSED"))
    # The parts of e, from the micro-benchmarks on the same file.
    exp = Stat(micro["BM_argv_expand_files"]["us"])
    wr = Stat(micro["BM_argv_write_file/1048576"]["us"])
    t.row("  split: argv_expand_files (micro)", *us(exp), exp.n)
    t.row("  split: open+argv_write+close, 1 MiB buffer (micro)", *us(wr), wr.n)
    t.row("  split: start, lookups, run, wait (= f)", *us(f_), f_.n)
    rest = e.median - exp.median - wr.median - f_.median
    t.row("  split: e minus the three above", f"{rest:.1f} us", "", "", "fresh-process page faults, unlink, exit")
    rss_e = Stat(r["maxrss_kb"] for r in p2["e"])
    rss_f = Stat(r["maxrss_kb"] for r in p2["f"])
    rss_h = Stat(r["maxrss_kb"] for r in p2["h"])
    t.row("  peak RSS (e)", *rss_e.fmt(1 / 1024, 1, " MiB"), rss_e.n)
    t.row("  peak RSS (f), program baseline", *rss_f.fmt(1 / 1024, 1, " MiB"), rss_f.n)
    t.row("  peak RSS (h), cat", *rss_h.fmt(1 / 1024, 1, " MiB"), rss_h.n)
    limit_kb = rss_f.median + 4 * rsp_bytes / 1024
    ok = rss_e.median <= limit_kb
    goals.append(("peak RSS <= baseline + 4 x file", f"{rss_e.median / 1024:.1f} MiB (limit {limit_kb / 1024:.1f})", ok))
    extra = (rss_e.median - rss_f.median) * 1024 / rsp_bytes
    t.row(
        "  (RSS e - RSS f) / file size",
        f"{extra:.2f} x",
        "",
        "",
        f"goal <= 4: {'met' if ok else 'MISSED'} (limit {limit_kb / 1024:.1f} MiB)",
    )
    if leftover:
        t.row("  temporary files left behind", str(len(leftover)), "", "", "the wrapper should remove its file")

    t.section(f"3. Micro-benchmarks (Google Benchmark, {a.repetitions} repetitions; file as in 2.)")
    for name, label in (
        ("BM_argv_split", "argv_split (big.rsp text in memory)"),
        ("BM_argv_expand_files", "argv_expand_files (@big.rsp + nested)"),
        ("BM_argv_write_file/1048576", "argv_write to a file, 1 MiB buffer (open..close)"),
        ("BM_argv_write_file/0", "argv_write to a file, default buffer"),
        ("BM_argv_write_devnull", "argv_write to /dev/null"),
        ("BM_fwrite_same_bytes", "floor: one fwrite of the same bytes"),
        ("BM_search_list_find_plugin", "search_list_find plug-in, 2 dirs"),
        ("BM_search_list_find_path", "search_list_find ar, 6 PATH dirs"),
        ("BM_relocated_prefix", "relocated_prefix (realpath)"),
        ("BM_relocated_prefix_raw", "relocated_prefix_raw"),
        ("BM_strings_join", "strings_join, 9 pieces"),
    ):
        if name not in micro:
            t.row("  " + label, "missing", "", "")
            continue
        s = Stat(micro[name]["us"])
        note = ""
        if micro[name]["bps"]:
            bps = Stat(micro[name]["bps"])
            note = f"{bps.median / 1e6:.0f} MB/s (IQR {bps.p25 / 1e6:.0f}..{bps.p75 / 1e6:.0f})"
        if s.median < 1.0:
            t.row("  " + label, *s.fmt(1000.0, 1, " ns"), s.n, note)
        else:
            t.row("  " + label, *us(s), s.n, note)

    load = os.getloadavg()
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as fcpu:
            for line in fcpu:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    head = (
        f"vok benchmarks, {datetime.datetime.now():%Y-%m-%d %H:%M}, {cpu}, {os.cpu_count()} CPUs, "
        f"load {load[0]:.1f}; processes: {a.rounds} interleaved rounds (part 1), {a.rsp_rounds} (part 2)"
    )
    print()
    print(head)
    print(t.text())
    print("Goals:")
    for what, value, ok in goals:
        verdict = "reported" if ok is None else ("met" if ok else "MISSED")
        print(f"  {what:<34} {value:<32} {verdict}")
    print(f"  wait cost (c-a, trivial tool)      {wait_cost.median:.1f} us (IQR {wait_cost.p25:.1f}..{wait_cost.p75:.1f})")

    with open(os.path.join(work, "results.md"), "w") as fmd:
        fmd.write(head + "\n\n" + t.markdown() + "\n\nGoals:\n\n")
        for what, value, ok in goals:
            verdict = "reported" if ok is None else ("met" if ok else "MISSED")
            fmd.write(f"- {what}: {value}, {verdict}\n")
        fmd.write(f"- wait cost (c-a, trivial tool): {wait_cost.median:.1f} us\n")
    print(f"(tables also in {os.path.join(work, 'results.md')}; raw runs in {work}/*.csv, micro.json)")


if __name__ == "__main__":
    main()
