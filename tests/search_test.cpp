// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Tests of search lists, path components and relocated prefixes.
#include "vok/search/search.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testing.h"
#include "vok/support/support.h"

#if defined(__SANITIZE_ADDRESS__)
#define VOK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOK_TEST_ASAN 1
#endif
#endif

#ifdef VOK_TEST_ASAN
#include <sanitizer/lsan_interface.h>

// Blocks above 64 MiB are refused with a null result, as the system library
// refuses them when memory runs out: the allocation-failure tests below use
// this to make one chosen allocation fail, and the leak checker to see that
// everything allocated before it was freed.
extern "C" __attribute__((used, visibility("default"))) const char *__asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=64";
}
#endif

// The library's allocations, made to fail one at a time: this program is
// linked with -Wl,--wrap=malloc,--wrap=strdup (tests/search.cmake), so the
// calls of the library's objects (and of this file) come here; those inside
// the C and C++ runtimes do not. With fail_countdown at n > 0 the n-th such
// allocation from then on fails.
namespace injected {
int fail_countdown = 0;
bool fails_now() { return fail_countdown > 0 && --fail_countdown == 0; }
// Blocks above this size (0: no limit) are refused as the address
// sanitizer's allocation limit refuses them, in every build.
size_t refuse_above = 0;
bool refused(size_t size) { return refuse_above != 0 && size > refuse_above; }
}  // namespace injected

extern "C" void *__real_malloc(size_t size);
extern "C" char *__real_strdup(const char *text);
extern "C" void *__wrap_malloc(size_t size) {
  return injected::fails_now() || injected::refused(size) ? nullptr : __real_malloc(size);
}
extern "C" char *__wrap_strdup(const char *text) {
  return injected::fails_now() ? nullptr : __real_strdup(text);
}

namespace {

namespace fs = std::filesystem;
using vok_test::case_name;
using vok_test::EnvGuard;

// ---- Helpers --------------------------------------------------------------

// A list that frees its nodes at the end of the test (the library never does).
struct OwnedList {
  SearchList list{};
  ~OwnedList() {
    for (SearchEntry *e = list.entries; e != nullptr;) {
      SearchEntry *next = e->next;
      std::free(e->prefix);
      std::free(e);
      e = next;
    }
  }
  std::vector<std::string> prefixes() const {
    std::vector<std::string> out;
    for (const SearchEntry *e = list.entries; e != nullptr; e = e->next) out.emplace_back(e->prefix);
    return out;
  }
};

// Owns a malloc'd result and gives it as an optional string.
std::optional<std::string> take(char *s) {
  if (s == nullptr) return std::nullopt;
  std::string out(s);
  std::free(s);
  return out;
}

// Switches the trace on for one scope and captures standard error.
class TraceCapture {
 public:
  TraceCapture() {
    search_trace_set(1);
    testing::internal::CaptureStderr();
  }
  std::string finish() {
    search_trace_set(0);
    return testing::internal::GetCapturedStderr();
  }
  ~TraceCapture() { search_trace_set(0); }
};

// A fresh temporary directory with helpers to fill it; removed at the end.
class Scratch : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.made());
    root_ = tmp_.path();
    real_root_ = fs::canonical(root_).string();
    cwd_ = fs::current_path();
  }
  void TearDown() override { fs::current_path(cwd_); }
  std::string at(const std::string &rel) const { return root_ + "/" + rel; }
  void dir(const std::string &rel) { fs::create_directories(at(rel)); }
  void file(const std::string &rel, mode_t mode) {
    fs::create_directories(fs::path(at(rel)).parent_path());
    ASSERT_TRUE(vok_test::write_file(at(rel), "x"));
    ASSERT_EQ(chmod(at(rel).c_str(), mode), 0);
  }
  void link(const std::string &target, const std::string &rel) { fs::create_symlink(target, at(rel)); }

  vok_test::TempDir tmp_{"vok-search"};
  std::string root_;
  std::string real_root_;
  fs::path cwd_;
};

// ---- Adding prefixes ------------------------------------------------------

TEST(SearchListInsert, PrependAndAppendToAnEmptyListAgree) {
  OwnedList a, b;
  search_list_prepend(&a.list, "/one/");
  search_list_append(&b.list, "/one/");
  EXPECT_EQ(a.prefixes(), std::vector<std::string>{"/one/"});
  EXPECT_EQ(b.prefixes(), a.prefixes());
  EXPECT_EQ(a.list.longest, 5);
  EXPECT_EQ(b.list.longest, 5);
}

TEST(SearchListInsert, OrderCopiesAndLongest) {
  OwnedList l;
  std::string caller = "/middle/dir/";
  search_list_append(&l.list, caller.c_str());
  caller[1] = '#';  // the list holds its own copy
  search_list_prepend(&l.list, "/a/");
  search_list_append(&l.list, "b");  // stored unchanged: no "/" added
  search_list_insert(&l.list, "", 1);
  search_list_insert(&l.list, "/end/", 0);
  EXPECT_EQ(l.prefixes(), (std::vector<std::string>{"", "/a/", "/middle/dir/", "b", "/end/"}));
  EXPECT_EQ(l.list.longest, 12);  // kept after the shorter ones
  search_list_append(&l.list, "/a/much/longer/prefix/");
  EXPECT_EQ(l.list.longest, 22);
}

TEST(SearchTrace, SetStoresOnOffForAnyInt) {
  search_trace_set(5);
  EXPECT_NE(search_trace, 0);
  search_trace_set(0);
  EXPECT_EQ(search_trace, 0);
  // Any non-zero value means on, also one whose low byte is zero.
  search_trace_set(256);
  EXPECT_NE(search_trace, 0);
  search_trace_set(0);
}

// ---- Lists from strings and the environment -------------------------------

struct FromStringCase {
  const char *text;
  std::vector<std::string> prefixes;
};

