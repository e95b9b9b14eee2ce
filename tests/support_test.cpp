// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Tests of the support library: allocation, joining, paths, character
// tables, temporary files.
#include "vok/support/support.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "testing.h"

// The out-of-memory tests ask for blocks no allocator can give. Under the
// address sanitizer such a request aborts the process unless the allocator
// is told to return null like the system library's malloc does.
extern "C" __attribute__((used, visibility("default"))) const char *__asan_default_options() {
  return "allocator_may_return_null=1";
}

extern "C" char **environ;

// ---- Interposed libc calls of the temporary files --------------------------
// The library closes the descriptor of a fresh temporary file with close and
// makes a private directory with mkdtemp. This program defines both itself,
// so the link binds the library's calls to them. Each forwards to libc's
// (found with dlsym(RTLD_NEXT)); once armed with an error number, the next
// call fails with it: close after closing the descriptor all the same (so
// nothing leaks), mkdtemp without making anything.

namespace {

struct ArmedFailure {
  int error = 0;   // 0: not armed
  int failed = 0;  // calls made to fail so far

  // Whether this call fails; disarms after it.
  bool take() {
    if (error == 0) return false;
    errno = error;
    error = 0;
    ++failed;
    return true;
  }
};

ArmedFailure close_failure;
ArmedFailure mkdtemp_failure;

template <typename Fn>
Fn next_definition(Fn, const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int close(int fd) {
  static const auto real = next_definition(&close, "close");
  const int rc = real(fd);
  if (close_failure.error == 0) return rc;
  close_failure.take();
  return -1;
}

extern "C" char *mkdtemp(char *name_template) noexcept {
  static const auto real = next_definition(&mkdtemp, "mkdtemp");
  if (mkdtemp_failure.take()) return nullptr;
  return real(name_template);
}

namespace {

namespace fs = std::filesystem;
using vok_test::case_name;
using vok_test::ChildResult;
using vok_test::run_in_child;
using vok_test::TempDir;
using vok_test::write_file;

// Larger than any object can be (more than PTRDIFF_MAX), so every allocator
// refuses it at once, on 32-bit targets too.
constexpr size_t kHuge = SIZE_MAX / 2 + 1;

// ---- Child processes ------------------------------------------------------

using vok_test::become_unprivileged;
using vok_test::kCannotRun;

void write_err(const char *text) {
  ssize_t ignored = write(2, text, std::strlen(text));
  (void)ignored;
}

// ---- Character tables -----------------------------------------------------

// The class of every byte, written out range by range as its classes: an
// account of the tables kept apart from the rules that compute them.
uint16_t expected_class(unsigned c) {
  if (c == '\0') return CC_CNTRL | CC_NVSPACE;
  if (c == '\t') return CC_BLANK | CC_CNTRL | CC_SPACE | CC_NVSPACE;
  if (c == '\n' || c == '\r') return CC_CNTRL | CC_SPACE | CC_VSPACE;
  if (c == '\v' || c == '\f') return CC_CNTRL | CC_SPACE | CC_NVSPACE;
  if (c < 0x20 || c == 0x7f) return CC_CNTRL;
  if (c == ' ') return CC_BLANK | CC_PRINT | CC_SPACE | CC_NVSPACE;
  if (c == '_') return CC_PRINT | CC_PUNCT | CC_IDSTART;
  if (c >= '0' && c <= '9') return CC_DIGIT | CC_PRINT | CC_XDIGIT;
  if (c >= 'a' && c <= 'f') return CC_LOWER | CC_PRINT | CC_XDIGIT | CC_IDSTART;
  if (c >= 'g' && c <= 'z') return CC_LOWER | CC_PRINT | CC_IDSTART;
  if (c >= 'A' && c <= 'F') return CC_PRINT | CC_UPPER | CC_XDIGIT | CC_IDSTART;
  if (c >= 'G' && c <= 'Z') return CC_PRINT | CC_UPPER | CC_IDSTART;
  if (c < 0x7f) return CC_PRINT | CC_PUNCT;
  return 0;
}

TEST(CharTables, EveryByteHasTheWrittenOutClassAndCase) {
  for (unsigned c = 0; c < 256; ++c) {
    EXPECT_EQ(char_class_table[c], expected_class(c)) << "byte " << c;
    unsigned up = (c >= 'a' && c <= 'z') ? c - 32 : c;
    unsigned low = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    EXPECT_EQ(char_upper_table[c], up) << "byte " << c;
    EXPECT_EQ(char_lower_table[c], low) << "byte " << c;
  }
}

// A second view of the same table, from the member lists of each bit: the
// number of members of every class and a few members named directly.
TEST(CharTables, EveryClassHasItsMembers) {
  struct ClassCase {
    uint16_t bit;
    int members;
    std::vector<unsigned> some;
  };
  const ClassCase cases[] = {
      {CC_BLANK, 2, {0x09, 0x20}},
      {CC_CNTRL, 33, {0x00, 0x1f, 0x7f}},
      {CC_DIGIT, 10, {'0', '9'}},
      {CC_LOWER, 26, {'a', 'z'}},
      {CC_PRINT, 95, {0x20, 0x7e}},
      {CC_PUNCT, 32, {'!', '/', ':', '@', '[', '_', '`', '{', '~'}},
      {CC_SPACE, 6, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20}},
      {CC_UPPER, 26, {'A', 'Z'}},
      {CC_XDIGIT, 22, {'0', '9', 'A', 'F', 'a', 'f'}},
      {CC_IDSTART, 53, {'A', 'z', '_'}},
      {CC_VSPACE, 2, {0x0a, 0x0d}},
      {CC_NVSPACE, 5, {0x00, 0x09, 0x0b, 0x0c, 0x20}},
  };
  for (const auto &cc : cases) {
    int count = 0;
    for (unsigned c = 0; c < 256; ++c) count += (char_class_table[c] & cc.bit) != 0;
    EXPECT_EQ(count, cc.members) << "bit 0x" << std::hex << cc.bit;
    for (unsigned c : cc.some) EXPECT_NE(char_class_table[c] & cc.bit, 0) << "byte " << c;
  }
  EXPECT_EQ(char_class_table[0] & CC_SPACE, 0);
  for (unsigned c = 0; c < 256; ++c) EXPECT_EQ(char_class_table[c] & 0xf000, 0) << "byte " << c;
  // Looked up through a plain char holding a high byte, as callers do.
  const char high = static_cast<char>(0xc3);
  EXPECT_EQ(char_class_table[static_cast<unsigned char>(high)], 0);
}

// ---- Guarded allocation ---------------------------------------------------

TEST(Allocation, ZeroSizesGiveOneUsableByte) {
  auto *a = static_cast<unsigned char *>(must_malloc(0));
  auto *b = static_cast<unsigned char *>(must_malloc(0));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  a[0] = 1;  // the sanitizer build checks that this byte exists
  b[0] = 2;
  std::free(a);
  std::free(b);

  for (auto [count, size] : {std::pair<size_t, size_t>{0, 8}, {8, 0}, {0, 0}}) {
    auto *z = static_cast<unsigned char *>(must_calloc(count, size));
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z[0], 0) << count << " x " << size;
    std::free(z);
  }

  auto *block = static_cast<char *>(must_malloc(64));
  auto *shrunk = static_cast<char *>(must_realloc(block, 0));
  ASSERT_NE(shrunk, nullptr);  // never freed to nothing
  shrunk[0] = 'x';
  std::free(shrunk);
}

TEST(Allocation, SizedBlocksAreUsable) {
  auto *z = static_cast<unsigned char *>(must_calloc(4, 8));
  for (int i = 0; i < 32; ++i) EXPECT_EQ(z[i], 0);
  std::free(z);

  auto *fresh = static_cast<char *>(must_realloc(nullptr, 10));
  ASSERT_NE(fresh, nullptr);
  std::memcpy(fresh, "123456789", 10);
  auto *grown = static_cast<char *>(must_realloc(fresh, 4000));
  EXPECT_STREQ(grown, "123456789");
  grown[3999] = 'e';
  std::free(grown);

  const char text[] = "some text";
  char *copy = must_strdup(text);
  EXPECT_NE(copy, text);
  EXPECT_STREQ(copy, text);
  std::free(copy);
  char *empty = must_strdup("");
  EXPECT_STREQ(empty, "");
  std::free(empty);
}

std::string oom_text(const std::string &name, size_t size, const std::string &total) {
  return "\n" + name + (name.empty() ? "" : ": ") + "out of memory allocating " + std::to_string(size) +
         " bytes after a total of " + total + " bytes\n";
}

struct OomCase {
  const char *what;
  void (*allocate)();
  size_t reported;
};

class OutOfMemory : public testing::TestWithParam<OomCase> {};

TEST_P(OutOfMemory, PrintsTheMessageAndExitsWithOne) {
  const OomCase &c = GetParam();
  ChildResult r = run_in_child(c.allocate);
  EXPECT_TRUE(r.exited(1)) << "status " << r.status << "\n" << r.err;
  // Without a recorded start break the total is counted from environ's
  // address: some number of bytes.
  std::regex expected(oom_text("", c.reported, "[0-9]+"));
  EXPECT_TRUE(std::regex_match(r.err, expected)) << "[" << r.err << "]";
}

INSTANTIATE_TEST_SUITE_P(
    Support, OutOfMemory,
    testing::Values(OomCase{"malloc", [] { (void)must_malloc(kHuge); }, kHuge},
                    OomCase{"calloc", [] { (void)must_calloc(2, kHuge / 2); }, kHuge},
                    OomCase{"realloc_null", [] { (void)must_realloc(nullptr, kHuge); }, kHuge},
                    OomCase{"realloc_block",
                            [] {
                              void *block = must_malloc(16);
                              block = must_realloc(block, kHuge);
                              std::free(block);
                            },
                            kHuge},
                    OomCase{"direct", [] { alloc_failed(16); }, 16}),
    [](const testing::TestParamInfo<OomCase> &info) { return std::string(info.param.what); });

// Without a recorded start break the total is the current break minus the
// address of environ (not its value). Nothing between the measurement and the
// failure moves the break: snprintf into a local buffer allocates nothing.
TEST(OutOfMemoryName, TotalWithoutARecordedBreakCountsFromEnvironsAddress) {
  ChildResult r = run_in_child([] {
    const auto total = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(sbrk(0)) -
                                                  reinterpret_cast<std::uintptr_t>(&environ));
    char line[32];
    std::snprintf(line, sizeof line, "%lu|", total);
    write_err(line);
    alloc_failed(16);
  });
  EXPECT_TRUE(r.exited(1)) << r.status;
  const size_t bar = r.err.find('|');
  ASSERT_NE(bar, std::string::npos) << r.err;
  const std::string total = r.err.substr(0, bar);
  EXPECT_EQ(r.err.substr(bar + 1), oom_text("", 16, total));
}

