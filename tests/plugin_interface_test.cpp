// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The project's declaration of the linker plug-in interface
// (vok/plugin/interface.h) against binutils' own header, where it is
// installed: every value and every offset and size of the records must be
// the same, or the plug-in would misread what ar, nm and ranlib pass it.
// This test is the only file that includes the binutils header; it is
// skipped with its reason where the header is missing.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vok/plugin/interface.h"

// A cross build names the build machine's header by its path
// (VOK_TEST_BINUTILS_PLUGIN_API), since the host's sysroot has none; a
// native build finds it on the include path.
#if defined(VOK_TEST_BINUTILS_PLUGIN_API)
#define VOK_HAVE_BINUTILS_PLUGIN_API 1
#elif defined(__has_include)
#if __has_include(<plugin-api.h>)
// This name picks which of two sets of tests the file compiles: the comparisons, or a single
// skipped test. The __has_include test stands in an #if of its own, because a preprocessor without
// that operator could not parse it in one condition together with defined().
#define VOK_HAVE_BINUTILS_PLUGIN_API 1
#endif
#endif

#ifdef VOK_HAVE_BINUTILS_PLUGIN_API
// The header wants to be told where uint64_t comes from.
#define HAVE_STDINT_H 1
#ifdef VOK_TEST_BINUTILS_PLUGIN_API
#include VOK_TEST_BINUTILS_PLUGIN_API
#else
#include <plugin-api.h>
#endif

