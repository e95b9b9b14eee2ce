#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#
# Installs the packages as a user would and uses the wrappers with the
# distribution's LLVM gold plug-in, with no option and no variable:
#
#   - amd64, on this machine (needs root): apt-get install of the vok,
#     libvok-dev and vok-plugin-llvm packages; clang -flto objects for ARM
#     archived with /usr/bin/vok-ar, listed with vok-nm, indexed again with
#     vok-ranlib, linked with gold and run under qemu-arm; then apt-get
#     purge, after which no file of the three packages is left;
#   - armhf, in a copy of the emulated armhf root that
#     check-real-lto-armhf.sh builds (binutils and the gold plug-in of
#     armhf): vok and vok-plugin-llvm unpacked there as dpkg would, the
#     wrappers run under qemu-arm by their path in that root, on the
#     same objects. The root's ARM tools are reached through small
#     launchers in the target's tool directory, since this machine cannot
#     start an ARM program from an emulated one by itself.
#     The link of vok-plugin-llvm is relative, so inside the root it leads
#     to the root's (armhf) plug-in.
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

# ---- The program, for ARM, from clang -flto objects -----------------------
arm_flags=(--target=$triplet --sysroot=/usr/$triplet --gcc-toolchain=/usr
  -march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard)
cd "$work"
printf 'int lto_one(int x) { return x * 3; }\n' >one.c
printf 'int lto_two(int x) { return x * 7 + 1; }\n' >two.c
printf '#include <stdio.h>\nint lto_one(int);\nint lto_two(int);\nint main(int argc, char **argv) {\n  (void)argv;\n  printf("%%d\\n", lto_one(lto_two(argc + 3)));\n  return 0;\n}\n' >main.c
for src in one two main; do
  clang "${arm_flags[@]}" -O2 -flto -c $src.c -o $src.o
done

# use_wrappers <label> <vok-ar> <vok-nm> <vok-ranlib>: archive, list, index,
# link and run; each wrapper given as a command (words).
use_wrappers() {
  local label=$1
  read -r -a ar <<<"$2"
  read -r -a nm <<<"$3"
  read -r -a ranlib <<<"$4"
  rm -f libx.a prog
  "${ar[@]}" rcs libx.a one.o two.o || fail "$label: vok-ar failed"
  local listing
  listing=$("${nm[@]}" libx.a) || fail "$label: vok-nm failed"
  for fn in lto_one lto_two; do
    grep -q " T $fn\$" <<<"$listing" || fail "$label: vok-nm does not list $fn: $listing"
  done
  "${ranlib[@]}" libx.a || fail "$label: vok-ranlib failed"
  clang "${arm_flags[@]}" -O2 -flto -fuse-ld=gold -Wl,--sysroot=/ main.o libx.a -o prog ||
    fail "$label: the LTO link failed"
  local out
  out=$(qemu-arm -L /usr/$triplet ./prog) || fail "$label: the program failed"
  [[ $out == 87 ]] || fail "$label: the program printed '$out', not 87"
  echo "$label: archived, listed, indexed, linked, ran"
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

step "amd64: the installed wrappers, no option, no variable"
(
  unset VOK_EXEC_PREFIX TMPDIR TMP TEMP
  use_wrappers "amd64 installed" /usr/bin/vok-ar /usr/bin/vok-nm /usr/bin/vok-ranlib
)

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
wrapper() { printf '%s -L %s %s/usr/bin/%s' "$qemu" "$root" "$root" "$1"; }
(
  unset VOK_EXEC_PREFIX TMPDIR TMP TEMP
  use_wrappers "armhf in the root" "$(wrapper vok-ar)" "$(wrapper vok-nm)" "$(wrapper vok-ranlib)"
)
printf '\n%s: amd64 and armhf checked\n' "$me"
