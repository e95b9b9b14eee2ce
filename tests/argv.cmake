# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
vok_add_gtest(argv_test LINK vok::argv SOURCES argv_test.cpp)
