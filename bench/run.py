#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""Runs the vok benchmarks and prints one table.

1. Process overhead: `ar --plugin P t lib.a` run directly, through vok-ar
   (as built and in the other linking form), through the minimal launcher (linked
   dynamically and statically) and through a shell-script wrapper; the same
   with the trivial tool in place of ar.
2. Response files: vok-ar with an @file running the trivial tool, against
   `cat` of the same files into the same temporary directory, for five sets
   of files: 200,000 and 1,000,000 arguments, 1,000-deep nesting, 1,998
   small files named by one list file, one small file; and vok-ar with a
   1 TiB sparse @file (all NUL, so no argument) against the same with an
   empty one.
3. Micro-benchmarks of the library operations (Google Benchmark), among
   them argv_split against one memcpy of the same text, and the two ways
   of writing the temporary response file on every set.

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
import signal
import statistics
import subprocess
import sys
import time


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


def stage_tree(root, vok_ar, name, plugin, tool, triplet, release):
    """An installed toolchain moved to root: root/bin/<name> (a copy of
    vok_ar under the wrappers' program name, so that its own location is
    root/bin), the plug-in in root/lib/vok/T/R/ and the tool as
    root/T/bin/ar, where the wrapper's first tool directory leads."""
    if os.path.exists(root):
        shutil.rmtree(root)
    bindir = os.path.join(root, "bin")
    plugdir = os.path.join(root, "lib", "vok", triplet, release)
    tooldir = os.path.join(root, triplet, "bin")
    for d in (bindir, plugdir, tooldir):
        os.makedirs(d)
    shutil.copy2(vok_ar, os.path.join(bindir, name))
    shutil.copy2(plugin, os.path.join(plugdir, "libzarn_plugin.so"))
    shutil.copy2(tool, os.path.join(tooldir, "ar"))
    return {
        "vok_ar": os.path.join(bindir, name),
        "plugin": os.path.join(plugdir, "libzarn_plugin.so"),
        "tool": os.path.join(tooldir, "ar"),
    }


def write_listing_tool(path):
    """A tool that prints each of its arguments on a line, and for an @file
    argument the file itself: the probe of what a wrapper passed on."""
    with open(path, "w") as f:
        f.write('#!/bin/sh\nfor a do\n  case "$a" in\n    @*) cat "${a#@}" ;;\n    *) printf \'%s\\n\' "$a" ;;\n  esac\ndone\n')
    os.chmod(path, 0o755)


def parse_sets(text):
    """bench_rspgen's listing: ({name: {"args", "bytes", "files"}} in its
    order, {name: why} of the sets it could not make)."""
    sets = {}
    unmade = {}
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        if lines[i].startswith("unmade "):
            _, name, why = lines[i].split(" ", 2)
            unmade[name] = why
            i += 1
            continue
        _, name, args, size, nfiles = lines[i].split()
        files = lines[i + 1 : i + 1 + int(nfiles)]
        sets[name] = {"args": int(args), "bytes": int(size), "files": files}
        i += 1 + int(nfiles)
    return sets, unmade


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


