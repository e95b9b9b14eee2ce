# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Cross build for a Debian Linux host with the machine's clang, shared by
# the toolchain files of each host (arm-linux-gnueabihf.cmake, ...), which
# set VOK_CROSS_TRIPLET, the GNU triplet of the host built for. Its code
# options, processor name, qemu-user program and Debian architecture
# (VOK_CROSS_DEBIAN_ARCH: the tests' root of its packages,
# tests/packaging/make-llvm-root.sh) come from targets.cmake.
#
# Compiler: the machine's clang with --target. Headers, C library, crt
# objects and libstdc++ come from Debian's cross packages
# (libc6-dev-<arch>-cross, libgcc-12-dev-<arch>-cross,
# libstdc++-12-dev-<arch>-cross), which live in /usr/<triplet> and
# /usr/lib/gcc-cross/<triplet>/<version>. The linker and the archive tools
# are the cross binutils (binutils-<triplet>). Programs of the build run
# under qemu-user with the cross C library as their root for the dynamic
# loader.

include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
vok_machine_code(${VOK_CROSS_TRIPLET} VOK_CROSS)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VOK_CROSS_PROCESSOR})

set(VOK_CROSS_ROOT /usr/${VOK_CROSS_TRIPLET})
# The host's multiarch name: lib/<it> is where installed libraries and
# package files go and are looked for (<prefix>/lib/<it>/cmake/...).
set(CMAKE_LIBRARY_ARCHITECTURE ${VOK_CROSS_TRIPLET})

find_program(VOK_CROSS_CLANG NAMES clang clang-14 REQUIRED)
find_program(VOK_CROSS_CLANGXX NAMES clang++ clang++-14 REQUIRED)
set(CMAKE_C_COMPILER ${VOK_CROSS_CLANG})
set(CMAKE_CXX_COMPILER ${VOK_CROSS_CLANGXX})
set(CMAKE_C_COMPILER_TARGET ${VOK_CROSS_TRIPLET})
set(CMAKE_CXX_COMPILER_TARGET ${VOK_CROSS_TRIPLET})

# The --sysroot keeps the host's /usr/include, /usr/local/include and /usr/lib
# out of every search. --gcc-toolchain=/usr makes clang find the GCC cross
# installation in /usr/lib/gcc-cross (crtbegin, libgcc, libstdc++), which is
# not under the sysroot in Debian's layout.
set(CMAKE_SYSROOT ${VOK_CROSS_ROOT})
set(CMAKE_C_COMPILER_EXTERNAL_TOOLCHAIN /usr)
set(CMAKE_CXX_COMPILER_EXTERNAL_TOOLCHAIN /usr)

set(CMAKE_C_FLAGS_INIT "${VOK_CROSS_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${VOK_CROSS_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${VOK_CROSS_FLAGS}")

# Link with the cross ld. The cross C library's linker scripts (libc.so,
# libm.so) name their members by absolute paths under /usr/<triplet>; ld
# would look for those inside its sysroot, so the linker itself gets "/"
# as its sysroot (the last --sysroot on its command line wins). clang still
# derives its -L directories from the compiler's sysroot above.
# --as-needed, as Debian's GCC links by default: clang++ always adds -lm,
# and a program that calls nothing of it should not depend on it.
set(_vok_cross_link "-fuse-ld=/usr/bin/${VOK_CROSS_TRIPLET}-ld -Wl,--sysroot=/ -Wl,--as-needed")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_vok_cross_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_vok_cross_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_vok_cross_link}")

# The cross binutils. CMAKE_READELF and CMAKE_NM are also what the project's
# own symbol-table checks use.
set(CMAKE_AR /usr/bin/${VOK_CROSS_TRIPLET}-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB /usr/bin/${VOK_CROSS_TRIPLET}-ranlib CACHE FILEPATH "Archive indexer")
set(CMAKE_NM /usr/bin/${VOK_CROSS_TRIPLET}-nm CACHE FILEPATH "Symbol lister")
set(CMAKE_READELF /usr/bin/${VOK_CROSS_TRIPLET}-readelf CACHE FILEPATH "ELF reader")
set(CMAKE_OBJDUMP /usr/bin/${VOK_CROSS_TRIPLET}-objdump CACHE FILEPATH "Object dumper")
set(CMAKE_OBJCOPY /usr/bin/${VOK_CROSS_TRIPLET}-objcopy CACHE FILEPATH "Object copier")
set(CMAKE_STRIP /usr/bin/${VOK_CROSS_TRIPLET}-strip CACHE FILEPATH "Stripper")
set(CMAKE_LINKER /usr/bin/${VOK_CROSS_TRIPLET}-ld CACHE FILEPATH "Linker")

# Programs of the build (tests, test discovery) run under qemu-user; -L
# points the emulated dynamic loader at the cross C library.
find_program(VOK_CROSS_EMULATOR ${VOK_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${VOK_CROSS_EMULATOR};-L;${VOK_CROSS_ROOT}")

# Libraries and headers only from the host root; programs from the build
# machine. Roots given with -DCMAKE_FIND_ROOT_PATH=... (an unpacked
# package, for instance) come first.
if(NOT VOK_CROSS_ROOT IN_LIST CMAKE_FIND_ROOT_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VOK_CROSS_ROOT})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
