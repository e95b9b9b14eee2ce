// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The three fixed character tables, computed at compile time from the class
// rules so that no entry is typed by hand.
#include <cstdint>

#include "vok/support/char_rules.h"
#include "vok/support/support.h"

using vok::char_rules::class_of;
using vok::char_rules::lower_of;
using vok::char_rules::upper_of;

// A few entries, each written out as its classes, checked against the rules
// at compile time.
static_assert(class_of(0x00) == (CC_CNTRL | CC_NVSPACE));
static_assert(class_of('\t') == (CC_BLANK | CC_CNTRL | CC_SPACE | CC_NVSPACE));
static_assert(class_of('\n') == (CC_CNTRL | CC_SPACE | CC_VSPACE));
static_assert(class_of('\r') == (CC_CNTRL | CC_SPACE | CC_VSPACE));
static_assert(class_of('\v') == (CC_CNTRL | CC_SPACE | CC_NVSPACE));
static_assert(class_of('\f') == (CC_CNTRL | CC_SPACE | CC_NVSPACE));
static_assert(class_of(' ') == (CC_BLANK | CC_PRINT | CC_SPACE | CC_NVSPACE));
static_assert(class_of('!') == (CC_PRINT | CC_PUNCT));
static_assert(class_of('~') == (CC_PRINT | CC_PUNCT));
static_assert(class_of('_') == (CC_PRINT | CC_PUNCT | CC_IDSTART));
static_assert(class_of('5') == (CC_DIGIT | CC_PRINT | CC_XDIGIT));
static_assert(class_of('a') == (CC_LOWER | CC_PRINT | CC_XDIGIT | CC_IDSTART));
static_assert(class_of('z') == (CC_LOWER | CC_PRINT | CC_IDSTART));
static_assert(class_of('A') == (CC_PRINT | CC_UPPER | CC_XDIGIT | CC_IDSTART));
static_assert(class_of('Z') == (CC_PRINT | CC_UPPER | CC_IDSTART));
static_assert(class_of(0x7f) == CC_CNTRL);
static_assert(class_of(0x80) == 0);

// Expands f(0) ... f(255) as an initialiser list.
#define VOK_T4(f, n) f((n)), f((n) + 1), f((n) + 2), f((n) + 3)
#define VOK_T16(f, n) VOK_T4(f, (n)), VOK_T4(f, (n) + 4), VOK_T4(f, (n) + 8), VOK_T4(f, (n) + 12)
#define VOK_T64(f, n) VOK_T16(f, (n)), VOK_T16(f, (n) + 16), VOK_T16(f, (n) + 32), VOK_T16(f, (n) + 48)
#define VOK_T256(f) VOK_T64(f, 0), VOK_T64(f, 64), VOK_T64(f, 128), VOK_T64(f, 192)

extern "C" {
constinit const std::uint16_t char_class_table[256] = {VOK_T256(class_of)};
constinit const unsigned char char_upper_table[256] = {VOK_T256(upper_of)};
constinit const unsigned char char_lower_table[256] = {VOK_T256(lower_of)};
}

static_assert(sizeof(char_class_table) == 512);
