vok_add_gtest(search_test LINK vok::search SOURCES search_test.cpp)
