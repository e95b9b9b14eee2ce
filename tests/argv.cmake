# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
vok_add_gtest(argv_test LINK vok::argv SOURCES argv_test.cpp)
# The read-failure tests fail reads of a chosen file through this wrapped
# call (see "Injected read failures" in argv_test.cpp).
target_link_options(argv_test PRIVATE -Wl,--wrap=fread -Wl,--wrap=read -Wl,--wrap=write)
