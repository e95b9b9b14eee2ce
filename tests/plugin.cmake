# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Tests of vok's own plug-in (plugin/):
#   plugin_interface_test  the project's interface header against binutils'
#   plugin_readers_test    object classification, producer strings, member names
#   plugin_dispatch_test   the hand-over to the real plug-ins, with copies of the stand-in
#   plugin_real_lto_test   the same with LLVM 14 and 19 gold plug-ins (label real-lto)
find_program(VOK_TEST_CLANG14 NAMES clang-14 DOC "clang 14 for the plug-in tests' bitcode objects")
find_program(VOK_TEST_CLANG19 NAMES clang-19 DOC "clang 19 for the plug-in tests' bitcode objects")
find_program(VOK_TEST_HOST_CC NAMES gcc DOC "The host C compiler, whose -flto objects carry its own LTO data")
foreach(var VOK_TEST_CLANG14 VOK_TEST_CLANG19 VOK_TEST_HOST_CC)
  if(${var})
    set(${var}_path "${${var}}")
  else()
    set(${var}_path "")
  endif()
endforeach()

# Everything that includes the interface header uses 64-bit file offsets,
# as the hosts do.
vok_add_gtest(plugin_interface_test SOURCES plugin_interface_test.cpp)
target_include_directories(plugin_interface_test PRIVATE ${PROJECT_SOURCE_DIR}/plugin/include)
target_compile_definitions(plugin_interface_test PRIVATE _FILE_OFFSET_BITS=64)
# A cross host's sysroot has no binutils-dev, but the build machine's
# plugin-api.h is plain C declarations that hold for every architecture: the
# test includes it by its absolute path (and nothing else of the machine's
# /usr/include), compiled for the host, so the records are checked in the
# host's own layout (32-bit pointers, big-endian byte order). A native build
# finds the header on its include path.
if(CMAKE_CROSSCOMPILING)
  find_file(VOK_TEST_BINUTILS_PLUGIN_API plugin-api.h PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
            DOC "The build machine's binutils plugin-api.h, which plugin_interface_test checks the interface against")
  if(VOK_TEST_BINUTILS_PLUGIN_API)
    target_compile_definitions(plugin_interface_test PRIVATE
      VOK_TEST_BINUTILS_PLUGIN_API="${VOK_TEST_BINUTILS_PLUGIN_API}")
  endif()
endif()

vok_add_gtest(plugin_readers_test LINK vok_plugin_readers SOURCES plugin_readers_test.cpp)
target_compile_definitions(plugin_readers_test PRIVATE
  VOK_TEST_CLANG14="${VOK_TEST_CLANG14_path}"
  VOK_TEST_CLANG19="${VOK_TEST_CLANG19_path}"
  VOK_TEST_HOST_CC="${VOK_TEST_HOST_CC_path}")

# The dispatch tests: the test is the host that loads the plug-in, and the
# real plug-ins are copies of the stand-in (target zarn_plugin, built for the
# target like the plug-in and the test itself).
vok_add_gtest(plugin_dispatch_test LINK ${CMAKE_DL_LIBS} SOURCES plugin_dispatch_test.cpp)
target_include_directories(plugin_dispatch_test PRIVATE ${PROJECT_SOURCE_DIR}/plugin/include)
target_compile_definitions(plugin_dispatch_test PRIVATE _FILE_OFFSET_BITS=64)
add_dependencies(plugin_dispatch_test vok_plugin zarn_plugin)
target_compile_definitions(plugin_dispatch_test PRIVATE
  VOK_PLUGIN_PATH="$<TARGET_FILE:vok_plugin>"
  VOK_STANDIN_PLUGIN="$<TARGET_FILE:zarn_plugin>")

