#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Checks the wrappers with a real link-time-optimisation plug-in on a tree
# that holds them, the tools they run and the plug-in:
#
#   <root>/usr/bin/vok-ar, vok-nm, vok-ranlib
#   <root>/usr/lib/vok/<triplet>/<release>/libzarn_plugin.so
#   <root>/usr/<triplet>/bin/ar, nm, ranlib
#
# The callers make the tree: tests/real_lto_test.cpp stages one from the
# build, check-real-lto-armhf.sh unpacks the armhf package beside an armhf
# root, check-install.sh installs the packages (on this machine, and in a
# copy of that root).
#
# LLVM bitcode objects, full and thin LTO: two library members, one of them
# "two part.o", and a main.o calling both. Each row of the table below
# builds lib.a in a directory of its own; then vok-nm lists both members and
# exactly the two functions, the archive's symbol index as stored holds
# both, the LTO link succeeds, the program prints the expected line, main
# calls neither function any more (inlined across the objects), and the
# wrappers leave nothing in their TMPDIR. A control row (the tree's plain
# ar, no plug-in) must have neither function in its index and must not
# link, and the tree's plain nm must not read a bitcode object.
#
# The wrappers run as `<emulator>... <root>/usr/bin/vok-<tool>` with a PATH
# of failing decoys (they must take the tree's tools), a TMPDIR of the row's
# own and no TMP, TEMP or VOK_* variable.
#
# Usage: check-lto-archive.sh <root> [<emulator>...]
#        check-lto-archive.sh --index <archive>   prints the names of its index
# The objects' target comes from the environment; each variable that is
# set, even empty, replaces its default (32-bit ARM, the wrappers' target):
#   VOK_LTO_TRIPLET  <triplet> in the tree's paths   (arm-linux-gnueabihf)
#   VOK_LTO_CC       the compiler                    (clang)
#   VOK_LTO_CFLAGS   its target options              (--target=<triplet> ...)
#   VOK_LTO_LDFLAGS  options of the LTO link         (-fuse-ld=gold -Wl,--sysroot=/)
#   VOK_LTO_RUN      what runs the program           (qemu-arm -L /usr/<triplet>)
#   VOK_LTO_OBJDUMP  the disassembler                (<triplet>-objdump)
#   VOK_LTO_NO_CONTROL=<reason>  the tree's plain tools load a plug-in by
#     themselves, as installed binutils do from their own plug-in directory:
#     the control rows are skipped with that reason.
set -euo pipefail

me=check-lto-archive
fail() {
  echo "$me: $*" >&2
  exit 1
}

