#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""The cost of an LTO archive at scale.

For each member count (VOK_BENCH_LTO_MEMBERS, default 1000,10000; the full
set is 1000,10000,100000) one harness run times, in interleaved rounds:

  vok-ar rcs OUT @members          with vok's plug-in (staged tree)
  ar rcs --plugin LLVMgold.so ...  the same tool, its plug-in named directly
  llvm-ar rcs OUT @members         LLVM's archiver, which reads bitcode itself
  vok-nm LIB / nm --plugin ...     listing the archive
  vok-ranlib LIBR / ranlib --plugin ...  rewriting its index

OUT is removed before every run (bench_harness -r), so every `rcs` builds
a new archive. The members are clang -flto objects of a few small
functions each: one object is compiled, and the others are copies of it
with its symbol names changed (see make_objects). Before anything is timed,
the index of every archive made (by vok-ar, ar, llvm-ar, and vok-ranlib on
an archive without one) is read and must name each member's symbols at
that member, and vok-nm's listing must hold every symbol.

The table follows run.py: medians with their interquartile ranges, ratios
taken per round. It goes to work/lto/results.md, the medians to
work/lto/summary.csv (which plot_lto.py draws), the raw runs to
work/lto/lto-<members>.csv.
"""

import argparse
import hashlib
import math
import os
import shutil
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import Stat, Table, paired  # noqa: E402

# One member's source. ID stands for the member's number, six digits; every
# name holding it lives once in the bitcode's string table, so a copy with
# ID replaced by another number of the same width is the same object with
# other symbol names.
ID = b"m000000"
SOURCE = """\
int m000000_a(int x) { return x * 3 + 1; }
int m000000_b(int x) { return m000000_a(x) ^ 0x55; }
long m000000_c(long x, long y) { return x > y ? x - y : y - x; }
int m000000_d = 42;
"""
SUFFIXES = ("a", "b", "c", "d")
GOAL = 1.02


def member_id(i):
    return b"m%06d" % i


def member_name(i):
    return f"m{i:06d}.o"


def make_objects(clang, triplet, objdir, count):
    """objdir/m000000.o .. : count clang -flto objects, the first compiled,
    the others copies of it with ID replaced. Kept between runs while the
    compiled template stays the same bytes."""
    os.makedirs(objdir, exist_ok=True)
    src = os.path.join(objdir, "template.c")
    with open(src, "w") as f:
        f.write(SOURCE)
    tmpl = os.path.join(objdir, "template.o")
    subprocess.run([clang, f"--target={triplet}", "-O2", "-flto", "-c", src, "-o", tmpl], check=True)
    with open(tmpl, "rb") as f:
        data = f.read()
    if data.count(ID) != len(SUFFIXES):
        sys.exit(f"bench: {tmpl} holds {ID.decode()} {data.count(ID)} times, not {len(SUFFIXES)}: cannot rename copies")
    stamp = os.path.join(objdir, "stamp")
    digest = hashlib.sha256(data).hexdigest()
    have = 0
    if os.path.exists(stamp):
        with open(stamp) as f:
            old, n = f.read().split()
        if old == digest:
            have = int(n)
    if have >= count:
        return len(data), 0.0
    started = time.monotonic()
    for i in range(have, count):
        with open(os.path.join(objdir, member_name(i)), "wb") as f:
            f.write(data.replace(ID, member_id(i)))
    with open(stamp, "w") as f:
        f.write(f"{digest} {count}\n")
    return len(data), time.monotonic() - started


# ---------------------------------------------------------------- checks


def read_archive(path):
    """(members [(name, header offset)], index [(symbol, member offset)])
    of a System V/GNU archive; index is None when it has none."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"!<arch>\n"):
        sys.exit(f"bench: {path} is not an archive")
    pos, members, index, longnames = 8, [], None, b""
    while pos + 60 <= len(data):
        name = data[pos : pos + 16].rstrip(b" ")
        size = int(data[pos + 48 : pos + 58])
        body = data[pos + 60 : pos + 60 + size]
        if name in (b"/", b"/SYM64/"):
            width = 4 if name == b"/" else 8
            fmt = ">I" if width == 4 else ">Q"
            (n,) = struct.unpack_from(fmt, body, 0)
            offsets = [struct.unpack_from(fmt, body, width * (1 + k))[0] for k in range(n)]
            names = body[width * (1 + n) :].split(b"\0")[:n]
            index = list(zip(names, offsets))
        elif name == b"//":
            longnames = body
        else:
            if name.startswith(b"/") and name[1:].isdigit():
                start = int(name[1:])
                name = longnames[start : longnames.index(b"\n", start)]
            members.append((name.rstrip(b"/").decode(), pos))
        pos += 60 + size + (size & 1)
    return members, index


