// Tests of the support library: allocation, joining, paths, character
// tables, temporary files.
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

// The class of every byte, from the result table of the class rules.
uint16_t expected_class(unsigned c) {
  if (c == 0x00) return 0x802;
  if (c == 0x09) return 0x843;
  if (c == 0x0a || c == 0x0d) return 0x442;
  if (c == 0x0b || c == 0x0c) return 0x842;
  if (c < 0x20 || c == 0x7f) return 0x002;
  if (c == 0x20) return 0x851;
  if (c == 0x5f) return 0x230;
  if (c >= '0' && c <= '9') return 0x114;
  if (c >= 'a' && c <= 'f') return 0x318;
  if (c >= 'g' && c <= 'z') return 0x218;
  if (c >= 'A' && c <= 'F') return 0x390;
  if (c >= 'G' && c <= 'Z') return 0x290;
  if (c < 0x7f) return 0x030;
  return 0;
}

TEST(CharTables, EveryByteMatchesTheResultTable) {
  for (unsigned c = 0; c < 256; ++c) {
    EXPECT_EQ(char_class_table[c], expected_class(c)) << "byte " << c;
    unsigned up = (c >= 'a' && c <= 'z') ? c - 32 : c;
    unsigned low = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    EXPECT_EQ(char_upper_table[c], up) << "byte " << c;
    EXPECT_EQ(char_lower_table[c], low) << "byte " << c;
  }
}

}  // namespace
