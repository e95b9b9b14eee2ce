#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""Draws lto.py's medians: time against members, both axes logarithmic.

    plot_lto.py [--gnuplot PATH] SUMMARY.csv OUT.png

One line per command (median, with its interquartile range as error bars)
and two dashed guides through ar's smallest point, growing as n and as n^2,
to read the slopes against.
"""

import argparse
import csv
import subprocess

# command, title, colour, dash type: a wrapper solid, the tool it runs,
# run directly, dashed in the same colour.
LABELS = (
    ("vok-ar", "vok-ar rcs (vok's plug-in)", "#7b2fbf", 1),
    ("ar", "ar rcs --plugin LLVMgold.so", "#7b2fbf", 2),
    ("llvm-ar", "llvm-ar rcs", "#1a9850", 1),
    ("vok-ranlib", "vok-ranlib", "#d95f02", 1),
    ("ranlib", "ranlib --plugin LLVMgold.so", "#d95f02", 2),
    ("vok-nm", "vok-nm", "#1f78b4", 1),
    ("nm", "nm --plugin LLVMgold.so", "#1f78b4", 2),
)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gnuplot", default="gnuplot")
    ap.add_argument("summary")
    ap.add_argument("out")
    a = ap.parse_args()
    data = {}
    with open(a.summary) as f:
        for r in csv.DictReader(f):
            data.setdefault(r["command"], []).append((int(r["members"]), float(r["median_s"]), float(r["p25_s"]), float(r["p75_s"])))
    script = [
        "set terminal pngcairo size 900,560 font ',10'",
        f"set output '{a.out}'",
        "set logscale xy",
        "set format x '%.0s%c'",
        "set xlabel 'archive members'",
        "set ylabel 'wall time per run (s)'",
        "set title 'LTO archive of clang 14 -flto objects: median and IQR per command'",
        "set key top left",
        "set grid",
    ]
    sizes = sorted({n for rows in data.values() for n, *_ in rows})
    script.append(f"set xrange [{sizes[0] / 1.5}:{sizes[-1] * 1.5}]")
    plots = []
    for name, label, colour, dash in LABELS:
        if name not in data:
            continue
        script.append(f"${name.replace('-', '_')} << EOD")
        script += [f"{n} {m} {lo} {hi}" for n, m, lo, hi in sorted(data[name])]
        script.append("EOD")
        plots.append(f"${name.replace('-', '_')} using 1:2:3:4 with yerrorlines lw 2 lc rgb '{colour}' dt {dash} title \"{label}\"")
    if "ar" in data and len(sizes) > 1:
        n0, t0 = min(data["ar"])[:2]
        plots.append(f"[{sizes[0]}:{sizes[-1]}] {t0} * (x / {n0}) dt 2 lc 'gray40' title 'grows as n (through ar)'")
        plots.append(f"[{sizes[0]}:{sizes[-1]}] {t0} * (x / {n0})**2 dt 3 lc 'gray40' title 'grows as n^2 (through ar)'")
    script.append("plot " + ", \\\n     ".join(plots))
    subprocess.run([a.gnuplot], input="\n".join(script) + "\n", text=True, check=True)
    print(f"plot: {a.out}")


if __name__ == "__main__":
    main()
