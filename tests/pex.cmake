# Process pipeline tests; they start real children, among them pex_child
# (in a cross build the build machine's copy, since the tests run under the
# emulator and can start only programs of the build machine).

vok_add_gtest(pex_test LINK vok::pex SOURCES pex_test.cpp)
# The operations-table tests reach the pipeline's internal header
# (pex_internal.h): this test alone sees the pex folder itself.
target_include_directories(pex_test PRIVATE ${PROJECT_SOURCE_DIR}/pex)
add_dependencies(pex_test vok_test::pex_child)
target_compile_definitions(pex_test PRIVATE PEX_CHILD_PATH="$<TARGET_FILE:vok_test::pex_child>")