namespace {

// One comparison, already reduced to two integers and a text for the failure message. Constants of
// unrelated enum types, sizes and offsets all go through the same type, so one loop can compare a
// whole table without mixing signed and unsigned operands.
struct Row {
  // Points to a string literal that the macros below build, so a row owns nothing and can be
  // copied freely.
  const char *what;
  long long ours;
  long long theirs;
};

// The # operator takes the argument as it is written, before macro expansion, so a failure names
// the constant, such as VOK_LDPS_OK, and not its number.
#define SAME(ours, theirs) \
  Row { #ours, static_cast < long long>(ours), static_cast < long long>(theirs) }
// One field name serves both records, so a field that is missing or named differently on either
// side stops the build instead of failing a row. The adjacent literals join into one text: the row
// for size in vok_ld_symbol reads "offsetof(vok_ld_symbol, size)".
#define SAME_OFFSET(ours, theirs, field)                                              \
  Row {                                                                               \
    "offsetof(" #ours ", " #field ")", static_cast<long long>(offsetof(ours, field)), \
        static_cast<long long>(offsetof(theirs, field))                               \
  }
// The arguments may be types or expressions. The last row of kLayout uses this to measure tv_u
// through a null pointer, which is allowed because sizeof does not evaluate its operand.
#define SAME_SIZE(ours, theirs) \
  Row { "sizeof(" #ours ")", static_cast<long long>(sizeof(ours)), static_cast<long long>(sizeof(theirs)) }
// Padding can hide a field of the wrong width (a 32-bit offset before an
// aligned 64-bit one on armhf): each field's own size is checked too.
#define SAME_FIELD_SIZE(ours, theirs, field)                                                   \
  Row {                                                                                        \
    "sizeof(" #ours "::" #field ")", static_cast<long long>(sizeof(((ours *)nullptr)->field)), \
        static_cast<long long>(sizeof(((theirs *)nullptr)->field))                             \
  }

// A constant is compared only if it has a row here, so one added to the project's declaration
// needs a row as well. Every name on the right must exist in the binutils header that is included:
// a header too old to declare one of them gives a compile error, not a skipped test.
const Row kValues[] = {
    SAME(VOK_LD_PLUGIN_API_VERSION, LD_PLUGIN_API_VERSION),
    SAME(VOK_LDPS_OK, LDPS_OK),
    SAME(VOK_LDPS_NO_SYMS, LDPS_NO_SYMS),
    SAME(VOK_LDPS_BAD_HANDLE, LDPS_BAD_HANDLE),
    SAME(VOK_LDPS_ERR, LDPS_ERR),
    SAME(VOK_LDPL_INFO, LDPL_INFO),
    SAME(VOK_LDPL_WARNING, LDPL_WARNING),
    SAME(VOK_LDPL_ERROR, LDPL_ERROR),
    SAME(VOK_LDPL_FATAL, LDPL_FATAL),
    SAME(VOK_LDPO_REL, LDPO_REL),
    SAME(VOK_LDPO_EXEC, LDPO_EXEC),
    SAME(VOK_LDPO_DYN, LDPO_DYN),
    SAME(VOK_LDPO_PIE, LDPO_PIE),
    SAME(VOK_LDPT_NULL, LDPT_NULL),
    SAME(VOK_LDPT_API_VERSION, LDPT_API_VERSION),
    SAME(VOK_LDPT_GOLD_VERSION, LDPT_GOLD_VERSION),
    SAME(VOK_LDPT_LINKER_OUTPUT, LDPT_LINKER_OUTPUT),
    SAME(VOK_LDPT_OPTION, LDPT_OPTION),
    SAME(VOK_LDPT_REGISTER_CLAIM_FILE_HOOK, LDPT_REGISTER_CLAIM_FILE_HOOK),
    SAME(VOK_LDPT_REGISTER_ALL_SYMBOLS_READ_HOOK, LDPT_REGISTER_ALL_SYMBOLS_READ_HOOK),
    SAME(VOK_LDPT_REGISTER_CLEANUP_HOOK, LDPT_REGISTER_CLEANUP_HOOK),
    SAME(VOK_LDPT_ADD_SYMBOLS, LDPT_ADD_SYMBOLS),
    SAME(VOK_LDPT_GET_SYMBOLS, LDPT_GET_SYMBOLS),
    SAME(VOK_LDPT_ADD_INPUT_FILE, LDPT_ADD_INPUT_FILE),
    SAME(VOK_LDPT_MESSAGE, LDPT_MESSAGE),
    SAME(VOK_LDPT_GET_INPUT_FILE, LDPT_GET_INPUT_FILE),
    SAME(VOK_LDPT_RELEASE_INPUT_FILE, LDPT_RELEASE_INPUT_FILE),
    SAME(VOK_LDPT_ADD_INPUT_LIBRARY, LDPT_ADD_INPUT_LIBRARY),
    SAME(VOK_LDPT_OUTPUT_NAME, LDPT_OUTPUT_NAME),
    SAME(VOK_LDPT_SET_EXTRA_LIBRARY_PATH, LDPT_SET_EXTRA_LIBRARY_PATH),
    SAME(VOK_LDPT_GNU_LD_VERSION, LDPT_GNU_LD_VERSION),
    SAME(VOK_LDPT_GET_VIEW, LDPT_GET_VIEW),
    SAME(VOK_LDPT_GET_INPUT_SECTION_COUNT, LDPT_GET_INPUT_SECTION_COUNT),
    SAME(VOK_LDPT_GET_INPUT_SECTION_TYPE, LDPT_GET_INPUT_SECTION_TYPE),
    SAME(VOK_LDPT_GET_INPUT_SECTION_NAME, LDPT_GET_INPUT_SECTION_NAME),
    SAME(VOK_LDPT_GET_INPUT_SECTION_CONTENTS, LDPT_GET_INPUT_SECTION_CONTENTS),
    SAME(VOK_LDPT_UPDATE_SECTION_ORDER, LDPT_UPDATE_SECTION_ORDER),
    SAME(VOK_LDPT_ALLOW_SECTION_ORDERING, LDPT_ALLOW_SECTION_ORDERING),
    SAME(VOK_LDPT_GET_SYMBOLS_V2, LDPT_GET_SYMBOLS_V2),
    SAME(VOK_LDPT_ALLOW_UNIQUE_SEGMENT_FOR_SECTIONS, LDPT_ALLOW_UNIQUE_SEGMENT_FOR_SECTIONS),
    SAME(VOK_LDPT_UNIQUE_SEGMENT_FOR_SECTIONS, LDPT_UNIQUE_SEGMENT_FOR_SECTIONS),
    SAME(VOK_LDPT_GET_SYMBOLS_V3, LDPT_GET_SYMBOLS_V3),
    SAME(VOK_LDPT_GET_INPUT_SECTION_ALIGNMENT, LDPT_GET_INPUT_SECTION_ALIGNMENT),
    SAME(VOK_LDPT_GET_INPUT_SECTION_SIZE, LDPT_GET_INPUT_SECTION_SIZE),
    SAME(VOK_LDPT_REGISTER_NEW_INPUT_HOOK, LDPT_REGISTER_NEW_INPUT_HOOK),
    SAME(VOK_LDPT_GET_WRAP_SYMBOLS, LDPT_GET_WRAP_SYMBOLS),
    SAME(VOK_LDPT_ADD_SYMBOLS_V2, LDPT_ADD_SYMBOLS_V2),
    SAME(VOK_LDPK_DEF, LDPK_DEF),
    SAME(VOK_LDPK_WEAKDEF, LDPK_WEAKDEF),
    SAME(VOK_LDPK_UNDEF, LDPK_UNDEF),
    SAME(VOK_LDPK_WEAKUNDEF, LDPK_WEAKUNDEF),
    SAME(VOK_LDPK_COMMON, LDPK_COMMON),
    SAME(VOK_LDPV_DEFAULT, LDPV_DEFAULT),
    SAME(VOK_LDPV_PROTECTED, LDPV_PROTECTED),
    SAME(VOK_LDPV_INTERNAL, LDPV_INTERNAL),
    SAME(VOK_LDPV_HIDDEN, LDPV_HIDDEN),
    SAME(VOK_LDST_UNKNOWN, LDST_UNKNOWN),
    SAME(VOK_LDST_FUNCTION, LDST_FUNCTION),
    SAME(VOK_LDST_VARIABLE, LDST_VARIABLE),
    SAME(VOK_LDSSK_DEFAULT, LDSSK_DEFAULT),
    SAME(VOK_LDSSK_BSS, LDSSK_BSS),
    SAME(VOK_LDPR_UNKNOWN, LDPR_UNKNOWN),
    SAME(VOK_LDPR_UNDEF, LDPR_UNDEF),
    SAME(VOK_LDPR_PREVAILING_DEF, LDPR_PREVAILING_DEF),
    SAME(VOK_LDPR_PREVAILING_DEF_IRONLY, LDPR_PREVAILING_DEF_IRONLY),
    SAME(VOK_LDPR_PREEMPTED_REG, LDPR_PREEMPTED_REG),
    SAME(VOK_LDPR_PREEMPTED_IR, LDPR_PREEMPTED_IR),
    SAME(VOK_LDPR_RESOLVED_IR, LDPR_RESOLVED_IR),
    SAME(VOK_LDPR_RESOLVED_EXEC, LDPR_RESOLVED_EXEC),
    SAME(VOK_LDPR_RESOLVED_DYN, LDPR_RESOLVED_DYN),
    SAME(VOK_LDPR_PREVAILING_DEF_IRONLY_EXP, LDPR_PREVAILING_DEF_IRONLY_EXP),
};

// Each record is checked in three ways: its whole size, the place of its fields and the width of
// its fields. The sizes of the two enums count too, since a tag is stored inside vok_ld_tv and a
// different width could move what follows it. For tv_u the offset and the total size are compared.
const Row kLayout[] = {
    SAME_SIZE(vok_ld_input_file, ld_plugin_input_file),
    SAME_OFFSET(vok_ld_input_file, ld_plugin_input_file, name),
    SAME_OFFSET(vok_ld_input_file, ld_plugin_input_file, fd),
    SAME_OFFSET(vok_ld_input_file, ld_plugin_input_file, offset),
    SAME_OFFSET(vok_ld_input_file, ld_plugin_input_file, filesize),
    SAME_OFFSET(vok_ld_input_file, ld_plugin_input_file, handle),
    SAME_FIELD_SIZE(vok_ld_input_file, ld_plugin_input_file, name),
    SAME_FIELD_SIZE(vok_ld_input_file, ld_plugin_input_file, fd),
    SAME_FIELD_SIZE(vok_ld_input_file, ld_plugin_input_file, offset),
    SAME_FIELD_SIZE(vok_ld_input_file, ld_plugin_input_file, filesize),
    SAME_FIELD_SIZE(vok_ld_input_file, ld_plugin_input_file, handle),
    SAME_SIZE(vok_ld_symbol, ld_plugin_symbol),
    SAME_OFFSET(vok_ld_symbol, ld_plugin_symbol, name),
    SAME_OFFSET(vok_ld_symbol, ld_plugin_symbol, version),
    SAME_OFFSET(vok_ld_symbol, ld_plugin_symbol, def),
    SAME_OFFSET(vok_ld_symbol, ld_plugin_symbol, symbol_type),
    SAME_OFFSET(vok_ld_symbol, ld_plugin_symbol, section_kind),
    SAME_OFFSET(vok_ld_symbol, ld_plugin_symbol, unused),
    SAME_OFFSET(vok_ld_symbol, ld_plugin_symbol, visibility),
    SAME_OFFSET(vok_ld_symbol, ld_plugin_symbol, size),
    SAME_OFFSET(vok_ld_symbol, ld_plugin_symbol, comdat_key),
    SAME_OFFSET(vok_ld_symbol, ld_plugin_symbol, resolution),
    SAME_FIELD_SIZE(vok_ld_symbol, ld_plugin_symbol, name),
    SAME_FIELD_SIZE(vok_ld_symbol, ld_plugin_symbol, version),
    SAME_FIELD_SIZE(vok_ld_symbol, ld_plugin_symbol, def),
    SAME_FIELD_SIZE(vok_ld_symbol, ld_plugin_symbol, symbol_type),
    SAME_FIELD_SIZE(vok_ld_symbol, ld_plugin_symbol, section_kind),
    SAME_FIELD_SIZE(vok_ld_symbol, ld_plugin_symbol, unused),
    SAME_FIELD_SIZE(vok_ld_symbol, ld_plugin_symbol, visibility),
    SAME_FIELD_SIZE(vok_ld_symbol, ld_plugin_symbol, size),
    SAME_FIELD_SIZE(vok_ld_symbol, ld_plugin_symbol, comdat_key),
    SAME_FIELD_SIZE(vok_ld_symbol, ld_plugin_symbol, resolution),
    SAME_SIZE(vok_ld_tv, ld_plugin_tv),
    SAME_OFFSET(vok_ld_tv, ld_plugin_tv, tv_tag),
    SAME_OFFSET(vok_ld_tv, ld_plugin_tv, tv_u),
    SAME_SIZE(enum vok_ld_tag, enum ld_plugin_tag),
    SAME_SIZE(enum vok_ld_status, enum ld_plugin_status),
    SAME_SIZE(((vok_ld_tv *)nullptr)->tv_u, ((ld_plugin_tv *)nullptr)->tv_u),
};

#undef SAME
#undef SAME_OFFSET
#undef SAME_SIZE
#undef SAME_FIELD_SIZE

// EXPECT_EQ does not stop at the first difference, so one run lists every constant that disagrees,
// each with its name.
TEST(PluginInterface, ValuesMatchTheBinutilsHeader) {
  for (const Row &row : kValues) EXPECT_EQ(row.ours, row.theirs) << row.what;
}

// Works like the test of the values, but on numbers that depend on the target: pointer width and
// alignment change them, so a pass holds for the architecture this test was built for.
TEST(PluginInterface, RecordLayoutsMatchTheBinutilsHeader) {
  for (const Row &row : kLayout) EXPECT_EQ(row.ours, row.theirs) << row.what;
}

// One symbol record written through ours reads back the same through
// theirs, field by field, in this machine's byte order.
TEST(PluginInterface, SymbolRecordReadsTheSameThroughBoth) {
  // The braces zero the whole record, so the fields not set below, such as name and comdat_key,
  // are null and the copy reads no indeterminate values.
  vok_ld_symbol ours{};
  // The enumerators chosen here are nonzero, so a field that theirs looked for in a part left at
  // zero would come back as zero and fail.
  ours.def = VOK_LDPK_WEAKDEF;
  ours.symbol_type = VOK_LDST_FUNCTION;
  ours.section_kind = VOK_LDSSK_BSS;
  ours.visibility = VOK_LDPV_HIDDEN;
  // All eight bytes differ, so a swapped, shifted or shortened read gives another number: the low
  // 32 bits alone would be 0x55667788.
  ours.size = 0x1122334455667788ull;
  ours.resolution = VOK_LDPR_RESOLVED_DYN;
  // Left without an initial value, because the copy below fills every byte of it.
  ld_plugin_symbol theirs;
  // The copy takes its length from theirs, so a smaller ours would be read past its end. A
  // difference in size therefore stops the build here, before the SAME_SIZE row for this record
  // could report it at run time.
  static_assert(sizeof ours == sizeof theirs);
  // Copying the bytes avoids reading one struct type through a pointer to another, which the
  // aliasing rules of C++ do not allow.
  std::memcpy(&theirs, &ours, sizeof theirs);
  // Written with our constant and compared with theirs, so each check of an enumerator covers the
  // field's place and the constant's value together.
  EXPECT_EQ(theirs.def, LDPK_WEAKDEF);
  EXPECT_EQ(theirs.symbol_type, LDST_FUNCTION);
  EXPECT_EQ(theirs.section_kind, LDSSK_BSS);
  EXPECT_EQ(theirs.visibility, LDPV_HIDDEN);
  EXPECT_EQ(theirs.size, 0x1122334455667788ull);
  EXPECT_EQ(theirs.resolution, LDPR_RESOLVED_DYN);
}

}  // namespace

#else

// Without a test in this branch the file would add nothing to the results, and nobody would see
// that the comparison did not take place. A skipped test shows up in the report with its reason.
TEST(PluginInterface, MatchesTheBinutilsHeader) {
  GTEST_SKIP() << "plugin-api.h (binutils-dev) is not installed: nothing to check the declarations against";
}

#endif
