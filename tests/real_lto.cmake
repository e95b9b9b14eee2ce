# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Black-box tests with a real link-time-optimisation plug-in
# (tests/real_lto_test.cpp, ctest label real-lto): the archive check of
# tests/packaging/check-lto-archive.sh (bitcode objects made by clang,
# archives made and listed through the wrappers, LTO links with gold) on a
# tree staged from the build, and small CMake, Meson and make projects that
# name the wrappers as their archive tools. In a cross build everything is
# built for the target and the programs run under the emulator.
#
# The plug-in is vok's own, configured with links to the machine's LLVM gold
# plug-ins (the test makes them); it is loaded by the binutils of the build
# machine, which are the tools the wrappers run in either build, so a cross
# build stages a build-machine build of it (vok_test::lto_plugin, where the
# cross build makes one). VOK_TEST_LTO_PLAIN_PLUGIN names another shared
# object to stage as libzarn_plugin.so instead, with no configuration (for
# instance /usr/lib/llvm-14/lib/LLVMgold.so, a plain link's layout).
set(VOK_TEST_LTO_PLAIN_PLUGIN "" CACHE FILEPATH
    "Shared object staged as libzarn_plugin.so instead of vok's plug-in in the real-lto tests")
set(lto_plugin_configured 0)
if(VOK_TEST_LTO_PLAIN_PLUGIN)
  set(lto_plugin "${VOK_TEST_LTO_PLAIN_PLUGIN}")
  set(lto_plugin_origin "VOK_TEST_LTO_PLAIN_PLUGIN")
elseif(TARGET vok_test::lto_plugin)
  set(lto_plugin "$<TARGET_FILE:vok_test::lto_plugin>")
  set(lto_plugin_origin "the build-machine build of vok's plug-in")
  set(lto_plugin_configured 1)
elseif(TARGET vok_plugin AND NOT CMAKE_CROSSCOMPILING)
  set(lto_plugin "$<TARGET_FILE:vok_plugin>")
  set(lto_plugin_origin "vok's plug-in, target vok_plugin")
  set(lto_plugin_configured 1)
else()
  set(lto_plugin "")
  set(lto_plugin_origin "this build makes no vok plug-in that the build machine's binutils can load")
endif()

# The compiler of bitcode objects: the build's own when it is clang (as in a
# cross build), otherwise the machine's clang.
if(CMAKE_C_COMPILER_ID STREQUAL "Clang")
  set(lto_cc_default ${CMAKE_C_COMPILER})
else()
  find_program(lto_cc_default NAMES clang clang-14)
endif()
set(VOK_TEST_LTO_CC "${lto_cc_default}" CACHE FILEPATH "clang for the real-lto tests")
# A newer clang, whose bitcode the older clang's LLVM cannot read, and the
# host C compiler, whose -flto objects hold its own LTO data and no code.
find_program(VOK_TEST_LTO_NEW_CC NAMES clang-19 DOC "Newer clang for the real-lto tests")
find_program(VOK_TEST_LTO_GCC NAMES gcc DOC "Host C compiler for the real-lto tests' -flto objects")

# The target's code options (test_code_*, tests/CMakeLists.txt) and the
# options of an LTO link with gold. The cross libc's linker scripts name
# their members by absolute paths, hence the linker's own sysroot "/" (as in
# cmake/debian-cross.cmake).
set(lto_target "${test_code_target}")
set(lto_sysroot "${test_code_sysroot}")
set(lto_gcc_toolchain "")
set(lto_link_flags "-fuse-ld=gold")
if(CMAKE_CROSSCOMPILING)
  set(lto_gcc_toolchain /usr)
  string(APPEND lto_link_flags " -Wl,--sysroot=/")
  set(lto_arch_flags "${test_code_flags}")
else()
  string(STRIP "${CMAKE_C_FLAGS}" lto_arch_flags)
endif()
list(JOIN test_code_run " " lto_run)

if(CMAKE_CROSSCOMPILING AND NOT "${test_code_target}" STREQUAL "${CMAKE_C_COMPILER_TARGET}")
  # The programs are the target's, not the cross host's.
  find_program(lto_objdump NAMES ${VOK_TARGET_TRIPLET}-objdump REQUIRED)
elseif(CMAKE_OBJDUMP)
  set(lto_objdump ${CMAKE_OBJDUMP})
else()
  find_program(lto_objdump NAMES objdump)
endif()
find_program(VOK_TEST_MESON meson)
find_program(VOK_TEST_MAKE NAMES make gmake)
find_program(VOK_TEST_NINJA NAMES ninja ninja-build)

vok_add_gtest(real_lto_test LABELS real-lto SOURCES real_lto_test.cpp)
add_dependencies(real_lto_test vok-ar vok-nm vok-ranlib)
if(lto_plugin_configured)
  if(TARGET vok_test::lto_plugin)
    add_dependencies(real_lto_test vok_test::lto_plugin)
  else()
    add_dependencies(real_lto_test vok_plugin)
  endif()
endif()
target_compile_definitions(real_lto_test PRIVATE
  VOK_AR_PATH="$<TARGET_FILE:vok-ar>"
  VOK_NM_PATH="$<TARGET_FILE:vok-nm>"
  VOK_RANLIB_PATH="$<TARGET_FILE:vok-ranlib>"
  VOK_TEST_LAUNCHER="${VOK_TEST_LAUNCHER}"
  VOK_TEST_TRIPLET="${VOK_TARGET_TRIPLET}"
  VOK_PROGRAM_PREFIX="${VOK_PROGRAM_PREFIX}"
  VOK_TEST_RELEASE="${VOK_TARGET_RELEASE}"
  VOK_LTO_PLUGIN="${lto_plugin}"
  VOK_LTO_PLUGIN_ORIGIN="${lto_plugin_origin}"
  VOK_LTO_PLUGIN_CONFIGURED=${lto_plugin_configured}
  VOK_LTO_LLVM_PARENT="/usr/lib"
  VOK_LTO_NEW_CC="${VOK_TEST_LTO_NEW_CC}"
  VOK_LTO_GCC="${VOK_TEST_LTO_GCC}"
  VOK_LTO_ARCHIVE_CHECK="${CMAKE_CURRENT_SOURCE_DIR}/packaging/check-lto-archive.sh"
  VOK_LTO_CC="${VOK_TEST_LTO_CC}"
  VOK_LTO_TARGET="${lto_target}"
  VOK_LTO_SYSROOT="${lto_sysroot}"
  VOK_LTO_GCC_TOOLCHAIN="${lto_gcc_toolchain}"
  VOK_LTO_ARCH_FLAGS="${lto_arch_flags}"
  VOK_LTO_LINK_FLAGS="${lto_link_flags}"
  VOK_LTO_SYSTEM_PROCESSOR="${test_code_processor}"
  VOK_LTO_TARGET_RUN="${lto_run}"
  VOK_REAL_AR="${VOK_REAL_AR}"
  VOK_REAL_NM="${VOK_REAL_NM}"
  VOK_REAL_RANLIB="${VOK_REAL_RANLIB}"
  VOK_OBJDUMP="${lto_objdump}"
  VOK_CMAKE_COMMAND="${CMAKE_COMMAND}"
  VOK_NINJA="${VOK_TEST_NINJA}"
  VOK_MESON="${VOK_TEST_MESON}"
  VOK_MAKE="${VOK_TEST_MAKE}")
target_link_libraries(real_lto_test PRIVATE GTest::gmock)
