# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
vok_add_gtest(support_test LINK vok::support SOURCES support_test.cpp)

# The public headers used from C11, as a consumer of the umbrella target
# sees them: compiled as C, linked against the C++ libraries (hence the C++
# linker, which brings the C++ runtime).
add_executable(c_headers c_headers.c)
target_link_libraries(c_headers PRIVATE vok::vok vok_warnings vok_sanitize vok_coverage)
set_target_properties(c_headers PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF
                                           LINKER_LANGUAGE CXX)
add_test(NAME c_headers COMMAND c_headers)
