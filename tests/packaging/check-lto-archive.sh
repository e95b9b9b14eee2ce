#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Checks the wrappers with a real link-time-optimisation plug-in on a tree
# that holds them, the tools they run and the plug-in:
#
#   <root>/usr/bin/<prefix>vok-ar, <prefix>vok-nm, <prefix>vok-ranlib
#   <root>/usr/lib/vok/<triplet>/<release>/libzarn_plugin.so
#   <root>/usr/lib/vok/<triplet>/<release>/libzarn_plugin.d/llvm-<N>.so ...
#   <root>/usr/<triplet>/bin/ar, nm, ranlib
#
# The callers make the tree: tests/real_lto_test.cpp stages one from the
# build, check-real-lto-root.sh unpacks the armhf or arm64 package beside a
# root of its architecture, check-install.sh installs the packages (on this
# machine, and in copies of those roots). The plug-in is vok's own, configured by the
# libzarn_plugin.d/ beside it with the LLVM gold plug-ins it hands bitcode
# to; a tree whose plug-in has no such directory is checked all the same
# (its plug-in then reads what it reads, and the rows show what it misses).
#
# Objects, each kind two library members (the second with a space in its
# name) defining two functions of their own: LLVM bitcode of the older
# clang (VOK_LTO_CC, clang 14) full and thin, of the newer clang
# (VOK_LTO_NEW_CC, clang 19) full and thin, and plain objects of the older
# clang. The archive rows put a combination of kinds into lib.a (one kind,
# each clang's kinds with the plain objects, both clangs, all five), each
# combination through vok-ar rcs, vok-ar with an @file, the tree's plain ar
# and then vok-ranlib, and vok-ar then vok-ranlib; then vok-nm lists every
# member and exactly their functions, the archive's symbol index as stored
# holds every function, the LTO link with gold (the newest clang of the
# combination as the driver) succeeds, the program prints the expected line,
# main calls no function of the members built like main.o any more
# (inlined across the objects), and the wrappers leave nothing in their
# TMPDIR. The member rows run vok-nm on each kind's objects. A control row
# per combination (the tree's plain ar, no plug-in) must have no LTO
# function in its index and must not link, and the tree's plain nm must
# not read a bitcode object.
#
# Loud failures: an object that is an LTO object no configured plug-in
# reads ends every command with status 1 and vok's plug-in's message,
#   libzarn_plugin.so: error: <object>: LTO object that no plug-in read (<what>); tried: <list>
# naming the object (lib.a(<member>) where the tool read it from the
# archive), and nothing in TMPDIR: the host C compiler's -flto object (its
# LTO data and no code), the newer clang's bitcode in a copy of the tree
# whose libzarn_plugin.d holds only the older LLVM plug-ins, bitcode cut in
# half, and bitcode cut after its magic number. The same commands with an
# object that is no LTO object (a plain object; the host compiler's object
# with LTO data and code, archived only) pass with status 0 and no message.
#
# The wrappers run as `<emulator>... <root>/usr/bin/<prefix>vok-<tool>` with a PATH
# of failing decoys (they must take the tree's tools), a TMPDIR of the row's
# own and no TMP, TEMP or VOK_* variable.
#
# Rows that need what is not there are skipped with the reason printed:
# the newer clang's rows without that clang or its gold plug-in (the link),
# or when the tree's libzarn_plugin.d has no LLVM plug-in that reads its
# bitcode; the host compiler's rows without it.
#
# Usage: check-lto-archive.sh <root> [<emulator>...]
#        check-lto-archive.sh --index <archive>   prints the names of its index
# The objects' target comes from the environment; each variable that is
# set, even empty, replaces its default (the defaults of the triplet, 32-bit
# ARM unless VOK_LTO_TRIPLET names another):
#   VOK_LTO_TRIPLET  <triplet> in the tree's paths   (arm-linux-gnueabihf)
#   VOK_LTO_PROGRAM_PREFIX  <prefix> of the wrappers' names, as the build's
#                    VOK_PROGRAM_PREFIX              (empty for arm-linux-gnueabihf,
#                                                     <triplet>- for any other)
#   VOK_LTO_CC       the compiler                    (clang)
#   VOK_LTO_NEW_CC   a newer clang; empty: none      (clang-19)
#   VOK_LTO_GCC      the host C compiler; empty: none (gcc)
#   VOK_LTO_CFLAGS   clang's target options          (--target=<triplet> ...)
#   VOK_LTO_LDFLAGS  options of the LTO link         (-fuse-ld=gold -Wl,--sysroot=/)
#   VOK_LTO_RUN      what runs the program           (qemu-arm -L /usr/<triplet>)
#   VOK_LTO_OBJDUMP  the disassembler                (<triplet>-objdump)
# The triplets with defaults for the target options and the emulator:
#   arm-linux-gnueabihf  ARMv7-A hard-float, qemu-arm
#   aarch64-linux-gnu    64-bit ARM, qemu-aarch64
# (clang's -fuse-ld=gold takes the cross binutils' <triplet>-ld.gold; the
# sysroot is Debian's cross C library in /usr/<triplet>.)
#   VOK_LTO_NO_CONTROL=<reason>  the tree's plain tools load a plug-in by
#     themselves, as installed binutils do from their own plug-in directory:
#     the control rows are skipped with that reason, and the archives the
#     other rows would make with the plain ar are written by this script.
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
# The target's defaults: clang's options for Debian's cross C library in
# /usr/<triplet>, and the emulator with that root for its dynamic loader.
target_cflags="--target=$triplet --sysroot=/usr/$triplet --gcc-toolchain=/usr"
case $triplet in
  arm-linux-gnueabihf)
    target_cflags+=" -march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard"
    target_run="qemu-arm -L /usr/$triplet"
    ;;
  aarch64-linux-gnu) target_run="qemu-aarch64 -L /usr/$triplet" ;;
  *) target_run="" ;;
