#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#
# Installs the packages as a user would and uses the wrappers with vok's
# plug-in and the distribution's LLVM gold plug-ins, with no option and no
# VOK_* variable:
#
#   - amd64, on this machine (needs root): one apt-get install of both
#     targets' packages side by side, vok, vok-plugin and libvok-dev (the
#     default target, arm-linux-gnueabihf) with vok-aarch64-linux-gnu and
#     vok-plugin-aarch64-linux-gnu, without recommended packages (what they
#     depend on must be enough); no file belongs to both targets' packages;
#     in each target's plug-in directory the links libzarn_plugin.d/llvm-14.so
#     and llvm-19.so lead to the machine's gold plug-ins;
#     check-lto-archive.sh on "/" for each target, the installed
#     /usr/bin/vok-* and /usr/bin/aarch64-linux-gnu-vok-* run directly
#     (bitcode objects for 32-bit and for 64-bit ARM archived, indexed,
#     listed and linked with gold, the programs run under qemu-arm and
#     qemu-aarch64); then apt-get purge, after which no file of the packages
#     is left and the machine has the packages it had before (any that the
#     installation brought in are purged too). The machine's binutils load
#     the plug-ins of /usr/lib/bfd-plugins by themselves, so the check's
#     control rows are skipped there;
#   - armhf, in a copy of the emulated armhf root that
#     check-real-lto-armhf.sh builds (binutils and the gold plug-ins of LLVM
#     14 and 19 for armhf, without usr/lib/bfd-plugins): a dpkg database
#     made for the root from the packages it was built of, then
#     `dpkg --root` installs vok and vok-plugin for armhf there, so that their
#     Depends are checked against the root's packages;
#     check-lto-archive.sh on that root, the wrappers run under qemu-arm by
#     their path in it; then `dpkg --root --purge`, after which nothing of
#     the two packages is left in the root. The root's ARM tools are reached
#     through small launchers in the target's tool directory, since this
#     machine cannot start an ARM program from an emulated one by itself.
#     The links of libzarn_plugin.d are relative, so inside the root they
#     lead to the root's (armhf) gold plug-ins;
#   - arm64, the same in a copy of the emulated arm64 root of
#     `check-real-lto-root.sh arm64` (the cross binutils for the ARM target
#     and the gold plug-ins, built for arm64), the wrappers and the root's
#     tools under qemu-aarch64: vok-plugin's Depends on the target's cross
#     binutils is checked against the root's packages.
#
# Usage: check-install.sh <package dir> [<armhf root cache> [<arm64 root cache>]]
#   (the caches of check-real-lto-root.sh armhf and arm64; without one, or
#   where it has no complete root, that part says why it is left out)
# The package directory holds the packages of the package and
# package-aarch64 workflows (and of package-arm and package-arm64 for the
# root parts). On a machine shared with other runs that install packages,
# run it under their common lock (flock <lock file> bash check-install.sh ...).
set -euo pipefail

me=check-install
fail() {
  echo "$me: $*" >&2
  exit 1
}
step() { printf '\n== %s\n' "$*"; }

