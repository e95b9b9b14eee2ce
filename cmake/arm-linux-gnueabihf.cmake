# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Cross build for 32-bit ARM Linux, ARMv7-A with the hard-float EABI.
#
# Compiler: the machine's clang with --target. Headers, C library, crt
# objects and libstdc++ come from Debian's cross packages
# (libc6-dev-armhf-cross, libgcc-12-dev-armhf-cross,
# libstdc++-12-dev-armhf-cross), which live in /usr/arm-linux-gnueabihf and
# /usr/lib/gcc-cross/arm-linux-gnueabihf/<version>. The linker and the
# archive tools are the cross binutils (binutils-arm-linux-gnueabihf).
# Programs of the build run under qemu-user with the cross C library as
# their root for the dynamic loader.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)

set(VOK_ARM_TRIPLET arm-linux-gnueabihf)
set(VOK_ARM_ROOT /usr/${VOK_ARM_TRIPLET})
# The target's multiarch name: lib/<it> is where installed libraries and
# package files go and are looked for (<prefix>/lib/<it>/cmake/...).
set(CMAKE_LIBRARY_ARCHITECTURE ${VOK_ARM_TRIPLET})

find_program(VOK_ARM_CLANG NAMES clang clang-14 REQUIRED)
find_program(VOK_ARM_CLANGXX NAMES clang++ clang++-14 REQUIRED)
set(CMAKE_C_COMPILER ${VOK_ARM_CLANG})
set(CMAKE_CXX_COMPILER ${VOK_ARM_CLANGXX})
set(CMAKE_C_COMPILER_TARGET ${VOK_ARM_TRIPLET})
set(CMAKE_CXX_COMPILER_TARGET ${VOK_ARM_TRIPLET})

# The --sysroot keeps the host's /usr/include, /usr/local/include and /usr/lib
# out of every search. --gcc-toolchain=/usr makes clang find the GCC cross
# installation in /usr/lib/gcc-cross (crtbegin, libgcc, libstdc++), which is
# not under the sysroot in Debian's layout.
set(CMAKE_SYSROOT ${VOK_ARM_ROOT})
set(CMAKE_C_COMPILER_EXTERNAL_TOOLCHAIN /usr)
set(CMAKE_CXX_COMPILER_EXTERNAL_TOOLCHAIN /usr)

set(_vok_arm_flags "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${_vok_arm_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_vok_arm_flags}")
set(CMAKE_ASM_FLAGS_INIT "${_vok_arm_flags}")

# Link with the cross ld. The cross C library's linker scripts (libc.so,
# libm.so) name their members by absolute paths under /usr/arm-linux-gnueabihf;
# ld would look for those inside its sysroot, so the linker itself gets "/"
# as its sysroot (the last --sysroot on its command line wins). clang still
# derives its -L directories from the compiler's sysroot above.
# --as-needed, as Debian's GCC links by default: clang++ always adds -lm,
# and a program that calls nothing of it should not depend on it.
set(_vok_arm_link "-fuse-ld=/usr/bin/${VOK_ARM_TRIPLET}-ld -Wl,--sysroot=/ -Wl,--as-needed")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_vok_arm_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_vok_arm_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_vok_arm_link}")

# The cross binutils. CMAKE_READELF and CMAKE_NM are also what the project's
# own symbol-table checks use.
set(CMAKE_AR /usr/bin/${VOK_ARM_TRIPLET}-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB /usr/bin/${VOK_ARM_TRIPLET}-ranlib CACHE FILEPATH "Archive indexer")
set(CMAKE_NM /usr/bin/${VOK_ARM_TRIPLET}-nm CACHE FILEPATH "Symbol lister")
set(CMAKE_READELF /usr/bin/${VOK_ARM_TRIPLET}-readelf CACHE FILEPATH "ELF reader")
set(CMAKE_OBJDUMP /usr/bin/${VOK_ARM_TRIPLET}-objdump CACHE FILEPATH "Object dumper")
set(CMAKE_OBJCOPY /usr/bin/${VOK_ARM_TRIPLET}-objcopy CACHE FILEPATH "Object copier")
set(CMAKE_STRIP /usr/bin/${VOK_ARM_TRIPLET}-strip CACHE FILEPATH "Stripper")
set(CMAKE_LINKER /usr/bin/${VOK_ARM_TRIPLET}-ld CACHE FILEPATH "Linker")

# ARM programs (tests, test discovery) run under qemu-user; -L points the
# emulated dynamic loader at the cross C library.
find_program(VOK_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${VOK_QEMU_ARM};-L;${VOK_ARM_ROOT}")

# Libraries and headers only from the target root; programs from the host.
# Roots given with -DCMAKE_FIND_ROOT_PATH=... (an unpacked target package,
# for instance) come first.
if(NOT VOK_ARM_ROOT IN_LIST CMAKE_FIND_ROOT_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VOK_ARM_ROOT})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
