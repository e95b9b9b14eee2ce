// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// What depends on the machine's word size and ABI: the layouts the headers
// fix, the out-of-memory message's sizes (unsigned long is 32 bits on the
// ARM target), the 32-bit CPU time record filled from rusage, and the PATH
// candidate buffer of relocated_prefix around its stack limit. Built and run
// natively and on the ARM target (under qemu-arm).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>

#include "testing.h"
#include "vok/pex/pex.h"
#include "vok/search/search.h"
#include "vok/support/support.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOK_PLATFORM_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VOK_PLATFORM_ASAN 1
#endif

#ifdef VOK_PLATFORM_ASAN
// The out-of-memory tests need malloc to fail with null, as libc's does,
// rather than the sanitizer's allocator ending the process itself.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// ---- Layouts fixed by the interface ------------------------------------

template <typename T>
constexpr bool is_u32 = std::is_same_v<T, uint32_t>;

static_assert(is_u32<decltype(pex_times::user_sec)> && is_u32<decltype(pex_times::user_usec)> &&
              is_u32<decltype(pex_times::sys_sec)> && is_u32<decltype(pex_times::sys_usec)>);
static_assert(offsetof(pex_times, user_sec) == 0 && offsetof(pex_times, user_usec) == 4 &&
              offsetof(pex_times, sys_sec) == 8 && offsetof(pex_times, sys_usec) == 12);
static_assert(sizeof(pex_times) == 16);

constexpr size_t kPtr = sizeof(void *);
static_assert(offsetof(pex_ops, open_input) == 0 * kPtr && offsetof(pex_ops, open_output) == 1 * kPtr &&
              offsetof(pex_ops, spawn_child) == 2 * kPtr && offsetof(pex_ops, close_fd) == 3 * kPtr &&
              offsetof(pex_ops, wait_child) == 4 * kPtr && offsetof(pex_ops, make_pipe) == 5 * kPtr &&
              offsetof(pex_ops, stream_for_read) == 6 * kPtr &&
              offsetof(pex_ops, stream_for_write) == 7 * kPtr && offsetof(pex_ops, release) == 8 * kPtr);
static_assert(sizeof(pex_ops) == 9 * kPtr);

static_assert(std::is_same_v<decltype(SearchList::longest), int32_t>);
static_assert(offsetof(SearchList, entries) == 0 && offsetof(SearchList, longest) == kPtr);
static_assert(offsetof(SearchEntry, prefix) == 0 && offsetof(SearchEntry, next) == kPtr);

#if defined(__arm__)
// The target: ILP32, ARMv7-A, arguments in VFP registers (hard-float EABI).
static_assert(sizeof(long) == 4 && sizeof(void *) == 4 && sizeof(size_t) == 4);
#if __ARM_ARCH != 7 || !defined(__ARM_ARCH_PROFILE) || __ARM_ARCH_PROFILE != 'A'
#error "the ARM build must target ARMv7-A"
#endif
#if !defined(__ARM_PCS_VFP) || !defined(__ARM_EABI__)
#error "the ARM build must use the hard-float EABI"
#endif
#endif

struct LayoutCase {
  const char *what;
  size_t actual;
  size_t ilp32;
  size_t lp64;
};

// The same layouts as numbers, so a failing run names the platform's values.
TEST(PlatformLayout, RecordSizesMatchTheDataModel) {
  const LayoutCase cases[] = {
      {"sizeof(pex_times)", sizeof(pex_times), 16, 16},
      {"sizeof(pex_ops)", sizeof(pex_ops), 36, 72},
      {"offsetof(pex_ops, release)", offsetof(pex_ops, release), 32, 64},
      {"sizeof(SearchList)", sizeof(SearchList), 8, 16},
      {"offsetof(SearchList, longest)", offsetof(SearchList, longest), 4, 8},
      {"sizeof(SearchEntry)", sizeof(SearchEntry), 8, 16},
  };
  if (kPtr != 4 && kPtr != 8) GTEST_SKIP() << "neither an ILP32 nor an LP64 machine";
  for (const auto &c : cases) EXPECT_EQ(c.actual, kPtr == 4 ? c.ilp32 : c.lp64) << c.what;
}

// ---- Out-of-memory message -------------------------------------------------

struct OomCase {
  const char *name;          // program name to set first, or null
  std::function<void()> go;  // the failing allocation
  size_t size;               // size the message must name
};

