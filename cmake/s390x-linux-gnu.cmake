# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Cross build for 64-bit big-endian IBM Z Linux (Debian's s390x), programs
# under qemu-s390x. See debian-cross.cmake.
set(VOK_CROSS_TRIPLET s390x-linux-gnu)
set(VOK_CROSS_PROCESSOR s390x)
set(VOK_CROSS_FLAGS "")
set(VOK_CROSS_QEMU qemu-s390x)
set(VOK_CROSS_DEBIAN_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
