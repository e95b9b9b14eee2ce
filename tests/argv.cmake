vok_add_gtest(argv_test argv_test.cpp)