TEST(OutOfMemoryName, NameAndSeparatorAndTotalFromTheRecordedBreak) {
  ChildResult r = run_in_child([] {
    set_alloc_program_name("prog");
    (void)must_malloc(kHuge);
  });
  EXPECT_TRUE(r.exited(1)) << r.status;
  // Nothing moved the break between recording it and the failure.
  EXPECT_EQ(r.err, oom_text("prog", kHuge, "0"));
}

TEST(OutOfMemoryName, BreakIsRecordedOnceAndTheNameChanges) {
  ChildResult r = run_in_child([] {
    set_alloc_program_name("first");
    void *recorded = alloc_start_break;
    if (recorded == nullptr || sbrk(4096) == reinterpret_cast<void *>(-1)) _exit(kCannotRun);
    set_alloc_program_name("second");
    if (alloc_start_break != recorded) write_err("break recorded again\n");
    (void)must_malloc(kHuge);
  });
  ASSERT_FALSE(r.exited(kCannotRun)) << "could not record or move the program break";
  EXPECT_TRUE(r.exited(1)) << r.status;
  EXPECT_EQ(r.err, oom_text("second", kHuge, "4096"));
}

TEST(OutOfMemoryName, NeverSetMeansEmptyNameAndNoBreak) {
  EXPECT_STREQ(alloc_program_name, "");
  EXPECT_EQ(alloc_start_break, nullptr);
  EXPECT_EQ(exit_hook, nullptr);
}

void hook_marker() { write_err("[hook]"); }