# The same with LLVM's gold plug-ins of LLVM 14 and 19 as the real ones
# (label real-lto), through the test as host and through the machine's ar
# and ranlib.
#
# A cross build's plug-in cannot load the machine's gold plug-ins, nor can
# the machine's binutils load it: its rows use a root of the host's own
# Debian packages (gold plug-ins, binutils, C library), which
# tests/packaging/make-llvm-root.sh makes, at VOK_TEST_LLVM_ROOT. The test
# program then runs under the emulator with that root as the emulated
# loader's (so libLLVM and what it needs are found in the root's library
# directories, with the root's own C library), the root's tools under the
# emulator likewise, and the bitcode objects are made with --target=<host>.
# Until the root is complete the test runs with the cross C library as
# the other tests do and its rows are skipped, naming the script.
set(plugin_test_llvm_root "")
set(plugin_test_root_script "")
set(plugin_test_emulator "")
set(plugin_test_bitcode_target "")
if(CMAKE_CROSSCOMPILING)
  set(plugin_test_cross 1)
  if(VOK_CROSS_DEBIAN_ARCH)
    cmake_path(SET llvm_root_default NORMALIZE "${CMAKE_BINARY_DIR}/../${VOK_CROSS_DEBIAN_ARCH}-llvm-root")
    set(VOK_TEST_LLVM_ROOT "${llvm_root_default}" CACHE PATH
        "Root of the host's Debian packages with LLVM's gold plug-ins and binutils (tests/packaging/make-llvm-root.sh)")
    set(plugin_test_root_script
        "tests/packaging/make-llvm-root.sh ${VOK_CROSS_DEBIAN_ARCH} ${VOK_TEST_LLVM_ROOT}")
  endif()
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 plugin_test_emulator)
  if(VOK_TEST_LLVM_ROOT AND plugin_test_emulator MATCHES "qemu-[^/]*$")
    set(plugin_test_llvm_root "${VOK_TEST_LLVM_ROOT}")
    set(plugin_test_bitcode_target "--target=${CMAKE_C_COMPILER_TARGET}")
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "' '" plugin_test_default_emulator)
    set(plugin_test_launcher ${CMAKE_CURRENT_BINARY_DIR}/plugin_real_lto_emulator.sh)
    file(CONFIGURE OUTPUT ${plugin_test_launcher} @ONLY CONTENT [=[#!/bin/sh
# Runs plugin_real_lto_test under the emulator: with the LLVM root as the
# loader's root once tests/packaging/make-llvm-root.sh has completed it,
# otherwise as every other test of the build.
if [ -f '@plugin_test_llvm_root@/vok-llvm-root.complete' ]; then
  exec '@plugin_test_emulator@' -L '@plugin_test_llvm_root@' "$@"
fi
exec '@plugin_test_default_emulator@' "$@"
]=])
    file(CHMOD ${plugin_test_launcher} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
else()
  set(plugin_test_cross 0)
endif()
if(VOK_SANITIZE)
  set(plugin_test_sanitized 1)
else()
  set(plugin_test_sanitized 0)
endif()
set(plugin_test_launcher_option)
if(plugin_test_llvm_root)
  set(plugin_test_launcher_option EMULATOR ${plugin_test_launcher})
endif()
vok_add_gtest(plugin_real_lto_test LABELS real-lto ${plugin_test_launcher_option} LINK ${CMAKE_DL_LIBS}
              SOURCES plugin_real_lto_test.cpp)
target_include_directories(plugin_real_lto_test PRIVATE ${PROJECT_SOURCE_DIR}/plugin/include)
target_compile_definitions(plugin_real_lto_test PRIVATE _FILE_OFFSET_BITS=64)
add_dependencies(plugin_real_lto_test vok_plugin)
target_compile_definitions(plugin_real_lto_test PRIVATE
  VOK_PLUGIN_PATH="$<TARGET_FILE:vok_plugin>"
  VOK_TEST_CLANG14="${VOK_TEST_CLANG14_path}"
  VOK_TEST_CLANG19="${VOK_TEST_CLANG19_path}"
  VOK_TEST_HOST_CC="${VOK_TEST_HOST_CC_path}"
  VOK_TEST_CROSS=${plugin_test_cross}
  VOK_TEST_SANITIZED=${plugin_test_sanitized}
  VOK_REAL_AR="${VOK_REAL_AR}"
  VOK_REAL_RANLIB="${VOK_REAL_RANLIB}"
  VOK_TEST_LLVM_ROOT="${plugin_test_llvm_root}"
  VOK_TEST_LLVM_ROOT_SCRIPT="${plugin_test_root_script}"
  VOK_TEST_EMULATOR="${plugin_test_emulator}"
  VOK_TEST_BITCODE_TARGET="${plugin_test_bitcode_target}")