class FromString : public testing::TestWithParam<FromStringCase> {};

TEST_P(FromString, OnePrefixPerElement) {
  const FromStringCase &c = GetParam();
  OwnedList l;
  search_list_from_string(c.text, &l.list);
  EXPECT_EQ(l.prefixes(), c.prefixes) << "text '" << c.text << "'";
  size_t longest = 0;
  for (const auto &p : c.prefixes) longest = std::max(longest, p.size());
  EXPECT_EQ(static_cast<size_t>(l.list.longest), longest);
}

INSTANTIATE_TEST_SUITE_P(
    Search, FromString,
    testing::Values(FromStringCase{"a:b/", {"a/", "b/"}}, FromStringCase{":a", {"./", "a/"}},
                    FromStringCase{"a:", {"a/", "./"}}, FromStringCase{"", {"./"}},
                    FromStringCase{"::", {"./", "./", "./"}}, FromStringCase{"/usr/bin", {"/usr/bin/"}},
                    FromStringCase{"a//b:/", {"a//b/", "/"}}, FromStringCase{"/x//:y///", {"/x//", "y///"}},
                    FromStringCase{"one:two:three:four", {"one/", "two/", "three/", "four/"}}),
    [](const testing::TestParamInfo<FromStringCase> &info) {
      return case_name(info.index, info.param.text);
    });

TEST(FromStringExtra, AppendsAfterExistingEntries) {
  OwnedList l;
  search_list_append(&l.list, "/first/");
  search_list_from_string("x:y", &l.list);
  EXPECT_EQ(l.prefixes(), (std::vector<std::string>{"/first/", "x/", "y/"}));
  EXPECT_EQ(l.list.longest, 7);
}

TEST(FromStringExtra, TraceMessages) {
  OwnedList l;
  TraceCapture trace;
  search_list_from_string("a::b/", &l.list);
  EXPECT_EQ(trace.finish(),
            "Convert string 'a::b/' into prefixes, separator = ':'\n"
            "  - add prefix: a/\n"
            "  - add prefix: ./\n"
            "  - add prefix: b/\n");
  testing::internal::CaptureStderr();
  search_list_from_string("quiet", &l.list);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(FromEnv, UnsetEmptyAndSet) {
  EnvGuard var("VOK_SEARCH_TEST_VAR");
  OwnedList l;
  var.unset();
  search_list_from_env("VOK_SEARCH_TEST_VAR", &l.list);
  EXPECT_EQ(l.list.entries, nullptr);
  EXPECT_EQ(l.list.longest, 0);
  var.set("");
  search_list_from_env("VOK_SEARCH_TEST_VAR", &l.list);
  EXPECT_EQ(l.prefixes(), std::vector<std::string>{"./"});
  var.set("/p:q/");
  search_list_from_env("VOK_SEARCH_TEST_VAR", &l.list);
  EXPECT_EQ(l.prefixes(), (std::vector<std::string>{"./", "/p/", "q/"}));
}

// ---- Finding files --------------------------------------------------------

class Find : public Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    file("d1/tool", 0755);
    file("d1/data", 0644);
    dir("d1/both");  // a directory here, a file in d2
    file("d2/both", 0644);
    file("d2/data", 0644);
    file("d2/tool", 0755);
    file("d3/target", 0644);
    link(at("d3/target"), "d3/good-link");
    link(at("d3/none"), "d3/dangling");
    link(at("d1"), "d3/dir-link");
    for (const char *d : {"d1/", "d2/", "d3/"}) search_list_append(&l_.list, at(d).c_str());
  }
  std::optional<std::string> find(const char *name, int mode) {
    return take(search_list_find(&l_.list, name, mode));
  }
  OwnedList l_;
};

TEST_F(Find, FirstEntryInListOrderWins) {
  EXPECT_EQ(find("tool", X_OK), at("d1/tool"));
  EXPECT_EQ(find("data", R_OK), at("d1/data"));
  EXPECT_EQ(find("data", 0), at("d1/data"));
  EXPECT_EQ(find("target", R_OK), at("d3/target"));
  EXPECT_EQ(find("missing", 0), std::nullopt);
}

TEST_F(Find, RelativeNamesNeverMatchADirectory) {
  EXPECT_EQ(find("both", R_OK), at("d2/both"));
  OwnedList top;
  search_list_append(&top.list, at("").c_str());
  EXPECT_EQ(take(search_list_find(&top.list, "d1", R_OK | X_OK)), std::nullopt);
  EXPECT_EQ(take(search_list_find(&top.list, "d2/data", R_OK)), at("d2/data"));
  EXPECT_EQ(find("dir-link", 0), std::nullopt);  // a link to a directory
}

TEST_F(Find, AccessModeIsApplied) {
  // data is not executable in d1 or d2 (root is refused X_OK without x bits).
  EXPECT_EQ(find("data", X_OK), std::nullopt);
  // A file that fails the mode is passed over for a later one that passes.
  file("d1/tool2", 0644);
  file("d2/tool2", 0755);
  EXPECT_EQ(find("tool2", X_OK), at("d2/tool2"));
  EXPECT_EQ(find("tool2", R_OK), at("d1/tool2"));
}

TEST_F(Find, LinksAreFollowed) {
  EXPECT_EQ(find("good-link", R_OK), at("d3/good-link"));
  EXPECT_EQ(find("dangling", 0), std::nullopt);
}

TEST_F(Find, NameWithDirectoryPart) { EXPECT_EQ(find("../d2/both", R_OK), at("d1/../d2/both")); }

TEST_F(Find, AbsoluteNameIsTestedAloneWithoutTypeTest) {
  EXPECT_EQ(find(at("d2/data").c_str(), R_OK), at("d2/data"));
  // A directory with the requested permission is accepted.
  EXPECT_EQ(find(at("d1/both").c_str(), X_OK), at("d1/both"));
  EXPECT_EQ(find(at("d2/data").c_str(), X_OK), std::nullopt);
  // The list is not consulted even when a prefix would hold the base name.
  EXPECT_EQ(find("/tool", X_OK), std::nullopt);
}

