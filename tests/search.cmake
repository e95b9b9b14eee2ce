# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
vok_add_gtest(search_test LINK vok::search SOURCES search_test.cpp)
