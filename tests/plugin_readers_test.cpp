// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The plug-in's readers of outside input (plugin/object_kind.h): object
// classification and the bitcode producer on real objects of clang 14,
// clang 19 and the host C compiler (made in the test, a row skipped when
// its compiler is missing) and on crafted and damaged inputs; the version
// order of the LLVM plug-ins; archive member names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "object_kind.h"
#include "plugin_testing.h"
#include "testing.h"

#ifndef VOK_TEST_CLANG14
// The three compiler macros must expand to string literals even when the build does not define
// them, because kRealCases initialises its compiler pointers from them. A row without a usable
// compiler is then skipped at run time, so the table has the same rows in every build.
#define VOK_TEST_CLANG14 ""
#endif
#ifndef VOK_TEST_CLANG19
#define VOK_TEST_CLANG19 ""
#endif
#ifndef VOK_TEST_HOST_CC
#define VOK_TEST_HOST_CC ""
#endif

namespace {

using vok_plugin::Bytes;
using vok_plugin::ObjectKind;
using vok_test::ElfSection;
using vok_test::ProducerEncoding;

// Passes a pointer and a length, so zero bytes inside an object do not end it early. Callers keep
// the string alive for as long as they use the result or anything found in it.
Bytes bytes_of(const std::string &text) {
  return Bytes(reinterpret_cast<const unsigned char *>(text.data()), text.size());
}

// What the readers should find in an input.
struct Expect {
  // The defaults of the other members let a case name only what matters to it. A case that gives
  // nothing but the kind bitcode says that the input is recognised and that reading its producer
  // must fail.
  ObjectKind kind;
  bool wrapped = false;
  const char *producer = nullptr;  // null: unreadable (bitcode only)
  // -1 stands for a producer without a usable version number, which can still be readable: "LLVM 7
  // local-build" is read in full and has major -1.
  int major = -1;
};

// Runs the readers in the order they depend on each other: classify_object finds the bitcode,
// bitcode_producer reads the text out of it, and producer_major takes the number from that text.
void check(const std::string &input, const Expect &expect) {
  const vok_plugin::Classification found = vok_plugin::classify_object(bytes_of(input));
  EXPECT_EQ(static_cast<int>(found.kind), static_cast<int>(expect.kind));
  // The wrapper flag and the producer are compared for bitcode only. If bitcode was expected and
  // something else was found, the line above has already recorded the failure, so returning here
  // hides nothing.
  if (found.kind != ObjectKind::bitcode) return;
  EXPECT_EQ(found.wrapped, expect.wrapped);
  vok_plugin::Producer producer;
  const bool readable = vok_plugin::bitcode_producer(found.bitcode, producer);
  if (expect.producer == nullptr) {
    EXPECT_FALSE(readable) << "producer " << producer.text;
    return;
  }
  // Ends the check on failure, since the lines below use fields that count only after a successful
  // read.
  ASSERT_TRUE(readable);
  // Built from text and length together, so a length that is too short or too long fails even when
  // the characters are right.
  EXPECT_EQ(std::string(producer.text, producer.length), expect.producer);
  EXPECT_EQ(vok_plugin::producer_major(producer.text), expect.major);
}

// ---- Real objects -------------------------------------------------------------

struct RealCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores, as GoogleTest requires.
  const char *name;
  const char *compiler;
  // Put into the shell command without quotes, so one string can carry several options separated
  // by spaces.
  const char *options;
  ObjectKind kind;
  bool wrapped;
  const char *producer_prefix;  // null: no producer to read
  int major;
};