TEST_F(Find, TraceForHitsAndMisses) {
  TraceCapture trace;
  EXPECT_EQ(find("tool", X_OK), at("d1/tool"));
  EXPECT_EQ(find("missing", 0), std::nullopt);
  EXPECT_EQ(find(at("d1/tool").c_str(), X_OK), at("d1/tool"));
  EXPECT_EQ(find("/no/such/file", 0), std::nullopt);
  EXPECT_EQ(trace.finish(),
            "Looking for 'tool'\n"
            "Looking for 'missing'\n"
            "Looking for '" +
                at("d1/tool") +
                "'\n"
                "  - found: absolute path\n"
                "Looking for '/no/such/file'\n"
                "  - failed to locate using absolute path\n");
}

TEST_F(Find, SilentWithoutTrace) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(find("missing", 0), std::nullopt);
  EXPECT_EQ(find("/no/such/file", 0), std::nullopt);
  OwnedList empty;
  EXPECT_EQ(take(search_list_find(&empty.list, "x", 0)), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Find, EmptyList) {
  OwnedList empty;
  TraceCapture trace;
  EXPECT_EQ(take(search_list_find(&empty.list, "tool", 0)), std::nullopt);
  EXPECT_EQ(take(search_list_find(&empty.list, at("d1/tool").c_str(), X_OK)), at("d1/tool"));
  EXPECT_EQ(take(search_list_find(&empty.list, "/no/such", 0)), std::nullopt);
  EXPECT_EQ(trace.finish(),
            "Looking for 'tool'\n"
            "  - failed: no entries in prefix list\n"
            "Looking for '" +
                at("d1/tool") +
                "'\n"
                "  - found: absolute path\n"
                "Looking for '/no/such'\n"
                "  - failed to locate using absolute path\n"
                "  - failed: no entries in prefix list\n");
}

// The one candidate buffer is sized by the longest prefix: a hit under the
// longest prefix with a long name fills it exactly (the sanitizer build
// catches one byte too few), and shorter prefixes tried before it leave no
// stale tail in the result.
TEST_F(Find, CandidateBufferFitsTheLongestPrefix) {
  const std::string deep = "deep/" + std::string(200, 'n') + "/";
  const std::string name = std::string(100, 'f');
  file(deep + name, 0644);
  OwnedList l;
  search_list_append(&l.list, at("d1/").c_str());
  search_list_append(&l.list, at(deep).c_str());
  search_list_append(&l.list, "/");
  EXPECT_EQ(l.list.longest, static_cast<int32_t>(at(deep).size()));
  EXPECT_EQ(take(search_list_find(&l.list, name.c_str(), R_OK)), at(deep + name));
  EXPECT_EQ(take(search_list_find(&l.list, "data", R_OK)), at("d1/data"));
}

// How a case adds a directory to a list: a prefix with its "/" given, or an
// element of a string, which gains it.
enum class Add { kAppend, kPrepend, kFromString };

struct LongestCase {
  const char *label;
  struct Step {
    Add how;
    const char *dir;  // under the scratch directory
  } first, second;
  int holder;  // the step whose directory holds the file (1 or 2): the longest prefix
};

void PrintTo(const LongestCase &c, std::ostream *os) { *os << c.label; }

const LongestCase longest_cases[] = {
    {.label = "one_longer_appended",
     .first = {Add::kAppend, "d"},
     .second = {Add::kAppend, "dd"},
     .holder = 2},
    {.label = "one_longer_prepended",
     .first = {Add::kAppend, "d"},
     .second = {Add::kPrepend, "dd"},
     .holder = 2},
    {.label = "one_longer_from_string",
     .first = {Add::kFromString, "d"},
     .second = {Add::kFromString, "dd"},
     .holder = 2},
    {.label = "one_longer_from_string_after_prepend",
     .first = {Add::kPrepend, "d"},
     .second = {Add::kFromString, "dd"},
     .holder = 2},
    {.label = "equal_appended", .first = {Add::kAppend, "d1"}, .second = {Add::kAppend, "d2"}, .holder = 2},
    {.label = "equal_from_string",
     .first = {Add::kFromString, "d1"},
     .second = {Add::kFromString, "d2"},
     .holder = 1},
    {.label = "shorter_appended", .first = {Add::kAppend, "dd"}, .second = {Add::kAppend, "d"}, .holder = 1},
    {.label = "shorter_prepended",
     .first = {Add::kAppend, "dd"},
     .second = {Add::kPrepend, "d"},
     .holder = 1},
};

class SearchListLongest : public Scratch, public testing::WithParamInterface<LongestCase> {};

// longest follows the longest prefix whichever function added it, also when
// a later one is a single byte longer; a lookup whose hit is under that
// prefix fills the candidate buffer sized from it exactly (the sanitizer
// build catches one byte too few) and finds the file.
TEST_P(SearchListLongest, FollowsTheLongestPrefixAndFindsUnderIt) {
  const LongestCase &c = GetParam();
  OwnedList l;
  for (const LongestCase::Step &step : {c.first, c.second}) {
    dir(step.dir);
    const std::string prefix = at(step.dir) + "/";
    switch (step.how) {
      case Add::kAppend:
        search_list_append(&l.list, prefix.c_str());
        break;
      case Add::kPrepend:
        search_list_prepend(&l.list, prefix.c_str());
        break;
      case Add::kFromString:
        search_list_from_string(at(step.dir).c_str(), &l.list);
        break;
    }
  }
  const std::string first = at(c.first.dir) + "/";
  const std::string second = at(c.second.dir) + "/";
  const std::vector<std::string> prefixes = l.prefixes();
  ASSERT_EQ(prefixes.size(), 2u);
  EXPECT_EQ(prefixes, c.second.how == Add::kPrepend ? (std::vector<std::string>{second, first})
                                                    : (std::vector<std::string>{first, second}));
  const std::string &longest = c.holder == 1 ? first : second;
  EXPECT_GE(longest.size(), std::max(first.size(), second.size()));
  EXPECT_EQ(l.list.longest, static_cast<int32_t>(longest.size()));

  const std::string name = "tool";
  file((c.holder == 1 ? c.first.dir : c.second.dir) + std::string("/") + name, 0755);
  EXPECT_EQ(take(search_list_find(&l.list, name.c_str(), X_OK)), longest + name);
}