def check_archive(path, count, who):
    """The archive holds members 0..count-1 in order, and its index names
    each member's symbols at that member and nothing else."""
    members, index = read_archive(path)
    names = [m for m, _ in members]
    if names != [member_name(i) for i in range(count)]:
        sys.exit(f"bench: {who}: {path} holds {len(names)} members, not m000000.o .. in order")
    if index is None:
        sys.exit(f"bench: {who}: {path} has no index")
    want = {}
    for i, (_, off) in enumerate(members):
        for s in SUFFIXES:
            want[member_id(i) + b"_" + s.encode()] = off
    got = dict(index)
    if len(index) != len(want) or got != want:
        missing = [s.decode() for s in want if got.get(s) != want[s]][:3]
        sys.exit(f"bench: {who}: index of {path} has {len(index)} entries, not {len(want)}; wrong or missing: {missing}")
    return len(index)


def check_listing(text, count, who):
    """Every member's symbols appear in the listing, each once."""
    want = {(member_id(i) + b"_" + s.encode()).decode() for i in range(count) for s in SUFFIXES}
    got = [line.split()[-1] for line in text.splitlines() if line.strip() and not line.endswith(":")]
    if len(got) != len(want) or set(got) != want:
        sys.exit(f"bench: {who}: the listing holds {len(got)} symbols, not the {len(want)} of the members")


# ---------------------------------------------------------------- staging


def stage(root, a):
    """An installed toolchain moved to root: the three wrappers in bin/ under
    their program names (those of the build's files), the
    plug-in in lib/vok/T/R/ (with its libzarn_plugin.d/ of links to the LLVM
    plug-ins), the real tools as T/bin/ar, nm, ranlib."""
    if os.path.exists(root):
        shutil.rmtree(root)
    bindir = os.path.join(root, "bin")
    plugdir = os.path.join(root, "lib", "vok", a.triplet, a.release)
    tooldir = os.path.join(root, a.triplet, "bin")
    for d in (bindir, plugdir, tooldir):
        os.makedirs(d)
    wrappers = {t: os.path.join(bindir, os.path.basename(getattr(a, f"vok_{t}"))) for t in ("ar", "nm", "ranlib")}
    for tool in ("ar", "nm", "ranlib"):
        shutil.copy2(getattr(a, f"vok_{tool}"), wrappers[tool])
        shutil.copy2(os.path.realpath(shutil.which(getattr(a, tool))), os.path.join(tooldir, tool))
    plugin = os.path.join(plugdir, "libzarn_plugin.so")
    if a.plugin:
        shutil.copy2(a.plugin, plugin)
        confdir = os.path.join(plugdir, "libzarn_plugin.d")
        os.makedirs(confdir)
        for major, path in ((14, a.gold14), (19, a.gold19)):
            if path and os.path.exists(path):
                os.symlink(path, os.path.join(confdir, f"llvm-{major}.so"))
        what = "vok's plug-in (libzarn_plugin.d: " + ", ".join(sorted(os.listdir(confdir))) + ")"
    else:
        os.symlink(a.gold14, plugin)
        what = f"a link to {a.gold14} (vok's own plug-in not built)"
    return wrappers, what


# ---------------------------------------------------------------- harness


def harness(a, commands, cwd, csvfile, rounds, warmup, remove):
    """commands: [(name, argv)]. One harness run in cwd; {name: [rows]}."""
    cmdfile = csvfile[: -len(".csv")] + ".commands"
    with open(cmdfile, "w") as f:
        for name, argv in commands:
            f.write("\t".join([name, "-"] + argv) + "\n")
    with open(csvfile, "w") as out:
        subprocess.run([a.harness, "-w", str(warmup), "-n", str(rounds), "-r", remove, cmdfile], stdout=out, check=True, cwd=cwd)
    rows = {}
    with open(csvfile) as f:
        header = f.readline().strip().split(",")
        for line in f:
            r = dict(zip(header, line.strip().split(",")))
            rows.setdefault(r["name"], []).append({k: int(v) for k, v in r.items() if k != "name"})
    for name, rs in rows.items():
        bad = [r for r in rs if r["status"] != 0]
        if bad:
            sys.exit(f"bench: {name} failed in {len(bad)} of {len(rs)} runs (wait status {bad[0]['status']})")
    return rows