// The prefixes stop after the major version, because the minor version depends on the compiler
// installed. The Darwin target is there because LLVM puts its wrapper header around bitcode for
// it. The fat object holds LTO data and machine code side by side and counts as not_lto; only the
// object without code is foreign_lto.
const RealCase kRealCases[] = {
    {.name = "clang14_full",
     .compiler = VOK_TEST_CLANG14,
     .options = "-flto",
     .kind = ObjectKind::bitcode,
     .wrapped = false,
     .producer_prefix = "LLVM14.",
     .major = 14},
    {.name = "clang14_thin",
     .compiler = VOK_TEST_CLANG14,
     .options = "-flto=thin",
     .kind = ObjectKind::bitcode,
     .wrapped = false,
     .producer_prefix = "LLVM14.",
     .major = 14},
    {.name = "clang19_full",
     .compiler = VOK_TEST_CLANG19,
     .options = "-flto",
     .kind = ObjectKind::bitcode,
     .wrapped = false,
     .producer_prefix = "LLVM19.",
     .major = 19},
    {.name = "clang19_thin",
     .compiler = VOK_TEST_CLANG19,
     .options = "-flto=thin",
     .kind = ObjectKind::bitcode,
     .wrapped = false,
     .producer_prefix = "LLVM19.",
     .major = 19},
    {.name = "clang19_wrapped",
     .compiler = VOK_TEST_CLANG19,
     .options = "--target=x86_64-apple-darwin -flto",
     .kind = ObjectKind::bitcode,
     .wrapped = true,
     .producer_prefix = "LLVM19.",
     .major = 19},
    {.name = "clang14_plain",
     .compiler = VOK_TEST_CLANG14,
     .options = "",
     .kind = ObjectKind::not_lto,
     .wrapped = false,
     .producer_prefix = nullptr,
     .major = -1},
    {.name = "host_cc_lto",
     .compiler = VOK_TEST_HOST_CC,
     .options = "-flto",
     .kind = ObjectKind::foreign_lto,
     .wrapped = false,
     .producer_prefix = nullptr,
     .major = -1},
    {.name = "host_cc_fat_lto",
     .compiler = VOK_TEST_HOST_CC,
     .options = "-flto -ffat-lto-objects",
     .kind = ObjectKind::not_lto,
     .wrapped = false,
     .producer_prefix = nullptr,
     .major = -1},
    {.name = "host_cc_plain",
     .compiler = VOK_TEST_HOST_CC,
     .options = "",
     .kind = ObjectKind::not_lto,
     .wrapped = false,
     .producer_prefix = nullptr,
     .major = -1},
};

// Cases print as their names (in test listings too).
void PrintTo(const RealCase &c, std::ostream *out) { *out << c.name; }

class RealObjects : public ::testing::TestWithParam<RealCase> {};

TEST_P(RealObjects, AreClassifiedWithTheirProducer) {
  const RealCase &c = GetParam();
  if (*c.compiler == '\0' || access(c.compiler, X_OK) != 0) GTEST_SKIP() << "no compiler for " << c.name;
  vok_test::TempDir dir;
  ASSERT_TRUE(dir.made());
  // The function gives the plain and fat objects real machine code, which is what separates them
  // from an object that holds LTO data alone.
  ASSERT_TRUE(vok_test::write_file(dir.sub("f.c"), "int f(int x) { return x * 3 + 1; }\nint g;\n"));
  const std::string command = std::string(c.compiler) + " " + c.options + " -O2 -c '" + dir.sub("f.c") +
                              "' -o '" + dir.sub("f.o") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string object = vok_test::read_file(dir.sub("f.o"));
  // An empty file would be classified as not_lto, so without this check the plain rows could pass
  // on a compiler that wrote nothing.
  ASSERT_FALSE(object.empty());
  const vok_plugin::Classification found = vok_plugin::classify_object(bytes_of(object));
  EXPECT_EQ(static_cast<int>(found.kind), static_cast<int>(c.kind));
  // Tests the expected kind, not the one found, so bitcode that was classified wrongly still goes
  // through the checks below.
  if (c.kind != ObjectKind::bitcode) return;
  EXPECT_EQ(found.wrapped, c.wrapped);
  vok_plugin::Producer producer;
  ASSERT_TRUE(vok_plugin::bitcode_producer(found.bitcode, producer));
  // With start position 0, rfind can match only at the beginning, so the result is 0 for a text
  // with this prefix and npos for any other.
  EXPECT_EQ(std::string(producer.text).rfind(c.producer_prefix, 0), 0u) << producer.text;
  EXPECT_EQ(vok_plugin::producer_major(producer.text), c.major);
}

