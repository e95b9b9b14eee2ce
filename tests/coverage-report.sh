#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Line and branch coverage of the project's own sources (support, search,
# argv, pex, driver, plugin, rtstart), per folder, from gcc's counters in a build
# made with VOK_COVERAGE=ON (the coverage preset). Needs gcov and gcovr.
#
#   bash tests/coverage-report.sh --run    counters reset, then
#                                          cmake --workflow --preset coverage
#                                          (configure, build, all tests),
#                                          then the table
#   bash tests/coverage-report.sh [<dir>]  the table of the counters in <dir>
#                                          (default build/coverage)
#
# Every process that runs instrumented code adds its counts to the .gcda
# files beside the object files when it exits, the wrappers that the tests
# start included. The counts of all runs since the last reset add up (an
# object that is rebuilt starts over), so the workflow alone, run twice,
# reports the union of both runs. A process that ends by a signal, or by
# _exit, writes nothing.
#
# Counted: the sources of the seven folders and the private headers beside
# them (not the tests, not GoogleTest, not system headers). Branches are
# gcc's branches as gcovr reports them, less those that only an exception
# can take (--exclude-throw-branches) and those on lines without code of
# their own, such as a closing brace (--exclude-unreachable-branches).
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
cd "$source_dir"

run=0
build_dir=build/coverage
for arg in "$@"; do
  case $arg in
    --run) run=1 ;;
    -h | --help)
      sed -n '3,12p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    -*)
      echo "coverage-report.sh: unknown option $arg" >&2
      exit 2
      ;;
    *) build_dir=$arg ;;
  esac
done
folders=(support search argv pex driver plugin rtstart)

if ((run)); then
  if [[ $build_dir != build/coverage ]]; then
    echo "coverage-report.sh: --run builds in build/coverage, the coverage preset's directory" >&2
    exit 2
  fi
  if [[ -d $build_dir ]]; then
    find "$build_dir" -name '*.gcda' -delete
  fi
  start=$SECONDS
  cmake --workflow --preset coverage
  echo "workflow: $((SECONDS - start)) s"
fi

command -v gcovr > /dev/null || {
  echo "coverage-report.sh: gcovr not found (apt-get install gcovr)" >&2
  exit 1
}
[[ -f $build_dir/CMakeCache.txt ]] || {
  echo "coverage-report.sh: no build in $build_dir" >&2
  exit 1
}
grep -q '^VOK_COVERAGE:BOOL=ON$' "$build_dir/CMakeCache.txt" || {
  echo "coverage-report.sh: $build_dir is not a VOK_COVERAGE build" >&2
  exit 1
}

filters=()
for folder in "${folders[@]}"; do filters+=(--filter "$folder/"); done
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
# The build directory is named as the one place to look for counters:
# gcovr would otherwise also search the whole source tree, and add up the
# counters of any other build in it.
gcovr --root . --object-directory "$build_dir" "${filters[@]}" \
  --exclude-throw-branches --exclude-unreachable-branches \
  --json-summary "$summary" "$build_dir" > /dev/null

python3 - "$summary" "${folders[@]}" << 'EOF'
import json
import sys

summary = json.load(open(sys.argv[1]))
folders = sys.argv[2:]
keys = ("line_covered", "line_total", "branch_covered", "branch_total")
sums = {folder: dict.fromkeys(keys, 0) for folder in folders + ["all"]}
for entry in summary["files"]:
    folder = entry["filename"].split("/")[0]
    for row in (folder, "all"):
        for key in keys:
            sums[row][key] += entry[key]


def cell(covered, total):
    percent = f"{100.0 * covered / total:5.1f}%" if total else "    -"
    return f"{covered:>5} / {total:<5} {percent}"


print(f"{'folder':<8}  {'lines':<20}  {'branches':<20}")
for row in folders + ["all"]:
    s = sums[row]
    print(f"{row:<8}  {cell(s['line_covered'], s['line_total'])}  {cell(s['branch_covered'], s['branch_total'])}")
EOF
