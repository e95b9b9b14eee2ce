# Host-native test helpers inside a cross build.
#
# The wrappers of a cross build run under the emulator, but the programs they
# start are the build machine's: the emulated process's execve of a native
# program goes straight to the host kernel. So the helper programs that tests
# hand to the wrappers (and to the pipeline) are built a second time, for the
# host, by the project cmake/host-helpers with the host's C and C++ compilers.
#
# Defines the target vok_host_helpers and, as paths of its outputs:
#   VOK_HOST_FAKE_TOOL    the recording stand-in for ar/nm/ranlib
#   VOK_HOST_TEST_PLUGIN  libzarn_plugin.so, loadable by the host's tools
#   VOK_HOST_PEX_CHILD    the pipeline tests' child program
include_guard(GLOBAL)
include(ExternalProject)

# The host compilers: the toolchain file leaves program lookups on the host.
find_program(VOK_HOST_CC NAMES cc gcc clang REQUIRED)
find_program(VOK_HOST_CXX NAMES c++ g++ clang++ REQUIRED)

set(VOK_HOST_HELPERS_DIR ${CMAKE_BINARY_DIR}/host-helpers)
set(VOK_HOST_FAKE_TOOL ${VOK_HOST_HELPERS_DIR}/helpers/vok_fake_tool)
set(VOK_HOST_TEST_PLUGIN ${VOK_HOST_HELPERS_DIR}/helpers/libzarn_plugin.so)
set(VOK_HOST_PEX_CHILD ${VOK_HOST_HELPERS_DIR}/pex_helpers/pex_child)

ExternalProject_Add(vok_host_helpers
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/cmake/host-helpers
  BINARY_DIR ${VOK_HOST_HELPERS_DIR}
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
  BUILD_BYPRODUCTS ${VOK_HOST_FAKE_TOOL} ${VOK_HOST_TEST_PLUGIN} ${VOK_HOST_PEX_CHILD})
