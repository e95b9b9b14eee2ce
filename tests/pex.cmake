# Process pipeline tests; they start real children, among them pex_child.
add_executable(pex_child pex_helpers/pex_child.cpp)

vok_add_gtest(pex_test pex_test.cpp)
add_dependencies(pex_test pex_child)
target_compile_definitions(pex_test PRIVATE PEX_CHILD_PATH="$<TARGET_FILE:pex_child>")
