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
if(CMAKE_CROSSCOMPILING)
  set(plugin_test_cross 1)
else()
  set(plugin_test_cross 0)
endif()
if(VOK_SANITIZE)
  set(plugin_test_sanitized 1)
else()
  set(plugin_test_sanitized 0)
endif()
vok_add_gtest(plugin_real_lto_test LABELS real-lto LINK ${CMAKE_DL_LIBS} SOURCES plugin_real_lto_test.cpp)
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
  VOK_REAL_RANLIB="${VOK_REAL_RANLIB}")