// The message names the size as the platform's size_t value and the total as
// an unsigned long; on the 32-bit target both are 32-bit quantities.
void expect_oom_message(const OomCase &c) {
  // A body that returns (the allocation did not fail) ends the child with 99.
  vok_test::ChildResult r = vok_test::run_in_child(
      [&] {
        if (c.name != nullptr) set_alloc_program_name(c.name);
        c.go();
      },
      99);
  ASSERT_TRUE(WIFEXITED(r.status)) << "status " << r.status << ", stderr: " << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.err;

  std::string head = "\n";
  if (c.name != nullptr) head += std::string(c.name) + ": ";
  head += "out of memory allocating " + std::to_string(static_cast<unsigned long>(c.size)) +
          " bytes after a total of ";
  ASSERT_EQ(r.err.compare(0, head.size(), head), 0) << "stderr: " << r.err;
  const std::string tail = " bytes\n";
  ASSERT_GT(r.err.size(), head.size() + tail.size()) << r.err;
  ASSERT_EQ(r.err.compare(r.err.size() - tail.size(), tail.size(), tail), 0) << r.err;

  const std::string total = r.err.substr(head.size(), r.err.size() - head.size() - tail.size());
  ASSERT_FALSE(total.empty());
  EXPECT_EQ(total.find_first_not_of("0123456789"), std::string::npos) << total;
  errno = 0;
  char *end = nullptr;
  unsigned long value = std::strtoul(total.c_str(), &end, 10);
  EXPECT_EQ(errno, 0) << "total " << total << " does not fit an unsigned long of " << sizeof(long) * 8
                      << " bits";
  EXPECT_EQ(std::to_string(value), total);
}

// A size whose product with 3 wraps in size_t: the message shows the wrapped
// product (2^31 on the target, 2^63 on LP64), not the mathematical one.
constexpr size_t kHalf = (SIZE_MAX >> 1) + 1;

TEST(PlatformOutOfMemory, SizesPrintAsThePlatformsUnsignedLong) {
  static_assert(sizeof(unsigned long) >= sizeof(size_t), "the message's %lu must hold a size_t");
  const OomCase cases[] = {
      {nullptr, [] { (void)must_malloc(SIZE_MAX); }, SIZE_MAX},
      {nullptr, [] { (void)must_realloc(must_malloc(8), SIZE_MAX - 1); }, SIZE_MAX - 1},
      {nullptr, [] { (void)must_realloc(nullptr, SIZE_MAX); }, SIZE_MAX},
      {nullptr, [] { (void)must_calloc(kHalf, 3); }, static_cast<size_t>(kHalf * 3)},
      {nullptr, [] { (void)must_calloc(3, kHalf); }, static_cast<size_t>(3 * kHalf)},
      {"vok-platform", [] { (void)must_malloc(SIZE_MAX); }, SIZE_MAX},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << (c.name ? " with name" : ""));
    expect_oom_message(c);
  }
  if (sizeof(size_t) == 4) {
    EXPECT_EQ(std::to_string(static_cast<unsigned long>(SIZE_MAX)), "4294967295");
    EXPECT_EQ(std::to_string(static_cast<unsigned long>(kHalf * 3)), "2147483648");
  }
}

// ---- CPU times of a stage ----------------------------------------------------

int64_t usec_of(const timeval &tv) { return int64_t{tv.tv_sec} * 1000000 + tv.tv_usec; }
int64_t usec_of(uint32_t sec, uint32_t usec) { return int64_t{sec} * 1000000 + usec; }

