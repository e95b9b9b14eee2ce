# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Cross build for 64-bit big-endian IBM Z Linux (Debian's s390x), programs
# under qemu-s390x. See debian-cross.cmake.
set(VOK_CROSS_TRIPLET s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
