#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Checks the packages that the package workflows made, outside their build
# trees, as a user would take them. For each build directory given
# (build/package, build/package-arm and build/package-arm64 by default):
#
#   - the five files are in the build's package directory (build/packages/
#     in the presets) -- for a build of another target than the default
#     one (package-aarch64), the three: vok-<triplet>, vok-plugin-<triplet>
#     and their tarball, with the wrappers named <triplet>-vok-ar, ... --
#     with the Debian fields right
#     (Architecture, Version, Section, Priority, Maintainer, Description,
#     Depends as the wrappers' and the plug-in's real dynamic dependencies,
#     the plug-in package's Depends, Recommends, Breaks and Replaces, the
#     wrappers' Depends on it, the transitional package's Depends) and
#     exactly the expected contents; each link of the plug-in's
#     configuration leads to its LLVM's gold plug-in; the plug-in carries
#     vok's note; the tarball holds what the vok, vok-plugin and libvok-dev
#     packages hold;
#   - no installed file names the source or build tree, the programs,
#     the plug-in and objects are of the packages' architecture (ARM
#     hard-float for armhf, AArch64 for arm64);
#   - lintian reports no error;
#   - the wrappers of the unpacked vok package and of the unpacked tarball
#     run from there, with the test plug-in and links to the tools placed in
#     the tree, and build, list and index an archive of objects for the
#     tools' target (under qemu-arm for armhf, qemu-aarch64 for arm64; the
#     tools are this machine's, for a cross build those of the wrappers'
#     target);
#   - the build machine's own packages (amd64): check-lto-archive.sh on the
#     unpacked vok and vok-plugin packages, vok's plug-in reading bitcode
#     through the links of its configuration (the cross-built plug-ins run
#     in the emulated roots of check-real-lto-root.sh);
#   - the consumer project (tests/consumer) builds and runs against a
#     `cmake --install` prefix and against the unpacked libvok-dev package,
#     once through find_package and once through pkg-config (for the
#     default target's build, which packages the library; cross-built with
#     the build's toolchain file and run under its emulator).
#
# Usage: check-packages.sh [build directory ...]
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
if (($# == 0)); then
  set -- "$repo/build/package" "$repo/build/package-arm" "$repo/build/package-arm64"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vok-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "check-packages: $*" >&2
  exit 1
}
step() { printf '\n== %s\n' "$*"; }

# cache <build dir> <variable>: a value from the build's CMake cache.
cache() {
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}

# The test plug-in for the machine's tools, which load it in every build
# (the cross build's wrappers, too, start the machine's cross binutils).
step "building the test plug-in for this machine"
cmake -S "$repo/tests/helpers" -B "$work/helpers" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/helpers" >/dev/null
plugin=$work/helpers/libzarn_plugin.so

# field <deb> <name>: one control field.
field() { dpkg-deb -f "$1" "$2"; }
expect_field() {
  local value
  value=$(field "$1" "$2")
  [[ $value == "$3" ]] || fail "$(basename "$1"): $2 is '$value', expected '$3'"
}

# The regular files of a .deb or a tarball, without the leading ./, sorted.
deb_files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort; }
tar_files() { tar -tvzf "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort; }
expect_files() {
  local what=$1 actual=$2 expected=$3
  if ! diff -u <(printf '%s\n' "$expected" | sort) <(printf '%s\n' "$actual") >"$work/diff"; then
    cat "$work/diff" >&2
    fail "$what: contents differ from the expected ones (- expected, + found)"
  fi
}

# check_elf <machine pattern> <arm 0|1> <files>...: each ELF file (programs,
# objects, archive members) is for the machine; on ARM EABI5 with
# floating-point arguments in VFP registers, which the linker records as the
# hard-float ABI in the header of what it links.
check_elf() {
  local machine=$1 arm=$2 file header
  shift 2
  for file in "$@"; do
    header=$(readelf -h "$file")
    grep -Eq "Machine: +$machine" <<<"$header" || fail "$file: not for $machine: $(grep Machine <<<"$header")"
    if ((arm)); then
      grep -q "Version5 EABI" <<<"$header" || fail "$file: not EABI5"
      if grep -Eq "Type: +(EXEC|DYN)" <<<"$header"; then
        grep -q "hard-float ABI" <<<"$header" || fail "$file: not linked for the hard-float ABI"
      fi
      readelf -A "$file" | grep -q "Tag_ABI_VFP_args: VFP registers" ||
        fail "$file: floating-point arguments not passed in VFP registers"
    fi
  done
}

# The libc symbol versions and libraries a program needs (none when static).
needed_libraries() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u; }