INSTANTIATE_TEST_SUITE_P(Search, SearchListLongest, testing::ValuesIn(longest_cases),
                         [](const auto &info) { return std::string(info.param.label); });

// ---- Path components ------------------------------------------------------

struct SplitCase {
  const char *path;
  std::vector<std::string> parts;
};

class Split : public testing::TestWithParam<SplitCase> {};

TEST_P(Split, ComponentsKeepTheirSlashRuns) {
  const SplitCase &c = GetParam();
  int count = -1;
  char **parts = split_path_components(c.path, &count);
  ASSERT_NE(parts, nullptr) << c.path;
  EXPECT_EQ(count, static_cast<int>(c.parts.size()));
  std::vector<std::string> got;
  for (int i = 0; i < count; ++i) got.emplace_back(parts[i]);
  EXPECT_EQ(got, c.parts) << c.path;
  EXPECT_EQ(parts[count], nullptr);
  free_path_components(parts);
}

INSTANTIATE_TEST_SUITE_P(Search, Split,
                         testing::Values(SplitCase{"/usr/bin/vok-ar", {"/", "usr/", "bin/", "vok-ar"}},
                                         SplitCase{"/usr/lib/vok/", {"/", "usr/", "lib/", "vok/"}},
                                         SplitCase{"a//b", {"a//", "b"}}, SplitCase{"ar", {"ar"}},
                                         SplitCase{"/", {"/"}}, SplitCase{"///", {"///"}},
                                         SplitCase{"a/", {"a/"}}, SplitCase{"//a//b//", {"//", "a//", "b//"}},
                                         SplitCase{"./../x", {"./", "../", "x"}},
                                         SplitCase{"bin//", {"bin//"}}),
                         [](const testing::TestParamInfo<SplitCase> &info) {
                           return case_name(info.index, info.param.path);
                         });

TEST(SplitExtra, EmptyPathAndNullArray) {
  int count = 0;
  EXPECT_EQ(split_path_components("", &count), nullptr);
  free_path_components(nullptr);  // accepted
}

// ---- Relocated prefixes ---------------------------------------------------

constexpr const char *kBin = "/usr/bin/";
constexpr const char *kLib = "/usr/lib/vok/";

struct RelocCase {
  const char *program;
  const char *bin_dir;
  const char *prefix;
  const char *expected;  // null: no relocation
};

// Paths that do not exist on this machine, so resolving and not resolving
// links agree.
class RelocatedStrings : public testing::TestWithParam<RelocCase> {};

TEST_P(RelocatedStrings, RawAndResolvedAgree) {
  const RelocCase &c = GetParam();
  const std::optional<std::string> expected =
      c.expected != nullptr ? std::optional<std::string>(c.expected) : std::nullopt;
  EXPECT_EQ(take(relocated_prefix_raw(c.program, c.bin_dir, c.prefix)), expected);
  EXPECT_EQ(take(relocated_prefix(c.program, c.bin_dir, c.prefix)), expected);
  EXPECT_EQ(take(relocated_prefix_core(c.program, c.bin_dir, c.prefix, 0)), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Search, RelocatedStrings,
    testing::Values(RelocCase{"/vok-none/usr/bin/vok-ar", kBin, kLib, "/vok-none/usr/bin/../lib/vok/"},
                    RelocCase{"/vok-none/opt/x/bin/vok-ar", kBin, kLib, "/vok-none/opt/x/bin/../lib/vok/"},
                    RelocCase{"/vok-none/bin/vok-ar", kBin, kLib, "/vok-none/bin/../lib/vok/"},
                    // Same depth as bin_dir but another directory.
                    RelocCase{"/vok-no/bin/vok-ar", kBin, kLib, "/vok-no/bin/../lib/vok/"},
                    // Same depth and the same components: no relocation.
                    RelocCase{"/usr/bin/vok-no-such-tool", kBin, kLib, nullptr},
                    // Prefix without a trailing "/" keeps it so.
                    RelocCase{"/vok-none/x/bin/t", kBin, "/usr/lib/vok", "/vok-none/x/bin/../lib/vok"},
                    // Prefix deeper below the common part, and one at the common part.
                    RelocCase{"/vok-none/x/bin/t", kBin, "/usr/share/a/b/", "/vok-none/x/bin/../share/a/b/"},
                    RelocCase{"/vok-none/x/bin/t", kBin, "/usr/", "/vok-none/x/bin/../"},
                    RelocCase{"/vok-none/x/bin/t", kBin, "/usr/bin/", "/vok-none/x/bin/"},
                    RelocCase{"/vok-none/x/bin/t", kBin, "/etc/vok/", "/vok-none/x/bin/../../etc/vok/"},
                    // Nothing in common (relative prefix).
                    RelocCase{"/vok-none/x/bin/t", kBin, "lib/vok/", nullptr},
                    // A program at the root: depth 1.
                    RelocCase{"/vok-none-t", kBin, kLib, "/../lib/vok/"},
                    // Runs of "/" make components differ.
                    RelocCase{"/usr//bin/vok-no-such-tool", kBin, kLib, "/usr//bin/../lib/vok/"},
                    // Empty and null arguments.
                    RelocCase{"/vok-none/x/bin/t", "", kLib, nullptr},
                    RelocCase{"/vok-none/x/bin/t", kBin, "", nullptr}, RelocCase{"", kBin, kLib, nullptr},
                    RelocCase{nullptr, kBin, kLib, nullptr},
                    RelocCase{"/vok-none/x/bin/t", nullptr, kLib, nullptr},
                    RelocCase{"/vok-none/x/bin/t", kBin, nullptr, nullptr}),
    [](const testing::TestParamInfo<RelocCase> &info) {
      return case_name(info.index, info.param.program ? info.param.program : "null");
    });

class Relocated : public Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    file("opt/x/bin/vok-ar", 0755);
    file("usr/bin/vok-ar", 0755);
    dir("links");
    link(at("opt/x/bin/vok-ar"), "links/vok-ar");
    dir("empty");
  }
  EnvGuard path_{"PATH"};
};