COMMANDS = (
    ("vok-ar", "vok-ar rcs, vok's plug-in"),
    ("ar", "ar rcs --plugin LLVMgold.so, direct"),
    ("llvm-ar", "llvm-ar rcs"),
    ("vok-nm", "vok-nm lib.a"),
    ("nm", "nm --plugin LLVMgold.so lib.a, direct"),
    ("vok-ranlib", "vok-ranlib lib.a"),
    ("ranlib", "ranlib --plugin LLVMgold.so lib.a, direct"),
)
RATIOS = (
    ("vok-ar", "ar", "vok-ar / ar --plugin"),
    ("vok-ar", "llvm-ar", "vok-ar / llvm-ar"),
    ("ar", "llvm-ar", "ar --plugin / llvm-ar"),
    ("vok-nm", "nm", "vok-nm / nm --plugin"),
    ("vok-ranlib", "ranlib", "vok-ranlib / ranlib --plugin"),
)


def run_size(a, wrappers, real, objdir, work, n, rounds):
    """Checks, then times, the archives of n members; {name: [rows]}."""
    rsp = os.path.join(work, f"members-{n}.rsp")
    with open(rsp, "w") as f:
        f.write("\n".join(member_name(i) for i in range(n)) + "\n")
    out = os.path.join(work, "out.a")
    lib = os.path.join(work, f"lib-{n}.a")
    libr = os.path.join(work, f"lib-{n}-ranlib.a")
    gold = ["--plugin", a.gold14]
    cmds = {
        "vok-ar": [wrappers["ar"], "rcs", out, "@" + rsp],
        "ar": [real["ar"], "rcs"] + gold + [out, "@" + rsp],
        "llvm-ar": [a.llvm_ar, "rcs", out, "@" + rsp],
        "vok-nm": [wrappers["nm"], lib],
        "nm": [real["nm"]] + gold + [lib],
        "vok-ranlib": [wrappers["ranlib"], libr],
        "ranlib": [real["ranlib"]] + gold + [libr],
    }
    # The checks: one archive per archiver, vok-ranlib on one without an
    # index (llvm-ar's S), and vok-nm's listing.
    started = time.monotonic()
    for tool in ("vok-ar", "ar", "llvm-ar"):
        if os.path.exists(out):
            os.remove(out)
        subprocess.run(cmds[tool], check=True, cwd=objdir)
        entries = check_archive(out, n, tool)
        if tool == "vok-ar":
            shutil.move(out, lib)
    if os.path.exists(libr):
        os.remove(libr)
    subprocess.run([a.llvm_ar, "rcS", libr, "@" + rsp], check=True, cwd=objdir)
    if read_archive(libr)[1] is not None:
        sys.exit(f"bench: llvm-ar rcS {libr} wrote an index")
    subprocess.run(cmds["vok-ranlib"], check=True)
    check_archive(libr, n, "vok-ranlib")
    listing = subprocess.run(cmds["vok-nm"], check=True, capture_output=True, text=True).stdout
    check_listing(listing, n, "vok-nm")
    checked = time.monotonic() - started
    print(f"bench: lto, {n} members: each index holds the {entries} symbols at their members ({checked:.0f} s)", flush=True)
    print(f"bench: lto, {n} members: {len(cmds)} commands x {rounds} rounds ...", flush=True)
    started = time.monotonic()
    # One warm-up round where a round is short; above 10,000 members a round
    # takes minutes, and the checks above have just read every file.
    warmup = 1 if n <= 10000 else 0
    rows = harness(a, list(cmds.items()), objdir, os.path.join(work, f"lto-{n}.csv"), rounds, warmup, out)
    if os.path.exists(out):
        os.remove(out)
    return rows, checked, time.monotonic() - started


def growth(sizes, medians):
    """Exponent k of t ~ n^k between neighbouring sizes."""
    return [
        (n0, n1, math.log(medians[n1] / medians[n0]) / math.log(n1 / n0)) for n0, n1 in zip(sizes, sizes[1:])
    ]