INSTANTIATE_TEST_SUITE_P(Compilers, RealObjects, ::testing::ValuesIn(kRealCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Crafted and damaged inputs -------------------------------------------------

struct CraftedCase {
  const char *name;
  std::string input;
  Expect expect;
};

// A size beyond the end returns the whole text, so a case that means to damage its input must cut
// below the input's length.
std::string cut(const std::string &text, size_t size) { return text.substr(0, size); }

// Builds an ELF object whose .text section exists but is empty, next to two LTO sections: an
// executable section of size 0 must not count as code. wide selects the 64-bit class and big the
// big-endian byte order.
std::string lto_elf(bool wide, bool big) {
  return vok_test::make_elf(wide, big,
                            {{".text", 0x6, 0}, {".gnu.lto_.symtab.0", 0, 24}, {".gnu.lto_.decls.0", 0, 40}});
}

// The expected kinds follow one rule. Input that starts with the bitcode magic stays bitcode
// however damaged the rest is, and only its producer becomes unreadable. A wrapper or an ELF file
// whose own offsets or sizes lead outside the input is not_lto.
std::vector<CraftedCase> crafted_cases() {
  const std::string bc19 = vok_test::make_bitcode("LLVM19.1.7");
  std::string elf_bad_shoff = lto_elf(true, false);
  // In a little-endian ELF64 header e_shoff takes bytes 40 to 47, so byte 46 holds bits 48 to 55
  // and the offset becomes at least 0x7f000000000000.
  elf_bad_shoff[46] = '\x7f';  // e_shoff far past the end
  std::string elf_bad_strndx = lto_elf(true, false);
  // Byte 62 is the low byte of e_shstrndx in the same header layout, so the index reads 64 in a
  // file made from three sections.
  elf_bad_strndx[62] = '\x40';  // e_shstrndx beyond e_shnum
  // The wrapper header is 20 bytes long, so 12 zero bytes in front of the bitcode put it at offset
  // 32. A size one byte too large must be refused, and so must 0xffffffff: 20 + 0xffffffff is
  // 0x100000013, which cut to 32 bits is 19 and would seem to lie inside the input. The name
  // .gnu.lto lacks the final underscore of the LTO prefix.
  return {
      {.name = "char6_producer",
       .input = bc19,
       .expect = {.kind = ObjectKind::bitcode, .producer = "LLVM19.1.7", .major = 19}},
      {.name = "fixed8_producer",
       .input = vok_test::make_bitcode("LLVM14.0.6", ProducerEncoding::fixed8),
       .expect = {.kind = ObjectKind::bitcode, .producer = "LLVM14.0.6", .major = 14}},
      {.name = "unabbreviated_producer",
       .input = vok_test::make_bitcode("LLVM 7 local-build", ProducerEncoding::unabbreviated),
       .expect = {.kind = ObjectKind::bitcode, .producer = "LLVM 7 local-build", .major = -1}},
      {.name = "block_before_identification",
       .input = vok_test::make_bitcode("LLVM20.0.0", ProducerEncoding::char6, true),
       .expect = {.kind = ObjectKind::bitcode, .producer = "LLVM20.0.0", .major = 20}},
      {.name = "wrapped",
       .input = vok_test::wrap_bitcode(bc19),
       .expect = {.kind = ObjectKind::bitcode, .wrapped = true, .producer = "LLVM19.1.7", .major = 19}},
      {.name = "wrapped_at_later_offset",
       .input = vok_test::wrap_bitcode(std::string(12, '\0') + bc19, 32, static_cast<int64_t>(bc19.size())),
       .expect = {.kind = ObjectKind::bitcode, .wrapped = true, .producer = "LLVM19.1.7", .major = 19}},
      {.name = "wrapped_offset_outside",
       .input = vok_test::wrap_bitcode(bc19, 4096),
       .expect = {.kind = ObjectKind::not_lto}},
      {.name = "wrapped_size_outside",
       .input = vok_test::wrap_bitcode(bc19, 20, static_cast<int64_t>(bc19.size()) + 1),
       .expect = {.kind = ObjectKind::not_lto}},
      {.name = "wrapped_size_wraps_around",
       .input = vok_test::wrap_bitcode(bc19, 20, 0xffffffff),
       .expect = {.kind = ObjectKind::not_lto}},
      {.name = "wrapped_garbage",
       .input = vok_test::wrap_bitcode("not bitcode at all"),
       .expect = {.kind = ObjectKind::bitcode, .wrapped = true}},
      {.name = "wrapper_header_cut",
       .input = cut(vok_test::wrap_bitcode(bc19), 12),
       .expect = {.kind = ObjectKind::not_lto}},
      {.name = "magic_only", .input = cut(bc19, 4), .expect = {.kind = ObjectKind::bitcode}},
      {.name = "cut_in_block_header", .input = cut(bc19, 9), .expect = {.kind = ObjectKind::bitcode}},
      {.name = "cut_in_string", .input = cut(bc19, 20), .expect = {.kind = ObjectKind::bitcode}},
      {.name = "producer_too_long",
       .input = vok_test::make_bitcode("LLVM" + std::string(80, '9')),
       .expect = {.kind = ObjectKind::bitcode}},
      {.name = "module_block_first",
       .input = cut(bc19, 4) + bc19.substr(bc19.size() - 12),
       .expect = {.kind = ObjectKind::bitcode}},
      {.name = "all_ones_after_magic",
       .input = cut(bc19, 4) + std::string(64, '\xff'),
       .expect = {.kind = ObjectKind::bitcode}},
      {.name = "elf64_le_lto_no_code",
       .input = lto_elf(true, false),
       .expect = {.kind = ObjectKind::foreign_lto}},
      {.name = "elf32_be_lto_no_code",
       .input = lto_elf(false, true),
       .expect = {.kind = ObjectKind::foreign_lto}},
      {.name = "elf32_le_lto_no_code",
       .input = lto_elf(false, false),
       .expect = {.kind = ObjectKind::foreign_lto}},
      {.name = "elf_lto_with_code",
       .input = vok_test::make_elf(true, false, {{".text", 0x6, 16}, {".gnu.lto_.symtab.0", 0, 24}}),
       .expect = {.kind = ObjectKind::not_lto}},
      {.name = "elf_code_only",
       .input = vok_test::make_elf(true, false, {{".text", 0x6, 16}}),
       .expect = {.kind = ObjectKind::not_lto}},
      {.name = "elf_near_miss_name",
       .input = vok_test::make_elf(true, false, {{".gnu.lto", 0, 8}}),
       .expect = {.kind = ObjectKind::not_lto}},
      {.name = "elf_executable_with_lto",
       .input = vok_test::make_elf(true, false, {{".gnu.lto_.x", 0, 8}}, 2),
       .expect = {.kind = ObjectKind::not_lto}},
      {.name = "elf_shoff_outside", .input = elf_bad_shoff, .expect = {.kind = ObjectKind::not_lto}},
      {.name = "elf_shstrndx_outside", .input = elf_bad_strndx, .expect = {.kind = ObjectKind::not_lto}},
      {.name = "elf_cut", .input = cut(lto_elf(true, false), 80), .expect = {.kind = ObjectKind::not_lto}},
      {.name = "empty", .input = "", .expect = {.kind = ObjectKind::not_lto}},
      {.name = "text", .input = "just some text, not an object\n", .expect = {.kind = ObjectKind::not_lto}},
  };
}

// Cases print as their names (in test listings too).
void PrintTo(const CraftedCase &c, std::ostream *out) { *out << c.name; }

class CraftedInputs : public ::testing::TestWithParam<CraftedCase> {};

TEST_P(CraftedInputs, AreClassifiedAndReadWithinBounds) {
  const CraftedCase &c = GetParam();
  // An exact-size heap copy, so that the sanitizers catch any read past it.
  std::vector<unsigned char> exact(c.input.begin(), c.input.end());
  check(std::string(exact.begin(), exact.end()), c.expect);
}

// crafted_cases() runs while the tests are being registered, before any test body starts, and
// GoogleTest keeps its own copies of the cases.
INSTANTIATE_TEST_SUITE_P(Inputs, CraftedInputs, ::testing::ValuesIn(crafted_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The digits count only directly after an upper-case LLVM and run to the first other character or
// the end. They are decimal even with a leading zero: "LLVM020.1" gives 20, not the octal 16. A
// run of five digits is refused, as is a text with no digits there.
TEST(ProducerMajor, ReadsTheDigitsAfterLlvm) {
  const struct {
    const char *text;
    int major;
  } cases[] = {{"LLVM19.1.7", 19}, {"LLVM14.0.6", 14}, {"LLVM9", 9},   {"LLVM020.1", 20}, {"LLVM", -1},
               {"LLVM.1", -1},     {"GCC 12", -1},     {"llvm19", -1}, {"LLVM12345", -1}, {"", -1}};
  for (const auto &c : cases) EXPECT_EQ(vok_plugin::producer_major(c.text), c.major) << c.text;
}

// The results are indexes into versions, not version numbers. For major 17 the versions not older
// are 19 and 20, taken upwards as 2 and 3, then the older ones downwards, 15 and 14, as 1 and 0.
// Major 0 makes every version newer, so the order is ascending, while -1, an unknown major, tries
// the newest first.
TEST(LlvmTryOrder, NewerNotOlderFirstThenOlderNewestFirst) {
  const int versions[] = {14, 15, 19, 20};
  const struct {
    int major;
    std::vector<size_t> order;
  } cases[] = {
      {17, {2, 3, 1, 0}}, {14, {0, 1, 2, 3}}, {19, {2, 3, 1, 0}},
      {21, {3, 2, 1, 0}}, {-1, {3, 2, 1, 0}}, {0, {0, 1, 2, 3}},
  };
  for (const auto &c : cases) {
    // 99 is no valid index here, so an entry that llvm_try_order leaves unwritten shows up in the
    // comparison.
    std::vector<size_t> order(4, 99);
    vok_plugin::llvm_try_order(versions, 4, c.major, order.data());
    EXPECT_EQ(order, c.order) << "major " << c.major;
  }
}

// ---- Archive member names ----------------------------------------------------------

struct MemberCase {
  const char *name;
  std::string archive;
  // Where the member's data begins, directly behind its header, and not where the header itself
  // begins.
  uint64_t offset;
  const char *member;  // null: no name
};

// Derives the damaged archives from one good archive by changes that keep its length, or by
// cutting it, so the offsets stored in at stay right for all of them.
std::vector<MemberCase> member_cases() {
  std::vector<uint64_t> at;
  // The second name has 22 characters and does not fit the 16-byte name field of an ar header, so
  // it goes to the long name table. The other two stay in their headers.
  const std::string archive =
      vok_test::make_archive({{"a.o", "first"}, {"verylongmembername_b.o", "second"}, {"c.o", "x"}}, &at);
  std::string bad_terminator = archive;
  // An ar header ends with two fixed bytes directly before the data, so at[0] - 2 is the first of
  // them.
  bad_terminator[at[0] - 2] = 'x';
  std::string index_outside = archive;
  // Finds the name field that refers to index 0 of the long name table. Three characters replace
  // three, so nothing moves, and index 99 lies beyond a table that holds a single name.
  const size_t slash = index_outside.find("/0 ");
  index_outside.replace(slash, 3, "/99");
  std::string thin = archive;
  // Both magic strings are 8 bytes long, so the member offsets hold for the thin archive too.
  thin.replace(0, 8, "!<thin>\n");
  return {
      {.name = "short", .archive = archive, .offset = at[0], .member = "a.o"},
      {.name = "long", .archive = archive, .offset = at[1], .member = "verylongmembername_b.o"},
      {.name = "short_after_long", .archive = archive, .offset = at[2], .member = "c.o"},
      {.name = "thin", .archive = thin, .offset = at[1], .member = "verylongmembername_b.o"},
      {.name = "not_at_a_member", .archive = archive, .offset = at[0] + 1, .member = nullptr},
      {.name = "offset_zero", .archive = archive, .offset = 0, .member = nullptr},
      {.name = "offset_past_end", .archive = archive, .offset = archive.size() + 100, .member = nullptr},
      {.name = "bad_header_terminator", .archive = bad_terminator, .offset = at[0], .member = nullptr},
      {.name = "long_index_outside_table", .archive = index_outside, .offset = at[1], .member = nullptr},
      {.name = "not_an_archive",
       .archive = "!<arcx>\n" + archive.substr(8),
       .offset = at[0],
       .member = nullptr},
      {.name = "cut_in_table", .archive = archive.substr(0, 80), .offset = at[1], .member = nullptr},
  };
}

// Cases print as their names (in test listings too).
void PrintTo(const MemberCase &c, std::ostream *out) { *out << c.name; }

class MemberNames : public ::testing::TestWithParam<MemberCase> {};

TEST_P(MemberNames, AreReadFromTheHeaderOrTheLongNameTable) {
  const MemberCase &c = GetParam();
  // A std::string keeps a terminating zero behind its data, which could hide a read of one byte
  // too many; the vector has no such byte.
  std::vector<unsigned char> exact(c.archive.begin(), c.archive.end());
  Bytes bytes(exact.data(), exact.size());
  vok_plugin::MemberName name;
  // The source is a pointer paired with the function that reads from it, so bytes must live until
  // the call returns.
  const bool found = vok_plugin::archive_member_name({&bytes, vok_plugin::read_from_bytes}, c.offset, name);
  if (c.member == nullptr) {
    EXPECT_FALSE(found) << name.text;
    return;
  }
  ASSERT_TRUE(found);
  // Comparing by length also catches padding or the closing slash of the name field, should either
  // be left on the name.
  EXPECT_EQ(std::string(name.text, name.length), c.member);
}

INSTANTIATE_TEST_SUITE_P(Archives, MemberNames, ::testing::ValuesIn(member_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