TEST_F(Relocated, RealFilesAndSymbolicLinks) {
  const std::string expected = real_root_ + "/opt/x/bin/../lib/vok/";
  EXPECT_EQ(take(relocated_prefix(at("opt/x/bin/vok-ar").c_str(), kBin, kLib)), expected);
  // The link resolves to the real program's directory...
  EXPECT_EQ(take(relocated_prefix(at("links/vok-ar").c_str(), kBin, kLib)), expected);
  // ...unless links are kept, and then the link's own directory counts.
  EXPECT_EQ(take(relocated_prefix_raw(at("links/vok-ar").c_str(), kBin, kLib)), at("links/../lib/vok/"));
  // "." and ".." are collapsed only by resolving.
  const std::string dotted = at("opt/x/./bin/../bin/vok-ar");
  EXPECT_EQ(take(relocated_prefix(dotted.c_str(), kBin, kLib)), expected);
  EXPECT_EQ(take(relocated_prefix_raw(dotted.c_str(), kBin, kLib)), at("opt/x/./bin/../bin/../lib/vok/"));
}

TEST_F(Relocated, LinkIntoTheBuildTimeDirectoryGivesNull) {
  // A program reached through a link that resolves into /usr/bin/ runs from
  // the build-time directory itself. /usr/bin/env exists on every machine.
  if (access("/usr/bin/env", X_OK) != 0 || fs::canonical("/usr/bin/env").parent_path() != "/usr/bin")
    GTEST_SKIP() << "/usr/bin/env is missing or itself a link out of /usr/bin";
  link("/usr/bin/env", "links/env");
  EXPECT_EQ(take(relocated_prefix(at("links/env").c_str(), kBin, kLib)), std::nullopt);
  EXPECT_EQ(take(relocated_prefix_raw(at("links/env").c_str(), kBin, kLib)), at("links/../lib/vok/"));
}

TEST_F(Relocated, BareNameFoundThroughPath) {
  // Passed over: a non-executable file, a directory, a missing one.
  file("noexec/vok-ar", 0644);
  dir("isdir/vok-ar");
  path_.set(at("missing") + ":" + at("noexec") + ":" + at("isdir/") + ":" + at("opt/x/bin") + ":" +
            at("usr/bin"));
  EXPECT_EQ(take(relocated_prefix_raw("vok-ar", kBin, kLib)), at("opt/x/bin/../lib/vok/"));
  EXPECT_EQ(take(relocated_prefix("vok-ar", kBin, kLib)), real_root_ + "/opt/x/bin/../lib/vok/");
  // An element that already ends in "/" gets no second one.
  path_.set(at("opt/x/bin/"));
  EXPECT_EQ(take(relocated_prefix_raw("vok-ar", kBin, kLib)), at("opt/x/bin/../lib/vok/"));
}

TEST_F(Relocated, EmptyPathElementIsTheCurrentDirectory) {
  fs::current_path(at("opt/x/bin"));
  for (const std::string &value : {std::string(""), at("missing") + ":", ":" + at("usr/bin")}) {
    path_.set(value);
    EXPECT_EQ(take(relocated_prefix_raw("vok-ar", kBin, kLib)), "./../lib/vok/") << "PATH=" << value;
    EXPECT_EQ(take(relocated_prefix("vok-ar", kBin, kLib)), real_root_ + "/opt/x/bin/../lib/vok/");
  }
}

TEST_F(Relocated, BareNameNotFoundGivesRelativeSteps) {
  fs::current_path(at("empty"));
  path_.set(at("missing") + ":" + at("empty"));
  EXPECT_EQ(take(relocated_prefix("vok-ar", kBin, kLib)), "../lib/vok/");
  EXPECT_EQ(take(relocated_prefix_raw("vok-ar", kBin, kLib)), "../lib/vok/");
  path_.unset();
  EXPECT_EQ(take(relocated_prefix("vok-ar", kBin, kLib)), "../lib/vok/");
  // Without PATH a bare name in the current directory is resolved there.
  fs::current_path(at("opt/x/bin"));
  EXPECT_EQ(take(relocated_prefix("vok-ar", kBin, kLib)), real_root_ + "/opt/x/bin/../lib/vok/");
  EXPECT_EQ(take(relocated_prefix_raw("vok-ar", kBin, kLib)), "../lib/vok/");
}

TEST_F(Relocated, LinkInPathIsFollowedToARegularFile) {
  path_.set(at("links"));
  EXPECT_EQ(take(relocated_prefix_raw("vok-ar", kBin, kLib)), at("links/../lib/vok/"));
  EXPECT_EQ(take(relocated_prefix("vok-ar", kBin, kLib)), real_root_ + "/opt/x/bin/../lib/vok/");
}