# archive_index <archive>: the names in the archive's symbol index as
# stored, one a line; nothing when it has none. Read here rather than by a
# tool, since a tool might rebuild the index from members it can read. The
# index is the first member, named "/" (32-bit numbers) or "/SYM64/"
# (64-bit): the count, the members' offsets, then the names, each ending in
# NUL. A thin archive (members left in their files) has the same index.
archive_index() {
  local archive=$1 magic header width size count names
  magic=$(head -c 8 "$archive") || return 1
  [[ $magic == '!<arch>' || $magic == '!<thin>' ]] || {
    echo "$archive is no archive" >&2
    return 1
  }
  header=$(dd if="$archive" iflag=skip_bytes,count_bytes skip=8 count=60 status=none)
  case ${header:0:16} in
    '/ '*) width=4 ;;
    '/SYM64/ '*) width=8 ;;
    *) return 0 ;;
  esac
  size=$((10#$(tr -d ' ' <<<"${header:48:10}")))
  count=$(dd if="$archive" iflag=skip_bytes,count_bytes skip=68 count="$width" status=none |
    od -An -tu1 -v | awk '{for (i = 1; i <= NF; i++) n = n * 256 + $i} END {print n + 0}')
  ((size >= width * (count + 1))) || {
    echo "$archive: an index of $count names in $size bytes" >&2
    return 1
  }
  mapfile -t names < <(dd if="$archive" iflag=skip_bytes,count_bytes skip=$((68 + width * (count + 1))) \
    count=$((size - width * (count + 1))) status=none | tr '\0' '\n' | sed '/^$/d')
  ((${#names[@]} == count)) || {
    echo "$archive: the index announces $count names and holds ${#names[@]}" >&2
    return 1
  }
  ((count == 0)) || printf '%s\n' "${names[@]}"
}

if [[ ${1:-} == --index ]]; then
  (($# == 2)) || fail "usage: $me --index <archive>"
  archive_index "$2" || exit 1
  exit 0
fi

(($# >= 1)) || fail "usage: $me <root> [<emulator>...]"
[[ -d $1 ]] || fail "no tree $1"
root=$(cd "$1" && pwd)
root=${root%/} # "" for "/": the paths below start with /usr
shift
emulator=("$@")
# The tools' messages in English, and no locale files from the machine
# looked up by emulated programs.
export LC_ALL=C

triplet=${VOK_LTO_TRIPLET:-arm-linux-gnueabihf}
arm_cflags="--target=$triplet --sysroot=/usr/$triplet --gcc-toolchain=/usr -march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard"
# The cross C library's linker scripts name their members by absolute
# paths, hence the linker's own sysroot "/".
arm_ldflags="-fuse-ld=gold -Wl,--sysroot=/"
arm_run="qemu-arm -L /usr/$triplet"
read -r -a cc <<<"${VOK_LTO_CC-clang}"
read -r -a cflags <<<"${VOK_LTO_CFLAGS-$arm_cflags}"
read -r -a ldflags <<<"${VOK_LTO_LDFLAGS-$arm_ldflags}"
read -r -a run <<<"${VOK_LTO_RUN-$arm_run}"
read -r -a objdump <<<"${VOK_LTO_OBJDUMP-$triplet-objdump}"
no_control=${VOK_LTO_NO_CONTROL:-}

for tool in "${cc[0]}" "${objdump[0]}" ${run[0]:+"${run[0]}"} dd od; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
# The wrappers' PATH holds only the decoys: the emulator by its path.
if ((${#emulator[@]})); then
  emulator[0]=$(command -v "${emulator[0]}") || fail "the emulator ${emulator[0]} is not installed"
fi
for tool in ar nm ranlib; do
  [[ -x $root/usr/bin/vok-$tool ]] || fail "the tree has no usr/bin/vok-$tool"
  [[ -x $root/usr/$triplet/bin/$tool ]] || fail "the tree has no usr/$triplet/bin/$tool"
done
compgen -G "$root/usr/lib/vok/$triplet/*/libzarn_plugin.so" >/dev/null ||
  fail "the tree has no usr/lib/vok/$triplet/<release>/libzarn_plugin.so"

work=$(mktemp -d "${TMPDIR:-/tmp}/vok-lto-archive.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Tools of the same names in PATH that fail loudly.
decoy=$work/decoy
mkdir -p "$decoy"
for tool in ar nm ranlib; do
  printf '#!/bin/sh\necho "decoy %s ran" >&2\nexit 42\n' "$tool" >"$decoy/$tool"
  chmod +x "$decoy/$tool"
done

# ---- Bitcode objects --------------------------------------------------------

functions=(lto_one lto_two)
# main is run with no argument: lto_one(lto_two(4)) = (4 * 7 + 1) * 3.
expected_output="lto_one(lto_two(4)) = 87"
src=$work/src
mkdir -p "$src"
printf 'int lto_one(int x) { return x * 3; }\n' >"$src/one.c"
printf 'int lto_two(int x) { return x * 7 + 1; }\n' >"$src/two part.c"
cat >"$src/main.c" <<'EOF'
#include <stdio.h>
int lto_one(int);
int lto_two(int);
int main(int argc, char **argv) {
  (void)argv;
  printf("lto_one(lto_two(4)) = %d\n", lto_one(lto_two(argc + 3)));
  return 0;
}
EOF

variants=(full thin)
lto_flag() { [[ $1 == full ]] && echo -flto || echo -flto=thin; }
for variant in "${variants[@]}"; do
  mkdir -p "$work/$variant"
  for name in one "two part" main; do
    "${cc[@]}" "${cflags[@]}" -O2 "$(lto_flag "$variant")" -c "$src/$name.c" -o "$work/$variant/$name.o"
    [[ $(head -c 2 "$work/$variant/$name.o") == BC ]] || fail "$variant/$name.o is no LLVM bitcode"
  done
  printf '%s\n' 'one.o "two part.o"' >"$work/$variant/members.rsp"
done

# ---- Rows -------------------------------------------------------------------

# The commands of the rows: the tree's wrappers and its plain tools, all
# with the row's TMPDIR.
wrapper() {
  local tool=$1
  shift
  env -u TMP -u TEMP -u VOK_EXEC_PREFIX -u VOK_NO_CANONICAL_PREFIXES TMPDIR="$row_tmp" PATH="$decoy" \
    "${emulator[@]}" "$root/usr/bin/vok-$tool" "$@"
}
vok-ar() { wrapper ar "$@"; }
vok-nm() { wrapper nm "$@"; }
vok-ranlib() { wrapper ranlib "$@"; }
plain-ar() { TMPDIR=$row_tmp "$root/usr/$triplet/bin/ar" "$@"; }
plain-nm() { TMPDIR=$row_tmp "$root/usr/$triplet/bin/nm" "$@"; }

# how lib.a is built (run in the row's directory) | with the plug-in or a control
rows=(
  "vok-ar rcs lib.a one.o 'two part.o'|plugin"
  "vok-ar rcs lib.a @members.rsp|plugin"
  "plain-ar rc lib.a one.o 'two part.o' && vok-ranlib lib.a|plugin"
  "vok-ar rcs lib.a one.o 'two part.o' && vok-ranlib lib.a|plugin"
  "plain-ar rc lib.a one.o 'two part.o'|control"
)

passed=0 failed=0 skipped=0
# report <label> <what it showed>: one row's line, from the problems
# collected for it (none: it passed).
report() {
  if ((${#problems[@]} == 0)); then
    passed=$((passed + 1))
    echo "pass  $1 -- $2"
  else
    failed=$((failed + 1))
    echo "FAIL  $1" >&2
    printf '        %s\n' "${problems[@]}" >&2
  fi
}
one_line() { tr '\n' ' ' <<<"$1"; }

for variant in "${variants[@]}"; do
  for i in "${!rows[@]}"; do
    IFS='|' read -r command expect <<<"${rows[$i]}"
    label="$variant: ${command//\'/\"}"
    if [[ $expect == control && -n $no_control ]]; then
      skipped=$((skipped + 1))
      echo "skip  $label -- $no_control"
      continue
    fi
    dir=$work/$variant/row-$i
    row_tmp=$dir/tmp
    mkdir -p "$row_tmp"
    cp "$work/$variant/"{one.o,"two part.o",main.o,members.rsp} "$dir/"
    problems=()
    (cd "$dir" && eval "$command") >"$dir/build.log" 2>&1 ||
      problems+=("building lib.a failed: $(one_line "$(<"$dir/build.log")")")

    if [[ $expect == plugin ]]; then
      listing=$(cd "$dir" && vok-nm lib.a 2>"$dir/nm.err") ||
        problems+=("vok-nm lib.a failed: $(one_line "$(<"$dir/nm.err")")")
      for member in "one.o:" "two part.o:"; do
        grep -qxF "$member" <<<"$listing" || problems+=("vok-nm lists no member '${member%:}'")
      done
      defined=$(sed -n 's/.* T //p' <<<"$listing" | sort -u | tr '\n' ' ')
      [[ $defined == "${functions[*]} " ]] ||
        problems+=("vok-nm lists '$defined' as functions, not '${functions[*]}': $(one_line "$listing")")
    fi

    if index=$(archive_index "$dir/lib.a" 2>&1); then
      for fn in "${functions[@]}"; do
        if grep -qxF "$fn" <<<"$index"; then
          [[ $expect == plugin ]] || problems+=("the index holds $fn without a plug-in")
        else
          [[ $expect == control ]] || problems+=("the index lacks $fn (index: $(one_line "$index"))")
        fi
      done
    else
      problems+=("reading the index: $index")
    fi

    link_status=0
    (cd "$dir" && "${cc[@]}" "${cflags[@]}" -O2 "$(lto_flag "$variant")" "${ldflags[@]}" \
      main.o lib.a -o prog) >"$dir/link.log" 2>&1 || link_status=$?
    if [[ $expect == plugin ]]; then
      if ((link_status != 0)); then
        problems+=("the link failed: $(one_line "$(head -n 3 "$dir/link.log")")")
      else
        output=$("${run[@]}" "$dir/prog" 2>&1) || problems+=("prog failed: $output")
        [[ $output == "$expected_output" ]] || problems+=("prog printed '$output', expected '$expected_output'")
        main_code=$("${objdump[@]}" -d --disassemble=main "$dir/prog") || problems+=("objdump failed")
        grep -q '<main>:' <<<"$main_code" || problems+=("objdump shows no main")
        for fn in "${functions[@]}"; do
          ! grep -qF "<$fn" <<<"$main_code" || problems+=("main still calls $fn (not optimised across objects)")
        done
      fi
    else
      ((link_status != 0)) || problems+=("the link succeeded without the functions in the index")
      ((link_status == 0)) || grep -qE 'no archive symbol table|undefined reference' "$dir/link.log" ||
        problems+=("the link failed for another reason: $(one_line "$(head -n 3 "$dir/link.log")")")
    fi

    leftovers=$(find "$row_tmp" -mindepth 1 -printf '%P ')
    [[ -z $leftovers ]] || problems+=("left in TMPDIR: $leftovers")

    if [[ $expect == plugin ]]; then
      report "$label" "listed, indexed, linked, ran, inlined, TMPDIR empty"
    else
      report "$label" "control: not indexed, not linked, TMPDIR empty"
    fi
  done
done

# The tree's plain nm on its own: without the wrappers no plug-in reads
# the bitcode.
label="control: plain-nm one.o"
if [[ -n $no_control ]]; then
  skipped=$((skipped + 1))
  echo "skip  $label -- $no_control"
else
  row_tmp=$work/nm-control-tmp
  mkdir -p "$row_tmp"
  nm_status=0
  nm_out=$(cd "$work/full" && plain-nm one.o 2>&1) || nm_status=$?
  problems=()
  ((nm_status != 0)) || problems+=("plain nm exited 0 on a bitcode object")
  ! grep -qF "${functions[0]}" <<<"$nm_out" || problems+=("plain nm listed ${functions[0]}: $nm_out")
  report "$label" "cannot read bitcode (${nm_out##*: })"
fi

printf '\n%s: %d rows passed, %d failed, %d skipped\n' "$me" "$passed" "$failed" "$skipped"
((failed == 0))
