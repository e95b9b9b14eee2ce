# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Process pipeline tests; they start real children, among them pex_child
# (in a cross build the build machine's copy, since the tests run under the
# emulator and can start only programs of the build machine).
# pex_ops_test holds the operation-table tests and their libc interposition,
# pex_pipeline_test the tests of the pipeline over a table.
foreach(test pex_ops_test pex_pipeline_test)
  vok_add_gtest(${test} LINK vok::pex SOURCES ${test}.cpp)
  # Both reach the pipeline's internal header (pex_internal.h): these tests
  # alone see the pex folder itself.
  target_include_directories(${test} PRIVATE ${PROJECT_SOURCE_DIR}/pex)
  add_dependencies(${test} vok_test::pex_child)
  target_compile_definitions(${test} PRIVATE PEX_CHILD_PATH="$<TARGET_FILE:vok_test::pex_child>")
endforeach()