TEST(FatalExit, OutOfMemoryCallsTheHookAfterTheMessage) {
  ChildResult r = run_in_child([] {
    exit_hook = hook_marker;
    (void)must_malloc(kHuge);
  });
  EXPECT_TRUE(r.exited(1)) << r.status;
  EXPECT_TRUE(std::regex_match(r.err, std::regex(oom_text("", kHuge, "[0-9]+") + "\\[hook\\]"))) << r.err;
}

struct FatalCase {
  bool hook;
  int status;
};

class FatalExitCases : public testing::TestWithParam<FatalCase> {};

// The hook runs first, then the exit machinery: atexit handlers and the
// flushing of buffered streams.
TEST_P(FatalExitCases, HookThenExitWithStatus) {
  const FatalCase c = GetParam();
  TempDir dir("vok-support");
  const std::string file = dir.sub("buffered");
  ChildResult r = run_in_child([&] {
    FILE *f = std::fopen(file.c_str(), "w");
    if (f == nullptr) _exit(kCannotRun);
    std::fputs("pending", f);  // still in the stream's buffer
    std::atexit([] { write_err("[atexit]"); });
    if (c.hook) exit_hook = hook_marker;
    fatal_exit(c.status);
  });
  EXPECT_TRUE(r.exited(c.status)) << r.status;
  EXPECT_EQ(r.err, c.hook ? "[hook][atexit]" : "[atexit]");
  EXPECT_EQ(vok_test::read_file(file), "pending");
}

INSTANTIATE_TEST_SUITE_P(Support, FatalExitCases,
                         testing::Values(FatalCase{true, 1}, FatalCase{true, 0}, FatalCase{false, 3},
                                         FatalCase{true, 42}),
                         [](const testing::TestParamInfo<FatalCase> &info) {
                           return case_name(info.index, std::string(info.param.hook ? "hook_" : "nohook_") +
                                                            std::to_string(info.param.status));
                         });

// ---- Joining --------------------------------------------------------------

// An empty list is a lone null first argument. The declarations' sentinel
// attribute wants the null among the variable arguments, so the compiler
// flags these calls although they are the documented way to pass no string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#ifdef __clang__
#pragma GCC diagnostic ignored "-Wsentinel"
#endif

TEST(Join, FreshStrings) {
  char *empty = strings_join(nullptr);
  EXPECT_STREQ(empty, "");
  char *other_empty = strings_join(nullptr);
  EXPECT_NE(empty, other_empty);
  std::free(empty);
  std::free(other_empty);

  char *abc = strings_join("ab", "", "c", nullptr);
  EXPECT_STREQ(abc, "abc");
  std::free(abc);

  char *one = strings_join("only", nullptr);
  EXPECT_STREQ(one, "only");
  std::free(one);

  char *blanks = strings_join("", "", nullptr);
  EXPECT_STREQ(blanks, "");
  std::free(blanks);
}

TEST(Join, LengthAndInto) {
  EXPECT_EQ(strings_join_length(nullptr), 0u);
  EXPECT_EQ(strings_join_length("ab", "cde", nullptr), 5u);
  EXPECT_EQ(strings_join_length("", "x", "", nullptr), 1u);

  char buf[16];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(strings_join_into(buf, "ab", "cde", nullptr), buf);
  EXPECT_EQ(std::string(buf, 7), std::string("abcde\0#", 7));  // 6 bytes written, no more

  std::memset(buf, '#', sizeof buf);
  strings_join_into(buf, nullptr);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], '#');
}

TEST(Join, SharedBuffer) {
  char buf[16];
  std::memset(buf, '#', sizeof buf);
  char *saved = strings_join_buffer;
  strings_join_buffer = buf;
  EXPECT_EQ(strings_join_shared("x", "yz", nullptr), buf);
  EXPECT_EQ(std::string(buf, 5), std::string("xyz\0#", 5));
  strings_join_buffer = saved;
}

TEST(Join, RejoinFreesTheOldStringAfterCopying) {
  // old is also the first string of the list: the sanitizer build catches a
  // release before the copy.
  char *s = must_strdup("start");
  char *joined = strings_rejoin(s, s, "x", nullptr);
  EXPECT_STREQ(joined, "startx");
  char *again = strings_rejoin(joined, "<", joined, ">", nullptr);
  EXPECT_STREQ(again, "<startx>");
  std::free(again);

  char *fresh = strings_rejoin(nullptr, "a", nullptr);
  EXPECT_STREQ(fresh, "a");
  std::free(fresh);

  char *old = must_strdup("gone");
  char *empty = strings_rejoin(old, nullptr);
  EXPECT_STREQ(empty, "");
  std::free(empty);
}

#pragma GCC diagnostic pop

// ---- Base names and canonical paths ---------------------------------------

struct BaseCase {
  const char *text;
  size_t offset;  // where the base name starts in text
};

class BasenameUnix : public testing::TestWithParam<BaseCase> {};

TEST_P(BasenameUnix, PointsIntoTheText) {
  const BaseCase c = GetParam();
  EXPECT_EQ(path_basename_unix(c.text), c.text + c.offset) << c.text;
  EXPECT_EQ(path_basename(c.text), c.text + c.offset) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Support, BasenameUnix,
                         testing::Values(BaseCase{"a/b/c", 4}, BaseCase{"abc", 0}, BaseCase{"a/b/", 4},
                                         BaseCase{"/", 1}, BaseCase{"//x", 2}, BaseCase{"", 0},
                                         BaseCase{"/usr/bin/vok-ar", 9}, BaseCase{"a\\b", 0},
                                         BaseCase{"C:foo", 0}),
                         [](const testing::TestParamInfo<BaseCase> &info) {
                           return case_name(info.index, info.param.text);
                         });

class BasenameDos : public testing::TestWithParam<BaseCase> {};

TEST_P(BasenameDos, PointsIntoTheText) {
  const BaseCase c = GetParam();
  EXPECT_EQ(path_basename_dos(c.text), c.text + c.offset) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Support, BasenameDos,
                         testing::Values(BaseCase{"C:foo", 2}, BaseCase{"c:\\dir/sub\\f.o", 11},
                                         BaseCase{"C:", 2}, BaseCase{"1:x", 0}, BaseCase{"\xc3:x", 0},
                                         BaseCase{"z:/a", 3}, BaseCase{"a\\b", 2}, BaseCase{"a/b\\", 4},
                                         BaseCase{"abc", 0}, BaseCase{"", 0}, BaseCase{"x:", 2},
                                         BaseCase{"_:x", 0}, BaseCase{"ab:c", 0}),
                         [](const testing::TestParamInfo<BaseCase> &info) {
                           return case_name(info.index, info.param.text);
                         });