esac
# The cross C library's linker scripts name their members by absolute
# paths, hence the linker's own sysroot "/".
target_ldflags="-fuse-ld=gold -Wl,--sysroot=/"
if [[ $triplet == arm-linux-gnueabihf ]]; then
  default_prefix=""
else
  default_prefix=$triplet-
fi
prefix=${VOK_LTO_PROGRAM_PREFIX-$default_prefix}
[[ $prefix != */* ]] || fail "VOK_LTO_PROGRAM_PREFIX ($prefix) holds a /"
read -r -a cc <<<"${VOK_LTO_CC-clang}"
read -r -a new_cc <<<"${VOK_LTO_NEW_CC-clang-19}"
read -r -a gcc <<<"${VOK_LTO_GCC-gcc}"
read -r -a cflags <<<"${VOK_LTO_CFLAGS-$target_cflags}"
read -r -a ldflags <<<"${VOK_LTO_LDFLAGS-$target_ldflags}"
if [[ -z ${VOK_LTO_RUN+set} && -z $target_run ]]; then
  fail "no emulator is known for $triplet: set VOK_LTO_RUN (and VOK_LTO_CFLAGS)"
fi
read -r -a run <<<"${VOK_LTO_RUN-$target_run}"
read -r -a objdump <<<"${VOK_LTO_OBJDUMP-$triplet-objdump}"
no_control=${VOK_LTO_NO_CONTROL:-}

for tool in "${cc[0]}" "${objdump[0]}" ${run[0]:+"${run[0]}"} dd od stat; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
# The wrappers' PATH holds only the decoys: the emulator by its path.
if ((${#emulator[@]})); then
  emulator[0]=$(command -v "${emulator[0]}") || fail "the emulator ${emulator[0]} is not installed"
fi
for tool in ar nm ranlib; do
  [[ -x $root/usr/bin/${prefix}vok-$tool ]] || fail "the tree has no usr/bin/${prefix}vok-$tool"
  [[ -x $root/usr/$triplet/bin/$tool ]] || fail "the tree has no usr/$triplet/bin/$tool"
done
plugins=("$root"/usr/lib/vok/"$triplet"/*/libzarn_plugin.so)
[[ -e ${plugins[0]} ]] || fail "the tree has no usr/lib/vok/$triplet/<release>/libzarn_plugin.so"
plugin=${plugins[0]}
echo "target $triplet: wrappers usr/bin/${prefix}vok-{ar,nm,ranlib}, objects by ${cc[*]} ${cflags[*]}," \
  "linked with ${ldflags[*]}, run by ${run[*]:-(directly)}"
plugin_dir=$(dirname "$plugin")
release=$(basename "$plugin_dir")
conf=$plugin_dir/libzarn_plugin.d

# major <compiler>...: the compiler's major version.
major() {
  local version
  version=$("$@" -dumpversion 2>/dev/null) || return 1
  [[ $version =~ ^([0-9]+) ]] || return 1
  echo "${BASH_REMATCH[1]}"
}
old_major=$(major "${cc[@]}") || fail "${cc[*]} -dumpversion gives no version"

# The LLVM plug-ins of the tree's configuration: the N of each llvm-<N>.so
# that leads to a file.
readers=()
if [[ -d $conf ]]; then
  for entry in "$conf"/llvm-*.so; do
    [[ -e $entry && $(basename "$entry") =~ ^llvm-([0-9]+)\.so$ ]] && readers+=("${BASH_REMATCH[1]}")
  done
  if ((${#readers[@]})); then
    echo "the tree's plug-in configuration $conf: ${readers[*]/#/llvm-}"
  else
    echo "the tree's plug-in configuration $conf: no llvm-<N>.so"
  fi
else
  echo "the tree's plug-in has no configuration directory $conf: checked as it is"
fi
# reads <major>: whether the configuration has an LLVM plug-in that reads
# bitcode of that LLVM (a tree without configuration: its rows are run).
reads() {
  [[ -d $conf ]] || return 0
  local n
  for n in "${readers[@]}"; do ((n >= $1)) && return 0; done
  return 1
}

# Why the newer clang's rows cannot run; empty when they can.
new_missing="" new_major=""
if ((${#new_cc[@]} == 0)); then
  new_missing="VOK_LTO_NEW_CC is empty: no newer clang"
elif ! command -v "${new_cc[0]}" >/dev/null; then
  new_missing="${new_cc[0]} is not installed"
elif ! new_major=$(major "${new_cc[@]}"); then
  new_missing="${new_cc[*]} -dumpversion gives no version"
elif ((new_major <= old_major)); then
  new_missing="${new_cc[*]} is clang $new_major, not newer than ${cc[*]} (clang $old_major)"
else
  # The driver of the newer clang's LTO link loads its own gold plug-in.
  new_gold=$(dirname "$(readlink -f "$(command -v "${new_cc[0]}")")")/../lib/LLVMgold.so
  [[ -f $new_gold ]] || new_missing="${new_cc[0]} has no gold plug-in $new_gold for its LTO link"
fi
gcc_missing=""
if ((${#gcc[@]} == 0)); then
  gcc_missing="VOK_LTO_GCC is empty: no host C compiler"
elif ! command -v "${gcc[0]}" >/dev/null; then
  gcc_missing="${gcc[0]} is not installed"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vok-lto-archive.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Tools of the same names in PATH that fail loudly.
decoy=$work/decoy
mkdir -p "$decoy"
for tool in ar nm ranlib; do
  printf '#!/bin/sh\necho "decoy %s ran" >&2\nexit 42\n' "$tool" >"$decoy/$tool"
  chmod +x "$decoy/$tool"
done

# ---- Objects ----------------------------------------------------------------

# kind | compiler (old, new) | its LTO option (none: a plain object) | label
kinds=(
  "c${old_major}_full|old|-flto|clang $old_major full"
  "c${old_major}_thin|old|-flto=thin|clang $old_major thin"
  "c${new_major:-new}_full|new|-flto|clang ${new_major:-(newer)} full"
  "c${new_major:-new}_thin|new|-flto=thin|clang ${new_major:-(newer)} thin"
  "plain|old||plain"
)
declare -A kind_cc=() kind_flag=() kind_label=() kind_missing=()
kind_ids=()
for k in "${kinds[@]}"; do
  IFS='|' read -r id which flag label <<<"$k"
  kind_ids+=("$id")
  kind_cc[$id]=$which
  kind_flag[$id]=$flag
  kind_label[$id]=$label
  kind_missing[$id]=""
  if [[ $which == new ]]; then
    if [[ -n $new_missing ]]; then
      kind_missing[$id]=$new_missing
    elif ! reads "$new_major"; then
      kind_missing[$id]="the tree's libzarn_plugin.d has no llvm-<N>.so with N >= $new_major (has: ${readers[*]:-none})"
    fi
  fi
done
compiler() { if [[ $1 == new ]]; then echo "${new_cc[@]}"; else echo "${cc[@]}"; fi; }
members_of() { printf '%s\n' "${1}_a.o" "${1} b.o"; }
functions_of() { printf '%s\n' "${1}_a" "${1}_b"; }
# Function number i computes x * 2 + i.
declare -A fn_number=()
src=$work/src
objects=$work/objects
mkdir -p "$src" "$objects"
n=0
for id in "${kind_ids[@]}"; do
  [[ ${kind_cc[$id]} == new && -n $new_missing ]] && continue
  read -r -a kind_compiler <<<"$(compiler "${kind_cc[$id]}")"
  for part in a b; do
    n=$((n + 1))
    fn=${id}_$part
    fn_number[$fn]=$n
    if [[ $part == a ]]; then file=${id}_a; else file="$id b"; fi
    printf 'int %s(int x) { return x * 2 + %d; }\n' "$fn" "$n" >"$src/$file.c"
    "${kind_compiler[@]}" "${cflags[@]}" -O2 ${kind_flag[$id]:+"${kind_flag[$id]}"} -c "$src/$file.c" \
      -o "$objects/$file.o"
    if [[ -n ${kind_flag[$id]} ]]; then
      [[ $(head -c 2 "$objects/$file.o") == BC ]] || fail "$file.o is no LLVM bitcode"
    else
      [[ $(head -c 4 "$objects/$file.o" | od -An -tx1 | tr -d ' ') == 7f454c46 ]] || fail "$file.o is no ELF object"
    fi
  done
done

# ---- Archive rows -------------------------------------------------------------

# The commands of the rows: the wrappers of a tree (the row's, by default
# the one checked) and its plain tools, all with the row's TMPDIR.
tree=$root
wrapper() {
  local tool=$1
  shift
  env -u TMP -u TEMP -u VOK_EXEC_PREFIX -u VOK_NO_CANONICAL_PREFIXES -u VOK_TRACE -u VOK_PLUGIN_REPORT \
    TMPDIR="$row_tmp" PATH="$decoy" "${emulator[@]}" "$tree/usr/bin/${prefix}vok-$tool" "$@"
}
vok-ar() { wrapper ar "$@"; }
vok-nm() { wrapper nm "$@"; }
vok-ranlib() { wrapper ranlib "$@"; }
plain-ar() { TMPDIR=$row_tmp "$root/usr/$triplet/bin/ar" "$@"; }
plain-nm() { TMPDIR=$row_tmp "$root/usr/$triplet/bin/nm" "$@"; }

# write_archive <archive> <member>...: an archive of the files (names of
# at most 15 bytes, in the current directory) with no symbol index, in the
# common format: a 60-byte header per member ("<name>/", time, owner,
# group, mode, size), its bytes, a newline after an odd size.
write_archive() {
  local archive=$1 member size
  shift
  {
    printf '!<arch>\n'
    for member; do
      ((${#member} <= 15)) || {
        echo "write_archive: the name '$member' is longer than 15 bytes" >&2
        return 1
      }
      size=$(stat -c %s -- "$member")
      printf '%-16s%-12s%-6s%-6s%-8s%-10s`\n' "$member/" 0 0 0 644 "$size"
      cat -- "$member"
      ((size % 2 == 0)) || printf '\n'
    done
  } >"$archive"
}
# An archive with no index from the tree's plain ar or, where that loads
# plug-ins by itself (the host compiler's among them), from write_archive.
unindexed-ar() {
  local archive=$1
  shift
  if [[ -n $no_control ]]; then write_archive "$archive" "$@"; else plain-ar rc "$archive" "$@"; fi
}
if [[ -n $no_control ]]; then
  echo "unindexed-ar: an archive with no index written by this script ($no_control)"
else
  echo "unindexed-ar: the tree's plain ar rc"
fi

# label | kinds in lib.a, in this order
combinations=(
  "${kind_label[${kind_ids[0]}]}|${kind_ids[0]}"
  "${kind_label[${kind_ids[1]}]}|${kind_ids[1]}"
  "${kind_label[${kind_ids[2]}]}|${kind_ids[2]}"
  "${kind_label[${kind_ids[3]}]}|${kind_ids[3]}"
  "clang $old_major full, thin and plain|${kind_ids[0]} ${kind_ids[1]} plain"
  "clang ${new_major:-(newer)} full, thin and plain|${kind_ids[2]} ${kind_ids[3]} plain"
  "clang $old_major and ${new_major:-(newer)} full|${kind_ids[0]} ${kind_ids[2]}"
  "all kinds|${kind_ids[*]}"
)
# how lib.a is built (run in the row's directory; $members: the members,
# quoted) | with the plug-in or a control
# shellcheck disable=SC2016 # expanded by eval in the row
commands=(
  'vok-ar rcs lib.a $members|plugin'
  'vok-ar rcs lib.a @members.rsp|plugin'
  'unindexed-ar lib.a $members && vok-ranlib lib.a|plugin'
  'vok-ar rcs lib.a $members && vok-ranlib lib.a|plugin'
  'plain-ar rc lib.a $members|control'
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
skip() {
  skipped=$((skipped + 1))
  echo "skip  $1 -- $2"
}
one_line() { tr '\n' ' ' <<<"$1"; }
# quote <word>...: the words as the shell and a response file read them.
quote() {
  local word out=""
  for word; do out+="${out:+ }\"$word\""; done
  echo "$out"
}
leftovers_in_tmp() {
  local left
  left=$(find "$row_tmp" -mindepth 1 -printf '%P ')
  [[ -z $left ]] || problems+=("left in TMPDIR: $left")
}
# listing_problems <listing> <member>... -- <function>...: vok-nm's
# listing names every member and defines exactly the functions.
listing_problems() {
  local listing=$1 defined
  shift
  while (($# > 0)) && [[ $1 != -- ]]; do
    grep -qxF "$1:" <<<"$listing" || problems+=("vok-nm lists no member '$1'")
    shift
  done
  shift
  defined=$(sed -n 's/.* T //p' <<<"$listing" | sort -u | tr '\n' ' ')
  local expected
  expected=$(printf '%s\n' "$@" | sort -u | tr '\n' ' ')
  [[ $defined == "$expected" ]] ||
    problems+=("vok-nm lists '$defined' as functions, not '$expected': $(one_line "$listing")")
}

# ---- Member rows: vok-nm on each kind's objects
for id in "${kind_ids[@]}"; do
  mapfile -t members < <(members_of "$id")
  label="member: vok-nm $(quote "${members[@]}") (${kind_label[$id]})"
  if [[ -n ${kind_missing[$id]} ]]; then
    skip "$label" "${kind_missing[$id]}"
    continue
  fi
  dir=$work/member-$id
  row_tmp=$dir/tmp
  mkdir -p "$row_tmp"
  for member in "${members[@]}"; do cp "$objects/$member" "$dir/"; done
  problems=()
  listing=$(cd "$dir" && vok-nm "${members[@]}" 2>"$dir/nm.err") ||
    problems+=("vok-nm failed: $(one_line "$(<"$dir/nm.err")")")
  mapfile -t fns < <(functions_of "$id")
  listing_problems "$listing" "${members[@]}" -- "${fns[@]}"
  leftovers_in_tmp
  report "$label" "listed, TMPDIR empty"
done

# ---- Archive rows: each combination through each command
for c in "${!combinations[@]}"; do
  IFS='|' read -r combination row_kinds <<<"${combinations[$c]}"
  read -r -a row_kinds <<<"$row_kinds"
  missing=""
  members=() fns=() lto_fns=() inlined_fns=()
  link_cc=old main_flag=""
  for id in "${row_kinds[@]}"; do
    [[ -z ${kind_missing[$id]} ]] || missing=${kind_missing[$id]}
    [[ ${kind_cc[$id]} == new ]] && link_cc=new
    mapfile -t -O "${#members[@]}" members < <(members_of "$id")
    mapfile -t kind_fns < <(functions_of "$id")
    fns+=("${kind_fns[@]}")
    [[ -n ${kind_flag[$id]} ]] || continue
    lto_fns+=("${kind_fns[@]}")
    # main.o is built as the first LTO kind; the link inlines the functions
    # of members built the same way (thin and full modules stay apart).
    [[ -n $main_flag ]] || main_flag=${kind_flag[$id]}
    [[ ${kind_flag[$id]} != "$main_flag" ]] || inlined_fns+=("${kind_fns[@]}")
  done

  base=$work/combination-$c
  if [[ -z $missing ]]; then
    mkdir -p "$base"
    read -r -a link_compiler <<<"$(compiler "$link_cc")"
    # main is run with no argument and starts from argc + 3 = 4.
    value=4
    {
      echo '#include <stdio.h>'
      printf 'int %s(int);\n' "${fns[@]}"
      echo 'int main(int argc, char **argv) {'
      echo '  (void)argv;'
      echo '  int v = argc + 3;'
      for fn in "${fns[@]}"; do
        echo "  v = $fn(v);"
        value=$((value * 2 + fn_number[$fn]))
      done
      printf '  printf("result %%d\\n", v);\n'
      echo '  return 0;'
      echo '}'
    } >"$base/main.c"
    expected_output="result $value"
    "${link_compiler[@]}" "${cflags[@]}" -O2 "$main_flag" -c "$base/main.c" -o "$base/main.o"
  fi

  for i in "${!commands[@]}"; do
    IFS='|' read -r command expect <<<"${commands[$i]}"
    members_words=$(quote "${members[@]}")
    shown=${command//\$members/$members_words}
    label="$combination: $shown"
    if [[ -n $missing ]]; then
      skip "$label" "$missing"
      continue
    fi
    if [[ $expect == control && -n $no_control ]]; then
      skip "$label" "$no_control"
      continue
    fi
    dir=$base/row-$i
    row_tmp=$dir/tmp
    mkdir -p "$row_tmp"
    for member in "${members[@]}"; do cp "$objects/$member" "$dir/"; done
    cp "$base/main.o" "$dir/"
    printf '%s\n' "$members_words" >"$dir/members.rsp"
    problems=()
    (cd "$dir" && eval "${command//\$members/$members_words}") >"$dir/build.log" 2>&1 ||
      problems+=("building lib.a failed: $(one_line "$(<"$dir/build.log")")")

    if [[ $expect == plugin ]]; then
      listing=$(cd "$dir" && vok-nm lib.a 2>"$dir/nm.err") ||
        problems+=("vok-nm lib.a failed: $(one_line "$(<"$dir/nm.err")")")
      listing_problems "$listing" "${members[@]}" -- "${fns[@]}"
    fi

    if index=$(archive_index "$dir/lib.a" 2>&1); then
      for fn in "${fns[@]}"; do
        is_lto=0
        for lto_fn in "${lto_fns[@]}"; do [[ $fn != "$lto_fn" ]] || is_lto=1; done
        if grep -qxF "$fn" <<<"$index"; then
          [[ $expect == plugin || $is_lto == 0 ]] || problems+=("the index holds $fn without a plug-in")
        else
          [[ $expect == control && $is_lto == 1 ]] || problems+=("the index lacks $fn (index: $(one_line "$index"))")
        fi
      done
    else
      problems+=("reading the index: $index")
    fi

    link_status=0
    (cd "$dir" && "${link_compiler[@]}" "${cflags[@]}" -O2 "$main_flag" "${ldflags[@]}" main.o lib.a -o prog) \
      >"$dir/link.log" 2>&1 || link_status=$?
    if [[ $expect == plugin ]]; then
      if ((link_status != 0)); then
        problems+=("the link failed: $(one_line "$(head -n 3 "$dir/link.log")")")
      else
        output=$("${run[@]}" "$dir/prog" 2>&1) || problems+=("prog failed: $output")
        [[ $output == "$expected_output" ]] || problems+=("prog printed '$output', expected '$expected_output'")
        main_code=$("${objdump[@]}" -d --disassemble=main "$dir/prog") || problems+=("objdump failed")
        grep -q '<main>:' <<<"$main_code" || problems+=("objdump shows no main")
        for fn in "${inlined_fns[@]}"; do
          ! grep -qF "<$fn>" <<<"$main_code" || problems+=("main still calls $fn (not optimised across objects)")
        done
      fi
    else
      ((link_status != 0)) || problems+=("the link succeeded without the LTO functions in the index")
      ((link_status == 0)) || grep -qE 'no archive symbol table|undefined reference' "$dir/link.log" ||
        problems+=("the link failed for another reason: $(one_line "$(head -n 3 "$dir/link.log")")")
    fi
    leftovers_in_tmp

    if [[ $expect == plugin ]]; then
      report "$label" "listed, indexed, linked, ran, inlined, TMPDIR empty"
    else
      report "$label" "control: LTO functions not indexed, not linked, TMPDIR empty"
    fi
  done
done

# ---- Control: the tree's plain nm on its own: without the wrappers no
# plug-in reads the bitcode.
label="control: plain-nm ${kind_ids[0]}_a.o"
if [[ -n $no_control ]]; then
  skip "$label" "$no_control"
else
  row_tmp=$work/nm-control-tmp
  mkdir -p "$row_tmp"
  nm_status=0
  nm_out=$(cd "$objects" && plain-nm "${kind_ids[0]}_a.o" 2>&1) || nm_status=$?
  problems=()
  ((nm_status != 0)) || problems+=("plain nm exited 0 on a bitcode object")
  ! grep -qE " T ${kind_ids[0]}_a\$" <<<"$nm_out" || problems+=("plain nm listed ${kind_ids[0]}_a: $nm_out")
  report "$label" "cannot read bitcode (${nm_out##*: })"
fi

# ---- Loud failures --------------------------------------------------------------

# A copy of the tree whose plug-in is configured with the older LLVM
# plug-ins alone: copies of the wrappers and of the plug-in (which finds its
# configuration beside itself), links to the tree's tools, and links to the
# tree's llvm-<N>.so entries with N below the newer clang's version.
reduced=$work/older-llvm-only
reduced_readers=()
if [[ -z $new_missing ]]; then
  reduced_conf=$reduced/usr/lib/vok/$triplet/$release/libzarn_plugin.d
  mkdir -p "$reduced/usr/bin" "$reduced_conf" "$reduced/usr/$triplet/bin"
  for tool in ar nm ranlib; do
    cp "$root/usr/bin/${prefix}vok-$tool" "$reduced/usr/bin/"
    ln -s "$root/usr/$triplet/bin/$tool" "$reduced/usr/$triplet/bin/$tool"
  done
  cp -L "$plugin" "$(dirname "$reduced_conf")/libzarn_plugin.so"
  for n in "${readers[@]}"; do
    ((n < new_major)) || continue
    entry=$conf/llvm-$n.so
    # A relative link is made absolute; an absolute one stays as it is,
    # for an emulator that looks such paths up in its own root first.
    if [[ -L $entry ]]; then
      target=$(readlink "$entry")
      [[ $target == /* ]] || target=$conf/$target
    else
      target=$entry
    fi
    ln -s "$target" "$reduced_conf/llvm-$n.so"
    reduced_readers+=("$n")
  done
  [[ -d $conf ]] || rm -r "$reduced_conf"
fi

# Each suspect, one object, archived with a plain object beside it.
loud=$work/loud
mkdir -p "$loud"
companion=plain_a.o
cp "$objects/$companion" "$loud/"
fn_gcc=gcc_fn
if [[ -z $gcc_missing ]]; then
  printf 'int %s(int x) { return x + 1; }\n' "$fn_gcc" >"$src/gcc.c"
  "${gcc[@]}" -O2 -flto -c "$src/gcc.c" -o "$loud/gcc_lto.o"
  "${gcc[@]}" -O2 -flto -ffat-lto-objects -c "$src/gcc.c" -o "$loud/gcc_fat.o"
fi
if [[ -z $new_missing ]]; then
  cp "$objects/${kind_ids[2]}_a.o" "$loud/"
fi
whole=$objects/${kind_ids[0]}_a.o
head -c $(($(stat -c %s "$whole") / 2)) "$whole" >"$loud/cut_half.o"
head -c 8 "$whole" >"$loud/cut_magic.o"
cp "$objects/plain b.o" "$loud/plain_b.o"

# suspect | the tree it is tried with | loud or pass | what the message says
# it is (a prefix of it; empty: not checked) | why it cannot run (empty:
# it can) | the commands it is given (all: every one below)
suspects=(
  "gcc_lto.o|$root|loud|object with another compiler's LTO data and no code|$gcc_missing|all"
  "${kind_ids[2]}_a.o|$reduced|loud|LLVM bitcode from 'LLVM${new_major}.|$new_missing|all"
  "cut_half.o|$root|loud|LLVM bitcode||all"
  "cut_magic.o|$root|loud|LLVM bitcode, producer unreadable||all"
  "plain_b.o|$root|pass|||all"
  # A foreign object that the target's tools may not read at all: archived,
  # not listed.
  "gcc_fat.o|$root|pass||$gcc_missing|archive"
)
# command | how the message names the suspect: as given (file), as an
# archive member (member), or either (object: ar reads the files named on
# its command line, or the archive it wrote)
# shellcheck disable=SC2016 # expanded by eval in the row
loud_commands=(
  'vok-ar rcs lib.a "$s" $companion|object'
  'vok-ar rcs lib.a @suspect.rsp|object'
  'unindexed-ar lib.a "$s" $companion && vok-ranlib lib.a|member'
  'unindexed-ar lib.a "$s" $companion && vok-nm lib.a|member'
  'vok-nm "$s"|file'
)
failure_line() { echo "libzarn_plugin.so: error: $1: LTO object that no plug-in read ($2"; }

for suspect in "${suspects[@]}"; do
  IFS='|' read -r s tree expect what missing given <<<"$suspect"
  for i in "${!loud_commands[@]}"; do
    IFS='|' read -r command naming <<<"${loud_commands[$i]}"
    [[ $given == all || $command != *vok-nm* ]] || continue
    shown=${command//\"\$s\"/$s}
    shown=${shown//\$companion/$companion}
    where=""
    if [[ $tree != "$root" ]]; then
      where=" (the plug-in's configuration: ${reduced_readers[*]/#/llvm-}"
      ((${#reduced_readers[@]})) || where+="no LLVM plug-in"
      where+=")"
    fi
    label="$expect $s: $shown$where"
    if [[ -n $missing ]]; then
      skip "$label" "$missing"
      continue
    fi
    dir=$loud/row-$s-$i
    row_tmp=$dir/tmp
    mkdir -p "$row_tmp"
    cp "$loud/$s" "$loud/$companion" "$dir/"
    quote "$s" "$companion" >"$dir/suspect.rsp"
    problems=()
    status=0
    (cd "$dir" && eval "$command") >"$dir/out.log" 2>"$dir/err.log" || status=$?
    err=$(<"$dir/err.log")
    if [[ $expect == loud ]]; then
      ((status == 1)) || problems+=("exit status $status, not 1")
      case $naming in
        file) names=("$s") ;;
        member) names=("lib.a($s)") ;;
        object) names=("$s" "lib.a($s)") ;;
      esac
      found=""
      for name in "${names[@]}"; do
        line=$(grep -F "$(failure_line "$name" "$what")" <<<"$err") && found=$line && break
      done
      if [[ -z $found ]]; then
        problems+=("no line '$(failure_line "${names[-1]}" "$what")...' on stderr: $(one_line "$err")")
      elif [[ $tree == "$reduced" ]]; then
        if ((${#reduced_readers[@]})); then tried="; tried: llvm-"; else tried="; tried: none"; fi
        [[ $found == *"$tried"* ]] || problems+=("the message lists not the plug-ins tried ('$tried...'): $found")
      fi
    else
      ((status == 0)) || problems+=("exit status $status: $(one_line "$err")")
      ! grep -qF 'LTO object that no plug-in read' <<<"$err" || problems+=("a failure reported: $(one_line "$err")")
      # The commands that write an index.
      if [[ $command == *vok-ar* || $command == *vok-ranlib* ]]; then
        index_fns=(plain_a)
        [[ $s != plain_b.o ]] || index_fns+=(plain_b)
        index=$(archive_index "$dir/lib.a" 2>&1) || problems+=("reading the index: $index")
        for fn in "${index_fns[@]}"; do
          grep -qxF "$fn" <<<"$index" || problems+=("the index lacks $fn (index: $(one_line "$index"))")
        done
      fi
      if [[ $command == *vok-nm* ]]; then
        grep -qE " T plain_b$" "$dir/out.log" || problems+=("vok-nm lists no plain_b: $(one_line "$(<"$dir/out.log")")")
      fi
    fi
    leftovers_in_tmp
    if [[ $expect == loud ]]; then
      named=${found#libzarn_plugin.so: error: }
      report "$label" "status 1, the message names ${named%%: LTO object*}, TMPDIR empty"
    else
      report "$label" "status 0, no failure reported, TMPDIR empty"
    fi
  done
done
tree=$root

printf '\n%s: %d rows passed, %d failed, %d skipped\n' "$me" "$passed" "$failed" "$skipped"
((failed == 0))