// The lookup the wrappers use to tell whether a bare name is found at all:
// the same rules as relocated_prefix's, with the found path as the result.
TEST_F(Relocated, PathProgramLookup) {
  file("noexec/vok-ar", 0644);
  dir("isdir/vok-ar");
  const std::string path = at("missing") + ":" + at("noexec") + ":" + at("isdir/") + ":" + at("opt/x/bin");
  EXPECT_EQ(take(search_path_program(path.c_str(), "vok-ar")), at("opt/x/bin/vok-ar"));
  EXPECT_EQ(take(search_path_program((at("opt/x/bin/") + ":" + at("usr/bin")).c_str(), "vok-ar")),
            at("opt/x/bin/vok-ar"));
  fs::current_path(at("usr/bin"));
  EXPECT_EQ(take(search_path_program((at("empty") + ":").c_str(), "vok-ar")), "./vok-ar");
  EXPECT_EQ(take(search_path_program(at("empty").c_str(), "vok-ar")), std::nullopt);
  EXPECT_EQ(take(search_path_program(nullptr, "vok-ar")), std::nullopt);
  EXPECT_EQ(take(search_path_program(path.c_str(), nullptr)), std::nullopt);
}

// PATH lengths around the size where the candidate buffer moves from the
// stack to the heap (4031 and 4032 bytes), and far beyond it. The program's
// directory is the last element, named through enough "./" steps that the
// buffer size comes out exactly as wanted; longer ones put many missing
// directories first.
struct LongPathCase {
  size_t buffer_size;
  bool one_element;  // the program's directory is all of PATH and fills the buffer
};

class RelocatedLongPath : public Relocated, public testing::WithParamInterface<LongPathCase> {};

TEST_P(RelocatedLongPath, FindsTheProgramAtTheEnd) {
  const size_t buffer_size = GetParam().buffer_size;
  const std::string name = "vok-ar";
  // buffer = max(len(PATH) + 1, 2) + len(name) + 1
  const size_t path_length = buffer_size - name.size() - 2;
  const std::string target = at("opt/x/bin");
  std::string value;
  if (path_length <= target.size()) GTEST_SKIP() << "scratch directory name too long for this size";
  if (GetParam().one_element) {
    // One element that fills the whole buffer: element, "/", name, NUL.
    std::string element = root_ + "/opt/x/";
    while (element.size() + 2 + 3 < path_length) element += "./";
    element += std::string(path_length - element.size() - 3, '/') + "bin";
    value = element;
  } else {
    std::string filler = at("missing-") + std::string(100, 'm');
    while (value.size() + filler.size() + 1 + target.size() < path_length) value += filler + ":";
    value += std::string(path_length - value.size() - target.size(), ':');
    value += target;
  }
  ASSERT_EQ(value.size(), path_length);
  path_.set(value);
  char *raw = relocated_prefix_raw(name.c_str(), kBin, kLib);
  ASSERT_NE(raw, nullptr);
  const std::string got = take(raw).value();
  // The program's directory as PATH named it, then the steps out of bin_dir.
  const std::string last = value.substr(value.rfind(':') + 1);
  EXPECT_EQ(got, last + "/../lib/vok/");
  EXPECT_EQ(take(relocated_prefix(name.c_str(), kBin, kLib)), real_root_ + "/opt/x/bin/../lib/vok/");
}

INSTANTIATE_TEST_SUITE_P(Search, RelocatedLongPath,
                         testing::Values(LongPathCase{100, true}, LongPathCase{4030, true},
                                         LongPathCase{4031, true}, LongPathCase{4032, true},
                                         LongPathCase{4033, true}, LongPathCase{4031, false},
                                         LongPathCase{4032, false}, LongPathCase{8000, false},
                                         LongPathCase{70000, false}),
                         [](const testing::TestParamInfo<LongPathCase> &info) {
                           return case_name(info.index, std::to_string(info.param.buffer_size) +
                                                            (info.param.one_element ? "_one" : "_many"));
                         });

// ---- Allocation failures --------------------------------------------------

// The library's functions never give null for memory that ran out: like the
// guarded allocators they are built on, they end the process with the
// out-of-memory message and status 1. Each check runs the call in a child.

// Sizes on either side of the 64 MiB allocation limit (the sanitizer's in
// the asan build, the wrapped malloc's in all): a copy of a "big" run
// fails, one of a "fits" run succeeds.
constexpr size_t kFits = size_t{40} << 20;
constexpr size_t kBig = size_t{65} << 20;

// The out-of-memory message for a request of size bytes (any size when
// size is 0), with no program name set and any total.
std::regex out_of_memory_message(size_t size = 0) {
  return std::regex("\nout of memory allocating " +
                    (size == 0 ? std::string("[0-9]+") : std::to_string(size)) +
                    " bytes after a total of [0-9]+ bytes\n");
}

// Exit code of a child whose call returned although an allocation failed.
constexpr int kReturnedAfterFailure = 3;

// Runs call in a child and expects it to end the process for want of size
// bytes (any size when 0) instead of returning.
void expect_out_of_memory(std::optional<std::string> (*call)(), size_t size = 0) {
  const vok_test::ChildResult r = vok_test::run_in_child(
      [call] {
        const std::optional<std::string> got = call();
        std::fprintf(stderr, "the call returned %s\n", got ? got->c_str() : "null");
      },
      kReturnedAfterFailure);
  EXPECT_TRUE(r.exited(1)) << "status " << r.status << ": " << r.err;
  EXPECT_TRUE(std::regex_match(r.err, out_of_memory_message(size))) << "[" << r.err << "]";
}