TEST(PathCanonical, MissingPathIsCopiedUnchanged) {
  const char missing[] = "/nonexistent-vok/./a/../b";
  char *copy = path_canonical(missing);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, missing);
  EXPECT_STREQ(copy, missing);
  std::free(copy);
}

TEST(PathCanonical, ResolvesDotsAndLinks) {
  TempDir dir("vok-support");
  const std::string real = fs::canonical(dir.path()).string();
  fs::create_directories(dir.sub("a/b"));
  fs::create_directory_symlink(dir.sub("a/b"), dir.sub("link"));
  ASSERT_TRUE(write_file(dir.sub("a/b/f"), ""));

  char *resolved = path_canonical((dir.path() + "/link/./../b/../../a/b/f").c_str());
  ASSERT_NE(resolved, nullptr);
  EXPECT_EQ(std::string(resolved), real + "/a/b/f");
  std::free(resolved);

  resolved = path_canonical((dir.path() + "/link").c_str());
  EXPECT_EQ(std::string(resolved), real + "/a/b");
  std::free(resolved);
}

TEST(PathCanonical, RelativePathBecomesAbsolute) {
  TempDir dir("vok-support");
  const std::string real = fs::canonical(dir.path()).string();
  ASSERT_TRUE(write_file(dir.sub("f"), ""));
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  char *resolved = path_canonical("./f");
  fs::current_path(old);
  EXPECT_EQ(std::string(resolved), real + "/f");
  std::free(resolved);
}

struct LexicalCase {
  const char *path;
  const char *expected;
};

class PathLexical : public testing::TestWithParam<LexicalCase> {};

TEST_P(PathLexical, RemovesDotsAndParentPairsByTextAlone) {
  const LexicalCase c = GetParam();
  char *reduced = path_lexical(c.path);
  EXPECT_STREQ(reduced, c.expected) << c.path;
  std::free(reduced);
}

INSTANTIATE_TEST_SUITE_P(
    Support, PathLexical,
    testing::Values(
        LexicalCase{.path = "/s/usr/bin/../lib/vok/", .expected = "/s/usr/lib/vok/"},
        LexicalCase{.path = "/s/usr/lib/vok/T/15/../../../../T/bin/", .expected = "/s/usr/T/bin/"},
        LexicalCase{.path = "ext/tc/usr/bin/../lib/vok/", .expected = "ext/tc/usr/lib/vok/"},
        LexicalCase{.path = "../x/../../y/./z", .expected = "../../y/z"},
        LexicalCase{.path = "a/b/../../..", .expected = ".."},
        LexicalCase{.path = "/../a/..", .expected = "/"}, LexicalCase{.path = "a/..", .expected = "."},
        LexicalCase{.path = "a/../", .expected = "./"}, LexicalCase{.path = "./a//b/.", .expected = "a/b"},
        LexicalCase{.path = "", .expected = "."}, LexicalCase{.path = "/", .expected = "/"},
        LexicalCase{.path = "//a//", .expected = "/a/"}, LexicalCase{.path = "a/.../..", .expected = "a"},
        LexicalCase{.path = "..a/../b", .expected = "b"}),
    [](const testing::TestParamInfo<LexicalCase> &info) { return case_name(info.index, info.param.path); });

TEST(PathLexical, LinksAreNotFollowed) {
  TempDir dir("vok-support");
  fs::create_directories(dir.sub("elsewhere/bin"));
  fs::create_directories(dir.sub("tree"));
  fs::create_directory_symlink(dir.sub("elsewhere/bin"), dir.sub("tree/bin"));
  char *reduced = path_lexical((dir.path() + "/tree/bin/../lib").c_str());
  EXPECT_EQ(std::string(reduced), dir.path() + "/tree/lib");
  std::free(reduced);
}

// ---- Temporary directory --------------------------------------------------

// Forgets the cached choice so that the next temp_dir() chooses again.
void reset_temp_dir() {
  std::free(temp_dir_cache);
  temp_dir_cache = nullptr;
}

bool usable_by_us(const char *dir) {
  struct stat st;
  return access(dir, R_OK | W_OK | X_OK) == 0 && stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

// Clears TMPDIR, TMP and TEMP and the cached choice for the test, and puts
// them back afterwards.
class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    for (vok_test::EnvGuard &var : saved_) var.unset();
    reset_temp_dir();
  }
  void TearDown() override { reset_temp_dir(); }
  static constexpr const char *kVars[3] = {"TMPDIR", "TMP", "TEMP"};
  TempDir scratch_{"vok-support"};
  vok_test::EnvGuard saved_[3] = {vok_test::EnvGuard(kVars[0]), vok_test::EnvGuard(kVars[1]),
                                  vok_test::EnvGuard(kVars[2])};
};

// kRegularFile has no execute bit, so the access test refuses it already;
// kExecutableFile passes the access test (for root too) and is refused only
// because it is not a directory.
enum class Cand { kUnset, kEmpty, kMissing, kRegularFile, kExecutableFile, kDir, kDirSlash, kLink };

struct OrderCase {
  const char *what;
  Cand vars[3];  // TMPDIR, TMP, TEMP
  int chosen;    // index of the variable expected to win; 3 for "/tmp"
};

class TempDirOrder : public TempDirTest, public testing::WithParamInterface<OrderCase> {};

TEST_P(TempDirOrder, ChoosesTheFirstUsableCandidate) {
  const OrderCase &c = GetParam();
  std::string values[3];
  for (int i = 0; i < 3; ++i) {
    const std::string base = scratch_.sub(std::string("cand") + char('0' + i));
    switch (c.vars[i]) {
      case Cand::kUnset:
        continue;
      case Cand::kEmpty:
        values[i] = "";
        break;
      case Cand::kMissing:
        values[i] = base;
        break;
      case Cand::kRegularFile:
        ASSERT_TRUE(write_file(base, ""));
        values[i] = base;
        break;
      case Cand::kExecutableFile:
        ASSERT_TRUE(write_file(base, ""));
        ASSERT_EQ(chmod(base.c_str(), 0777), 0);
        ASSERT_EQ(access(base.c_str(), R_OK | W_OK | X_OK), 0);
        values[i] = base;
        break;
      case Cand::kDir:
        fs::create_directory(base);
        values[i] = base;
        break;
      case Cand::kDirSlash:
        fs::create_directory(base);
        values[i] = base + "/";
        break;
      case Cand::kLink:
        fs::create_directory(base + "-target");
        fs::create_directory_symlink(base + "-target", base);
        values[i] = base;
        break;
    }
    setenv(kVars[i], values[i].c_str(), 1);
  }
  if (c.chosen == 3 && !usable_by_us("/tmp")) GTEST_SKIP() << "/tmp is not a usable directory here";
  const std::string expected = (c.chosen == 3 ? std::string("/tmp") : values[c.chosen]) + "/";
  const char *dir = temp_dir();
  EXPECT_EQ(std::string(dir), expected);
  EXPECT_EQ(dir, temp_dir_cache);
}

