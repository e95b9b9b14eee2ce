#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Checks the programs of a cross-built vok package with a real link-time
# optimisation plug-in, in an emulated root of the packages' architecture:
# armhf (the wrappers' own 32-bit ARM target) or arm64 (a 64-bit ARM build
# machine for that target):
#
#   - a root of Debian's binutils for the ARM target built for the
#     architecture (armhf: binutils, binutils-arm-linux-gnueabihf,
#     libbinutils; arm64: binutils-arm-linux-gnueabihf, the cross binutils),
#     the gold plug-ins of LLVM 14 and 19 for the architecture
#     (llvm-14-linker-tools, llvm-19-linker-tools:
#     usr/lib/llvm-<N>/lib/LLVMgold.so) and every library that the ELF NEEDED
#     entries of their programs and of the plug-ins name, resolved
#     transitively; each package fetched with `apt-get download` through a
#     private apt state with the architecture as its only one (the machine's
#     apt setup is not touched) and unpacked with `dpkg-deb -x`. The root is
#     kept in the cache directory and reused once complete. The plug-in
#     directory of binutils that the gold plug-in packages ship
#     (usr/lib/bfd-plugins) is removed from it: the root's tools would load
#     it by themselves, and the wrappers would not be needed;
#   - a copy of that root (hard links) in a directory whose path has a
#     space, with vok_<version>_<arch>.deb and vok-plugin_<version>_<arch>.deb
#     unpacked into it: vok's plug-in for the architecture in
#     usr/lib/vok/arm-linux-gnueabihf/15/, whose libzarn_plugin.d/ links
#     llvm-14.so and llvm-19.so, being relative, lead to the copy's own gold
#     plug-ins; and, in usr/arm-linux-gnueabihf/bin/, launchers for the
#     copy's ar, nm and ranlib (a program under qemu-user cannot exec
#     another one of its architecture directly where the kernel has no
#     binfmt_misc entry for it);
#   - check-lto-archive.sh on that tree, the wrappers run as
#     `<qemu> -L <tree> <tree>/usr/bin/vok-<tool>` (qemu-arm for armhf,
#     qemu-aarch64 for arm64): bitcode objects for 32-bit ARM archived,
#     indexed, listed and linked with gold, the programs run under qemu-arm,
#     and the control rows of the root's plain tools.
#
# Usage: check-real-lto-root.sh <arch> <package dir> <cache dir>
#   <arch>: armhf or arm64, the Debian architecture of the packages and of
#   the root. (check-real-lto-armhf.sh <package dir> <cache dir> is the
#   armhf row.)
#   VOK_TEST_LTO_PLUGIN=<shared object of the architecture> replaces vok's
#   plug-in in the tree (the root's usr/lib/llvm-14/lib/LLVMgold.so, say, as
#   the vok-plugin-llvm package of 0.1.0 linked it), to see the rows fail
#   without it.
#
# Where the package registry cannot be reached while the root is built,
# prints "SKIP: <reason>" and exits 0.
set -euo pipefail

me=check-real-lto-root
fail() {
  echo "$me: $*" >&2
  exit 1
}
step() { printf '\n== %s\n' "$*"; }
skip() {
  echo "SKIP: $*"
  exit 0
}

(($# == 3)) || fail "usage: $me <arch> <package dir> <cache dir>"
arch=$1
# For each architecture: the multiarch triplet of its libraries, the
# machine that readelf names in its ELF headers, the emulator of its
# programs, the package preset that makes its packages, and the packages
# that hold the target's binutils built for it.
case $arch in
  armhf)
    host_triplet=arm-linux-gnueabihf elf_machine=ARM qemu_name=qemu-arm preset=package-arm
    binutils_packages=(binutils binutils-arm-linux-gnueabihf libbinutils)
    ;;
  arm64)
    host_triplet=aarch64-linux-gnu elf_machine=AArch64 qemu_name=qemu-aarch64 preset=package-arm64
    binutils_packages=(binutils-arm-linux-gnueabihf)
    ;;
  *) fail "no emulated root is defined for the architecture '$arch' (armhf, arm64)" ;;
esac
me+=" $arch"
[[ -d $2 ]] || fail "no package directory $2 (run: cmake --workflow --preset $preset)"
packages_dir=$(cd "$2" && pwd)
mkdir -p "$3"
cache=$(cd "$3" && pwd)

