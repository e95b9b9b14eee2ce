# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Host-native test helpers inside a cross build.
#
# The wrappers of a cross build run under the emulator, but the programs they
# start are the build machine's: the emulated process's execve of a native
# program goes straight to the host kernel. So the helper programs that tests
# hand to the wrappers (and to the pipeline) are built a second time, for the
# host, by the project cmake/host-helpers with the host's C and C++ compilers.
#
# Defines the target vok_host_helpers that builds them, and its outputs as
# imported targets under the names the tests use (in a native build they are
# aliases of the helpers built with everything else, tests/CMakeLists.txt):
#   vok_test::fake_tool    the recording stand-in for ar/nm/ranlib
#   vok_test::zarn_plugin  libzarn_plugin.so, loadable by the host's tools
#   vok_test::report_plugin  the plug-in with vok's note, likewise
#   vok_test::pex_child    the pipeline tests' child program
#   vok_test::lto_plugin   vok's plug-in, loadable by the host's tools (real-lto)
# A target that depends on one of them depends on the host build.
# With VOK_HOST_HELPERS_PLUGIN_ONLY set, only vok_test::lto_plugin is
# defined: a sanitizer build's own helpers serve, but not its plug-in.
include_guard(GLOBAL)
include(ExternalProject)

# The host compilers: the toolchain file leaves program lookups on the host.
find_program(VOK_HOST_CC NAMES cc gcc clang REQUIRED)
find_program(VOK_HOST_CXX NAMES c++ g++ clang++ REQUIRED)

set(host_dir ${CMAKE_BINARY_DIR}/host-helpers)
set(host_fake_tool ${host_dir}/helpers/vok_fake_tool)
set(host_plugin ${host_dir}/helpers/libzarn_plugin.so)
set(host_report_plugin ${host_dir}/helpers/libreport_plugin.so)
set(host_pex_child ${host_dir}/pex_helpers/pex_child)
set(host_lto_plugin ${host_dir}/plugin/libzarn_plugin.so)

ExternalProject_Add(vok_host_helpers
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/cmake/host-helpers
  BINARY_DIR ${host_dir}
  CMAKE_ARGS
    -DCMAKE_C_COMPILER=${VOK_HOST_CC}
    -DCMAKE_CXX_COMPILER=${VOK_HOST_CXX}
    -DCMAKE_BUILD_TYPE=Release
    -DVOK_WERROR=${VOK_WERROR}
    -DVOK_SOURCE_DIR=${PROJECT_SOURCE_DIR}
  INSTALL_COMMAND ""
  # The sources belong to the main tree: let the host build decide each time
  # whether anything changed.
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${host_fake_tool} ${host_plugin} ${host_report_plugin} ${host_pex_child} ${host_lto_plugin})

add_library(vok_test::lto_plugin MODULE IMPORTED GLOBAL)
set_target_properties(vok_test::lto_plugin PROPERTIES IMPORTED_LOCATION ${host_lto_plugin})
add_dependencies(vok_test::lto_plugin vok_host_helpers)
if(VOK_HOST_HELPERS_PLUGIN_ONLY)
  return()
endif()
add_executable(vok_test::fake_tool IMPORTED GLOBAL)
set_target_properties(vok_test::fake_tool PROPERTIES IMPORTED_LOCATION ${host_fake_tool})
add_library(vok_test::zarn_plugin MODULE IMPORTED GLOBAL)
set_target_properties(vok_test::zarn_plugin PROPERTIES IMPORTED_LOCATION ${host_plugin})
add_library(vok_test::report_plugin MODULE IMPORTED GLOBAL)
set_target_properties(vok_test::report_plugin PROPERTIES IMPORTED_LOCATION ${host_report_plugin})
add_executable(vok_test::pex_child IMPORTED GLOBAL)
set_target_properties(vok_test::pex_child PROPERTIES IMPORTED_LOCATION ${host_pex_child})
foreach(helper vok_test::fake_tool vok_test::zarn_plugin vok_test::report_plugin vok_test::pex_child)
  add_dependencies(${helper} vok_host_helpers)
endforeach()
