# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# What code for each machine the project knows is built with, and what runs
# it here: clang's code-generation options, CMAKE_SYSTEM_PROCESSOR, the
# qemu-user program and the machine's Debian architecture. The cross toolchain files take a host's from here, the
# tests the wrappers' target's (the objects the target's binutils read).
#
# vok_machine_code(<triplet> <prefix>) sets <prefix>_FLAGS (a string),
# <prefix>_PROCESSOR, <prefix>_QEMU and <prefix>_DEBIAN_ARCH in the
# caller's scope; an unknown
# triplet is a configuration error.
include_guard(GLOBAL)

function(vok_machine_code triplet prefix)
  # triplet | processor | qemu | Debian architecture | options
  set(table
      "arm-linux-gnueabihf|armv7-a|qemu-arm|armhf|-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard"
      "aarch64-linux-gnu|aarch64|qemu-aarch64|arm64|"
      "s390x-linux-gnu|s390x|qemu-s390x|s390x|"
      "x86_64-linux-gnu|x86_64|qemu-x86_64|amd64|")
  foreach(row IN LISTS table)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 name)
    if(name STREQUAL triplet)
      list(GET fields 1 processor)
      list(GET fields 2 qemu)
      list(GET fields 3 debian_arch)
      list(LENGTH fields count)
      set(flags "")
      if(count GREATER 4)
        list(GET fields 4 flags)
      endif()
      set(${prefix}_PROCESSOR ${processor} PARENT_SCOPE)
      set(${prefix}_QEMU ${qemu} PARENT_SCOPE)
      set(${prefix}_DEBIAN_ARCH ${debian_arch} PARENT_SCOPE)
      set(${prefix}_FLAGS "${flags}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "no code options known for the machine ${triplet} (cmake/targets.cmake)")
endfunction()
