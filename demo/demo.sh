#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Uses the staged wrappers on a small sample: compiles a few C files, builds
# archives with vok-ar (once through a response file whose member names hold
# a space, quotes and a backslash), lists them with vok-nm, indexes one with
# vok-ranlib, links a program against it and runs it.
#
# Usage: demo.sh <directory of the staged wrappers> <work directory> <C compiler> [<program prefix>]
# (the wrappers are <program prefix>vok-ar, ...: the build's VOK_PROGRAM_PREFIX)
set -euo pipefail

if (($# != 3 && $# != 4)); then
  echo "usage: $0 <staged bin directory> <work directory> <C compiler> [<program prefix>]" >&2
  exit 2
fi
bin=$1
work=$2
cc=$3
prefix=${4:-}
src=$(cd "$(dirname "$0")/src" && pwd)

step() { printf '\n==> %s\n' "$*"; }
run() {
  printf '$'
  printf ' %q' "$@"
  printf '\n'
  "$@"
}

rm -rf "$work"
mkdir -p "$work"
cd "$work"
# The test plug-in notes every load here: proof that the real tools got it.
export VOK_TEST_PLUGIN_LOG=$work/plugin.log

step "The staged toolchain tree"
stage=$(cd "$bin/../.." && pwd)
(cd "$stage" && find . -mindepth 1 \( -type f -o -type l \) | sort | while read -r f; do
  if [[ -L $f ]]; then echo "  $f -> $(readlink "$f")"; else echo "  $f"; fi
done)

step "Compile the sample sources"
for f in greet count main; do
  run "$cc" -O2 -c "$src/$f.c" -o "$f.o"
done

step "Archive them with vok-ar (the wrapper adds --plugin and the dash)"
run "$bin/${prefix}vok-ar" rcs libdemo.a greet.o count.o
run "$bin/${prefix}vok-ar" t libdemo.a

step "Archive copies with awkward names through a response file"
cp greet.o 'my greet.o'
cp count.o "it's a \"quoted\" name.o"
cp count.o 'back\slash.o'
cat >members.rsp <<'RSP'
my\ greet.o
"it's a \"quoted\" name.o"
'back\slash.o'
RSP
echo "members.rsp holds:"
sed 's/^/  /' members.rsp
run "$bin/${prefix}vok-ar" rcs libodd.a @members.rsp
run "$bin/${prefix}vok-ar" t libodd.a
"$bin/${prefix}vok-ar" t libodd.a >members.list
printf '%s\n' 'my greet.o' "it's a \"quoted\" name.o" 'back\slash.o' >members.expected
if ! cmp -s members.list members.expected; then
  echo "demo: the archive's member names differ from the response file's" >&2
  exit 1
fi

step "List the archive's symbols with vok-nm"
run "$bin/${prefix}vok-nm" libdemo.a

step "Index it with vok-ranlib"
run "$bin/${prefix}vok-ranlib" libdemo.a
run "$bin/${prefix}vok-nm" --print-armap libdemo.a

step "Link a program against the archive and run it"
run "$cc" main.o -L. -ldemo -o demo
run ./demo "response file"

step "Plug-in loads recorded by the tools (count, line)"
sort plugin.log | uniq -c | sed 's/^/ /'
for tool in ar nm ranlib; do
  if ! grep -qx "onload $tool" plugin.log; then
    echo "demo: $tool never loaded the plug-in" >&2
    exit 1
  fi
done
printf '\nDemo finished: the wrappers ran ar, nm and ranlib with the plug-in.\n'
