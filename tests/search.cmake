# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
vok_add_gtest(search_test LINK vok::search SOURCES search_test.cpp)
# The allocation-failure tests fail the library's allocations one at a time
# through these wrapped calls (see the top of search_test.cpp).
target_link_options(search_test PRIVATE -Wl,--wrap=malloc,--wrap=strdup)
