# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# What code for each machine the project knows is built with, and what runs
# it here: clang's code-generation options, CMAKE_SYSTEM_PROCESSOR and the
# qemu-user program. The cross toolchain files take a host's from here, the
# tests the wrappers' target's (the objects the target's binutils read).
#
# vok_machine_code(<triplet> <prefix>) sets <prefix>_FLAGS (a string),
# <prefix>_PROCESSOR and <prefix>_QEMU in the caller's scope; an unknown
# triplet is a configuration error.
include_guard(GLOBAL)

function(vok_machine_code triplet prefix)
  # triplet | processor | qemu | options
  set(table
      "arm-linux-gnueabihf|armv7-a|qemu-arm|-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard"
      "aarch64-linux-gnu|aarch64|qemu-aarch64|"
      "s390x-linux-gnu|s390x|qemu-s390x|"
      "x86_64-linux-gnu|x86_64|qemu-x86_64|")
  foreach(row IN LISTS table)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 name)
    if(name STREQUAL triplet)
      list(GET fields 1 processor)
      list(GET fields 2 qemu)
      list(LENGTH fields count)
      set(flags "")
      if(count GREATER 3)
        list(GET fields 3 flags)
      endif()
      set(${prefix}_PROCESSOR ${processor} PARENT_SCOPE)
      set(${prefix}_QEMU ${qemu} PARENT_SCOPE)
      set(${prefix}_FLAGS "${flags}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "no code options known for the machine ${triplet} (cmake/targets.cmake)")
endfunction()
