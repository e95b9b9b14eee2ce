# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Checks that built files are ARMv7-A hard-float EABI objects:
#   cmake -DFILES=<f1|f2...> -DFILE_CMD=<file> -DREADELF=<readelf> -P check_elf.cmake
# `file` must call each one "ELF 32-bit LSB ..., ARM, EABI5"; the ELF header
# must say ELF32, ARM, EABI 5, and for linked files the hard-float ABI; the
# ARM attributes must put floating-point arguments in VFP registers for an
# ARMv7-A VFPv3-D16 machine.
#
# A statically linked program's attributes are the union over everything
# linked in, and the C library brings VFPv3 (32 registers) and NEON variants
# of memcpy and memchr that its start-up code selects only when the CPU's
# hardware capabilities include them. There the FPU may read VFPv3; the
# program's own code is checked through its objects, which are in FILES too.
# Prints "VOK-SKIP:" and succeeds when the machine has no `file` command.
cmake_minimum_required(VERSION 3.25)

if(NOT FILE_CMD)
  message("VOK-SKIP: no file command on this machine")
  return()
endif()

set(failures "")
macro(expect text pattern what)
  if(NOT "${text}" MATCHES "${pattern}")
    string(APPEND failures "${f}: ${what}: expected /${pattern}/ in:\n${text}\n")
  endif()
endmacro()

string(REPLACE "|" ";" FILES "${FILES}")
foreach(f IN LISTS FILES)
  if(NOT EXISTS "${f}")
    string(APPEND failures "${f}: missing\n")
    continue()
  endif()
  execute_process(COMMAND ${FILE_CMD} -b ${f} OUTPUT_VARIABLE kind RESULT_VARIABLE rc)
  expect("${kind}" "^ELF 32-bit LSB [a-z ]+, ARM, EABI5 " "file")

  execute_process(COMMAND ${READELF} -h ${f} OUTPUT_VARIABLE header RESULT_VARIABLE rc)
  expect("${header}" "Class: +ELF32\n" "ELF class")
  expect("${header}" "Data: +2's complement, little endian" "byte order")
  expect("${header}" "Machine: +ARM\n" "machine")
  expect("${header}" "Flags: +[^\n]*Version5 EABI" "EABI version")
  # The linker records the float ABI in the header of what it links; the
  # compiler leaves a relocatable object's flags at the EABI version and
  # states the ABI in the attributes below.
  if(NOT "${header}" MATCHES "Type: +REL ")
    expect("${header}" "Flags: +[^\n]*hard-float ABI" "float ABI flag")
  endif()

  execute_process(COMMAND ${READELF} -A ${f} OUTPUT_VARIABLE attributes RESULT_VARIABLE rc)
  expect("${attributes}" "Tag_CPU_arch: v7\n" "CPU architecture")
  expect("${attributes}" "Tag_CPU_arch_profile: Application\n" "CPU profile")
  if("${kind}" MATCHES ", statically linked")
    expect("${attributes}" "Tag_FP_arch: VFPv3(-D16)?\n" "FPU")
  else()
    expect("${attributes}" "Tag_FP_arch: VFPv3-D16\n" "FPU")
  endif()
  expect("${attributes}" "Tag_ABI_VFP_args: VFP registers\n" "float argument passing")
  message("${f}: ${kind}")
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
