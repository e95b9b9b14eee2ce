# Process pipeline tests; they start real children, among them pex_child.
# pex_ops_test holds the operation-table tests and their libc interposition,
# pex_pipeline_test the tests of the pipeline over a table.
add_executable(pex_child pex_helpers/pex_child.cpp)

foreach(test pex_ops_test pex_pipeline_test)
  vok_add_gtest(${test} ${test}.cpp)
  add_dependencies(${test} pex_child)
  # In a cross build the tests run under the emulator and can start only
  # programs of the build machine: they use its copy of pex_child
  # (cmake/host-helpers.cmake).
  if(TARGET vok_host_helpers)
    add_dependencies(${test} vok_host_helpers)
    target_compile_definitions(${test} PRIVATE PEX_CHILD_PATH="${VOK_HOST_PEX_CHILD}")
  else()
    target_compile_definitions(${test} PRIVATE PEX_CHILD_PATH="$<TARGET_FILE:pex_child>")
  endif()
endforeach()
