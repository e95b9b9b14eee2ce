# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Tests of the runtime start-up object. A test runtime (stubs of the routines
# the object calls, tests/rtstart/stub_runtime.c, in C like a runtime written
# against the unit's C interface) is linked with the object into a shared
# library and into a static archive. That the object needs nothing of the C++
# runtime is checked on its symbol table: CMake adds the C++ libraries to any
# link that contains a C++ object, so the links themselves cannot show it.
set(rtstart_test_src ${CMAKE_CURRENT_SOURCE_DIR}/rtstart)

# With VOK_COVERAGE the test runtimes take a copy of the unit built from the
# same source with the counters; the tests of the object's symbols and
# sections still read the delivered object, which stays free of them (the
# counters bring symbols and constructors of their own).
set(rtstart_runtime_object $<TARGET_OBJECTS:rtstart>)
if(VOK_COVERAGE)
  add_library(rtstart_counted OBJECT ${PROJECT_SOURCE_DIR}/rtstart/rtstart.cpp)
  set_target_properties(rtstart_counted PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(rtstart_counted PRIVATE $<TARGET_PROPERTY:rtstart,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(rtstart_counted PRIVATE vok_warnings vok_no_exceptions vok_coverage)
  set(rtstart_runtime_object $<TARGET_OBJECTS:rtstart_counted>)
endif()

add_library(rtstart_test_runtime SHARED ${rtstart_test_src}/stub_runtime.c ${rtstart_runtime_object})
target_link_libraries(rtstart_test_runtime PRIVATE vok_warnings vok_sanitize vok_coverage)
target_include_directories(rtstart_test_runtime PRIVATE $<TARGET_PROPERTY:rtstart,INTERFACE_INCLUDE_DIRECTORIES>)
if(NOT VOK_SANITIZE)
  # Every reference resolved at link time. Left out under sanitizers, whose
  # runtime some compilers leave for the main program to supply.
  target_link_options(rtstart_test_runtime PRIVATE -Wl,--no-undefined)
endif()

add_library(rtstart_test_runtime_static STATIC ${rtstart_test_src}/stub_runtime.c ${rtstart_runtime_object})
target_link_libraries(rtstart_test_runtime_static PRIVATE vok_warnings vok_sanitize vok_coverage)
target_include_directories(rtstart_test_runtime_static PRIVATE $<TARGET_PROPERTY:rtstart,INTERFACE_INCLUDE_DIRECTORIES>)

add_executable(rtstart_static_program ${rtstart_test_src}/static_main.c)
target_include_directories(rtstart_static_program PRIVATE $<TARGET_PROPERTY:rtstart,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(rtstart_static_program PRIVATE rtstart_test_runtime_static vok_warnings vok_sanitize vok_coverage)

# The object's symbol table is read with the target's readelf (the cross
# readelf in a cross build); empty when there is none, and those tests skip.
if(CMAKE_READELF)
  set(rtstart_readelf ${CMAKE_READELF})
else()
  find_program(RTSTART_READELF_PROGRAM NAMES readelf)
  set(rtstart_readelf "")
  if(RTSTART_READELF_PROGRAM)
    set(rtstart_readelf ${RTSTART_READELF_PROGRAM})
  endif()
endif()

# In a cross build the test program runs under the emulator and starts the
# static test program through it too; the list is passed joined with "|".
set(rtstart_emulator "")
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "|" rtstart_emulator)
endif()

# The unit stands alone, so its test program does not link the vok library.
add_executable(rtstart_test rtstart_test.cpp)
target_link_libraries(rtstart_test PRIVATE GTest::gtest_main ${CMAKE_DL_LIBS} vok_warnings vok_sanitize vok_coverage)
gtest_discover_tests(rtstart_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
add_dependencies(rtstart_test rtstart_test_runtime rtstart_static_program)
target_compile_definitions(rtstart_test PRIVATE
  RTSTART_OBJECT="$<TARGET_OBJECTS:rtstart>"
  RTSTART_TEST_RUNTIME="$<TARGET_FILE:rtstart_test_runtime>"
  RTSTART_STATIC_PROGRAM="$<TARGET_FILE:rtstart_static_program>"
  RTSTART_READELF="${rtstart_readelf}"
  RTSTART_EMULATOR="${rtstart_emulator}"
  RTSTART_CMAKE="${CMAKE_COMMAND}"
  RTSTART_BINARY_DIR="${CMAKE_BINARY_DIR}"
  RTSTART_INSTALL_LIBDIR="${CMAKE_INSTALL_LIBDIR}")
