vok_add_gtest(support_test support_test.cpp)
