#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""Runs the vok benchmarks and prints one table.

1. Process overhead: `ar --plugin P t lib.a` run directly, through vok-ar
   (as built and in the other linking form), through the minimal launcher (linked
   dynamically and statically) and through a shell-script wrapper; the same
   with the trivial tool in place of ar.
2. Response files: vok-ar with a 200,000-argument @file running the trivial
   tool, against `cat` of the same bytes into the same temporary directory.
3. Micro-benchmarks of the library operations (Google Benchmark), among
   them argv_split against one memcpy of the same text.

With --baseline-vok-ar and --baseline-micro an earlier version runs beside
this one in the same rounds, and a before/after table closes the report.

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


def run_micro(binary, out_json, env):
    """One run of the micro-benchmarks (one repetition each); {name: (us, bytes/s or None)}."""
    subprocess.run(
        [
            binary,
            "--benchmark_repetitions=1",
            "--benchmark_min_time=0.05",
            "--benchmark_format=json",
            f"--benchmark_out={out_json}",
            "--benchmark_out_format=json",
        ],
        stdout=subprocess.DEVNULL,
        check=True,
        env=env,
    )
    with open(out_json) as f:
        mj = json.load(f)
    found = {}
    for b in mj["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        if b.get("error_occurred"):
            sys.exit(f"bench: {b['name']}: {b.get('error_message')}")
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
        found[b["run_name"]] = (b["real_time"] * scale, b.get("bytes_per_second"))
    return found


MICRO_ROWS = (
    ("BM_argv_split", "argv_split (big.rsp text in memory)"),
    ("BM_memcpy_same_text", "floor: memcpy of the same text"),
    ("BM_copy_out_arguments", "part of argv_split: a heap copy of each argument"),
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
)


def main():
    ap = argparse.ArgumentParser()
    for opt in (
        "harness",
        "launcher",
        "launcher-static",
        "nop",
        "rspgen",
        "micro",
        "vok-ar",
        "vok-ar-other",
        "other-form",
        "plugin",
        "ar",
        "archive",
        "workdir",
    ):
        ap.add_argument("--" + opt, required=True)
    # An earlier version run beside this one: its vok-ar and micro-benchmarks.
    ap.add_argument("--baseline-vok-ar")
    ap.add_argument("--baseline-micro")
    ap.add_argument("--triplet", required=True)
    ap.add_argument("--release", required=True)
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("VOK_BENCH_ROUNDS", "1000")))
    ap.add_argument("--rsp-rounds", type=int, default=int(os.environ.get("VOK_BENCH_RSP_ROUNDS", "40")))
    ap.add_argument("--repetitions", type=int, default=int(os.environ.get("VOK_BENCH_REPETITIONS", "15")))
    a = ap.parse_args()
    baseline = bool(a.baseline_vok_ar)

    work = os.path.abspath(a.workdir)
    os.makedirs(work, exist_ok=True)
    tmp = os.path.join(work, "tmp")
    if os.path.exists(tmp):
        shutil.rmtree(tmp)
    os.makedirs(tmp)

    # One staged tree per wrapper form and tool: each wrapper finds its tool
    # and plug-in relative to its own location.
    real_ar = os.path.realpath(shutil.which(a.ar) or a.ar)
    forms = [("b", a.vok_ar), ("bs", a.vok_ar_other)] + ([("b0", a.baseline_vok_ar)] if baseline else [])
    st = {}
    for form, wrapper in forms:
        for tag, tool in (("ar", real_ar), ("nop", a.nop)):
            st[(form, tag)] = stage_tree(
                os.path.join(work, f"stage-{tag}-{form}"), wrapper, a.plugin, tool, a.triplet, a.release
            )
    sh = {}
    for tag in ("ar", "nop"):
        sh[tag] = os.path.join(work, f"sh-{tag}")
        write_shell_wrapper(sh[tag], st[("b", tag)]["tool"], st[("b", tag)]["plugin"])
    archive = os.path.join(work, "lib.a")
    shutil.copy2(a.archive, archive)

    # The wrapper's temporary response file goes where cat writes its copy.
    env = dict(os.environ, TMPDIR=tmp)
    env.pop("VOK_EXEC_PREFIX", None)

    # Sanity: every command works before anything is timed.
    for (form, tag), tree in st.items():
        probe = subprocess.run([tree["vok_ar"], "t", archive], capture_output=True, text=True, env=env)
        if probe.returncode != 0:
            sys.exit(f"bench: {form} vok-ar t lib.a ({tag}) failed ({probe.returncode}): {probe.stderr.strip()}")
        if tag == "ar":
            members = probe.stdout.split()

    # ---- 1. process overhead
    cmds = []
    for tag in ("ar", "nop"):
        tree = st[("b", tag)]
        direct = [tree["tool"], "--plugin", tree["plugin"], "t", archive]
        cmds += [
            (f"a.{tag}", "-", direct),
            (f"c.{tag}", "-", [a.launcher] + direct),
            (f"cs.{tag}", "-", [a.launcher_static] + direct),
            (f"d.{tag}", "-", [sh[tag], "t", archive]),
        ]
        cmds += [(f"{form}.{tag}", "-", [st[(form, tag)]["vok_ar"], "t", archive]) for form, _ in forms]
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
        ("e", "-", [st[("b", "nop")]["vok_ar"], "@" + big]),
        ("f", "-", [st[("b", "nop")]["vok_ar"], "t", archive]),
        ("g", "-", [st[("b", "nop")]["tool"], "t", archive]),
        ("h", os.path.join(tmp, "cat.out"), ["/bin/cat", big, nested]),
    ]
    if baseline:
        cmds2 += [
            ("e0", "-", [st[("b0", "nop")]["vok_ar"], "@" + big]),
            ("f0", "-", [st[("b0", "nop")]["vok_ar"], "t", archive]),
        ]
    print(f"bench: response file ({rsp_bytes} bytes, {nargs} arguments), {a.rsp_rounds} rounds ...", flush=True)
    p2 = run_harness(a.harness, cmds2, work, "rsp", 3, a.rsp_rounds, env)
    leftover = [n for n in os.listdir(tmp) if n != "cat.out"]

    # ---- 3. micro-benchmarks, one repetition per run; with a baseline the
    # two programs take turns, so both see the same drifts of the machine.
    micro_bins = [("new", a.micro)] + ([("old", a.baseline_micro)] if baseline else [])
    print(f"bench: micro-benchmarks, {a.repetitions} runs of {len(micro_bins)} program(s) ...", flush=True)
    menv = dict(os.environ, VOK_BENCH_RSP=big, VOK_BENCH_TMP=tmp)
    micro_runs = {key: [] for key, _ in micro_bins}
    for rep in range(a.repetitions):
        order = micro_bins if rep % 2 == 0 else micro_bins[::-1]
        for key, binary in order:
            micro_runs[key].append(run_micro(binary, os.path.join(work, f"micro-{key}.json"), menv))

    def micro_stat(key, name, field=0):
        return Stat(r[name][field] for r in micro_runs[key] if name in r and r[name][field] is not None)

    # argv_split's throughput as a share of memcpy's, per run (both ran in
    # the same process, one after the other).
    def split_share(key):
        return Stat(
            r["BM_memcpy_same_text"][0] / r["BM_argv_split"][0]
            for r in micro_runs[key]
            if "BM_memcpy_same_text" in r and "BM_argv_split" in r
        )

    # ---------------------------------------------------------- report
    t = Table()
    us = lambda s: s.fmt(1.0, 1, " us")
    goals = []
    before_after = []

    def ratio_row(rows, num, den, label, goal=None, goal_label=None, key=None):
        r = paired(rows[num], rows[den], lambda x, y: x / y)
        note = ""
        if goal is not None:
            ok = r.median <= goal
            note = f"goal <= {goal}: " + ("met" if ok else "MISSED")
            goals.append((goal_label, f"{r.median:.3f}", ok))
        t.row(label, *r.fmt(1.0, 3), r.n, note)
        return r

    t.section(f"1. Process overhead: `t lib.a` ({len(members)} members), P = {os.path.basename(a.plugin)}")
    labels = {
        "a": "(a) tool --plugin P t lib.a, direct",
        "b": "(b) vok-ar t lib.a, as built",
        "bs": f"(b') vok-ar linked {a.other_form}ally",
        "b0": "(b0) vok-ar before (baseline)",
        "c": "(c) minimal launcher, dynamic (posix_spawn+wait)",
        "cs": "(c') minimal launcher, static",
        "d": "(d) sh wrapper: exec tool --plugin P",
    }
    present = ["a", "b", "bs"] + (["b0"] if baseline else []) + ["c", "cs", "d"]
    for tag, title in (("ar", f"real ar ({real_ar})"), ("nop", "trivial tool (exit 0)")):
        rows = {k: p1[f"{k}.{tag}"] for k in present}
        t.section(f"  tool: {title}")
        for k in present:
            s_ = wall_us(rows[k])
            t.row("  " + labels[k], *us(s_), s_.n)
        ratio_row(rows, "b", "a", "  ratio b/a")
        ratio_row(rows, "c", "cs", "  ratio c/c': dynamic over static launcher")
        ratio_row(rows, "b", "c", "  ratio b/c: as built / dynamic launcher")
        rb = ratio_row(rows, "b", "cs", "  ratio b/c': as built / static launcher", 1.05, f"b/c' <= 1.05 (as built), {tag}")
        ratio_row(rows, "bs", "cs", f"  ratio b'/c': {a.other_form} / static launcher")
        ratio_row(rows, "bs", "c", f"  ratio b'/c: {a.other_form} / dynamic launcher")
        ratio_row(rows, "b", "d", "  ratio b/d")
        if baseline:
            r0 = ratio_row(rows, "b0", "cs", "  ratio b0/c': before / static launcher")
            ratio_row(rows, "b", "b0", "  ratio b/b0: as built, after / before")
            before_after.append((f"vok-ar / static launcher, {tag}", f"{r0.median:.3f}", f"{rb.median:.3f}", "<= 1.05"))
        for num, den, what in (
            ("c", "a", "c-a: one more waiting process (spawn+wait+exit)"),
            ("cs", "a", "c'-a: the same, static launcher"),
            ("b", "cs", "b-c': vok-ar's own work beyond the static floor"),
            ("bs", "cs", f"b'-c': the same, vok-ar linked {a.other_form}ally"),
            ("d", "a", "d-a: the shell's cost"),
        ):
            r = paired(rows[num], rows[den], lambda x, y: (x - y) / 1000.0)
            t.row(f"  {what}", *us(r), r.n)
    wait_cost = paired(p1["c.nop"], p1["a.nop"], lambda x, y: (x - y) / 1000.0)

    mb = rsp_bytes / 1e6
    t.section(f"2. Response file: {nargs} arguments, {mb:.2f} MB (big {main_bytes} + nested {nested_bytes} bytes)")
    e, f_, g_, h = (wall_us(p2[k]) for k in "efgh")
    t.row("  (e) vok-ar @big.rsp -> trivial tool", *us(e), e.n)
    if baseline:
        e0 = wall_us(p2["e0"])
        t.row("  (e0) the same, before (baseline)", *us(e0), e0.n)
    t.row("  (f) vok-ar t lib.a -> trivial tool", *us(f_), f_.n, "no @file: baseline")
    t.row("  (g) trivial tool, direct", *us(g_), g_.n)
    t.row("  (h) cat big.rsp nested.rsp > tmp/out", *us(h), h.n, "read-and-write floor")
    own = paired(p2["e"], p2["g"], lambda x, y: (x - y) / 1000.0)
    t.row("  wrapper's own time e-g", *us(own), own.n)
    by_h = {r["round"]: r["wall_ns"] for r in p2["h"]}
    by_g = {r["round"]: r["wall_ns"] for r in p2["g"]}

    def own_ratio(name):
        return Stat((r["wall_ns"] - by_g[r["round"]]) / by_h[r["round"]] for r in p2[name] if r["round"] in by_h)

    ratio = own_ratio("e")
    ok = ratio.median <= 8.0
    goals.append(("own time (e-g)/h <= 8", f"{ratio.median:.2f}", ok))
    t.row("  ratio (e-g)/h", *ratio.fmt(1.0, 2), ratio.n, "goal <= 8: " + ("met" if ok else "MISSED"))
    if baseline:
        ratio0 = own_ratio("e0")
        t.row("  ratio (e0-g)/h, before", *ratio0.fmt(1.0, 2), ratio0.n)
        ea = paired(p2["e"], p2["e0"], lambda x, y: x / y)
        t.row("  ratio e/e0: after / before", *ea.fmt(1.0, 3), ea.n)
        before_after.append(("(e) vok-ar @big.rsp", f"{e0.median / 1000:.1f} ms", f"{e.median / 1000:.1f} ms", ""))
        before_after.append(("(e - g) / h", f"{ratio0.median:.2f}", f"{ratio.median:.2f}", "<= 8"))
    # The parts of e, from the micro-benchmarks on the same file.
    exp = micro_stat("new", "BM_argv_expand_files")
    wr = micro_stat("new", "BM_argv_write_file/1048576")
    t.row("  split: argv_expand_files (micro)", *us(exp), exp.n)
    t.row("  split: open+argv_write+close, 1 MiB buffer (micro)", *us(wr), wr.n)
    t.row("  split: start, lookups, run, wait (= f)", *us(f_), f_.n)
    rest = e.median - exp.median - wr.median - f_.median
    t.row("  split: e minus the three above", f"{rest:.1f} us", "", "", "fresh-process page faults, unlink, exit")
    rss = {k: Stat(r["maxrss_kb"] for r in p2[k]) for k in p2}
    t.row("  peak RSS (e)", *rss["e"].fmt(1 / 1024, 1, " MiB"), rss["e"].n)
    if baseline:
        t.row("  peak RSS (e0), before", *rss["e0"].fmt(1 / 1024, 1, " MiB"), rss["e0"].n)
    t.row("  peak RSS (f), program baseline", *rss["f"].fmt(1 / 1024, 1, " MiB"), rss["f"].n)
    t.row("  peak RSS (h), cat", *rss["h"].fmt(1 / 1024, 1, " MiB"), rss["h"].n)
    limit_kb = rss["f"].median + 3 * rsp_bytes / 1024
    ok = rss["e"].median <= limit_kb
    goals.append(("peak RSS <= baseline + 3 x file", f"{rss['e'].median / 1024:.1f} MiB (limit {limit_kb / 1024:.1f})", ok))
    extra = (rss["e"].median - rss["f"].median) * 1024 / rsp_bytes
    t.row(
        "  (RSS e - RSS f) / file size",
        f"{extra:.2f} x",
        "",
        "",
        f"goal <= 3: {'met' if ok else 'MISSED'} (limit {limit_kb / 1024:.1f} MiB)",
    )
    if baseline:
        extra0 = (rss["e0"].median - rss["f0"].median) * 1024 / rsp_bytes
        before_after.append(("(RSS e - RSS f) / file size", f"{extra0:.2f}", f"{extra:.2f}", "<= 3"))
    if leftover:
        t.row("  temporary files left behind", str(len(leftover)), "", "", "the wrapper should remove its file")

    runs = f"{a.repetitions} runs" + (", taking turns with the baseline" if baseline else "")
    t.section(f"3. Micro-benchmarks (Google Benchmark, {runs}; file as in 2.)")
    for key, title in micro_bins:
        if baseline:
            t.section("  " + ("this version" if key == "new" else "before (baseline)"))
        for name, label in MICRO_ROWS:
            s_ = micro_stat(key, name)
            if s_.n == 0:
                t.row("  " + label, "missing", "", "")
                continue
            note = ""
            bps = micro_stat(key, name, 1)
            if bps.n:
                note = f"{bps.median / 1e6:.0f} MB/s (IQR {bps.p25 / 1e6:.0f}..{bps.p75 / 1e6:.0f})"
            if s_.median < 1.0:
                t.row("  " + label, *s_.fmt(1000.0, 1, " ns"), s_.n, note)
            else:
                t.row("  " + label, *us(s_), s_.n, note)
        share = split_share(key)
        note = ""
        if key == "new":
            ok = share.median >= 0.10
            note = "goal >= 0.10: " + ("met" if ok else "MISSED")
            goals.append(("argv_split / memcpy throughput >= 0.10", f"{share.median:.3f}", ok))
        t.row("  argv_split throughput / memcpy's", *share.fmt(1.0, 3), share.n, note)
    if baseline:
        for name, label in (
            ("BM_argv_split", "argv_split (micro)"),
            ("BM_argv_expand_files", "argv_expand_files (micro)"),
            ("BM_argv_write_file/1048576", "open + argv_write + close, 1 MiB buffer (micro)"),
        ):
            old, new = micro_stat("old", name), micro_stat("new", name)
            before_after.append((label, f"{old.median / 1000:.1f} ms", f"{new.median / 1000:.1f} ms", ""))
        before_after.append(
            ("argv_split / memcpy throughput", f"{split_share('old').median:.3f}", f"{split_share('new').median:.3f}", ">= 0.10")
        )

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
        print(f"  {what:<40} {value:<32} {verdict}")
    print(f"  wait cost (c-a, trivial tool)            {wait_cost.median:.1f} us (IQR {wait_cost.p25:.1f}..{wait_cost.p75:.1f})")
    if before_after:
        print("Before and after (medians of this run):")
        for what, old, new, goal in before_after:
            print(f"  {what:<48} {old:>12} {new:>12}  {goal}")

    with open(os.path.join(work, "results.md"), "w") as fmd:
        fmd.write(head + "\n\n" + t.markdown() + "\n\nGoals:\n\n")
        for what, value, ok in goals:
            verdict = "reported" if ok is None else ("met" if ok else "MISSED")
            fmd.write(f"- {what}: {value}, {verdict}\n")
        fmd.write(f"- wait cost (c-a, trivial tool): {wait_cost.median:.1f} us\n")
        if before_after:
            fmd.write("\n| figure | before | after | goal |\n|---|---:|---:|---|\n")
            for what, old, new, goal in before_after:
                fmd.write(f"| {what} | {old} | {new} | {goal} |\n")
    print(f"(tables also in {os.path.join(work, 'results.md')}; raw runs in {work}/*.csv, micro-*.json)")


if __name__ == "__main__":
    main()
