#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#
# Installs the packages as a user would and uses the wrappers with the
# distribution's LLVM gold plug-in, with no option and no VOK_* variable:
#
#   - amd64, on this machine (needs root): apt-get install of the vok,
#     libvok-dev and vok-plugin-llvm packages; check-lto-archive.sh on "/",
#     the installed /usr/bin/vok-* run directly (bitcode objects for ARM
#     archived, indexed, listed and linked with gold, the programs run under
#     qemu-arm); then apt-get purge, after which no file of the three
#     packages is left. The machine's binutils load the plug-ins of
#     /usr/lib/bfd-plugins by themselves, so the check's control rows are
#     skipped there;
#   - armhf, in a copy of the emulated armhf root that
#     check-real-lto-armhf.sh builds (binutils and the gold plug-in of
#     armhf, without usr/lib/bfd-plugins): vok and vok-plugin-llvm unpacked
#     there as dpkg would, and check-lto-archive.sh on that root, the
#     wrappers run under qemu-arm by their path in it. The root's ARM tools
#     are reached through small launchers in the target's tool directory,
#     since this machine cannot start an ARM program from an emulated one by
#     itself. The link of vok-plugin-llvm is relative, so inside the root it
#     leads to the root's (armhf) plug-in.
#
# Usage: check-install.sh <package dir> [<armhf root cache>]
#   (the cache of check-real-lto-armhf.sh; without it, or where it has no
#   complete root, the armhf part says why it is left out)
set -euo pipefail

me=check-install
fail() {
  echo "$me: $*" >&2
  exit 1
}
step() { printf '\n== %s\n' "$*"; }

(($# >= 1)) || fail "usage: $me <package dir> [<armhf root cache>]"
packages=$(cd "$1" && pwd)
cache=""
[[ -n ${2:-} && -d $2 ]] && cache=$(cd "$2" && pwd)
((EUID == 0)) || fail "installing packages needs root"
export LC_ALL=C
triplet=arm-linux-gnueabihf
release=15
archive_check=$(cd "$(dirname "$0")" && pwd)/check-lto-archive.sh
plugin_link=/usr/lib/vok/$triplet/$release/libzarn_plugin.so
gold_plugin=/usr/lib/llvm-14/lib/LLVMgold.so

work=$(mktemp -d "${TMPDIR:-/tmp}/vok-install.XXXXXX")
installed=0
# Whatever happens, the machine is left without the packages.
cleanup() {
  if ((installed)); then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y vok vok-plugin-llvm libvok-dev >/dev/null 2>&1 || true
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
for pkg in vok vok-plugin-llvm libvok-dev; do
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    fail "$pkg is installed on this machine already; this check installs and purges its own"
  fi
done
debs=("$(one_deb 'vok_*_amd64.deb')" "$(one_deb 'libvok-dev_*_amd64.deb')" "$(one_deb 'vok-plugin-llvm_*_amd64.deb')")
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${debs[@]}" >"$work/install.log" 2>&1 ||
  {
    tail -n 20 "$work/install.log"
    fail "apt-get install failed"
  }
dpkg -L vok vok-plugin-llvm libvok-dev | sort -u >"$work/installed-files"
[[ $(readlink -f "$plugin_link") == "$gold_plugin" ]] || fail "$plugin_link does not lead to $gold_plugin"
echo "$plugin_link -> $(readlink "$plugin_link")"

step "amd64: the installed wrappers, no option, no VOK_* variable"
VOK_LTO_NO_CONTROL="the machine's binutils load /usr/lib/bfd-plugins by themselves" \
  bash "$archive_check" /

step "amd64: apt-get purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y vok vok-plugin-llvm libvok-dev >"$work/purge.log" 2>&1 ||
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
for pkg in vok vok-plugin-llvm libvok-dev; do
  ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'installed' || fail "$pkg is still installed"
done
echo "nothing of the three packages is left ($(wc -l <"$work/installed-files") paths checked)"

# ---- armhf, in the emulated root --------------------------------------------
step "armhf: the packages in the emulated root"
if [[ -z $cache || ! -f $cache/root.complete ]]; then
  echo "armhf part left out: no complete armhf root in '${2:-(none given)}' (check-real-lto-armhf.sh builds it)"
  printf '\n%s: amd64 checked\n' "$me"
  exit 0
fi
root=$work/root
# A copy of the cached root made of hard links: the packages' files are
# added beside the root's own, which stay as they are.
cp -al "$cache/root" "$root"
for pattern in 'vok_*_armhf.deb' 'vok-plugin-llvm_*_armhf.deb'; do
  dpkg-deb -x "$(one_deb "$pattern")" "$root"
done
[[ -f $root$gold_plugin ]] || fail "the root has no $gold_plugin"
[[ $(cd "$root$(dirname "$plugin_link")" && readlink -f libzarn_plugin.so) == "$root$gold_plugin" ]] ||
  fail "$plugin_link does not lead to the root's $gold_plugin"
qemu=$(command -v qemu-arm)
for tool in ar nm ranlib; do
  mkdir -p "$root/usr/$triplet/bin"
  printf '#!/bin/sh\nexec "%s" -L "%s" "%s/usr/bin/%s-%s" "$@"\n' "$qemu" "$root" "$root" "$triplet" "$tool" \
    >"$root/usr/$triplet/bin/$tool"
  chmod 755 "$root/usr/$triplet/bin/$tool"
done
# Each wrapper as the root's usr/bin/vok-*, by its path on this machine: the
# emulator does not map every call's path into the root (the stat calls of
# the ARM C library go to this machine's own tree), so the wrappers find
# the root's files relative to where they lie, as in any moved installation.
bash "$archive_check" "$root" "$qemu" -L "$root"
printf '\n%s: amd64 and armhf checked\n' "$me"