# The tools' messages in English, and no locale files from the machine
# looked up by the emulated programs.
export LC_ALL=C
triplet=arm-linux-gnueabihf
release=15
for tool in "$qemu_name" apt-get apt-cache dpkg-deb readelf; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
qemu=$(command -v "$qemu_name")

work=$(mktemp -d "${TMPDIR:-/tmp}/vok-real-lto.XXXXXX")
trap 'rm -rf "$work"' EXIT

# is_arch_elf <file> <type pattern>: an ELF file of that type for the
# architecture's machine.
is_arch_elf() {
  local header
  header=$(readelf -h "$1" 2>/dev/null) || return 1
  grep -Eq "Machine: +$elf_machine\$" <<<"$header" && grep -Eq "Type: +$2" <<<"$header"
}

# ---- The root -------------------------------------------------------------

root=$cache/root
stamp=$cache/root.complete
# Written once the archive check has passed: what it ran on (below).
passed=$cache/archive-check.passed
rm -f "$passed"
llvm_versions=(14 19)
plugins_in_root=()
start_packages=("${binutils_packages[@]}")
for n in "${llvm_versions[@]}"; do
  plugins_in_root+=("/usr/lib/llvm-$n/lib/LLVMgold.so")
  start_packages+=("llvm-$n-linker-tools")
done

# What the checks run from the root.
start_files=("/usr/bin/$triplet-ar" "/usr/bin/$triplet-nm" "/usr/bin/$triplet-ranlib" "${plugins_in_root[@]}")