// posix_ops.wait_child fills the four 32-bit fields from the child's rusage:
// compared with what the kernel adds to this process's children's usage for
// the same child, field by field (a swap of user and system time, or of
// seconds and microseconds, shows).
TEST(PlatformStageTimes, WaitChildFillsTheFourFieldsFromRusage) {
  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  // Mostly user time: a shell loop; some system time: many small writes.
  char script[] =
      "i=0; while [ $i -lt 60000 ]; do i=$((i+1)); done; "
      "j=0; while [ $j -lt 3000 ]; do echo x > /dev/null; j=$((j+1)); done";
  char *args[] = {sh, dash_c, script, nullptr};
  if (access(sh, X_OK) != 0) GTEST_SKIP() << "no /bin/sh on this machine";

  rusage before{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &before), 0);
  const char *msg = nullptr;
  int err = 0;
  pid_t pid = posix_ops.spawn_child(nullptr, 0, sh, args, nullptr, 0, 1, 2, -1, &msg, &err);
  ASSERT_GT(pid, 0) << (msg ? msg : "") << " " << err;

  pex_times times;
  std::memset(&times, 0xA5, sizeof times);
  int status = -1;
  ASSERT_EQ(posix_ops.wait_child(nullptr, pid, &status, &times, 0, &msg, &err), 0) << msg;
  rusage after{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &after), 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_LT(times.user_usec, 1000000u);
  EXPECT_LT(times.sys_usec, 1000000u);
  const int64_t user = usec_of(times.user_sec, times.user_usec);
  const int64_t sys = usec_of(times.sys_sec, times.sys_usec);
  const int64_t user_delta = usec_of(after.ru_utime) - usec_of(before.ru_utime);
  const int64_t sys_delta = usec_of(after.ru_stime) - usec_of(before.ru_stime);
  EXPECT_GT(user, 0);
  // The children's totals are summed before conversion, so one child's share
  // can differ from its own record by a rounding step.
  EXPECT_NEAR(user, user_delta, 2000);
  EXPECT_NEAR(sys, sys_delta, 2000);
}

// ---- PATH candidate buffer of relocated_prefix -----------------------------

class PlatformPathSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.made());
    root_ = tmp_.path();
  }
  // The tree's paths come close to PATH_MAX; its removal must still succeed.
  void TearDown() override { EXPECT_TRUE(tmp_.remove()) << root_; }

  // A directory below root_ whose absolute path is exactly length bytes
  // long, made of components short enough for every file system.
  std::string make_dir_of_length(size_t length) {
    std::string dir = root_;
    EXPECT_LT(dir.size() + 2, length);
    while (dir.size() < length) {
      size_t room = length - dir.size() - 1;  // after the "/"
      size_t part = room > 200 ? 200 : room;
      // Avoid a last component of one or two bytes being "." or "..".
      if (room > 200 && room - 200 < 3) part = 150;
      dir += "/" + std::string(part, 'd');
      if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        ADD_FAILURE() << "mkdir " << dir.size() << " bytes: " << strerror(errno);
        break;
      }
    }
    EXPECT_EQ(dir.size(), length);
    return dir;
  }

  static void make_program(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, "#!/bin/sh\n", 10), 10);
    close(fd);
  }

  vok_test::EnvGuard path_{"PATH"};
  vok_test::TempDir tmp_{"vok-platform"};
  std::string root_;
};

struct PathCase {
  size_t buffer;  // candidate buffer size: PATH length + 1 + name length + 1
  size_t filler;  // bytes of elements naming missing directories, in front
};

// The bare program name is found through PATH. The buffer size is chosen
// around the limit between the stack buffer (up to 4031 bytes) and the heap
// buffer (from 4032 bytes); the one PATH element that holds the program fills
// the buffer exactly, or comes after a long run of missing directories.
TEST_F(PlatformPathSearch, FindsTheProgramAroundTheStackLimit) {
  const std::string name = "vok-ar";
  const PathCase cases[] = {
      {4030, 0}, {4031, 0}, {4032, 0}, {4033, 0}, {4031, 3600}, {4032, 3600}, {70000, 66000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << "buffer " << c.buffer << ", filler " << c.filler);
    const size_t path_length = c.buffer - name.size() - 2;
    std::string filler;
    for (int i = 0; filler.size() < c.filler; ++i) filler += root_ + "/missing-" + std::to_string(i) + ":";
    ASSERT_LT(filler.size(), path_length);
    const std::string dir = make_dir_of_length(path_length - filler.size());
    if (HasFatalFailure() || dir.size() + filler.size() != path_length) return;
    make_program(dir + "/" + name);
    if (HasFatalFailure()) return;
    const std::string path = filler + dir;
    ASSERT_EQ(path.size() + 1 + name.size() + 1, c.buffer);
    ASSERT_EQ(setenv("PATH", path.c_str(), 1), 0);

    char *got = relocated_prefix(name.c_str(), "/usr/bin/", "/usr/lib/vok/");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), dir + "/../lib/vok/");
    free(got);
    // A name that no element holds falls back to the bare name: only the
    // relative steps from the build-time bin directory remain.
    got = relocated_prefix("vok-none", "/usr/bin/", "/usr/lib/vok/");
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "../lib/vok/");
    free(got);
  }
}

}  // namespace
