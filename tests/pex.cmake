# Process pipeline tests; they start real children, among them pex_child.
add_executable(pex_child pex_helpers/pex_child.cpp)
target_link_libraries(pex_child PRIVATE vok_warnings vok_sanitize)

vok_add_gtest(pex_test LINK vok::pex SOURCES pex_test.cpp)
# The operations-table tests reach the pipeline's internal header
# (pex_internal.h): this test alone sees the pex folder itself.
target_include_directories(pex_test PRIVATE ${PROJECT_SOURCE_DIR}/pex)
add_dependencies(pex_test pex_child)
# In a cross build the tests run under the emulator and can start only
# programs of the build machine: they use its copy of pex_child
# (cmake/host-helpers.cmake).
if(TARGET vok_host_helpers)
  add_dependencies(pex_test vok_host_helpers)
  target_compile_definitions(pex_test PRIVATE PEX_CHILD_PATH="${VOK_HOST_PEX_CHILD}")
else()
  target_compile_definitions(pex_test PRIVATE PEX_CHILD_PATH="$<TARGET_FILE:pex_child>")
endif()
