vok_add_gtest(search_test search_test.cpp)
