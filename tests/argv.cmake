vok_add_gtest(argv_test LINK vok::argv SOURCES argv_test.cpp)
