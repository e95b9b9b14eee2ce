#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Makes a root of Debian packages of one architecture in which the tests of
# a cross build find real LTO plug-ins and tools of their own host: the gold
# plug-ins of LLVM 14 and 19 (llvm-14-linker-tools, llvm-19-linker-tools:
# usr/lib/llvm-<N>/lib/LLVMgold.so, with libLLVM), binutils that load
# plug-ins, and the dependency closure of those packages (the C library and
# libstdc++ included), so that `qemu-<cpu> -L <root>` runs the tools and a
# test program of the build that dlopens the plug-ins. The binutils are
# those for the wrappers' ARM target where Debian builds them for the
# architecture (binutils-arm-linux-gnueabihf on arm64, binutils on armhf,
# where it is the same), otherwise the architecture's own (binutils on
# s390x); tools/ar, tools/nm and tools/ranlib in the root are relative links
# to the ones chosen, and tools/triplet names the target they were built for
# (the architecture of the plain objects they index).
#
# Usage: make-llvm-root.sh <debian architecture> <root>
#   e.g. make-llvm-root.sh s390x build/s390x-llvm-root
#
# Each package is fetched with `apt-get download` through a private apt
# state (the machine's sources, the one architecture, lists and cache of our
# own: the machine's apt setup and installed packages are not touched) and
# unpacked with `dpkg-deb -x`. usr/lib/bfd-plugins (the directory binutils
# searches for plug-ins by itself) and usr/share are removed, and an empty
# etc/ld.so.cache keeps the emulated loader away from the machine's.
#
# The root is complete when <root>/vok-llvm-root.complete exists (it lists
# the packages and versions unpacked); a complete root is kept as it is.
# Prints the time taken and the root's size. Where the package registry
# cannot be reached, prints "SKIP: <reason>" and exits 0, leaving no
# complete root (the tests then skip their rows, naming this script).
set -euo pipefail

me=make-llvm-root
fail() {
  echo "$me: $*" >&2
  exit 1
}
skip() {
  echo "SKIP: $*"
  exit 0
}

(($# == 2)) || fail "usage: $me <debian architecture> <root>"
arch=$1
# The binutils package and the prefix of its tools' names.
case $arch in
  armhf) start_packages=(binutils binutils-arm-linux-gnueabihf) tools=arm-linux-gnueabihf- ;;
  arm64) start_packages=(binutils-arm-linux-gnueabihf) tools=arm-linux-gnueabihf- ;;
  s390x) start_packages=(binutils) tools=s390x-linux-gnu- ;;
  *) fail "no root is known for the architecture $arch (armhf, arm64, s390x)" ;;
esac
start_packages+=(llvm-14-linker-tools llvm-19-linker-tools)
# What the tests use from the root.
start_files=(usr/lib/llvm-14/lib/LLVMgold.so usr/lib/llvm-19/lib/LLVMgold.so
  "usr/bin/${tools}ar" "usr/bin/${tools}nm" "usr/bin/${tools}ranlib")

mkdir -p "$2"
root=$(cd "$2" && pwd)
stamp=$root/vok-llvm-root.complete
export LC_ALL=C
for tool in apt-get apt-cache dpkg-deb; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done

if [[ -f $stamp ]]; then
  echo "$me: $arch root $root is complete ($(wc -l <"$stamp") packages, $(du -sh "$root" | cut -f1))"
  exit 0
fi

start=$(date +%s)
# The downloads and the apt state live beside the root while it is made.
work=$(mktemp -d "$root.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
find "$root" -mindepth 1 -delete
apt_dir=$work/apt
debs=$work/debs
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$debs"
: >"$apt_dir/status"
apt=(-q -o APT::Architecture="$arch" -o APT::Architectures::="$arch"
  -o Dir::State::Lists="$apt_dir/lists" -o Dir::State::Status="$apt_dir/status"
  -o Dir::Cache="$apt_dir/cache" -o Debug::NoLocking=1 -o APT::Sandbox::User=root
  -o Acquire::Languages=none)

echo "$me: $arch package lists"
if ! apt-get "${apt[@]}" update --error-on=any >"$work/update.log" 2>&1; then
  tail -n 5 "$work/update.log"
  skip "apt-get update failed, the package registry cannot be reached"
fi
compgen -G "$apt_dir/lists/*binary-${arch}_Packages*" >/dev/null ||
  fail "apt-get update fetched no $arch package list"
for pkg in "${start_packages[@]}"; do
  apt-cache "${apt[@]}" show "$pkg" >/dev/null 2>&1 || fail "Debian has no $pkg for $arch"
done

# The dependency closure of the start packages, every package of it
# unpacked (virtual names, shown as <name>, are provided by real ones in it).
mapfile -t closure < <(apt-cache "${apt[@]}" depends --recurse --no-recommends --no-suggests \
  --no-conflicts --no-breaks --no-replaces --no-enhances "${start_packages[@]}" |
  grep -v -e '^ ' -e '^<' | sort -u)
echo "$me: ${#closure[@]} packages: ${closure[*]}"
if ! (cd "$debs" && apt-get "${apt[@]}" download "${closure[@]}") >"$work/download.log" 2>&1; then
  tail -n 5 "$work/download.log"
  if grep -Eq 'Failed to fetch|Could not resolve|Temporary failure|Could not connect|Connection (failed|timed out|refused)|Unable to connect' \
    "$work/download.log"; then
    skip "apt-get download failed, the package registry cannot be reached"
  fi
  fail "apt-get download failed"
fi
echo "$me: downloaded $(du -sh "$debs" | cut -f1) in $(($(date +%s) - start)) s"

: >"$work/unpacked"
for deb in "$debs"/*.deb; do
  dpkg-deb -x "$deb" "$root"
  printf '%s %s\n' "$(dpkg-deb -f "$deb" Package)" "$(dpkg-deb -f "$deb" Version)" >>"$work/unpacked"
done
rm -rf "${root:?}/usr/lib/bfd-plugins" "${root:?}/usr/share"
mkdir -p "$root/etc"
: >"$root/etc/ld.so.cache"
for f in "${start_files[@]}"; do
  [[ -e $root/$f ]] || fail "the root has no $f after unpacking"
done
mkdir -p "$root/tools"
for tool in ar nm ranlib; do
  ln -s "../usr/bin/$tools$tool" "$root/tools/$tool"
done
echo "${tools%-}" >"$root/tools/triplet"
sort "$work/unpacked" >"$stamp"
echo "$me: $arch root $root made in $(($(date +%s) - start)) s: $(wc -l <"$stamp") packages, $(du -sh "$root" | cut -f1)"