// head, then fill copies of ch, then tail, in memory mapped directly (so that
// texts beyond the allocation limit can be made). Writable, NUL-terminated.
class MappedText {
 public:
  MappedText(const std::string &head, size_t fill, char ch, const std::string &tail)
      : size_(head.size() + fill + tail.size() + 1) {
    void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      ADD_FAILURE() << "mmap of " << size_ << " bytes failed";
      return;
    }
    text_ = static_cast<char *>(p);
    std::memcpy(text_, head.data(), head.size());
    std::memset(text_ + head.size(), ch, fill);
    std::memcpy(text_ + head.size() + fill, tail.c_str(), tail.size() + 1);
  }
  ~MappedText() {
    if (text_ != nullptr) munmap(text_, size_);
  }
  MappedText(const MappedText &) = delete;
  MappedText &operator=(const MappedText &) = delete;
  char *get() const { return text_; }

 private:
  size_t size_;
  char *text_ = nullptr;
};

// The mapped texts the calls of one case read; the calls are plain
// functions, so that a table can hold them.
const MappedText *first_text = nullptr;
const MappedText *second_text = nullptr;

// Each case asks split_path_components or relocated_prefix_core for one
// block beyond the sanitizer's limit, of a size the message must report;
// the same shape made small gives its result.
struct TextShape {
  const char *head = nullptr;  // null: no text
  size_t fill = 0;
  char ch = 0;
  const char *tail = "";
};

struct TooLargeCase {
  const char *label;
  TextShape first;
  TextShape second;
  std::optional<std::string> (*call)();
  size_t reported;
  std::optional<std::string> (*small_call)();
  const char *small_expected;
};

void PrintTo(const TooLargeCase &c, std::ostream *os) { *os << c.label; }

// The components of path, joined with "|", or nullopt for a null result.
std::optional<std::string> split_joined(const char *path) {
  int count = 0;
  char **parts = split_path_components(path, &count);
  if (parts == nullptr) return std::nullopt;
  std::string joined;
  for (int i = 0; i < count; ++i) joined += (i == 0 ? "" : "|") + std::string(parts[i]);
  free_path_components(parts);
  return joined;
}

// A PATH longer than the stack candidate buffer, in which nothing is found.
std::string long_missing_path() {
  std::string value;
  while (value.size() < 5000) value += "/vok-none-missing:";
  return value;
}

const TooLargeCase too_large_cases[] = {
    {.label = "split_last_component",
     .first = {"/a/b/", kBig, 'c', ""},
     .second = {},
     .call = [] { return split_joined(first_text->get()); },
     .reported = kBig + 1,
     .small_call = [] { return split_joined("/a/b/ccc"); },
     .small_expected = "/|a/|b/|ccc"},
    {.label = "split_middle_component",
     .first = {"/a/", kBig, 'c', "/d/e"},
     .second = {},
     .call = [] { return split_joined(first_text->get()); },
     .reported = kBig + 2,
     .small_call = [] { return split_joined("/a/ccc/d/e"); },
     .small_expected = "/|a/|ccc/|d/|e"},
    // The program's directory and the rest of the prefix each fit; together
    // they do not: "/", "vok-none/", the p run with its "/", one "../", the
    // q run with its "/" and the terminator.
    {.label = "relocated_result",
     .first = {"/vok-none/", kFits, 'p', "/t"},
     .second = {"/usr/", kFits, 'q', "/"},
     .call = [] { return take(relocated_prefix_raw(first_text->get(), kBin, second_text->get())); },
     .reported = 2 * kFits + 16,
     .small_call = [] { return take(relocated_prefix_raw("/vok-none/p/t", kBin, "/usr/q/")); },
     .small_expected = "/vok-none/p/../q/"},
    {.label = "relocated_result_resolved",
     .first = {"/vok-none/", kFits, 'p', "/t"},
     .second = {"/usr/", kFits, 'q', "/"},
     .call = [] { return take(relocated_prefix(first_text->get(), kBin, second_text->get())); },
     .reported = 2 * kFits + 16,
     .small_call = [] { return take(relocated_prefix("/vok-none/p/t", kBin, "/usr/q/")); },
     .small_expected = "/vok-none/p/../q/"},
    {.label = "relocated_prefix_split",
     .first = {"/usr/", kBig, 'q', "/"},
     .second = {},
     .call = [] { return take(relocated_prefix_raw("/vok-none/x/bin/t", kBin, first_text->get())); },
     .reported = kBig + 2,
     .small_call = [] { return take(relocated_prefix_raw("/vok-none/x/bin/t", kBin, "/usr/qqq/")); },
     .small_expected = "/vok-none/x/bin/../qqq/"},
    // A bare name not found through a PATH long enough for the heap
    // candidate buffer: that buffer and the program's components are in hand
    // when bin_dir cannot be split.
    {.label = "relocated_bin_dir_split",
     .first = {"/usr/", kBig, 'b', "/"},
     .second = {},
     .call =
         [] {
           EnvGuard path("PATH");
           path.set(long_missing_path());
           return take(relocated_prefix("vok-none-tool", first_text->get(), kLib));
         },
     .reported = kBig + 2,
     .small_call =
         [] {
           EnvGuard path("PATH");
           path.set(long_missing_path());
           return take(relocated_prefix_raw("vok-none-tool", "/usr/bbb/", kLib));
         },
     .small_expected = "../lib/vok/"},
    // putenv keeps the mapped text itself as the variable; the guard puts
    // PATH back before the text is unmapped. The buffer holds the longest
    // element with its "/", the name and its terminator.
    {.label = "path_candidate_buffer",
     .first = {"PATH=", kBig, ':', ""},
     .second = {},
     .call =
         [] {
           EnvGuard path("PATH");
           if (putenv(first_text->get()) != 0) return std::optional<std::string>("putenv failed");
           return take(relocated_prefix_raw("vok-none-tool", kBin, kLib));
         },
     .reported = kBig + 1 + std::strlen("vok-none-tool") + 1,
     .small_call =
         [] {
           EnvGuard path("PATH");
           path.set(long_missing_path());
           return take(relocated_prefix_raw("vok-none-tool", kBin, kLib));
         },
     .small_expected = "../lib/vok/"},
};

