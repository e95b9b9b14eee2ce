#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Checks the programs of the armhf vok package with a real link-time
# optimisation plug-in, everything ARM, under qemu-arm:
#
#   - a root of Debian's armhf binutils (binutils, binutils-arm-linux-gnueabihf,
#     libbinutils), the armhf gold plug-in of LLVM (llvm-14-linker-tools,
#     usr/lib/llvm-14/lib/LLVMgold.so) and every library that the ELF NEEDED
#     entries of their programs and of the plug-in name, resolved
#     transitively; each package fetched with `apt-get download` through a
#     private apt state (the machine's apt setup is not touched) and unpacked
#     with `dpkg-deb -x`. The root is kept in the cache directory and reused
#     once complete. The plug-in directory of binutils that the plug-in
#     package ships (usr/lib/bfd-plugins) is removed from it: the ARM tools
#     would load it by themselves, and the wrappers would not be needed;
#   - vok_<version>_armhf.deb unpacked into a tree whose path has a space,
#     with a copy of the ARM plug-in as
#     usr/lib/vok/arm-linux-gnueabihf/15/libzarn_plugin.so and, in
#     usr/arm-linux-gnueabihf/bin/, launchers for the root's ar, nm and
#     ranlib (an ARM program under qemu-user cannot exec another ARM program
#     directly where the kernel has no binfmt_misc entry for ARM);
#   - LLVM bitcode objects for ARM (full and thin LTO): two library members,
#     one of them "two part.o", and a main.o calling both. Each row of the
#     table below builds lib.a; then vok-nm lists both functions, the
#     archive's symbol index as stored holds both, the LTO link with gold
#     succeeds, the program prints the expected line under qemu-arm, main
#     calls neither function any more (inlined across the objects), and the
#     wrappers leave nothing in their TMPDIR. The control row (plain ar, no
#     plug-in) must have no index and must not link; the root's plain nm
#     must not list a bitcode object.
#
# Usage: check-real-lto-armhf.sh <package dir> <cache dir>
#   VOK_TEST_LTO_PLUGIN=<ARM shared object> replaces the plug-in put into the
#   tree (default: the root's LLVMgold.so), to see the rows fail without it.
#
# Where the package registry cannot be reached while the root is built,
# prints "SKIP: <reason>" and exits 0.
set -euo pipefail

me=check-real-lto-armhf
fail() {
  echo "$me: $*" >&2
  exit 1
}
step() { printf '\n== %s\n' "$*"; }
skip() {
  echo "SKIP: $*"
  exit 0
}

