// The three fixed character tables, computed at compile time from the class
// rules so that no entry is typed by hand.
#include <cstdint>

#include "char_rules.h"
#include "vok/support/support.h"

using vok::char_rules::class_of;
using vok::char_rules::lower_of;
using vok::char_rules::upper_of;

// A few entries checked against the result table at compile time.
static_assert(class_of(0x00) == 0x802);
static_assert(class_of('\t') == 0x843);
static_assert(class_of('\n') == 0x442 && class_of('\r') == 0x442);
static_assert(class_of('\v') == 0x842 && class_of('\f') == 0x842);
static_assert(class_of(' ') == 0x851);
static_assert(class_of('!') == 0x030 && class_of('~') == 0x030);
static_assert(class_of('_') == 0x230);
static_assert(class_of('5') == 0x114);
static_assert(class_of('a') == 0x318 && class_of('z') == 0x218);
static_assert(class_of('A') == 0x390 && class_of('Z') == 0x290);
static_assert(class_of(0x7f) == 0x002 && class_of(0x80) == 0);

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