// The limit is the sanitizer's own in the asan build and the wrapped
// malloc's in every build (the library's blocks come from malloc).
class AllocationTooLarge : public testing::TestWithParam<TooLargeCase> {
 protected:
  void SetUp() override { injected::refuse_above = size_t{64} << 20; }
  void TearDown() override {
    injected::refuse_above = 0;
    first_text = second_text = nullptr;
#ifdef VOK_TEST_ASAN
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "a call left blocks allocated";
#endif
  }
};

TEST_P(AllocationTooLarge, EndsTheProcessNamingTheSize) {
  const TooLargeCase &c = GetParam();
  EXPECT_EQ(c.small_call(), c.small_expected);
  const MappedText first(c.first.head, c.first.fill, c.first.ch, c.first.tail);
  std::optional<MappedText> second;
  if (c.second.head != nullptr) second.emplace(c.second.head, c.second.fill, c.second.ch, c.second.tail);
  ASSERT_NE(first.get(), nullptr);
  ASSERT_TRUE(!second || second->get() != nullptr);
  first_text = &first;
  second_text = second ? &*second : nullptr;
  expect_out_of_memory(c.call, c.reported);
}

INSTANTIATE_TEST_SUITE_P(Search, AllocationTooLarge, testing::ValuesIn(too_large_cases),
                         [](const testing::TestParamInfo<TooLargeCase> &info) {
                           return std::string(info.param.label);
                         });

// Every allocation of a call fails once in turn, in every build: each time
// the process ends with the out-of-memory message, and once no allocation is
// left to fail the call gives its result.
struct InjectedCase {
  const char *label;
  std::optional<std::string> (*call)();
  const char *expected;
};

void PrintTo(const InjectedCase &c, std::ostream *os) { *os << c.label; }

// The prefixes of a list, joined with "|"; the list's nodes are freed.
std::optional<std::string> list_joined(void (*fill)(SearchList *)) {
  OwnedList l;
  fill(&l.list);
  std::string joined;
  for (const std::string &prefix : l.prefixes()) joined += (joined.empty() ? "" : "|") + prefix;
  return joined;
}

const InjectedCase injected_cases[] = {
    {.label = "split_path_components",
     .call = [] { return split_joined("/a/bb/ccc/d"); },
     .expected = "/|a/|bb/|ccc/|d"},
    {.label = "relocated_prefix_raw",
     .call = [] { return take(relocated_prefix_raw("/vok-none/opt/x/bin/vok-ar", kBin, kLib)); },
     .expected = "/vok-none/opt/x/bin/../lib/vok/"},
    {.label = "relocated_prefix",
     .call = [] { return take(relocated_prefix("/vok-none/opt/x/bin/vok-ar", kBin, kLib)); },
     .expected = "/vok-none/opt/x/bin/../lib/vok/"},
    {.label = "relocated_prefix_raw_bare_name_long_path",
     .call =
         [] {
           EnvGuard path("PATH");
           path.set(long_missing_path());
           return take(relocated_prefix_raw("vok-none-tool", kBin, kLib));
         },
     .expected = "../lib/vok/"},
    {.label = "search_path_program",
     .call = [] { return take(search_path_program("/vok-none-missing:/bin", "sh")); },
     .expected = "/bin/sh"},
    {.label = "search_list_from_string",
     .call = [] { return list_joined([](SearchList *list) { search_list_from_string("a::/b/", list); }); },
     .expected = "a/|./|/b/"},
    {.label = "search_list_prepend",
     .call =
         [] {
           return list_joined([](SearchList *list) {
             search_list_append(list, "/b/");
             search_list_prepend(list, "/a/");
           });
         },
     .expected = "/a/|/b/"},
    {.label = "search_list_find",
     .call =
         [] {
           SearchList empty{};
           return take(search_list_find(&empty, "/bin/sh", X_OK));
         },
     .expected = "/bin/sh"},
};

class InjectedAllocationFailure : public testing::TestWithParam<InjectedCase> {
 protected:
  void TearDown() override {
#ifdef VOK_TEST_ASAN
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "a call left blocks allocated";
#endif
  }
};

// Exit code of a child whose call made every allocation and gave the
// expected result, and of one whose result was wrong.
constexpr int kEveryAllocationMade = 4;
constexpr int kWrongResult = 5;

TEST_P(InjectedAllocationFailure, EachFailedAllocationEndsTheProcess) {
  const InjectedCase &c = GetParam();
  ASSERT_EQ(c.call(), c.expected);
  int failed = 0;
  bool completed = false;
  for (int n = 1; n <= 64 && !completed; ++n) {
    const vok_test::ChildResult r = vok_test::run_in_child([&c, n] {
      injected::fail_countdown = n;
      const std::optional<std::string> got = c.call();
      const bool fired = injected::fail_countdown == 0;
      std::fprintf(stderr, "the call returned %s\n", got ? got->c_str() : "null");
      std::fflush(stderr);
      _exit(fired ? kReturnedAfterFailure : got == c.expected ? kEveryAllocationMade : kWrongResult);
    });
    completed = r.exited(kEveryAllocationMade);
    if (completed) break;
    ++failed;
    EXPECT_TRUE(r.exited(1)) << "allocation " << n << " failed: status " << r.status << ": " << r.err;
    EXPECT_TRUE(std::regex_match(r.err, out_of_memory_message()))
        << "allocation " << n << ": [" << r.err << "]";
  }
  EXPECT_TRUE(completed) << "the call never gave its result";
  EXPECT_GT(failed, 0) << "the call allocated nothing";
}

INSTANTIATE_TEST_SUITE_P(Search, InjectedAllocationFailure, testing::ValuesIn(injected_cases),
                         [](const testing::TestParamInfo<InjectedCase> &info) {
                           return std::string(info.param.label);
                         });

}  // namespace
