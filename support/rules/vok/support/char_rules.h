/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
// The class rules behind the character tables, as constexpr functions, for
// code that needs a table of its own derived from the same rules at compile
// time (the tables themselves are extern data, not constant expressions).
// Internal to the library; C++ only.
#ifndef VOK_SUPPORT_CHAR_RULES_H
#define VOK_SUPPORT_CHAR_RULES_H

#include <cstdint>

#include "vok/support/support.h"

namespace vok::char_rules {

constexpr bool in(unsigned c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; }

constexpr std::uint16_t class_of(unsigned c) {
  if (c > 0x7f) return 0;
  const bool upper = in(c, 'A', 'Z');
  const bool lower = in(c, 'a', 'z');
  const bool digit = in(c, '0', '9');
  const bool print = in(c, 0x20, 0x7e);
  std::uint16_t mask = 0;
  if (c == '\t' || c == ' ') mask |= CC_BLANK;
  if (c < 0x20 || c == 0x7f) mask |= CC_CNTRL;
  if (digit) mask |= CC_DIGIT;
  if (lower) mask |= CC_LOWER;
  if (print) mask |= CC_PRINT;
  if (print && c != ' ' && !upper && !lower && !digit) mask |= CC_PUNCT;
  if (in(c, '\t', '\r') || c == ' ') mask |= CC_SPACE;
  if (upper) mask |= CC_UPPER;
  if (digit || in(c, 'A', 'F') || in(c, 'a', 'f')) mask |= CC_XDIGIT;
  if (upper || lower || c == '_') mask |= CC_IDSTART;
  if (c == '\n' || c == '\r') mask |= CC_VSPACE;
  if (c == 0 || c == '\t' || c == '\v' || c == '\f' || c == ' ') mask |= CC_NVSPACE;
  return mask;
}

constexpr unsigned char upper_of(unsigned c) {
  return static_cast<unsigned char>(in(c, 'a', 'z') ? c - 32 : c);
}

constexpr unsigned char lower_of(unsigned c) {
  return static_cast<unsigned char>(in(c, 'A', 'Z') ? c + 32 : c);
}

}  // namespace vok::char_rules

#endif  // VOK_SUPPORT_CHAR_RULES_H