(($# >= 1)) || fail "usage: $me <package dir> [<armhf root cache> [<arm64 root cache>]]"
packages=$(cd "$1" && pwd)
((EUID == 0)) || fail "installing packages needs root"
export LC_ALL=C
triplet=arm-linux-gnueabihf
release=15
archive_check=$(cd "$(dirname "$0")" && pwd)/check-lto-archive.sh
plugin_dir=/usr/lib/vok/$triplet/$release
llvm_versions=(14 19)
# The second target's packages, installed beside the default target's.
second=aarch64-linux-gnu
default_packages=(vok vok-plugin libvok-dev)
second_packages=(vok-$second vok-plugin-$second)
our_packages=("${default_packages[@]}" "${second_packages[@]}")

work=$(mktemp -d "${TMPDIR:-/tmp}/vok-install.XXXXXX")
installed=0
# The packages installed on the machine, one "name:arch" a line.
installed_packages() { dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' | awk '$1 ~ /^.i/ {print $2}' | sort; }
installed_packages >"$work/before"
# Whatever happens, the machine is left without the packages, and without
# any that their installation brought in.
purge_all() {
  local extra=()
  mapfile -t extra < <(comm -13 "$work/before" <(installed_packages))
  ((${#extra[@]} == 0)) || DEBIAN_FRONTEND=noninteractive apt-get purge -y "${extra[@]}"
}
cleanup() {
  if ((installed)); then
    purge_all >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

one_deb() { # <pattern>: the one package file of that name
  local found=("$packages"/$1)
  ((${#found[@]} == 1)) && [[ -f ${found[0]} ]] || fail "no single $1 in $packages"
  printf '%s\n' "${found[0]}"
}

# ---- amd64, installed on this machine -------------------------------------
step "amd64: apt-get install"
for pkg in "${our_packages[@]}" vok-plugin-llvm; do
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    fail "$pkg is installed on this machine already; this check installs and purges its own"
  fi
done
debs=("$(one_deb 'vok_*_amd64.deb')" "$(one_deb 'vok-plugin_*_amd64.deb')" "$(one_deb 'libvok-dev_*_amd64.deb')"
  "$(one_deb "vok-${second}_*_amd64.deb")" "$(one_deb "vok-plugin-${second}_*_amd64.deb")")
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${debs[@]}" >"$work/install.log" 2>&1 ||
  {
    tail -n 20 "$work/install.log"
    fail "apt-get install failed"
  }
echo "installed: $(comm -13 "$work/before" <(installed_packages) | tr '\n' ' ')"
dpkg -L "${our_packages[@]}" | sort -u >"$work/installed-files"
# The two targets' packages side by side: not one file (or link) in common.
files_of() { dpkg -L "$@" | sort -u | while IFS= read -r path; do [[ -d $path && ! -L $path ]] || echo "$path"; done; }
common=$(comm -12 <(files_of "${default_packages[@]}") <(files_of "${second_packages[@]}"))
[[ -z $common ]] || fail "files of both targets' packages: $common"
echo "no file in common: $(files_of "${default_packages[@]}" | wc -l) of ${default_packages[*]}," \
  "$(files_of "${second_packages[@]}" | wc -l) of ${second_packages[*]}"
for dir in "$plugin_dir" "/usr/lib/vok/$second/$release"; do
  [[ -f $dir/libzarn_plugin.so && ! -L $dir/libzarn_plugin.so ]] ||
    fail "$dir/libzarn_plugin.so is not vok's plug-in (a file of its own)"
  for n in "${llvm_versions[@]}"; do
    link=$dir/libzarn_plugin.d/llvm-$n.so
    gold=/usr/lib/llvm-$n/lib/LLVMgold.so
    [[ -f $gold && $(readlink -f "$link") == "$gold" ]] || fail "$link does not lead to $gold"
    echo "$link -> $(readlink "$link")"
  done
done
[[ -x /usr/$second/bin/ar ]] || fail "/usr/$second/bin/ar, which the $second wrappers run, is not installed"

step "amd64: the installed $triplet wrappers (vok-*), no option, no VOK_* variable"
VOK_LTO_NO_CONTROL="the machine's binutils load /usr/lib/bfd-plugins by themselves" \
  bash "$archive_check" /

step "amd64: the installed $second wrappers ($second-vok-*), no option, no VOK_* variable"
VOK_LTO_NO_CONTROL="the machine's binutils load /usr/lib/bfd-plugins by themselves" VOK_LTO_TRIPLET=$second \
  bash "$archive_check" /

step "amd64: apt-get purge"
purge_all >"$work/purge.log" 2>&1 ||
  {
    tail -n 20 "$work/purge.log"
    fail "apt-get purge failed"
  }
installed=0
left=()
while IFS= read -r path; do
  [[ $path == /. ]] && continue
  # Directories that other packages hold too stay, as dpkg leaves them.
  if [[ -d $path && ! -L $path ]] && dpkg -S "$path" >/dev/null 2>&1; then continue; fi
  if [[ -e $path || -L $path ]]; then left+=("$path"); fi
done <"$work/installed-files"
((${#left[@]} == 0)) || fail "left after the purge: ${left[*]}"
for pkg in "${our_packages[@]}"; do
  ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'installed' || fail "$pkg is still installed"
done
changed=$(diff "$work/before" <(installed_packages)) || fail "the machine's packages changed: $changed"
echo "nothing of the packages is left ($(wc -l <"$work/installed-files") paths checked), the machine has the packages it had"

# ---- The emulated roots ------------------------------------------------------

# install_in_root <arch> <qemu> <cache>: vok and vok-plugin of the
# architecture installed with dpkg --root in a copy of the cached root,
# the archive check on it, then purged.
install_in_root() {
  local arch=$1 qemu_name=$2 given=$3 cache=""
  [[ -n $given && -d $given ]] && cache=$(cd "$given" && pwd)
  step "$arch: the packages installed in the emulated root with dpkg --root"
  if [[ -z $cache || ! -f $cache/root.complete ]]; then
    echo "$arch part left out: no complete $arch root in '${given:-(none given)}' (check-real-lto-root.sh $arch builds it)"
    return 0
  fi
  local root=$work/root-$arch
  # A copy of the cached root made of hard links: dpkg adds the packages'
  # files beside the root's own, which stay as they are in the cache (dpkg
  # writes new files and renames them, it never writes into one in place).
  cp -al "$cache/root" "$root"
  # The root's dpkg database: the packages it was unpacked from, as installed
  # for the architecture.
  local admin=$root/var/lib/dpkg pkg version
  mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
  : >"$admin/available"
  while read -r pkg version; do
    printf 'Package: %s\nStatus: install ok installed\nPriority: optional\nArchitecture: %s\nVersion: %s\n' "$pkg" "$arch" "$version"
    printf 'Maintainer: %s\nDescription: unpacked into the root by check-real-lto-root.sh\n\n' "Debian"
  done <"$cache/root.complete" >"$admin/status"
  local dpkg_root=(dpkg --root="$root" --log="$work/dpkg-$arch.log" --force-not-root)
  "${dpkg_root[@]}" --add-architecture "$arch"
  local arch_debs=("$(one_deb "vok_*_$arch.deb")" "$(one_deb "vok-plugin_*_$arch.deb")")
  "${dpkg_root[@]}" --install "${arch_debs[@]}" >"$work/dpkg-install-$arch.log" 2>&1 || {
    cat "$work/dpkg-install-$arch.log"
    fail "dpkg --root could not install ${arch_debs[*]##*/} in the $arch root"
  }
  "${dpkg_root[@]}" -l vok vok-plugin | grep -E '^ii'
  "${dpkg_root[@]}" -L vok vok-plugin | sort -u >"$work/$arch-files"
  [[ -f $root$plugin_dir/libzarn_plugin.so && ! -L $root$plugin_dir/libzarn_plugin.so ]] ||
    fail "the root's $plugin_dir/libzarn_plugin.so is not vok's plug-in (a file of its own)"
  local n gold
  for n in "${llvm_versions[@]}"; do
    gold=/usr/lib/llvm-$n/lib/LLVMgold.so
    [[ -f $root$gold ]] || fail "the root has no $gold"
    [[ $(readlink -f "$root$plugin_dir/libzarn_plugin.d/llvm-$n.so") == "$root$gold" ]] ||
      fail "$plugin_dir/libzarn_plugin.d/llvm-$n.so does not lead to the root's $gold"
    echo "libzarn_plugin.d/llvm-$n.so -> the root's $gold"
  done
  local qemu tool launcher launchers=()
  qemu=$(command -v "$qemu_name") || fail "$qemu_name is not installed"
  mkdir -p "$root/usr/$triplet/bin"
  for tool in ar nm ranlib; do
    launcher=$root/usr/$triplet/bin/$tool
    # (A new file, never one of the root's hard links written into.)
    rm -f "$launcher"
    printf '#!/bin/sh\nexec "%s" -L "%s" "%s/usr/bin/%s-%s" "$@"\n' "$qemu" "$root" "$root" "$triplet" "$tool" \
      >"$launcher"
    chmod 755 "$launcher"
    launchers+=("$launcher")
  done
  # Each wrapper as the root's usr/bin/vok-*, by its path on this machine: the
  # emulator does not map every call's path into the root (the stat calls of
  # the emulated C library go to this machine's own tree), so the wrappers
  # find the root's files relative to where they lie, as in any moved
  # installation.
  # The same check on the same files (the packages' and the root's) has
  # passed in check-real-lto-root.sh when its record matches.
  local digests
  digests=$(sha256sum "${arch_debs[@]}" "$archive_check" "$cache/root.complete" | cut -d' ' -f1 | tr '\n' ' ')
  if [[ -f $cache/archive-check.passed && $(<"$cache/archive-check.passed") == "$digests" ]]; then
    echo "the archive check passed on these packages in this root (check-real-lto-root.sh $arch): not run again"
  else
    bash "$archive_check" "$root" "$qemu" -L "$root"
  fi

  step "$arch: dpkg --root --purge"
  rm -f "${launchers[@]}"
  "${dpkg_root[@]}" --purge vok-plugin vok >"$work/dpkg-purge-$arch.log" 2>&1 || {
    cat "$work/dpkg-purge-$arch.log"
    fail "dpkg --root could not purge vok and vok-plugin"
  }
  local path left=()
  while IFS= read -r path; do
    [[ $path == /. ]] && continue
    # What the root had before (the directories the packages share with it)
    # stays.
    [[ -e $cache/root$path ]] && continue
    if [[ -e $root$path || -L $root$path ]]; then left+=("$path"); fi
  done <"$work/$arch-files"
  ((${#left[@]} == 0)) || fail "left in the $arch root after the purge: ${left[*]}"
  ! "${dpkg_root[@]}" -l vok vok-plugin 2>/dev/null | grep -qE '^[a-z]i' || fail "vok or vok-plugin is still installed in the $arch root"
  echo "nothing of the two packages is left in the $arch root ($(wc -l <"$work/$arch-files") paths checked)"
  checked+=" $arch"
}

checked=amd64
install_in_root armhf qemu-arm "${2:-}"
install_in_root arm64 qemu-aarch64 "${3:-}"
printf '\n%s: %s checked\n' "$me" "$checked"
