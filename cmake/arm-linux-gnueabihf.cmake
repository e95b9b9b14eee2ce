# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Cross build for 32-bit ARM Linux, ARMv7-A with the hard-float EABI
# (Debian's armhf), programs under qemu-arm. See debian-cross.cmake.
set(VOK_CROSS_TRIPLET arm-linux-gnueabihf)
set(VOK_CROSS_PROCESSOR armv7-a)
set(VOK_CROSS_FLAGS "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(VOK_CROSS_QEMU qemu-arm)
set(VOK_CROSS_DEBIAN_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
