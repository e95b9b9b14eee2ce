# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Black-box tests of vok-ar, vok-nm and vok-ranlib (tests/driver_test.cpp).
#
# The helpers (fake tool, test plug-ins) are vok_test::fake_tool,
# vok_test::zarn_plugin and vok_test::report_plugin: in a cross build the
# build machine's copies, since the wrappers start programs of the build
# machine (tests/CMakeLists.txt).
#
# VOK_TEST_LAUNCHER is put in front of every wrapper the tests start (an
# emulator for cross-built wrappers); VOK_TEST_LAUNCHER_ARGV0 is the
# launcher's option that sets the started program's first argument (tests
# that need a chosen first argument are skipped without one).
if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " default_launcher)
else()
  set(default_launcher "")
endif()
set(VOK_TEST_LAUNCHER "${default_launcher}" CACHE STRING "Command put in front of the wrappers in tests")
set(default_argv0_option "")
if(VOK_TEST_LAUNCHER MATCHES "^[^ ]*qemu-[^ ]*( |$)")
  set(default_argv0_option "-0")
endif()
set(VOK_TEST_LAUNCHER_ARGV0 "${default_argv0_option}" CACHE STRING
    "Option of VOK_TEST_LAUNCHER that sets the program's first argument")

# Archive members for the tests with the real tools: objects of the target,
# without sanitizer instrumentation.
add_library(driver_sample_objects OBJECT helpers/sample_one.c helpers/sample_two.c)
target_link_libraries(driver_sample_objects PRIVATE vok_warnings)
if(NOT "${test_code_target}" STREQUAL "${CMAKE_C_COMPILER_TARGET}")
  # A cross build for another host: the last --target wins.
  separate_arguments(sample_code_flags UNIX_COMMAND "${test_code_flags}")
  target_compile_options(driver_sample_objects PRIVATE --target=${test_code_target} ${sample_code_flags})
endif()

if(CMAKE_READELF)
  set(test_readelf ${CMAKE_READELF})
else()
  find_program(test_readelf NAMES readelf)
endif()

if(VOK_SANITIZE)
  set(test_sanitized 1)
else()
  set(test_sanitized 0)
endif()

# A statically linked program ignores LD_PRELOAD, so the tests that preload
# a library into a wrapper (tests/interpose) run dynamically linked builds
# of the wrappers: in a build whose own wrappers are static, copies made
# for the tests alone, from the same sources with the same settings, linked
# as VOK_STATIC_WRAPPERS=OFF links them. Each copy has its wrapper's file
# name, in a directory of its own; none is installed or packaged. Sanitizer
# builds link the wrappers dynamically anyway.
set(test_wrappers vok-ar vok-nm vok-ranlib)
set(test_dynamic_wrappers "")
foreach(wrapper IN LISTS test_wrappers)
  if(VOK_STATIC_WRAPPERS)
    get_target_property(wrapper_args ${wrapper} VOK_WRAPPER_ARGS)
    # tool, dash fix-up, triplet, program prefix (which may be empty)
    list(GET wrapper_args 0 tool)
    list(GET wrapper_args 1 dash_fixup)
    list(GET wrapper_args 2 triplet)
    list(GET wrapper_args 3 program_prefix)
    set(copy vok_test_dynamic_${wrapper})
    vok_build_wrapper(${copy} ${tool} ${dash_fixup} "${triplet}" "${program_prefix}" OFF)
    set_target_properties(${copy} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/dynamic-wrappers)
    list(APPEND test_dynamic_wrappers ${copy})
  else()
    list(APPEND test_dynamic_wrappers ${wrapper})
  endif()
endforeach()
list(GET test_dynamic_wrappers 0 test_dynamic_ar)
list(GET test_dynamic_wrappers 1 test_dynamic_nm)
list(GET test_dynamic_wrappers 2 test_dynamic_ranlib)

# The wrappers are tested as programs; the test itself splits command lines
# with the argument-vector library.
vok_add_gtest(driver_test LINK vok::argv SOURCES driver_test.cpp)
add_dependencies(driver_test ${test_wrappers} ${test_dynamic_wrappers} driver_sample_objects vok_test::fake_tool
                 vok_test::zarn_plugin vok_test::report_plugin)
