# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Cross build for 64-bit ARM Linux (Debian's arm64), programs under
# qemu-aarch64. See debian-cross.cmake.
set(VOK_CROSS_TRIPLET aarch64-linux-gnu)
set(VOK_CROSS_PROCESSOR aarch64)
set(VOK_CROSS_FLAGS "")
set(VOK_CROSS_QEMU qemu-aarch64)
set(VOK_CROSS_DEBIAN_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
