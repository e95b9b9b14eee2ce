# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Tests of vok's own plug-in (plugin/):
#   plugin_interface_test  the project's interface header against binutils'
#   plugin_readers_test    object classification, producer strings, member names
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

vok_add_gtest(plugin_interface_test SOURCES plugin_interface_test.cpp)
target_include_directories(plugin_interface_test PRIVATE ${PROJECT_SOURCE_DIR}/plugin/include)

vok_add_gtest(plugin_readers_test LINK vok_plugin_readers SOURCES plugin_readers_test.cpp)
target_compile_definitions(plugin_readers_test PRIVATE
  VOK_TEST_CLANG14="${VOK_TEST_CLANG14_path}"
  VOK_TEST_CLANG19="${VOK_TEST_CLANG19_path}"
  VOK_TEST_HOST_CC="${VOK_TEST_HOST_CC_path}")
