/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
// Helpers shared by the pipeline's test programs (the operation-table tests
// and the pipeline tests): descriptor checks, argument vectors, a redirected
// standard output and the common fixture. Every test starts real children.
#ifndef VOK_TESTS_PEX_TESTING_H
#define VOK_TESTS_PEX_TESTING_H

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "testing.h"

namespace vok_pex_test {

// The helper child program: its path on the machine that runs the tests.
inline const char *const kChild = PEX_CHILD_PATH;

// The descriptors open in this process.
inline std::set<int> open_fds() {
  std::set<int> fds;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != dirfd(dir)) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

inline bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Everything left to read on stream.
inline std::string read_all(FILE *stream) {
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stream)) > 0) text.append(buf, n);
  return text;
}

// An argument vector whose strings live as long as the object.
class Args {
 public:
  Args(std::initializer_list<std::string> list) : strings_(list) {
    for (auto &s : strings_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  Args(const Args &) = delete;
  Args &operator=(const Args &) = delete;
  char *const *get() { return ptrs_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char *> ptrs_;
};

// Points the process's standard output at a file until restored.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::string &path) {
    std::fflush(stdout);
    saved_ = dup(1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutToFile() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
};

// The wait status of a child that exited with code.
inline int exit_status(int code) { return code << 8; }

// The fixture of every pipeline test: a temporary directory, and the check
// when the test ends that the descriptors open before it are the ones open
// after it and that no child is left behind.
class PexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.made());
    dir_ = tmp_.path();
    fds_before_ = open_fds();
  }

  void TearDown() override {
    EXPECT_EQ(open_fds(), fds_before_) << "the descriptors open before the test differ from those after it";
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left running or unreaped";
    EXPECT_EQ(errno, ECHILD);
  }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  // path(name) as a string that lives until the test ends: the pipeline keeps
  // temp_stem, input file names and middle stages' output names unchanged.
  const char *kept(const std::string &name) { return kept_.emplace_back(path(name)).c_str(); }

  vok_test::TempDir tmp_{"pex_test"};
  std::string dir_;
  std::set<int> fds_before_;
  std::deque<std::string> kept_;
};

}  // namespace vok_pex_test

#endif  // VOK_TESTS_PEX_TESTING_H