(($# == 2)) || fail "usage: $me <package dir> <cache dir>"
[[ -d $1 ]] || fail "no package directory $1 (run: cmake --workflow --preset package-arm)"
packages_dir=$(cd "$1" && pwd)
mkdir -p "$2"
cache=$(cd "$2" && pwd)

# The tools' messages in English, and no locale files from the machine
# looked up by the emulated programs.
export LC_ALL=C
triplet=arm-linux-gnueabihf
release=15
for tool in clang qemu-arm apt-get apt-cache dpkg-deb readelf od dd "$triplet-objdump" "$triplet-ld.gold"; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
qemu=$(command -v qemu-arm)

work=$(mktemp -d "${TMPDIR:-/tmp}/vok-real-lto.XXXXXX")
trap 'rm -rf "$work"' EXIT

# is_arm_elf <file> <type pattern>: an ARM ELF file of that type.
is_arm_elf() {
  local header
  header=$(readelf -h "$1" 2>/dev/null) || return 1
  grep -Eq 'Machine: +ARM$' <<<"$header" && grep -Eq "Type: +$2" <<<"$header"
}

# ---- The armhf root -------------------------------------------------------

root=$cache/root
stamp=$cache/root.complete
plugin_in_root=/usr/lib/llvm-14/lib/LLVMgold.so
start_packages=(binutils binutils-arm-linux-gnueabihf libbinutils llvm-14-linker-tools)

# What the checks run from the root.
start_files=("/usr/bin/$triplet-ar" "/usr/bin/$triplet-nm" "/usr/bin/$triplet-ranlib" "$plugin_in_root")

root_is_complete() {
  [[ -f $stamp ]] || return 1
  local f
  for f in "${start_files[@]}"; do
    is_arm_elf "$root$f" '(EXEC|DYN)' || return 1
  done
}

# in_root <path>: the path, in the root's terms, of the file that <path>
# names there, symbolic links followed as the emulated loader follows them
# (absolute targets inside the root). Fails when there is none.
in_root() {
  local path=$1 hops=0 target
  while [[ -L $root$path ]]; do
    ((++hops <= 20)) || return 1
    target=$(readlink "$root$path")
    if [[ $target == /* ]]; then path=$target; else path=$(dirname "$path")/$target; fi
    path=$(realpath -m -s "$path")
  done
  [[ -e $root$path ]] && printf '%s\n' "$path"
}

build_root() {
  local apt_dir=$cache/apt debs=$cache/debs
  rm -rf "$root" "$stamp" "$apt_dir" "$debs"
  mkdir -p "$root" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$debs"
  : >"$apt_dir/status"
  # The machine's sources and settings, with armhf as the only architecture
  # and lists, cache and (empty) package status of our own.
  local apt=(-q -o APT::Architecture=armhf -o APT::Architectures::=armhf
    -o Dir::State::Lists="$apt_dir/lists" -o Dir::State::Status="$apt_dir/status"
    -o Dir::Cache="$apt_dir/cache" -o Debug::NoLocking=1 -o APT::Sandbox::User=root
    -o Acquire::Languages=none)

  step "armhf root: package lists"
  if ! apt-get "${apt[@]}" update --error-on=any >"$cache/apt-update.log" 2>&1; then
    tail -n 5 "$cache/apt-update.log"
    skip "apt-get update failed, the package registry cannot be reached"
  fi
  compgen -G "$apt_dir/lists/*binary-armhf_Packages*" >/dev/null ||
    fail "apt-get update fetched no armhf package list (see $cache/apt-update.log)"

  # Candidates: the dependency closure of the start packages. What is
  # unpacked of it is decided by the ELF files below.
  local closure
  mapfile -t closure < <(apt-cache "${apt[@]}" depends --recurse --no-recommends --no-suggests \
    --no-conflicts --no-breaks --no-replaces --no-enhances "${start_packages[@]}" |
    grep -v -e '^ ' -e '^<' | sort -u)
  ((${#closure[@]} >= ${#start_packages[@]})) || fail "apt-cache found no dependencies of ${start_packages[*]}"
  echo "${#closure[@]} candidate packages: ${closure[*]}"
  step "armhf root: apt-get download"
  if ! (cd "$debs" && apt-get "${apt[@]}" download "${closure[@]}") >"$cache/apt-download.log" 2>&1; then
    tail -n 5 "$cache/apt-download.log"
    if grep -Eq 'Failed to fetch|Could not resolve|Temporary failure|Could not connect|Connection (failed|timed out|refused)|Unable to connect' \
      "$cache/apt-download.log"; then
      skip "apt-get download failed, the package registry cannot be reached"
    fi
    fail "apt-get download failed (see $cache/apt-download.log)"
  fi

  # Which package holds which path, for every downloaded package.
  declare -A deb_of=()
  local deb pkg files=$cache/files.tsv
  : >"$files"
  for deb in "$debs"/*.deb; do
    pkg=$(dpkg-deb -f "$deb" Package)
    deb_of[$pkg]=$deb
    dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n "s|^\./\(.*[^/]\)$|$pkg\t/\1|p" >>"$files"
  done
  for pkg in "${start_packages[@]}"; do
    [[ -n ${deb_of[$pkg]:-} ]] || fail "apt-get download did not fetch $pkg"
  done

  declare -A unpacked=()
  unpack() { # <package> <why>
    [[ -n ${unpacked[$1]:-} ]] && return 0
    dpkg-deb -x "${deb_of[$1]}" "$root"
    unpacked[$1]=$(dpkg-deb -f "${deb_of[$1]}" Version)
    echo "unpacked $1 ${unpacked[$1]} ($2)"
  }
  # provide <path> <for file>: sets found to the path in the root, unpacking
  # the package that holds it if need be (not in a subshell: unpack records
  # what it did); fails when no package holds it.
  provide() {
    local holder
    found=$(in_root "$1") && return 0
    holder=$(awk -F'\t' -v p="$1" '$2 == p {print $1; exit}' "$files")
    [[ -n $holder ]] || return 1
    unpack "$holder" "$(basename "$1") for $2"
    found=$(in_root "$1")
  }

  step "armhf root: unpacking"
  for pkg in "${start_packages[@]}"; do unpack "$pkg" "asked for"; done
  # The ELF files whose NEEDED entries are resolved: the programs, the
  # plug-in, and then every library found for them.
  local queue=() f
  for f in "$root"/usr/bin/*; do
    [[ -f $f && ! -L $f ]] && readelf -h "$f" >/dev/null 2>&1 && queue+=("/usr/bin/$(basename "$f")")
  done
  queue+=("$plugin_in_root")
  declare -A scanned=()
  local interp dynamic so dir dirs found runpath
  while ((${#queue[@]})); do
    f=${queue[0]}
    queue=("${queue[@]:1}")
    [[ -n ${scanned[$f]:-} ]] && continue
    scanned[$f]=1
    interp=$(readelf -l "$root$f" 2>/dev/null | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')
    if [[ -n $interp ]]; then
      provide "$interp" "$f" || fail "$f: no package holds its program interpreter $interp"
    fi
    dynamic=$(readelf -d "$root$f")
    # RUNPATH/RPATH first, with $ORIGIN as the file's directory; then the
    # loader's directories for armhf.
    dirs=()
    runpath=$(sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p' <<<"$dynamic" | tr ':' '\n')
    while IFS= read -r dir; do
      [[ -n $dir ]] || continue
      dir=${dir//\$\{ORIGIN\}/$(dirname "$f")}
      dirs+=("$(realpath -m -s "${dir//\$ORIGIN/$(dirname "$f")}")")
    done <<<"$runpath"
    dirs+=("/lib/$triplet" "/usr/lib/$triplet" /lib /usr/lib)
    while IFS= read -r so; do
      [[ -n $so ]] || continue
      found=""
      for dir in "${dirs[@]}"; do
        provide "$dir/$so" "$f" && break
        found=""
      done
      [[ -n $found ]] || fail "$f needs $so, which no package of the dependency closure provides"
      is_arm_elf "$root$found" DYN || fail "$found (NEEDED by $f) is no ARM shared object"
      queue+=("$found")
    done < <(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
  done
  echo "${#scanned[@]} ELF files resolved"

  # The plug-in directory that binutils searches on its own.
  [[ -d $root/usr/lib/bfd-plugins ]] || fail "the root has no usr/lib/bfd-plugins to remove (has the plug-in package changed?)"
  echo "removing usr/lib/bfd-plugins: $(find "$root/usr/lib/bfd-plugins" -mindepth 1 -printf "%P ")"
  rm -rf "$root/usr/lib/bfd-plugins"
  # An empty loader cache: the emulated loader would otherwise read the
  # machine's /etc/ld.so.cache and try its (x86) libraries first.
  mkdir -p "$root/etc"
  : >"$root/etc/ld.so.cache"

  for f in "${start_files[@]}"; do
    [[ -e $root$f ]] || fail "the root has no $f"
  done
  for pkg in "${!unpacked[@]}"; do echo "$pkg ${unpacked[$pkg]}"; done | sort >"$stamp.new"
  mv "$stamp.new" "$stamp"
  # The downloads are not needed once the root is complete.
  rm -rf "$apt_dir" "$debs" "$files"
}

if root_is_complete; then
  step "armhf root: reusing $root ($(wc -l <"$stamp") packages)"
else
  build_root
  root_is_complete || fail "the root in $root is incomplete after building it"
fi
[[ ! -e $root/usr/lib/bfd-plugins ]] || fail "$root/usr/lib/bfd-plugins is back; remove the cache $cache"

plugin=${VOK_TEST_LTO_PLUGIN:-$root$plugin_in_root}
is_arm_elf "$plugin" DYN || fail "the plug-in $plugin is no ARM shared object"
echo "plug-in for the wrappers: $plugin"

# ---- The unpacked package -------------------------------------------------

step "the armhf package in a tree with a space in its path"
shopt -s nullglob
debs=("$packages_dir"/vok_*_armhf.deb)
shopt -u nullglob
((${#debs[@]} == 1)) ||
  fail "expected one vok_<version>_armhf.deb in $packages_dir, found ${#debs[@]} (run: cmake --workflow --preset package-arm)"
tree="$work/tool chain"
prefix=$tree/usr
dpkg-deb -x "${debs[0]}" "$tree"
echo "${debs[0]} -> $tree"
for tool in ar nm ranlib; do
  is_arm_elf "$prefix/bin/vok-$tool" '(EXEC|DYN)' || fail "$prefix/bin/vok-$tool is no ARM program"
done
mkdir -p "$prefix/lib/vok/$triplet/$release" "$prefix/$triplet/bin"
cp "$plugin" "$prefix/lib/vok/$triplet/$release/libzarn_plugin.so"
for tool in ar nm ranlib; do
  printf '#!/bin/sh\nexec %q -L %q %q "$@"\n' "$qemu" "$root" "$root/usr/bin/$triplet-$tool" \
    >"$prefix/$triplet/bin/$tool"
  chmod +x "$prefix/$triplet/bin/$tool"
done
# Tools of the same names in PATH that fail loudly: the wrappers must take
# the tree's.
decoy=$work/decoy
mkdir -p "$decoy"
for tool in ar nm ranlib; do
  printf '#!/bin/sh\necho "decoy %s ran" >&2\nexit 42\n' "$tool" >"$decoy/$tool"
  chmod +x "$decoy/$tool"
done

# ---- Bitcode objects ------------------------------------------------------

target=(--target="$triplet" --sysroot="/usr/$triplet" --gcc-toolchain=/usr
  -march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard)
functions=(vok_lto_one vok_lto_two)
# main is run with no argument: x = 5.
expected_output="lto result 16 23"
src=$work/src
mkdir -p "$src"
printf 'int vok_lto_one(int x) { return 3 * x + 1; }\n' >"$src/one.c"
printf 'int vok_lto_two(int x) { return x * x - 2; }\n' >"$src/two part.c"
cat >"$src/main.c" <<'EOF'
#include <stdio.h>
int vok_lto_one(int x);
int vok_lto_two(int x);
int main(int argc, char **argv) {
  (void)argv;
  int x = argc + 4;
  printf("lto result %d %d\n", vok_lto_one(x), vok_lto_two(x));
  return 0;
}
EOF

variants=(full thin)
lto_flag() { [[ $1 == full ]] && echo -flto || echo -flto=thin; }
step "bitcode objects for ARM"
for variant in "${variants[@]}"; do
  mkdir -p "$work/$variant"
  for name in one "two part" main; do
    clang "${target[@]}" -O2 "$(lto_flag "$variant")" -c "$src/$name.c" -o "$work/$variant/$name.o"
    [[ $(head -c 2 "$work/$variant/$name.o") == BC ]] || fail "$variant/$name.o is no LLVM bitcode"
  done
  printf '%s\n' 'one.o "two part.o"' >"$work/$variant/members.rsp"
  echo "$variant ($(lto_flag "$variant")): one.o, two part.o, main.o"
done

# ---- Rows -----------------------------------------------------------------

# The commands of the rows: the tree's wrappers, run as
# `qemu-arm -L <root> <tree>/usr/bin/vok-<tool>`, and the tree's plain
# tools (the launchers: the root's tool under qemu-arm, no plug-in given).
# The wrappers and plain tools get the row's own TMPDIR.
wrapper() {
  local tool=$1
  shift
  TMPDIR=$row_tmp PATH="$decoy:$PATH" "$qemu" -L "$root" "$prefix/bin/vok-$tool" "$@"
}
vok-ar() { wrapper ar "$@"; }
vok-nm() { wrapper nm "$@"; }
vok-ranlib() { wrapper ranlib "$@"; }
plain-ar() { TMPDIR=$row_tmp "$prefix/$triplet/bin/ar" "$@"; }
plain-nm() { TMPDIR=$row_tmp "$prefix/$triplet/bin/nm" "$@"; }

# armap_names <archive>: the names in the archive's symbol index as stored
# (its first member "/" or "/SYM64/"); nothing when it has none.
armap_names() {
  local archive=$1 header name size width count
  [[ $(head -c 8 "$archive") == '!<arch>' ]] || return 1
  header=$(dd if="$archive" iflag=skip_bytes,count_bytes skip=8 count=60 status=none)
  name=${header:0:16}
  case ${name%% *} in
    /) width=4 ;;
    /SYM64/) width=8 ;;
    *) return 0 ;;
  esac
  size=$((10#$(tr -d ' ' <<<"${header:48:10}")))
  count=$(dd if="$archive" iflag=skip_bytes,count_bytes skip=68 count="$width" status=none |
    od -An -tu1 -v | awk '{for (i = 1; i <= NF; i++) n = n * 256 + $i} END {print n + 0}')
  local names
  names=$(dd if="$archive" iflag=skip_bytes,count_bytes skip=$((68 + width * (count + 1))) \
    count=$((size - width * (count + 1))) status=none | tr '\0' '\n' | sed '/^$/d')
  (($(grep -c . <<<"$names") == count)) || {
    echo "<malformed index: $count entries announced>"
    return 0
  }
  printf '%s\n' "$names"
}

# name | how lib.a is built (run in the row's directory) | index and link
rows=(
  "a|vok-ar rcs lib.a one.o 'two part.o'|work"
  "b|vok-ar rcs lib.a @members.rsp|work"
  "c|plain-ar rc lib.a one.o 'two part.o' && vok-ranlib lib.a|work"
  "d|plain-ar rc lib.a one.o 'two part.o'|fail"
)

failed=0 total=0
# report_row <label> <what it showed>: one row's line, from the problems
# collected for it (none: it passed).
report_row() {
  total=$((total + 1))
  if ((${#problems[@]} == 0)); then
    echo "pass  $1 -- $2"
  else
    failed=$((failed + 1))
    echo "FAIL  $1" >&2
    printf '        %s\n' "${problems[@]}" >&2
  fi
}
for variant in "${variants[@]}"; do
  for row in "${rows[@]}"; do
    IFS='|' read -r name command expect <<<"$row"
    dir=$work/$variant/row-$name
    row_tmp=$dir/tmp
    mkdir -p "$row_tmp"
    cp "$work/$variant/one.o" "$work/$variant/two part.o" "$work/$variant/main.o" \
      "$work/$variant/members.rsp" "$dir/"
    problems=()
    if ! (cd "$dir" && eval "$command") >"$dir/build.log" 2>&1; then
      problems+=("building lib.a failed: $(tr '\n' ' ' <"$dir/build.log")")
    fi

    if [[ $expect == work ]]; then
      # (nm exits 0 even when it can read no member.)
      listing=$(cd "$dir" && vok-nm lib.a 2>&1) || true
      missing=()
      for member in "one.o:" "two part.o:"; do
        grep -qxF "$member" <<<"$listing" || missing+=("member '${member%:}'")
      done
      for fn in "${functions[@]}"; do
        grep -Eq "^[0-9a-f]+ T $fn\$" <<<"$listing" || missing+=("$fn")
      done
      ((${#missing[@]} == 0)) ||
        problems+=("vok-nm lib.a lists no ${missing[*]}; it printed: $(tr '\n' ' ' <<<"$listing")")
    fi

    index=$(armap_names "$dir/lib.a" 2>/dev/null) || index="<no archive>"
    [[ -n $index ]] || index="<none>"
    for fn in "${functions[@]}"; do
      if grep -qxF "$fn" <<<"$index"; then
        [[ $expect == work ]] || problems+=("the index holds $fn without a plug-in")
      else
        [[ $expect == fail ]] || problems+=("the index lacks $fn (index: $(tr '\n' ' ' <<<"$index"))")
      fi
    done

    link_status=0
    (cd "$dir" && clang "${target[@]}" -O2 "$(lto_flag "$variant")" -fuse-ld=gold -Wl,--sysroot=/ \
      main.o lib.a -o prog) >"$dir/link.log" 2>&1 || link_status=$?
    if [[ $expect == work ]]; then
      if ((link_status != 0)); then
        problems+=("the link failed: $(head -n 3 "$dir/link.log" | tr '\n' ' ')")
      else
        output=$("$qemu" -L "/usr/$triplet" "$dir/prog" 2>&1) || problems+=("prog failed: $output")
        [[ $output == "$expected_output" ]] || problems+=("prog printed '$output', expected '$expected_output'")
        main_code=$("$triplet-objdump" -d --disassemble=main "$dir/prog")
        grep -q '<main>:' <<<"$main_code" || problems+=("objdump shows no main")
        for fn in "${functions[@]}"; do
          ! grep -qF "<$fn>" <<<"$main_code" || problems+=("main still calls $fn (not optimised across objects)")
        done
      fi
    else
      ((link_status != 0)) || problems+=("the link succeeded without an index")
      ((link_status == 0)) || grep -qE 'no archive symbol table|undefined reference' "$dir/link.log" ||
        problems+=("the link failed for another reason: $(head -n 3 "$dir/link.log" | tr '\n' ' ')")
    fi

    leftovers=$(find "$row_tmp" -mindepth 1 -printf '%P ')
    [[ -z $leftovers ]] || problems+=("left in TMPDIR: $leftovers")

    label="$variant $name: ${command//\'/\"}"
    if [[ $expect == work ]]; then
      what="listed, indexed, linked, ran, inlined, TMPDIR empty"
    else
      what="control: no index, no link, TMPDIR empty"
    fi
    report_row "$label" "$what"
  done
done

# The root's nm on its own: no plug-in is loaded without the wrappers.
row_tmp=$work/nm-control-tmp
mkdir -p "$row_tmp"
nm_status=0
nm_out=$(cd "$work/full" && plain-nm one.o 2>&1) || nm_status=$?
problems=()
((nm_status != 0)) || problems+=("plain nm exited 0 on a bitcode object")
! grep -qF "${functions[0]}" <<<"$nm_out" || problems+=("plain nm listed ${functions[0]}: $nm_out")
report_row "control: plain-nm one.o" "cannot read bitcode (${nm_out##*: })"

if ((failed)); then
  fail "$failed of $total rows failed"
fi
printf '\n%s: all rows passed\n' "$me"