def main():
    ap = argparse.ArgumentParser()
    for opt in ("harness", "vok-ar", "vok-nm", "vok-ranlib", "clang", "llvm-ar", "gold14", "triplet", "release", "workdir"):
        ap.add_argument("--" + opt, required=True)
    ap.add_argument("--plugin", default="", help="vok's plug-in; empty: a link to the LLVM 14 plug-in in its place")
    ap.add_argument("--gold19", default="")
    ap.add_argument("--ar", default="ar")
    ap.add_argument("--nm", default="nm")
    ap.add_argument("--ranlib", default="ranlib")
    ap.add_argument("--members", default=os.environ.get("VOK_BENCH_LTO_MEMBERS", "1000,10000"))
    # Rounds per member count: a run of ar at 100,000 members takes minutes.
    ap.add_argument("--rounds", default=os.environ.get("VOK_BENCH_LTO_ROUNDS", "1000:20,10000:7,100000:2"))
    a = ap.parse_args()
    for opt in ("harness", "vok_ar", "vok_nm", "vok_ranlib", "plugin"):
        if getattr(a, opt):
            setattr(a, opt, os.path.abspath(getattr(a, opt)))
    # The harness spawns a path, not a name to look up.
    a.llvm_ar = shutil.which(a.llvm_ar) or sys.exit(f"bench: {a.llvm_ar} not found")
    sizes = sorted(int(s) for s in a.members.split(","))
    rounds_by = {int(k): int(v) for k, v in (p.split(":") for p in a.rounds.split(","))}
    started = time.monotonic()

    work = os.path.join(os.path.abspath(a.workdir), "lto")
    os.makedirs(work, exist_ok=True)
    objdir = os.path.join(work, "objects")
    wrappers, plugin_what = stage(os.path.join(work, "stage"), a)
    real = {t: os.path.join(work, "stage", a.triplet, "bin", t) for t in ("ar", "nm", "ranlib")}
    size, made_s = make_objects(a.clang, a.triplet, objdir, max(sizes))
    print(f"bench: lto: {max(sizes)} objects of {size} bytes ready ({made_s:.1f} s to copy)", flush=True)

    results, times = {}, {}
    for n in sizes:
        rounds = rounds_by.get(n, min(rounds_by.values()))
        rows, checked, timed = run_size(a, wrappers, real, objdir, work, n, rounds)
        results[n] = rows
        times[n] = (checked, timed, rounds)

    t = Table()
    sec = lambda s: s.fmt(1e-9, 3, " s")
    goals = []
    medians = {name: {} for name, _ in COMMANDS}
    summary = ["members,command,median_s,p25_s,p75_s,maxrss_mib,user_s,sys_s"]
    for n in sizes:
        rows = results[n]
        checked, timed, rounds = times[n]
        t.section(f"{n:,} members ({rounds} rounds; checks {checked:.0f} s, timed runs {timed:.0f} s)")
        for name, label in COMMANDS:
            s = Stat(r["wall_ns"] for r in rows[name])
            rss = Stat(r["maxrss_kb"] / 1024 for r in rows[name])
            user = Stat(r["user_us"] / 1e6 for r in rows[name])
            system = Stat(r["sys_us"] / 1e6 for r in rows[name])
            medians[name][n] = s.median
            per = s.median / n / 1000
            note = f"{per:.1f} us/member; user {user.median:.2f} s, sys {system.median:.2f} s; peak RSS {rss.median:.0f} MiB"
            t.row("  " + label, *sec(s), s.n, note)
            summary.append(
                f"{n},{name},{s.median / 1e9:.6f},{s.p25 / 1e9:.6f},{s.p75 / 1e9:.6f},{rss.median:.1f},"
                f"{user.median:.6f},{system.median:.6f}"
            )
        for num, den, label in RATIOS:
            r = paired(rows[num], rows[den], lambda x, y: x / y)
            note = ""
            if (num, den) == ("vok-ar", "ar"):
                ok = r.median <= GOAL
                goals.append((f"{n:,} members: vok-ar / ar --plugin <= {GOAL}", f"{r.median:.3f}", ok))
                note = f"goal <= {GOAL}: " + ("met" if ok else "MISSED")
            t.row("  ratio " + label, *r.fmt(1.0, 3), r.n, note)

    head = (
        f"LTO archives, {time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}; "
        f"members: clang -flto objects of {size} bytes, {len(SUFFIXES)} symbols each; plug-in of vok-ar: {plugin_what}"
    )
    lines = [head, "", t.markdown(), "", "Goals:", ""]
    lines += [f"- {w}: {v}, {'met' if ok else 'MISSED'}" for w, v, ok in goals]
    if len(sizes) > 1:
        lines += ["", "Growth, t ~ members^k between neighbouring sizes:", ""]
        for name in ("ar", "llvm-ar", "nm", "ranlib"):
            ks = ", ".join(f"{n0:,}..{n1:,}: k = {k:.2f}" for n0, n1, k in growth(sizes, medians[name]))
            lines.append(f"- {name}: {ks}")
    lines += ["", "Time per member count (checks + timed rounds):", ""]
    lines += [f"- {n:,}: {c + w:.0f} s ({c:.0f} + {w:.0f}, {r} rounds)" for n, (c, w, r) in times.items()]
    text = "\n".join(lines) + "\n"
    print()
    print(head)
    print(t.text())
    print("\n".join(lines[lines.index("Goals:") :]))
    with open(os.path.join(work, "results.md"), "w") as f:
        f.write(text)
    with open(os.path.join(work, "summary.csv"), "w") as f:
        f.write("\n".join(summary) + "\n")
    print(f"(table also in {work}/results.md; medians in {work}/summary.csv; raw runs in {work}/lto-*.csv)")
    print(f"bench: lto: {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