root_is_complete() {
  [[ -f $stamp ]] || return 1
  local f
  for f in "${start_files[@]}"; do
    is_arch_elf "$root$f" '(EXEC|DYN)' || return 1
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
  # The machine's sources and settings, with the root's as the only
  # architecture and lists, cache and (empty) package status of our own.
  local apt=(-q -o APT::Architecture="$arch" -o APT::Architectures::="$arch"
    -o Dir::State::Lists="$apt_dir/lists" -o Dir::State::Status="$apt_dir/status"
    -o Dir::Cache="$apt_dir/cache" -o Debug::NoLocking=1 -o APT::Sandbox::User=root
    -o Acquire::Languages=none)

  step "$arch root: package lists"
  if ! apt-get "${apt[@]}" update --error-on=any >"$cache/apt-update.log" 2>&1; then
    tail -n 5 "$cache/apt-update.log"
    skip "apt-get update failed, the package registry cannot be reached"
  fi
  compgen -G "$apt_dir/lists/*binary-${arch}_Packages*" >/dev/null ||
    fail "apt-get update fetched no $arch package list (see $cache/apt-update.log)"

  # Candidates: the dependency closure of the start packages. What is
  # unpacked of it is decided by the ELF files below.
  local closure
  mapfile -t closure < <(apt-cache "${apt[@]}" depends --recurse --no-recommends --no-suggests \
    --no-conflicts --no-breaks --no-replaces --no-enhances "${start_packages[@]}" |
    grep -v -e '^ ' -e '^<' | sort -u)
  ((${#closure[@]} >= ${#start_packages[@]})) || fail "apt-cache found no dependencies of ${start_packages[*]}"
  echo "${#closure[@]} candidate packages: ${closure[*]}"
  step "$arch root: apt-get download"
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

  step "$arch root: unpacking"
  for pkg in "${start_packages[@]}"; do unpack "$pkg" "asked for"; done
  # The ELF files whose NEEDED entries are resolved: the programs, the
  # plug-ins, and then every library found for them.
  local queue=() f
  for f in "$root"/usr/bin/*; do
    [[ -f $f && ! -L $f ]] && readelf -h "$f" >/dev/null 2>&1 && queue+=("/usr/bin/$(basename "$f")")
  done
  queue+=("${plugins_in_root[@]}")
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
    # loader's directories for the architecture.
    dirs=()
    runpath=$(sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p' <<<"$dynamic" | tr ':' '\n')
    while IFS= read -r dir; do
      [[ -n $dir ]] || continue
      dir=${dir//\$\{ORIGIN\}/$(dirname "$f")}
      dirs+=("$(realpath -m -s "${dir//\$ORIGIN/$(dirname "$f")}")")
    done <<<"$runpath"
    dirs+=("/lib/$host_triplet" "/usr/lib/$host_triplet" /lib /usr/lib)
    while IFS= read -r so; do
      [[ -n $so ]] || continue
      found=""
      for dir in "${dirs[@]}"; do
        provide "$dir/$so" "$f" && break
        found=""
      done
      [[ -n $found ]] || fail "$f needs $so, which no package of the dependency closure provides"
      is_arch_elf "$root$found" DYN || fail "$found (NEEDED by $f) is no $elf_machine shared object"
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
  step "$arch root: reusing $root ($(wc -l <"$stamp") packages)"
else
  build_root
  root_is_complete || fail "the root in $root is incomplete after building it"
fi
[[ ! -e $root/usr/lib/bfd-plugins ]] || fail "$root/usr/lib/bfd-plugins is back; remove the cache $cache"

# ---- The unpacked packages ------------------------------------------------

step "the $arch packages in a copy of the root with a space in its path"
tree="$work/tool chain"
prefix=$tree/usr
# Hard links: the packages' files are added beside the root's own, which
# stay as they are in the cache.
cp -al "$root" "$tree"
shopt -s nullglob
checked=()
for name in vok vok-plugin; do
  debs=("$packages_dir/${name}"_*_"$arch".deb)
  ((${#debs[@]} == 1)) ||
    fail "expected one ${name}_<version>_$arch.deb in $packages_dir, found ${#debs[@]} (run: cmake --workflow --preset $preset)"
  dpkg-deb -x "${debs[0]}" "$tree"
  echo "${debs[0]} -> $tree"
  checked+=("${debs[0]}")
done
shopt -u nullglob
for tool in ar nm ranlib; do
  is_arch_elf "$prefix/bin/vok-$tool" '(EXEC|DYN)' || fail "$prefix/bin/vok-$tool is no $elf_machine program"
done
plugin_dir=$prefix/lib/vok/$triplet/$release
is_arch_elf "$plugin_dir/libzarn_plugin.so" DYN || fail "$plugin_dir/libzarn_plugin.so is no $elf_machine shared object"
# Each configured LLVM plug-in, followed from the tree's link as the
# emulated tools follow it (the kernel resolves the relative link on this
# machine): the tree's own gold plug-in for the architecture.
for n in "${llvm_versions[@]}"; do
  link=$plugin_dir/libzarn_plugin.d/llvm-$n.so
  [[ -L $link && $(readlink -f "$link") == "$tree/usr/lib/llvm-$n/lib/LLVMgold.so" ]] ||
    fail "$link does not lead to the tree's usr/lib/llvm-$n/lib/LLVMgold.so"
  is_arch_elf "$link" DYN || fail "$link leads to no $elf_machine shared object"
  echo "libzarn_plugin.d/llvm-$n.so -> $(readlink "$link") ($elf_machine)"
done
if [[ -n ${VOK_TEST_LTO_PLUGIN:-} ]]; then
  is_arch_elf "$VOK_TEST_LTO_PLUGIN" DYN || fail "the plug-in $VOK_TEST_LTO_PLUGIN is no $elf_machine shared object"
  rm -f "$plugin_dir/libzarn_plugin.so"
  cp "$VOK_TEST_LTO_PLUGIN" "$plugin_dir/libzarn_plugin.so"
  echo "vok's plug-in replaced by $VOK_TEST_LTO_PLUGIN"
fi
mkdir -p "$prefix/$triplet/bin"
for tool in ar nm ranlib; do
  # A new file in place of what is there: the cross binutils have links
  # of these names to their programs, which are the cache's hard links.
  rm -f "$prefix/$triplet/bin/$tool"
  printf '#!/bin/sh\nexec %q -L %q %q "$@"\n' "$qemu" "$tree" "$tree/usr/bin/$triplet-$tool" \
    >"$prefix/$triplet/bin/$tool"
  chmod +x "$prefix/$triplet/bin/$tool"
done
step "the archive check on the tree, the wrappers under $qemu_name -L <tree>"
archive_check=$(cd "$(dirname "$0")" && pwd)/check-lto-archive.sh
bash "$archive_check" "$tree" "$qemu" -L "$tree"
# What passed: the digests of the two packages, of the check and of the
# root's package list. check-install.sh installs the same packages in a
# copy of the same root with dpkg and need not run the same check on the
# same files again (with another plug-in put in, nothing is recorded).
if [[ -z ${VOK_TEST_LTO_PLUGIN:-} ]]; then
  sha256sum "${checked[@]}" "$archive_check" "$stamp" | cut -d' ' -f1 | tr '\n' ' ' >"$passed"
fi