check_build() {
  local build=$1
  [[ -f $build/CMakeCache.txt ]] || fail "$build is not a build directory (run its package workflow first)"
  local arch version libdir static triplet release toolchain cc program_prefix
  arch=$(cache "$build" VOK_PACKAGE_ARCH)
  version=$(cache "$build" CMAKE_PROJECT_VERSION)
  libdir=$(cache "$build" CMAKE_INSTALL_LIBDIR)
  static=$(cache "$build" VOK_STATIC_WRAPPERS)
  triplet=$(cache "$build" VOK_TARGET_TRIPLET)
  release=$(cache "$build" VOK_TARGET_RELEASE)
  toolchain=$(cache "$build" CMAKE_TOOLCHAIN_FILE)
  program_prefix=$(cache "$build" VOK_PROGRAM_PREFIX)
  # The default target's packages are vok, vok-plugin, libvok-dev and the
  # transitional vok-plugin-llvm; another target's, vok-<triplet> and
  # vok-plugin-<triplet> alone, with the wrappers named <triplet>-vok-*.
  local default_target=0 suffix=""
  if [[ $triplet == arm-linux-gnueabihf ]]; then
    default_target=1
    [[ -z $program_prefix ]] || fail "$build: the default target's wrappers are named ${program_prefix}vok-*"
  else
    suffix=-$triplet
    [[ $program_prefix == "$triplet-" ]] || fail "$build: wrappers for $triplet named '${program_prefix}vok-*'"
  fi
  local pkg_vok=vok$suffix pkg_plugin=vok-plugin$suffix
  local packages
  packages=$(cache "$build" VOK_PACKAGE_DIR)
  local here=$work/$arch$suffix
  mkdir -p "$here"

  # machine, arm: what check_elf expects of the packages' files; qemu: the
  # emulator of a cross build's programs.
  local machine arm=0 qemu="" emulator="" tools_dir
  case $arch in
    amd64) machine="Advanced Micro Devices X86-64" ;;
    armhf) machine=ARM arm=1 qemu=qemu-arm ;;
    arm64) machine=AArch64 qemu=qemu-aarch64 ;;
    *) fail "no checks are defined for architecture $arch" ;;
  esac
  [[ $libdir == lib/*-* ]] || fail "$build: CMAKE_INSTALL_LIBDIR is $libdir, not a multiarch directory"
  [[ -z $toolchain || -n $qemu ]] || fail "$build: a cross build for $arch, which has no emulator here"

  local deb_vok=$packages/${pkg_vok}_${version}_${arch}.deb
  local deb_dev=$packages/libvok-dev_${version}_${arch}.deb
  local deb_plugin=$packages/${pkg_plugin}_${version}_${arch}.deb
  local deb_transitional=$packages/vok-plugin-llvm_${version}_${arch}.deb
  local tarball=$packages/${pkg_vok}-${version}-${arch}.tar.gz
  local debs=("$deb_vok" "$deb_plugin")
  ((default_target)) && debs+=("$deb_dev" "$deb_transitional")
  step "$arch$suffix: package files"
  for f in "${debs[@]}" "$tarball"; do
    [[ -f $f ]] || fail "missing $f"
    echo "$f"
  done

  step "$arch$suffix: Debian fields"
  for deb in "${debs[@]}"; do
    expect_field "$deb" Version "$version"
    expect_field "$deb" Architecture "$arch"
    expect_field "$deb" Priority optional
    [[ $(field "$deb" Maintainer) == *"<"*@*">" ]] || fail "$(basename "$deb"): Maintainer without an address"
    (($(field "$deb" Description | wc -l) >= 3)) || fail "$(basename "$deb"): no extended description"
  done
  expect_field "$deb_vok" Package "$pkg_vok"
  expect_field "$deb_vok" Section devel
  expect_field "$deb_plugin" Package "$pkg_plugin"
  expect_field "$deb_plugin" Section devel
  if ((default_target)); then
    expect_field "$deb_dev" Package libvok-dev
    expect_field "$deb_dev" Section libdevel
    expect_field "$deb_transitional" Package vok-plugin-llvm
    expect_field "$deb_transitional" Section oldlibs
    expect_field "$deb_transitional" Depends "vok-plugin (= $version)"
    grep -q "^transitional package" <<<"$(field "$deb_transitional" Description)" ||
      fail "$(basename "$deb_transitional"): its synopsis does not say it is a transitional package"
  else
    # The build made these two Debian packages and none of the default
    # target's (CPack stages each package it makes under its file name).
    local made
    made=$(cd "$build/_CPack_Packages/Linux/DEB" && ls -d -- *.deb | sort | tr '\n' ' ')
    [[ $made == "${pkg_vok}_${version}_${arch}.deb ${pkg_plugin}_${version}_${arch}.deb " ]] ||
      fail "$build made the Debian packages $made"
    grep -q "for $triplet\$" <<<"$(field "$deb_vok" Description | head -n 1)" ||
      fail "$(basename "$deb_vok"): its synopsis does not name $triplet"
  fi
  # The LLVM versions of the plug-in's configuration, newest first: the
  # newest reads the bitcode of all, its package is a dependency; the others
  # are recommended.
  local llvms=()
  mapfile -t llvms < <(cache "$build" VOK_PLUGIN_LLVM_VERSIONS | tr ';' '\n' | sort -rn)
  ((${#llvms[@]} >= 1)) || fail "$build: no VOK_PLUGIN_LLVM_VERSIONS"
  local recommends="" n
  for n in "${llvms[@]:1}"; do recommends+="${recommends:+, }llvm-$n-linker-tools"; done
  # The target's binutils: the cross package where the packages' machine is
  # another one, the machine's own where it is the target. Then the
  # libraries the plug-in needs: libc6 alone.
  local binutils=binutils
  [[ $libdir == "lib/$triplet" ]] || binutils=binutils-$triplet
  local plugin_depends
  plugin_depends=$(field "$deb_plugin" Depends)
  [[ $plugin_depends =~ ^"llvm-${llvms[0]}-linker-tools, $binutils, $pkg_vok (= $version), libc6 (>= "[0-9.]+")"$ ]] ||
    fail "$(basename "$deb_plugin"): Depends is '$plugin_depends', expected" \
      "'llvm-${llvms[0]}-linker-tools, $binutils, $pkg_vok (= $version), libc6 (>= <version>)'"
  expect_field "$deb_plugin" Recommends "$recommends"
  local breaks=""
  ((default_target)) && breaks="vok-plugin-llvm (<< 0.1.1)"
  expect_field "$deb_plugin" Breaks "$breaks"
  expect_field "$deb_plugin" Replaces "$breaks"
  expect_field "$deb_vok" Recommends ""
  for deb in "$deb_vok" "$deb_plugin"; do
    dpkg-deb -f "$deb" Package Depends Recommends Breaks Replaces
  done

  step "$arch$suffix: contents"
  local p=$program_prefix
  local wrapper_files="usr/bin/${p}vok-ar
usr/bin/${p}vok-nm
usr/bin/${p}vok-ranlib
usr/share/man/man1/${p}vok-ar.1.gz
usr/share/man/man1/${p}vok-nm.1.gz
usr/share/man/man1/${p}vok-ranlib.1.gz
usr/share/doc/$pkg_vok/changelog.gz
usr/share/doc/$pkg_vok/copyright"
  if [[ $static == ON ]]; then
    wrapper_files+=$'\n'usr/share/lintian/overrides/$pkg_vok
  fi
  local dev_files="usr/include/vok/argv/argv.h
usr/include/vok/pex/pex.h
usr/include/vok/rtstart/rtstart.h
usr/include/vok/search/search.h
usr/include/vok/support/support.h
usr/$libdir/libvok_argv.a
usr/$libdir/libvok_pex.a
usr/$libdir/libvok_search.a
usr/$libdir/libvok_support.a
usr/$libdir/cmake/vok/vokConfig.cmake
usr/$libdir/cmake/vok/vokConfigVersion.cmake
usr/$libdir/cmake/vok/vokTargets.cmake
usr/$libdir/cmake/vok/vokTargets-release.cmake
usr/$libdir/pkgconfig/vok.pc
usr/$libdir/rtstart.o
usr/share/doc/libvok-dev/changelog.gz
usr/share/doc/libvok-dev/copyright"
  expect_files "$(basename "$deb_vok")" "$(deb_files "$deb_vok")" "$wrapper_files"
  ((default_target)) && expect_files "$(basename "$deb_dev")" "$(deb_files "$deb_dev")" "$dev_files"
  local plugin_dir=usr/lib/vok/$triplet/$release
  local plugin_files="$plugin_dir/libzarn_plugin.so
usr/share/doc/$pkg_plugin/changelog.gz
usr/share/doc/$pkg_plugin/copyright"
  for n in "${llvms[@]}"; do plugin_files+=$'\n'"$plugin_dir/libzarn_plugin.d/llvm-$n.so"; done
  expect_files "$(basename "$deb_plugin")" "$(deb_files "$deb_plugin")" "$plugin_files"
  if ((default_target)); then
    expect_files "$(basename "$deb_transitional")" "$(deb_files "$deb_transitional")" \
      "usr/share/doc/vok-plugin-llvm/changelog.gz
usr/share/doc/vok-plugin-llvm/copyright"
  fi
  # Each entry of the configuration: a relative link, so that it leads to
  # the gold plug-in of whatever root the package is unpacked into.
  local link gold listing
  for listing in "$(dpkg-deb -c "$deb_plugin")" "$(tar -tvzf "$tarball" | sed 's| usr/| ./usr/|')"; do
    for n in "${llvms[@]}"; do
      link=$(sed -n "s|.* \./$plugin_dir/libzarn_plugin.d/llvm-$n.so -> ||p" <<<"$listing")
      gold=/usr/lib/llvm-$n/lib/LLVMgold.so
      [[ -n $link && $link != /* && $(realpath -m -s "/$plugin_dir/libzarn_plugin.d/$link") == "$gold" ]] ||
        fail "libzarn_plugin.d/llvm-$n.so is '$link', not a relative link to $gold"
    done
  done
  grep -q "libzarn_plugin.so -> " <<<"$(dpkg-deb -c "$deb_plugin")" &&
    fail "$(basename "$deb_plugin"): libzarn_plugin.so is a link, not vok's plug-in"
  # Another target's tarball holds its two packages' files (the library is
  # the default target's build's).
  local tar_expected=$wrapper_files$'\n'$plugin_files
  ((default_target)) && tar_expected+=$'\n'$dev_files
  expect_files "$(basename "$tarball")" "$(tar_files "$tarball")" "$tar_expected"
  echo "as expected"

  local vok_root=$here/vok-deb dev_root=$here/dev-deb tar_root=$here/tarball plugin_root=$here/plugin-deb
  mkdir -p "$vok_root" "$dev_root" "$tar_root" "$plugin_root"
  dpkg-deb -x "$deb_vok" "$vok_root"
  ((default_target)) && dpkg-deb -x "$deb_dev" "$dev_root"
  dpkg-deb -x "$deb_plugin" "$plugin_root"
  tar -xzf "$tarball" -C "$tar_root"
  local title sibling
  for page in "$vok_root"/usr/share/man/man1/*.gz; do
    title=$(basename "$page" .1.gz)
    gzip -dc "$page" | grep -qF ".TH ${title^^} 1 " || fail "$page is no compressed man page of $title"
    # SEE ALSO names the siblings by the names they are installed under.
    for sibling in ar nm ranlib; do
      [[ $title == "${p}vok-$sibling" ]] && continue
      gzip -dc "$page" | grep -qxF ".BR ${p}vok-$sibling (1)," ||
        gzip -dc "$page" | grep -qxF ".BR ${p}vok-$sibling (1)" ||
        fail "$page: SEE ALSO does not name ${p}vok-$sibling"
    done
  done
  if grep -rlF "$repo" "$vok_root" "$dev_root" "$plugin_root" "$tar_root"; then
    fail "the installed files above name the source or build tree $repo"
  fi

  step "$arch$suffix: architecture of the programs and objects, dependencies"
  local wrappers=("$vok_root/usr/bin/${p}vok-ar" "$vok_root/usr/bin/${p}vok-nm" "$vok_root/usr/bin/${p}vok-ranlib")
  local plugin_so=$plugin_root/$plugin_dir/libzarn_plugin.so
  check_elf "$machine" "$arm" "${wrappers[@]}" "$plugin_so"
  if ((default_target)); then
    local members=$here/members
    mkdir -p "$members"
    (cd "$members" && for a in "$dev_root/usr/$libdir"/*.a; do ar x "$a"; done)
    check_elf "$machine" "$arm" "$dev_root/usr/$libdir/rtstart.o" "$members"/*.o
  fi
  local depends needed
  depends=$(field "$deb_vok" Depends)
  needed=$(for w in "${wrappers[@]}"; do needed_libraries "$w"; done | sort -u | tr '\n' ' ')
  if [[ $static == ON ]]; then
    [[ -z $needed ]] || fail "static wrappers need $needed"
    [[ $depends == "$pkg_plugin (= $version)" ]] || fail "static wrappers, yet Depends: $depends"
  else
    [[ $needed == "libc.so.6 " ]] || fail "the dynamic wrappers need '$needed', expected libc.so.6 alone"
    [[ $depends =~ ^"$pkg_plugin (= $version), libc6 (>= "[0-9.]+")"$ ]] ||
      fail "dynamic wrappers need libc.so.6, yet Depends: '$depends'"
  fi
  echo "wrappers: ${machine}; needed: ${needed:-nothing}; Depends: ${depends:-none}"
  # The plug-in: a shared object that needs the C library alone (libc6's
  # libraries and dynamic loader, what its package's Depends names), and
  # vok's own, as its note says: the wrappers open their failure channel
  # only for a plug-in with that note.
  readelf -h "$plugin_so" | grep -Eq 'Type: +DYN' || fail "$plugin_so is no shared object"
  needed=$(needed_libraries "$plugin_so" |
    { grep -vxE 'lib(c|m)\.so\.6|libdl\.so\.2|libpthread\.so\.0|librt\.so\.1|ld-linux[-a-z0-9_]*\.so\.[0-9]+' || true; } |
    tr '\n' ' ')
  [[ -z $needed ]] || fail "the plug-in needs $needed beside the C library"
  readelf -W -n "$plugin_so" | grep -Eq '^ +vok +0x00000004[[:space:]]+(NT_VERSION|Unknown note type: \(0x00000001\)).*description data: 72 65 70 31 *$' ||
    fail "$plugin_so has no .note.vok note (owner vok, type 1): $(readelf -W -n "$plugin_so" | tr '\n' ' ')"
  echo "plug-in: $(needed_libraries "$plugin_so" | tr '\n' ' ')and vok's note; Depends: $(field "$deb_plugin" Depends)"

  step "$arch$suffix: lintian"
  local status=0
  lintian --display-info --fail-on error "${debs[@]}" >"$here/lintian.log" 2>&1 || status=$?
  grep -v '^running with root privileges' "$here/lintian.log" || true
  ((status == 0)) || fail "lintian reports errors (status $status)"

  # The members of the test archive, compiled for the target of the tools
  # the wrappers run, with the build's compiler. A native build's wrappers
  # run the machine's own tools, on the machine's objects; a cross build's
  # run this machine's tools for the wrappers' target (32-bit ARM
  # hard-float, as in the toolchain file of armhf), whatever machine the
  # wrappers are built for, and themselves under the emulator, with the
  # cross C library of their machine as its root.
  local cflags=(-O2 -c) objects=() object_machine=$machine object_arm=$arm
  # (A toolchain file's compiler is not in the cache; the build's record of
  # its compiler names it in either case.)
  cc=$(sed -n 's/^set(CMAKE_C_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCCompiler.cmake | head -n 1)
  [[ -x $cc ]] || fail "$build: no C compiler recorded"
  local object_machine=$machine object_arm=$arm
  if [[ -n $toolchain ]]; then
    [[ $triplet == arm-linux-gnueabihf ]] || fail "$build: no compiler flags are defined for the target $triplet"
    cflags+=(--target="$triplet" -march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard)
    object_machine=ARM object_arm=1
    emulator=$(command -v "$qemu") || fail "$qemu is not installed"
    emulator+="|-L|/usr/${libdir#lib/}"
    tools_dir=/usr/$triplet/bin
  elif ((!default_target)); then
    # Wrappers for another target: objects of that target, made by clang,
    # and the target's cross binutils.
    cc=$(command -v clang) || fail "clang is not installed"
    cflags+=(--target="$triplet")
    tools_dir=/usr/$triplet/bin
    case $triplet in
      aarch64-linux-gnu) object_machine=AArch64 ;;
      *) fail "no machine is known for the objects of $triplet" ;;
    esac
  else
    tools_dir=$(dirname "$(command -v ar)")
  fi
  for src in archive_a archive_b; do
    "$cc" "${cflags[@]}" "$repo/tests/platform/$src.c" -o "$here/$src.c.o"
    objects+=("$here/$src.c.o")
  done
  check_elf "$object_machine" "$object_arm" "${objects[@]}"

  local tree
  for tree in "$vok_root" "$tar_root"; do
    step "$arch$suffix: the wrappers of $(basename "$tree") run from the unpacked tree"
    cmake -DPREFIX="$tree/usr" -DWORK="$here/run-$(basename "$tree")" -DTRIPLET="$triplet" \
      -DPLUGIN_DIR="lib/vok/$triplet/$release" -DTOOLS_DIR="$tools_dir" -DPLUGIN="$plugin" \
      "-DOBJECTS=$(IFS='|'; echo "${objects[*]}")" "-DEMULATOR=$emulator" -DPROGRAM_PREFIX="$p" \
      -P "$repo/tests/platform/installed_layout.cmake"
  done

  # vok's own plug-in, where this machine's tools can load it: the unpacked
  # vok and vok-plugin packages in one tree, with the target's binutils of
  # this machine and its LLVM directories linked in, so that the relative
  # links of libzarn_plugin.d lead to the machine's gold plug-ins. (The
  # cross-built plug-ins run in the emulated roots of check-real-lto-root.sh.)
  if [[ -z $toolchain ]]; then
    step "$arch$suffix: vok's plug-in run from the unpacked $pkg_vok and $pkg_plugin packages"
    local lto_root="$here/lto tree"
    mkdir -p "$lto_root"
    dpkg-deb -x "$deb_vok" "$lto_root"
    dpkg-deb -x "$deb_plugin" "$lto_root"
    mkdir -p "$lto_root/usr/$triplet/bin"
    for tool in ar nm ranlib; do
      local cross_tool
      cross_tool=$(command -v "$triplet-$tool") || fail "$triplet-$tool is not installed"
      ln -s "$cross_tool" "$lto_root/usr/$triplet/bin/$tool"
    done
    for n in "${llvms[@]}"; do
      [[ -f /usr/lib/llvm-$n/lib/LLVMgold.so ]] || fail "this machine has no /usr/lib/llvm-$n/lib/LLVMgold.so"
      ln -s "/usr/lib/llvm-$n" "$lto_root/usr/lib/llvm-$n"
    done
    VOK_LTO_NO_CONTROL="this machine's binutils load /usr/lib/bfd-plugins by themselves" \
      VOK_LTO_TRIPLET=$triplet VOK_LTO_PROGRAM_PREFIX=$p \
      bash "$repo/tests/packaging/check-lto-archive.sh" "$lto_root"
  fi
  ((default_target)) || return 0

  # The consumer against (a) an install prefix, (b) the unpacked libvok-dev.
  local install_prefix=$here/prefix
  cmake --install "$build" --prefix "$install_prefix" >/dev/null
  local root prefix with dir
  for root in "$install_prefix" "$dev_root"; do
    prefix=$root
    [[ $root == "$dev_root" ]] && prefix=$root/usr
    for with in cmake pkg-config; do
      step "$arch$suffix: consumer through $with, vok in $prefix"
      dir=$here/consumer-$with-$(basename "$root")
      local args=(-S "$repo/tests/consumer" -B "$dir" -G Ninja -DVOK_CONSUMER_WITH=$with
        -DVOK_CONSUMER_PREFIX="$prefix")
      if [[ -n $toolchain ]]; then
        # A cross build looks for the target's files in its find roots only.
        args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_FIND_ROOT_PATH="$root")
      fi
      [[ $with == cmake ]] && args+=(-DCMAKE_PREFIX_PATH="$prefix")
      # Only the tested prefix's pkg-config files, not the machine's.
      PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig PKG_CONFIG_PATH="" cmake "${args[@]}" >"$dir.log" ||
        { cat "$dir.log"; fail "the consumer did not configure"; }
      cmake --build "$dir" >>"$dir.log" || { cat "$dir.log"; fail "the consumer did not build"; }
      check_elf "$machine" "$arm" "$dir/consumer_c" "$dir/consumer_cxx"
      ctest --test-dir "$dir" --output-on-failure -V >"$dir.test.log" 2>&1 ||
        { cat "$dir.test.log"; fail "the consumer's programs failed"; }
      grep -E '^[0-9]+: (C|C\+\+) consumer|tests passed' "$dir.test.log"
    done
  done
}

for build in "$@"; do
  check_build "$(cd "$build" && pwd)"
done
printf '\ncheck-packages: all packages checked\n'