target_compile_definitions(driver_test PRIVATE
  VOK_AR_PATH="$<TARGET_FILE:vok-ar>"
  VOK_NM_PATH="$<TARGET_FILE:vok-nm>"
  VOK_RANLIB_PATH="$<TARGET_FILE:vok-ranlib>"
  VOK_AR_DYNAMIC_PATH="$<TARGET_FILE:${test_dynamic_ar}>"
  VOK_NM_DYNAMIC_PATH="$<TARGET_FILE:${test_dynamic_nm}>"
  VOK_RANLIB_DYNAMIC_PATH="$<TARGET_FILE:${test_dynamic_ranlib}>"
  VOK_AR_NAME="$<TARGET_FILE_NAME:vok-ar>"
  VOK_NM_NAME="$<TARGET_FILE_NAME:vok-nm>"
  VOK_RANLIB_NAME="$<TARGET_FILE_NAME:vok-ranlib>"
  VOK_FAKE_TOOL="$<TARGET_FILE:vok_test::fake_tool>"
  VOK_TEST_PLUGIN="$<TARGET_FILE:vok_test::zarn_plugin>"
  VOK_REPORT_PLUGIN="$<TARGET_FILE:vok_test::report_plugin>"
  VOK_TEST_LAUNCHER="${VOK_TEST_LAUNCHER}"
  VOK_TEST_LAUNCHER_ARGV0="${VOK_TEST_LAUNCHER_ARGV0}"
  VOK_TEST_TRIPLET="${VOK_TARGET_TRIPLET}"
  VOK_TEST_RELEASE="${VOK_TARGET_RELEASE}"
  VOK_TEST_STD_BIN_DIR="${VOK_STD_BIN_DIR}"
  VOK_TEST_STD_LIBEXEC_DIR="${VOK_STD_LIBEXEC_DIR}"
  VOK_TEST_SANITIZED=${test_sanitized}
  VOK_TEST_STATIC_WRAPPERS=$<BOOL:${VOK_STATIC_WRAPPERS}>
  VOK_REAL_AR="${VOK_REAL_AR}"
  VOK_REAL_NM="${VOK_REAL_NM}"
  VOK_REAL_RANLIB="${VOK_REAL_RANLIB}"
  VOK_SAMPLE_OBJECTS="$<JOIN:$<TARGET_OBJECTS:driver_sample_objects>,:>"
  VOK_READELF="${test_readelf}"
  VOK_NM_TOOL="${CMAKE_NM}"
  VOK_CMAKE_COMMAND="${CMAKE_COMMAND}"
  VOK_GZIP_COMMAND="${VOK_GZIP}"
  VOK_BUILD_DIR="${CMAKE_BINARY_DIR}"
  VOK_INSTALL_BINDIR="${CMAKE_INSTALL_BINDIR}"
  VOK_INSTALL_MANDIR="${CMAKE_INSTALL_MANDIR}")
target_link_libraries(driver_test PRIVATE GTest::gmock)

# A wrapper for a second target, built as the build of that target builds
# its vok-ar (the same function and naming rule): the tests install it
# beside the first target's and check that it goes by its own name and
# searches its own target's directories.
set(driver_second_triplet aarch64-linux-gnu)
if(VOK_TARGET_TRIPLET STREQUAL driver_second_triplet)
  set(driver_second_triplet ${VOK_DEFAULT_TARGET_TRIPLET})
endif()
vok_default_program_prefix(driver_second_prefix ${driver_second_triplet})
vok_build_wrapper(driver_second_target_ar ar 1 ${driver_second_triplet} "${driver_second_prefix}"
                  ${VOK_STATIC_WRAPPERS})
# In a directory of its own: other tests look programs of such names up
# through PATH elements that may lead into the tests' directory.
set_target_properties(driver_second_target_ar PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                         ${CMAKE_CURRENT_BINARY_DIR}/second-target)
add_dependencies(driver_test driver_second_target_ar)
target_compile_definitions(driver_test PRIVATE
  VOK_SECOND_AR_PATH="$<TARGET_FILE:driver_second_target_ar>"
  VOK_SECOND_TRIPLET="${driver_second_triplet}"
  VOK_DEFAULT_TRIPLET="${VOK_DEFAULT_TARGET_TRIPLET}")

# Preloaded into the wrappers by the tests of a hostile second user: built
# for the target like the wrappers, without instrumentation, since it is
# loaded before any sanitizer runtime.
add_library(vok_temp_race MODULE interpose/temp_race.c)
set_target_properties(vok_temp_race PROPERTIES C_EXTENSIONS OFF)
target_link_libraries(vok_temp_race PRIVATE vok_warnings ${CMAKE_DL_LIBS})
add_dependencies(driver_test vok_temp_race)
target_compile_definitions(driver_test PRIVATE VOK_TEMP_RACE="$<TARGET_FILE:vok_temp_race>")

# Preloaded into the wrappers by the tests that make one step of a run go
# wrong at a chosen moment (tests/interpose/faults.c); built like the race
# library above.
add_library(vok_faults MODULE interpose/faults.c)
set_target_properties(vok_faults PROPERTIES C_EXTENSIONS OFF)
target_link_libraries(vok_faults PRIVATE vok_warnings ${CMAKE_DL_LIBS})
add_dependencies(driver_test vok_faults)
target_compile_definitions(driver_test PRIVATE VOK_FAULTS="$<TARGET_FILE:vok_faults>")