INSTANTIATE_TEST_SUITE_P(
    Support, TempDirOrder,
    testing::Values(
        OrderCase{"missing_and_file_fall_to_tmp", {Cand::kUnset, Cand::kMissing, Cand::kRegularFile}, 3},
        OrderCase{"nothing_set", {Cand::kUnset, Cand::kUnset, Cand::kUnset}, 3},
        OrderCase{"empty_tmpdir_skipped", {Cand::kEmpty, Cand::kDir, Cand::kUnset}, 1},
        OrderCase{"trailing_slash_doubles", {Cand::kDirSlash, Cand::kUnset, Cand::kUnset}, 0},
        OrderCase{"link_used_unresolved", {Cand::kLink, Cand::kDir, Cand::kUnset}, 0},
        OrderCase{"temp_after_two_misses", {Cand::kMissing, Cand::kRegularFile, Cand::kDir}, 2},
        OrderCase{"accessible_file_is_no_directory", {Cand::kExecutableFile, Cand::kDir, Cand::kUnset}, 1},
        OrderCase{"only_accessible_file_falls_to_tmp",
                  {Cand::kExecutableFile, Cand::kUnset, Cand::kExecutableFile},
                  3},
        OrderCase{"tmpdir_first", {Cand::kDir, Cand::kDir, Cand::kDir}, 0},
        OrderCase{"tmp_before_temp", {Cand::kUnset, Cand::kDir, Cand::kDir}, 1}),
    [](const testing::TestParamInfo<OrderCase> &info) { return std::string(info.param.what); });

TEST_F(TempDirTest, ChoiceIsCachedForTheProcess) {
  fs::create_directory(scratch_.sub("first"));
  fs::create_directory(scratch_.sub("second"));
  setenv("TMPDIR", scratch_.sub("first").c_str(), 1);
  EXPECT_EQ(temp_dir_cache, nullptr);
  const char *dir = temp_dir();
  const std::string text = dir;
  EXPECT_EQ(text, scratch_.sub("first") + "/");
  setenv("TMPDIR", scratch_.sub("second").c_str(), 1);
  EXPECT_EQ(temp_dir(), dir);
  EXPECT_EQ(std::string(temp_dir()), text);
}