# The response-file sets: how each is described in the table, and its short
# name in the micro-benchmark rows.
SET_TITLES = {
    "big": ("200,000 arguments: big.rsp naming nested.rsp in its middle", "200,000 args"),
    "huge": ("1,000,000 arguments: huge.rsp", "1,000,000 args"),
    "deep": ("1,000-deep nesting: deep/0000.rsp names 0001.rsp .. 0999.rsp", "1,000-deep"),
    "many": ("1,998 small files named by many.rsp (1,999 @ arguments)", "1,998 files"),
    "small": ("small response file: small.rsp", "small file"),
    "empty": ("empty response file: empty.rsp", "empty file"),
    "sparse": ("1 TiB sparse response file: sparse.rsp, made with ftruncate, all NUL", "1 TiB sparse"),
}
SET_ORDER = ("big", "huge", "deep", "many", "small", "empty", "sparse")
# The sets of the micro-benchmarks (bench_micro reads no sparse file).
MICRO_SETS = ("big", "huge", "deep", "many", "small")
# The sparse file: its text ends at its first NUL, at once, so vok-ar @sparse
# should cost no more than vok-ar @empty. The baseline reads the whole file
# (about 20 minutes for 1 TiB), so it is never run on it; neither is cat,
# the floor of the other sets. Before timing, one run of this tree's vok-ar
# on it must end within SPARSE_LIMIT_S seconds, or it is killed and the set
# is not timed.
SPARSE_GOAL = 1.05
SPARSE_LIMIT_S = 2
NO_BASELINE_WHY = "not run for the baseline: it reads the whole file"
# Goals, per set: the wrapper's own time over the floor, (e-g)/h; peak
# memory above the program's baseline over the files' size; after over
# before, e/e0.
OWN_GOAL = {"big": 1.8, "huge": 1.8}
RSS_GOAL = {"big": 0.05, "huge": 0.05}
E0_GOAL = {"deep": 1.00, "many": 1.00, "small": 1.00}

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
    ap.add_argument("--huge-rounds", type=int, default=int(os.environ.get("VOK_BENCH_HUGE_ROUNDS", "10")))
    ap.add_argument("--small-rounds", type=int, default=int(os.environ.get("VOK_BENCH_SMALL_ROUNDS", "200")))
    ap.add_argument("--sparse-rounds", type=int, default=int(os.environ.get("VOK_BENCH_SPARSE_ROUNDS", "400")))
    ap.add_argument("--repetitions", type=int, default=int(os.environ.get("VOK_BENCH_REPETITIONS", "15")))
    a = ap.parse_args()
    baseline = bool(a.baseline_vok_ar)
    started = time.monotonic()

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
    # Every form under the name of this build's vok-ar (<triplet>-vok-ar for
    # a target other than the default one).
    name = os.path.basename(a.vok_ar)
    st = {}
    for form, wrapper in forms:
        for tag, tool in (("ar", real_ar), ("nop", a.nop)):
            st[(form, tag)] = stage_tree(
                os.path.join(work, f"stage-{tag}-{form}"), wrapper, name, a.plugin, tool, a.triplet, a.release
            )
    # For the probe of the response files: the same trees with a tool that
    # lists what it was given.
    lister = os.path.join(work, "list-args")
    write_listing_tool(lister)
    for form, wrapper in forms:
        if form != "bs":
            st[(form, "list")] = stage_tree(
                os.path.join(work, f"stage-list-{form}"), wrapper, name, a.plugin, lister, a.triplet, a.release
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
        if tag == "list":
            continue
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

    # ---- 2. response files: the sets of bench_rspgen in four harness runs,
    # each with its own f, g (and f0) in the same rounds. A round of the
    # 1,000,000-argument set takes about 0.4 s, so it has fewer rounds; the
    # small sets have more, for their small differences, and the sparse file
    # and the empty one the most: their runs are the shortest.
    rspdir = os.path.join(work, "rsp")
    os.makedirs(rspdir, exist_ok=True)
    gen = subprocess.run([a.rspgen, rspdir], capture_output=True, text=True, check=True)
    sets, unmade = parse_sets(gen.stdout)
    sparse_path = os.path.join(rspdir, "sparse.rsp")
    # Why a set is not timed for this tree: {name: (why, goal verdict)},
    # the verdict None when the goal could not be checked, False when the
    # run showed it missed.
    untimed = {name: (f"not run: bench_rspgen could not make it: {why}", None) for name, why in unmade.items()}
    groups = [
        ("rsp", ["big"], a.rsp_rounds, 3),
        ("rsp-1m", ["huge"], a.huge_rounds, 1),
        ("rsp-small", ["small", "deep", "many"], a.small_rounds, 10),
        ("rsp-sparse", ["empty", "sparse"], a.sparse_rounds, 20),
    ]
    set_rounds = {name: rounds for _, names, rounds, _ in groups for name in names}

    # Sanity: each wrapper passes on every argument of each set (those of
    # the sets hold no line feed, so each is one line), "--plugin" and P.
    # The sparse file is probed with this tree's wrapper only, within a time
    # limit; what goes wrong with it is reported in its rows, not fatal.
    for name in SET_ORDER:
        if name not in sets:
            continue
        for form in ["b"] + (["b0"] if baseline and name != "sparse" else []):
            limit = SPARSE_LIMIT_S if name == "sparse" else None
            in_tmp = set(os.listdir(tmp))
            proc = subprocess.Popen(
                [st[(form, "list")]["vok_ar"], "@" + sets[name]["files"][0]],
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                env=env,
                start_new_session=True,
            )
            try:
                out, err = proc.communicate(timeout=limit)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.communicate()
                # The killed wrapper's temporary response file.
                for n in set(os.listdir(tmp)) - in_tmp:
                    os.remove(os.path.join(tmp, n))
                untimed[name] = (f"not timed: one run did not end within {limit} s and was killed", False)
                continue
            lines = out.count(b"\n")
            if proc.returncode != 0 or lines != sets[name]["args"] + 2:
                problem = (
                    f"{form} vok-ar @{sets[name]['files'][0]} passed {lines} lines, not "
                    f"{sets[name]['args'] + 2} (status {proc.returncode}): {err.decode().strip()}"
                )
                if name != "sparse":
                    sys.exit(f"bench: {problem}")
                untimed[name] = (f"not timed: {problem}", False)

    p2 = {}
    for tag, names, rounds, warmup in groups:
        names = [name for name in names if name not in untimed]
        if not names:
            continue
        cmds2 = [
            ("f", "-", [st[("b", "nop")]["vok_ar"], "t", archive]),
            ("g", "-", [st[("b", "nop")]["tool"], "t", archive]),
        ]
        if baseline:
            cmds2.append(("f0", "-", [st[("b0", "nop")]["vok_ar"], "t", archive]))
        for name in names:
            named = "@" + sets[name]["files"][0]
            cmds2.append((f"e.{name}", "-", [st[("b", "nop")]["vok_ar"], named]))
            if name == "sparse":
                continue
            if baseline:
                cmds2.append((f"e0.{name}", "-", [st[("b0", "nop")]["vok_ar"], named]))
            cmds2.append((f"h.{name}", os.path.join(tmp, f"cat-{name}.out"), ["/bin/cat"] + sets[name]["files"]))
        what = ", ".join(f"{name} ({sets[name]['bytes']} bytes, {sets[name]['args']} arguments)" for name in names)
        print(f"bench: response files: {what}; {rounds} rounds ...", flush=True)
        rows = run_harness(a.harness, cmds2, work, tag, warmup, rounds, env)
        for name in names:
            p2[name] = {k: rows[f"{k}.{name}"] for k in ("e", "e0", "h") if f"{k}.{name}" in rows}
            p2[name].update({k: rows[k] for k in ("f", "g", "f0") if k in rows})
        if "sparse" in names:
            # The sparse run against the empty file's, in the same rounds.
            p2["sparse"]["e.empty"] = rows["e.empty"]
    # 1 TiB as its size says: no need to keep it beyond the runs.
    if os.path.exists(sparse_path):
        os.remove(sparse_path)
    leftover = [n for n in os.listdir(tmp) if not n.startswith("cat-")]

    # ---- 3. micro-benchmarks, one repetition per run; with a baseline the
    # two programs take turns, so both see the same drifts of the machine.
    micro_bins = [("new", a.micro)] + ([("old", a.baseline_micro)] if baseline else [])
    print(f"bench: micro-benchmarks, {a.repetitions} runs of {len(micro_bins)} program(s) ...", flush=True)
    menv = dict(os.environ, VOK_BENCH_RSP_DIR=rspdir, VOK_BENCH_TMP=tmp)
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

    def check(ok, goal_text, label, value, into=goals):
        """Records a goal in into and returns the table row's note for it."""
        into.append((label, value, ok))
        return f"goal {goal_text}: " + ("met" if ok else "MISSED")

    def ratio_row(rows, num, den, label, goal=None, goal_label=None, key=None):
        r = paired(rows[num], rows[den], lambda x, y: x / y)
        note = ""
        if goal is not None:
            note = check(r.median <= goal, f"<= {goal}", goal_label, f"{r.median:.3f}")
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
            ratio_row(rows, "b", "b0", "  ratio b/b0: as built, after / before", 1.02, f"b/b0 <= 1.02 (plain run), {tag}")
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

    t.section("2. Response files: vok-ar @file -> trivial tool, TMPDIR in the work directory")
    goals_e0 = []
    for name in SET_ORDER:
        title, short = SET_TITLES[name]
        if name == "sparse":
            # No floor (cat would read the whole file) and no baseline: the
            # sparse file's run against the empty file's in the same rounds.
            size = f"; {sets[name]['bytes']} bytes (1 TiB) in 1 file" if name in sets else ""
            rounds = "not timed" if name in untimed else f"{set_rounds[name]} rounds"
            t.section(f"  {title}; 0 arguments{size}; {rounds}")
            label = f"{short}: e/e(empty) <= {SPARSE_GOAL}"
            if name in untimed:
                why, verdict = untimed[name]
                t.row("    (e) vok-ar @sparse.rsp -> trivial tool", "-", "", "", why)
                if baseline:
                    t.row("    (e0) the same, before (baseline)", "-", "", "", NO_BASELINE_WHY)
                if verdict is False and "empty" in p2:
                    why += f"; e of the empty file {wall_us(p2['empty']['e']).median:.1f} us"
                goals.append((label, why, verdict))
                continue
            rows = p2[name]
            e, ee, f_, g_ = (wall_us(rows[k]) for k in ("e", "e.empty", "f", "g"))
            t.row("    (e) vok-ar @sparse.rsp -> trivial tool", *us(e), e.n)
            if baseline:
                t.row("    (e0) the same, before (baseline)", "-", "", "", NO_BASELINE_WHY)
            t.row("    (e) of the empty file, vok-ar @empty.rsp", *us(ee), ee.n, "the same rounds")
            t.row("    (f) vok-ar t lib.a -> trivial tool", *us(f_), f_.n, "no @file: baseline")
            t.row("    (g) trivial tool, direct", *us(g_), g_.n)
            t.row("    (h) cat sparse.rsp > tmp/out", "-", "", "", "not run: it reads the whole file")
            r = paired(rows["e"], rows["e.empty"], lambda x, y: x / y)
            note = check(r.median <= SPARSE_GOAL, f"<= {SPARSE_GOAL}", label, f"{r.median:.3f}")
            t.row("    ratio e/e(empty): sparse / empty file", *r.fmt(1.0, 3), r.n, note)
            d = paired(rows["e"], rows["e.empty"], lambda x, y: (x - y) / 1000.0)
            t.row("    e - e(empty)", *us(d), d.n)
            for k, what in (("e", "peak RSS (e)"), ("f", "peak RSS (f), program baseline")):
                m = Stat(r_["maxrss_kb"] for r_ in rows[k])
                t.row(f"    {what}", *m.fmt(1 / 1024, 1, " MiB"), m.n)
            if baseline:
                before_after.append(
                    (f"(e) vok-ar @file, {short}", "not run", f"{e.median / 1000:.2f} ms", f"<= {SPARSE_GOAL} x empty file")
                )
            continue
        rows = p2[name]
        info = sets[name]
        nfiles = len(info["files"])
        fewer = " (fewer than the others: VOK_BENCH_HUGE_ROUNDS)" if name == "huge" else ""
        t.section(
            f"  {title}; {info['args']} arguments, {info['bytes'] / 1e6:.2f} MB in {nfiles} file"
            f"{'s' if nfiles > 1 else ''}; {set_rounds[name]} rounds{fewer}"
        )
        e, f_, g_, h = (wall_us(rows[k]) for k in "efgh")
        named = os.path.basename(info["files"][0])
        t.row(f"    (e) vok-ar @{named} -> trivial tool", *us(e), e.n)
        if baseline:
            e0 = wall_us(rows["e0"])
            t.row("    (e0) the same, before (baseline)", *us(e0), e0.n)
        t.row("    (f) vok-ar t lib.a -> trivial tool", *us(f_), f_.n, "no @file: baseline")
        t.row("    (g) trivial tool, direct", *us(g_), g_.n)
        cat_what = " ".join(os.path.basename(x) for x in info["files"]) if nfiles <= 2 else f"the {nfiles} files"
        t.row(f"    (h) cat {cat_what} > tmp/out", *us(h), h.n, "read-and-write floor")
        own = paired(rows["e"], rows["g"], lambda x, y: (x - y) / 1000.0)
        t.row("    wrapper's own time e-g", *us(own), own.n)
        by_h = {r["round"]: r["wall_ns"] for r in rows["h"]}
        by_g = {r["round"]: r["wall_ns"] for r in rows["g"]}

        def own_ratio(key):
            return Stat(
                (r["wall_ns"] - by_g[r["round"]]) / by_h[r["round"]]
                for r in rows[key]
                if r["round"] in by_h and r["round"] in by_g
            )

        ratio = own_ratio("e")
        note = ""
        if name in OWN_GOAL:
            goal = OWN_GOAL[name]
            note = check(ratio.median <= goal, f"<= {goal}", f"{short}: own time (e-g)/h <= {goal}", f"{ratio.median:.2f}")
        t.row("    ratio (e-g)/h", *ratio.fmt(1.0, 2), ratio.n, note)
        if baseline:
            ratio0 = own_ratio("e0")
            t.row("    ratio (e0-g)/h, before", *ratio0.fmt(1.0, 2), ratio0.n)
            ea = paired(rows["e"], rows["e0"], lambda x, y: x / y)
            note = ""
            if name in E0_GOAL:
                goal = E0_GOAL[name]
                note = check(ea.median <= goal, f"<= {goal:.2f}", f"{short}: e/e0 <= {goal:.2f}", f"{ea.median:.3f}", goals_e0)
            t.row("    ratio e/e0: after / before", *ea.fmt(1.0, 3), ea.n, note)
            before_after.append((f"(e) vok-ar @file, {short}", f"{e0.median / 1000:.2f} ms", f"{e.median / 1000:.2f} ms", ""))
            before_after.append(
                (f"(e - g) / h, {short}", f"{ratio0.median:.2f}", f"{ratio.median:.2f}", f"<= {OWN_GOAL[name]}" if name in OWN_GOAL else "")
            )
        elif name in E0_GOAL:
            needs = "needs a baseline (VOK_BENCH_BASELINE)"
            t.row("    ratio e/e0: after / before", "-", "", "", f"goal <= {E0_GOAL[name]:.2f} {needs}")
            goals_e0.append((f"{short}: e/e0 <= {E0_GOAL[name]:.2f}", needs, None))
        if name in ("big", "huge"):
            # The parts of e, from the micro-benchmarks on the same files.
            wr = micro_stat("new", f"BM_expand_write/{name}")
            t.row("    split: argv_expand_write to the file's descriptor (micro)", *us(wr), wr.n)
            t.row("    split: start, lookups, run, wait (= f)", *us(f_), f_.n)
            rest = e.median - wr.median - f_.median
            t.row("    split: e minus the two above", f"{rest:.1f} us", "", "", "fresh-process page faults, unlink, exit")
        rss = {k: Stat(r["maxrss_kb"] for r in rows[k]) for k in rows}
        t.row("    peak RSS (e)", *rss["e"].fmt(1 / 1024, 1, " MiB"), rss["e"].n)
        if baseline:
            t.row("    peak RSS (e0), before", *rss["e0"].fmt(1 / 1024, 1, " MiB"), rss["e0"].n)
        t.row("    peak RSS (f), program baseline", *rss["f"].fmt(1 / 1024, 1, " MiB"), rss["f"].n)
        t.row("    peak RSS (h), cat", *rss["h"].fmt(1 / 1024, 1, " MiB"), rss["h"].n)
        if info["bytes"] == 0:
            continue
        extra = (rss["e"].median - rss["f"].median) * 1024 / info["bytes"]
        note = ""
        if name in RSS_GOAL:
            limit_kb = rss["f"].median + RSS_GOAL[name] * info["bytes"] / 1024
            note = check(
                rss["e"].median <= limit_kb,
                f"<= {RSS_GOAL[name]}",
                f"{short}: peak RSS <= RSS f + {RSS_GOAL[name]} x files",
                f"{rss['e'].median / 1024:.1f} MiB (limit {limit_kb / 1024:.1f})",
            )
            note += f" (limit {limit_kb / 1024:.1f} MiB)"
        t.row("    (RSS e - RSS f) / file size", f"{extra:.3f} x", "", "", note)
        if baseline:
            extra0 = (rss["e0"].median - rss["f0"].median) * 1024 / info["bytes"]
            t.row("    (RSS e0 - RSS f0) / file size, before", f"{extra0:.3f} x", "", "")
            if name in RSS_GOAL:
                before_after.append(
                    (f"(RSS e - RSS f) / file size, {short}", f"{extra0:.3f}", f"{extra:.3f}", f"<= {RSS_GOAL[name]}")
                )
    goals += goals_e0
    if leftover:
        t.row("  temporary files left behind", str(len(leftover)), "", "", "the wrapper should remove its file")

    runs = f"{a.repetitions} runs" + (", taking turns with the baseline" if baseline else "")
    t.section(f"3. Micro-benchmarks (Google Benchmark, {runs}; files as in 2.)")

    def micro_row(key, name, label, absent=None):
        s_ = micro_stat(key, name)
        if s_.n == 0:
            t.row("  " + label, "absent" if absent else "missing", "", "", absent or "")
            return
        note = ""
        bps = micro_stat(key, name, 1)
        if bps.n:
            note = f"{bps.median / 1e6:.0f} MB/s (IQR {bps.p25 / 1e6:.0f}..{bps.p75 / 1e6:.0f})"
        if s_.median < 1.0:
            t.row("  " + label, *s_.fmt(1000.0, 1, " ns"), s_.n, note)
        else:
            t.row("  " + label, *us(s_), s_.n, note)

    for key, title in micro_bins:
        if baseline:
            t.section("  " + ("this version" if key == "new" else "before (baseline)"))
        for name, label in MICRO_ROWS:
            micro_row(key, name, label)
        share = split_share(key)
        note = ""
        if key == "new":
            note = check(share.median >= 0.10, ">= 0.10", "argv_split / memcpy throughput >= 0.10", f"{share.median:.3f}")
        t.row("  argv_split throughput / memcpy's", *share.fmt(1.0, 3), share.n, note)
        # The temporary response file both ways, open..close with a 1 MiB
        # buffer: expanding into a vector, then argv_write (the wrapper's
        # way before), and argv_expand_write in one pass.
        for name in MICRO_SETS:
            short = SET_TITLES[name][1]
            micro_row(key, f"BM_expand_then_write/{name}", f"{short}: argv_expand_files, then argv_write")
            micro_row(
                key, f"BM_expand_write/{name}", f"{short}: argv_expand_write, one pass", "no argv_expand_write in this library"
            )
            both = [
                r[f"BM_expand_write/{name}"][0] / r[f"BM_expand_then_write/{name}"][0]
                for r in micro_runs[key]
                if f"BM_expand_write/{name}" in r and f"BM_expand_then_write/{name}" in r
            ]
            if both:
                ratio = Stat(both)
                t.row(f"  {short}: one pass / expand then write, per run", *ratio.fmt(1.0, 3), ratio.n)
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
        # The temporary response file: the earlier library's way against
        # this one's one pass.
        for name in MICRO_SETS:
            old = micro_stat("old", f"BM_expand_then_write/{name}")
            new = micro_stat("new", f"BM_expand_write/{name}")
            if old.n and new.n:
                ms = lambda v: f"{v / 1000:.2f} ms" if v >= 1000 else f"{v:.1f} us"
                before_after.append(
                    (f"temporary response file, {SET_TITLES[name][1]} (micro)", ms(old.median), ms(new.median), "")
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
        f"load {load[0]:.1f}; processes: {a.rounds} interleaved rounds (part 1); part 2: {a.rsp_rounds} "
        f"(200,000 arguments), {a.huge_rounds} (1,000,000), {a.small_rounds} (small, deep, many), "
        f"{a.sparse_rounds} (empty, sparse)"
    )
    print()
    print(head)
    print(t.text())
    print("Goals:")
    for what, value, ok in goals:
        verdict = "not checked" if ok is None else ("met" if ok else "MISSED")
        print(f"  {what:<48} {value:<32} {verdict}")
    print(f"  {'wait cost (c-a, trivial tool)':<48} {wait_cost.median:.1f} us (IQR {wait_cost.p25:.1f}..{wait_cost.p75:.1f})")
    if before_after:
        print("Before and after (medians of this run):")
        for what, old, new, goal in before_after:
            print(f"  {what:<52} {old:>12} {new:>12}  {goal}")

    with open(os.path.join(work, "results.md"), "w") as fmd:
        fmd.write(head + "\n\n" + t.markdown() + "\n\nGoals:\n\n")
        for what, value, ok in goals:
            verdict = "not checked" if ok is None else ("met" if ok else "MISSED")
            fmd.write(f"- {what}: {value}, {verdict}\n")
        fmd.write(f"- wait cost (c-a, trivial tool): {wait_cost.median:.1f} us\n")
        if before_after:
            fmd.write("\n| figure | before | after | goal |\n|---|---:|---:|---|\n")
            for what, old, new, goal in before_after:
                fmd.write(f"| {what} | {old} | {new} | {goal} |\n")
    print(f"(tables also in {os.path.join(work, 'results.md')}; raw runs in {work}/*.csv, micro-*.json)")
    print(f"bench: {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