// Directories the user may not write into or search are passed over. Run
// as an ordinary user in a child (root passes every access test).
TEST_F(TempDirTest, DirectoryWithoutWriteOrSearchPermissionIsSkipped) {
  ASSERT_EQ(chmod(scratch_.path().c_str(), 0755), 0);
  const std::string no_write = scratch_.sub("nowrite");
  const std::string no_search = scratch_.sub("nosearch");
  const std::string open = scratch_.sub("open");
  fs::create_directory(no_write);
  fs::create_directory(no_search);
  fs::create_directory(open);
  ASSERT_EQ(chmod(no_write.c_str(), 0555), 0);
  ASSERT_EQ(chmod(no_search.c_str(), 0666), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  setenv("TMPDIR", no_write.c_str(), 1);
  setenv("TMP", no_search.c_str(), 1);
  setenv("TEMP", open.c_str(), 1);
  ChildResult r = run_in_child([] {
    become_unprivileged();
    write_err(temp_dir());
  });
  if (r.exited(kCannotRun)) GTEST_SKIP() << "cannot switch to an unprivileged user";
  EXPECT_TRUE(r.exited(0)) << r.status;
  EXPECT_EQ(r.err, open + "/");
}

// With no usable candidate at all the current directory is used. Run in a
// child confined to an empty root, where /tmp and /var/tmp do not exist.
TEST_F(TempDirTest, NoUsableDirectoryFallsBackToDot) {
  ChildResult r = run_in_child([&] {
    if (chroot(scratch_.path().c_str()) != 0 || chdir("/") != 0) _exit(kCannotRun);
    const char *dir = temp_dir();
    char *name = temp_file_make("");
    struct stat st;
    const bool made = stat(name, &st) == 0 && S_ISREG(st.st_mode);
    std::string report = std::string(dir) + "|" + name + "|" + (made ? "made" : "missing");
    write_err(report.c_str());
  });
  if (r.exited(kCannotRun)) GTEST_SKIP() << "needs root to confine a child to an empty root directory";
  EXPECT_TRUE(r.exited(0)) << r.status;
  EXPECT_TRUE(std::regex_match(r.err, std::regex(R"(\./\|\./cc[^/|]{6}\|made)"))) << r.err;
}

// The fixed candidates "/tmp", "/var/tmp" and "/tmp" again, then ".", seen
// from a child confined to a root that holds only what the case makes.
struct FixedCase {
  const char *what;
  std::vector<std::pair<const char *, bool>> entries;  // path, directory (else an executable file)
  const char *chosen;
};

class TempDirFixed : public TempDirTest, public testing::WithParamInterface<FixedCase> {};

TEST_P(TempDirFixed, ProbesTmpThenVarTmpThenDot) {
  const FixedCase &c = GetParam();
  for (const auto &[path, is_dir] : c.entries) {
    const std::string at = scratch_.sub(path);
    if (is_dir) {
      fs::create_directories(at);
    } else {
      fs::create_directories(fs::path(at).parent_path());
      ASSERT_TRUE(write_file(at, ""));
      ASSERT_EQ(chmod(at.c_str(), 0777), 0);
    }
  }
  ChildResult r = run_in_child([&] {
    if (chroot(scratch_.path().c_str()) != 0 || chdir("/") != 0) _exit(kCannotRun);
    write_err(temp_dir());
  });
  if (r.exited(kCannotRun)) GTEST_SKIP() << "needs root to confine a child to a prepared root directory";
  EXPECT_TRUE(r.exited(0)) << r.status;
  EXPECT_EQ(r.err, c.chosen);
}

INSTANTIATE_TEST_SUITE_P(
    Support, TempDirFixed,
    testing::Values(FixedCase{"nothing", {}, "./"},
                    FixedCase{"var_tmp_only", {{"var/tmp", true}}, "/var/tmp/"},
                    FixedCase{"tmp_before_var_tmp", {{"tmp", true}, {"var/tmp", true}}, "/tmp/"},
                    FixedCase{"tmp_is_a_file", {{"tmp", false}, {"var/tmp", true}}, "/var/tmp/"},
                    FixedCase{"both_are_files", {{"tmp", false}, {"var/tmp", false}}, "./"}),
    [](const testing::TestParamInfo<FixedCase> &info) { return std::string(info.param.what); });

// ---- Temporary files ------------------------------------------------------

struct NameCase {
  const char *prefix;  // null: the default
  const char *suffix;  // null: none
  bool via_make;       // temp_file_make(suffix) instead of temp_file_create
};

class TempFileNames : public TempDirTest, public testing::WithParamInterface<NameCase> {};

TEST_P(TempFileNames, NameHasDirectoryPrefixUniquePartAndSuffix) {
  const NameCase c = GetParam();
  const std::string dir = scratch_.path() + "/";
  setenv("TMPDIR", scratch_.path().c_str(), 1);
  auto make = [&] { return c.via_make ? temp_file_make(c.suffix) : temp_file_create(c.prefix, c.suffix); };
  char *name = make();
  char *other = make();
  const std::string prefix = c.prefix != nullptr ? c.prefix : "cc";
  const std::string suffix = c.suffix != nullptr ? c.suffix : "";
  for (const std::string &n : {std::string(name), std::string(other)}) {
    ASSERT_EQ(n.size(), dir.size() + prefix.size() + 6 + suffix.size()) << n;
    EXPECT_EQ(n.substr(0, dir.size() + prefix.size()), dir + prefix) << n;
    EXPECT_EQ(n.substr(n.size() - suffix.size()), suffix) << n;
    const std::string unique = n.substr(dir.size() + prefix.size(), 6);
    EXPECT_NE(unique, "XXXXXX");
    EXPECT_EQ(unique.find('/'), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(n.c_str(), &st), 0) << n;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_STRNE(name, other);
  std::free(name);
  std::free(other);
}

INSTANTIATE_TEST_SUITE_P(Support, TempFileNames,
                         testing::Values(NameCase{nullptr, nullptr, false}, NameCase{nullptr, "", true},
                                         NameCase{nullptr, ".o", true}, NameCase{nullptr, nullptr, true},
                                         NameCase{"", ".s", false}, NameCase{"", nullptr, false},
                                         NameCase{"pre", "", false}, NameCase{"vok", ".out.o", false},
                                         NameCase{nullptr, "XXXXXX", true}),
                         [](const testing::TestParamInfo<NameCase> &info) {
                           const NameCase &c = info.param;
                           return case_name(info.index, std::string(c.via_make ? "make" : "create") + "_" +
                                                            (c.prefix ? c.prefix : "null") + "_" +
                                                            (c.suffix ? c.suffix : "null"));
                         });

TEST_F(TempDirTest, FilesGoIntoTheCachedDirectory) {
  fs::create_directory(scratch_.sub("first"));
  setenv("TMPDIR", scratch_.sub("first").c_str(), 1);
  char *a = temp_file_make("");
  setenv("TMPDIR", scratch_.path().c_str(), 1);
  char *b = temp_file_make("");
  EXPECT_EQ(fs::path(a).parent_path(), fs::path(scratch_.sub("first")));
  EXPECT_EQ(fs::path(b).parent_path(), fs::path(scratch_.sub("first")));
  std::free(a);
  std::free(b);
}

struct BreakCase {
  const char *what;
  bool remove;  // remove the directory; otherwise take away write permission
  const char *error;
};

class TempFileFailure : public TempDirTest, public testing::WithParamInterface<BreakCase> {};

// The directory is chosen and cached, then made unusable: the next creation
// prints the directory (with its "/") and the system's reason, and aborts.
TEST_P(TempFileFailure, MessageAndAbort) {
  const BreakCase c = GetParam();
  const std::string gone = scratch_.sub("chosen");
  fs::create_directory(gone);
  ASSERT_EQ(chmod(scratch_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(gone.c_str(), 0777), 0);
  setenv("TMPDIR", gone.c_str(), 1);
  ChildResult r = run_in_child([&] {
    if (std::string(temp_dir()) != gone + "/") _exit(kCannotRun + 1);
    if (c.remove ? rmdir(gone.c_str()) != 0 : chmod(gone.c_str(), 0555) != 0) _exit(kCannotRun + 2);
    // Root may write anywhere; removal fails for root too.
    if (!c.remove) become_unprivileged();
    char *name = temp_file_make("");
    write_err("returned ");
    write_err(name);
  });
  if (r.exited(kCannotRun)) GTEST_SKIP() << "cannot switch to an unprivileged user";
  EXPECT_TRUE(r.killed_by(SIGABRT)) << "status " << r.status << " " << r.err;
  EXPECT_EQ(r.err, "Cannot create temporary file in " + gone + "/: " + c.error + "\n");
}

INSTANTIATE_TEST_SUITE_P(Support, TempFileFailure,
                         testing::Values(BreakCase{"removed", true, "No such file or directory"},
                                         BreakCase{"not_writable", false, "Permission denied"}),
                         [](const testing::TestParamInfo<BreakCase> &info) {
                           return std::string(info.param.what);
                         });

// ---- Temporary files kept open ---------------------------------------------

struct OpenCase {
  const char *label;
  mode_t dir_mode;
  bool private_dir;  // made inside a fresh directory of its own
};

void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.label; }

const OpenCase open_cases[] = {
    {.label = "private", .dir_mode = 0700, .private_dir = false},
    {.label = "sticky_shared", .dir_mode = 01777, .private_dir = false},
    {.label = "shared_without_sticky", .dir_mode = 0777, .private_dir = true},
    {.label = "group_writable", .dir_mode = 0770, .private_dir = true},
};

class TempFileOpen : public TempDirTest, public testing::WithParamInterface<OpenCase> {};

// The file is created open, owner-only and close-on-exec, named like the
// other temporary files or, where others may rename and delete entries,
// inside a private directory; removal takes both away.
TEST_P(TempFileOpen, CreatedOpenAndRemovedWithItsDirectory) {
  const OpenCase &c = GetParam();
  const std::string dir = scratch_.sub("tmp");
  fs::create_directory(dir);
  ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
  setenv("TMPDIR", dir.c_str(), 1);

  char *name = nullptr;
  const int fd = temp_file_open("pre", ".rsp", &name);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_NE(name, nullptr);
  const std::string text = name;
  EXPECT_EQ(write(fd, "abc", 3), 3);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  close(fd);
  EXPECT_EQ(vok_test::read_file(text), "abc");

  const std::string stem = dir + "/";
  ASSERT_EQ(text.rfind(stem, 0), 0u) << text;
  const std::string rest = text.substr(stem.size());
  if (c.private_dir) {
    ASSERT_EQ(rest.size(), 8 + 1 + 3 + 6 + 4) << rest;
    EXPECT_EQ(rest.substr(0, 2), "cc");
    EXPECT_EQ(rest.substr(8, 4), "/pre");
    const std::string private_dir = stem + rest.substr(0, 8);
    ASSERT_EQ(stat(private_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  } else {
    ASSERT_EQ(rest.size(), 3 + 6 + 4) << rest;
    EXPECT_EQ(rest.substr(0, 3), "pre");
  }
  EXPECT_EQ(rest.substr(rest.size() - 4), ".rsp");

  EXPECT_EQ(temp_file_remove(name), 0);
  EXPECT_TRUE(fs::is_empty(dir)) << "left behind in " << dir;
  EXPECT_EQ(temp_file_remove(name), -1);
  EXPECT_EQ(errno, ENOENT);
  std::free(name);
}

INSTANTIATE_TEST_SUITE_P(Support, TempFileOpen, testing::ValuesIn(open_cases),
                         [](const auto &info) { return std::string(info.param.label); });

// Without a prefix or a suffix the name is the temporary directory, "cc"
// and the six unique characters, as temp_file_make's.
TEST_F(TempDirTest, OpenWithoutPrefixOrSuffixNamesTheFileLikeTheOthers) {
  const std::string dir = scratch_.sub("tmp");
  fs::create_directory(dir);
  setenv("TMPDIR", dir.c_str(), 1);
  char *name = nullptr;
  const int fd = temp_file_open(nullptr, nullptr, &name);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  close(fd);
  const std::string text = name;
  EXPECT_TRUE(std::regex_match(
      text, std::regex(std::regex_replace(dir, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                       "/cc[A-Za-z0-9]{6}")))
      << text;
  EXPECT_EQ(temp_file_remove(name), 0);
  EXPECT_FALSE(fs::exists(text));
  std::free(name);
}

// A failed creation reports errno, leaves name_out alone and leaves nothing
// behind, also no private directory.
TEST_F(TempDirTest, OpenThatFailsLeavesNothing) {
  const std::string dir = scratch_.sub("tmp");
  fs::create_directory(dir);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  setenv("TMPDIR", dir.c_str(), 1);
  ASSERT_EQ(std::string(temp_dir()), dir + "/");
  ASSERT_EQ(rmdir(dir.c_str()), 0);
  char *name = nullptr;
  errno = 0;
  EXPECT_EQ(temp_file_open(nullptr, "", &name), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(name, nullptr);

  // Here the private directory is made, then the file in it cannot be: a
  // prefix naming a missing subdirectory makes the creation fail.
  fs::create_directory(dir);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  EXPECT_EQ(temp_file_open("missing/", "", &name), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(name, nullptr);
  EXPECT_TRUE(fs::is_empty(dir)) << "left behind in " << dir;
}

// ---- Descriptors that cannot be closed -------------------------------------

struct UniqueCase {
  const char *label;
  bool missing_dir = false;  // the template names a directory that does not exist
  int close_error = 0;       // what the close of the new descriptor reports; 0: success
  int expected;              // temp_file_create_unique's result
};

void PrintTo(const UniqueCase &c, std::ostream *os) { *os << c.label; }

const UniqueCase unique_cases[] = {
    {.label = "made_and_closed", .expected = 0},
    {.label = "close_reports_eio", .close_error = EIO, .expected = 1},
    {.label = "close_interrupted", .close_error = EINTR, .expected = 1},
    {.label = "not_made", .missing_dir = true, .expected = -1},
};

class TempFileUnique : public testing::TestWithParam<UniqueCase> {
 protected:
  void TearDown() override { close_failure = ArmedFailure{}; }
  TempDir scratch_{"vok-support"};
};

// The three endings: made and closed; made but its descriptor not closed
// (the file is there all the same); not made, with errno.
TEST_P(TempFileUnique, TellsAFileNotMadeFromADescriptorNotClosed) {
  const UniqueCase &c = GetParam();
  std::string name = scratch_.sub(c.missing_dir ? "missing/ccXXXXXX.o" : "ccXXXXXX.o");
  close_failure.error = c.close_error;
  errno = 0;
  const int result = temp_file_create_unique(name.data(), 2);
  const int error = errno;
  const int failed_closes = close_failure.failed;
  close_failure = ArmedFailure{};
  EXPECT_EQ(result, c.expected);
  EXPECT_EQ(failed_closes, c.close_error != 0 ? 1 : 0) << "the file's close is the one that failed";
  if (c.expected < 0) {
    EXPECT_EQ(error, ENOENT);
    EXPECT_TRUE(fs::is_empty(scratch_.path()));
    return;
  }
  const std::string stem = scratch_.path() + "/cc";
  ASSERT_EQ(name.size(), stem.size() + 6 + 2) << name;
  EXPECT_EQ(name.substr(0, stem.size()), stem);
  EXPECT_NE(name.substr(stem.size(), 6), "XXXXXX");
  EXPECT_EQ(name.substr(name.size() - 2), ".o");
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0) << name;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

INSTANTIATE_TEST_SUITE_P(Support, TempFileUnique, testing::ValuesIn(unique_cases),
                         [](const auto &info) { return std::string(info.param.label); });

// A file made whose descriptor then cannot be closed ends the process with
// abort, without the message of a file that could not be made; the file is
// left in the temporary directory.
TEST_F(TempDirTest, CreateWhoseCloseFailsAborts) {
  struct {
    const char *prefix;  // null: through temp_file_make
    const char *suffix;
  } const calls[] = {{.prefix = "pre", .suffix = ".o"}, {.prefix = nullptr, .suffix = ".s"}};
  for (const auto &call : calls) {
    const std::string dir = scratch_.sub(call.prefix != nullptr ? "create" : "make");
    fs::create_directory(dir);
    setenv("TMPDIR", dir.c_str(), 1);
    reset_temp_dir();
    ChildResult r = run_in_child([&] {
      close_failure.error = EIO;
      char *name =
          call.prefix != nullptr ? temp_file_create(call.prefix, call.suffix) : temp_file_make(call.suffix);
      write_err("returned ");
      write_err(name);
    });
    const std::string what = call.prefix != nullptr ? "temp_file_create" : "temp_file_make";
    EXPECT_TRUE(r.killed_by(SIGABRT)) << what << ": status " << r.status << " " << r.err;
    EXPECT_EQ(r.err, "") << what;
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename());
    const std::string prefix = call.prefix != nullptr ? call.prefix : "cc";
    ASSERT_EQ(left.size(), 1u) << what;
    EXPECT_TRUE(std::regex_match(left[0], std::regex(prefix + "[^/]{6}\\" + call.suffix))) << left[0];
  }
}

// ---- A private directory that cannot be made -------------------------------

struct PrivateDirCase {
  const char *label;
  int injected;  // the error mkdtemp is made to report; 0: the directory is not writable for the caller
  int expected;  // errno of temp_file_open
};

void PrintTo(const PrivateDirCase &c, std::ostream *os) { *os << c.label; }

const PrivateDirCase private_dir_cases[] = {
    {.label = "mkdtemp_reports_enospc", .injected = ENOSPC, .expected = ENOSPC},
    {.label = "shared_dir_not_writable_for_us", .injected = 0, .expected = EACCES},
};

class TempFilePrivateDir : public TempDirTest, public testing::WithParamInterface<PrivateDirCase> {};

// In a shared directory without the sticky bit the file needs a private
// directory first. When that cannot be made, temp_file_open reports that
// failure's errno, not one of a later step (the file would have to go into a
// directory that does not exist), leaves name_out alone and leaves nothing.
TEST_P(TempFilePrivateDir, ReportsTheFailureOfMkdtemp) {
  const PrivateDirCase &c = GetParam();
  const std::string dir = scratch_.sub("tmp");
  fs::create_directory(dir);
  ASSERT_EQ(chmod(scratch_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  setenv("TMPDIR", dir.c_str(), 1);
  ChildResult r = run_in_child([&] {
    if (std::string(temp_dir()) != dir + "/") _exit(kCannotRun + 1);
    if (c.injected != 0) {
      mkdtemp_failure.error = c.injected;
    } else {
      // Group and others may write, the owner may not: still shared without
      // the sticky bit, and not writable for the owner nor, after the switch,
      // for an ordinary user.
      if (chmod(dir.c_str(), 0575) != 0) _exit(kCannotRun + 2);
      become_unprivileged();
      if (access(dir.c_str(), W_OK) == 0) _exit(kCannotRun);
    }
    char untouched = 0;
    char *name = &untouched;
    errno = 0;
    const int fd = temp_file_open("pre", ".rsp", &name);
    const std::string report = "fd " + std::to_string(fd) + ", " + std::strerror(errno) + ", " +
                               (name == &untouched ? "name untouched" : "name set");
    write_err(report.c_str());
  });
  if (r.exited(kCannotRun)) GTEST_SKIP() << "cannot make the directory unwritable for this user";
  EXPECT_TRUE(r.exited(0)) << "status " << r.status << " " << r.err;
  EXPECT_EQ(r.err, std::string("fd -1, ") + std::strerror(c.expected) + ", name untouched");
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  EXPECT_TRUE(fs::is_empty(dir)) << "left behind in " << dir;
}

INSTANTIATE_TEST_SUITE_P(Support, TempFilePrivateDir, testing::ValuesIn(private_dir_cases),
                         [](const auto &info) { return std::string(info.param.label); });

// ---- Removing names outside a private directory ----------------------------

struct RemoveCase {
  const char *label;
  const char *holder;  // the directory holding the file, under the scratch directory
};

void PrintTo(const RemoveCase &c, std::ostream *os) { *os << c.label; }

// The temporary directory is <scratch>/tmp/; a private one would be
// <scratch>/tmp/ccXXXXXX/. None of these holders is one.
const RemoveCase remove_cases[] = {
    {.label = "in_the_temporary_directory", .holder = "tmp"},
    {.label = "same_shape_under_another_directory", .holder = "tmq/ccABCDEF"},
    {.label = "sibling_sharing_the_text_before_the_slash", .holder = "tmp_ccABCDEF"},
    {.label = "shorter_subdirectory", .holder = "tmp/sub"},
    {.label = "longer_subdirectory", .holder = "tmp/ccABCDEFG"},
    {.label = "below_a_private_shaped_directory", .holder = "tmp/ccABCDEF/in"},
};

class TempFileRemoveOutside : public TempDirTest, public testing::WithParamInterface<RemoveCase> {};

// The file goes; the directory that held it stays, although it is empty
// now and could be removed, and so does the temporary directory.
TEST_P(TempFileRemoveOutside, LeavesTheHoldingDirectory) {
  const RemoveCase &c = GetParam();
  const std::string tmp = scratch_.sub("tmp");
  const std::string holder = scratch_.sub(c.holder);
  fs::create_directories(tmp);
  fs::create_directories(holder);
  setenv("TMPDIR", tmp.c_str(), 1);
  ASSERT_EQ(std::string(temp_dir()), tmp + "/");
  const std::string name = holder + "/f";
  ASSERT_TRUE(write_file(name, "x"));

  errno = 0;
  EXPECT_EQ(temp_file_remove(name.c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(fs::exists(name));
  EXPECT_TRUE(fs::is_directory(holder)) << holder << " was removed";
  EXPECT_TRUE(fs::is_directory(tmp)) << tmp << " was removed";
}

INSTANTIATE_TEST_SUITE_P(Support, TempFileRemoveOutside, testing::ValuesIn(remove_cases),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace
