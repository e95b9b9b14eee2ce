/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
// Small helpers shared by the test programs: a per-test temporary directory,
// names for parameterised cases, whole-file reads and writes, a saved
// environment variable and a forked child whose standard error is captured.
// Header-only, so that test programs that do not link the vok library (the
// runtime start-up tests) can use it too.
#ifndef VOK_TESTS_TESTING_H
#define VOK_TESTS_TESTING_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vok_test {

// A fresh directory made with mkdtemp under TMPDIR (or /tmp), named by its
// resolved path, removed with everything in it when the object goes. A
// failure to make it fails the test; fixtures that cannot go on without it
// also assert made().
class TempDir {
 public:
  explicit TempDir(const std::string &stem = "vok-test") {
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + stem + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
      return;
    }
    char resolved[PATH_MAX];
    path_ = realpath(pattern.c_str(), resolved) != nullptr ? resolved : pattern;
  }
  ~TempDir() { remove(); }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  // Whether the directory was made.
  bool made() const { return !path_.empty(); }
  // The directory's absolute path (empty when it could not be made).
  const std::string &path() const { return path_; }
  // The path of name inside the directory.
  std::string sub(const std::string &name) const { return path_ + "/" + name; }
  // Removes the directory now; true when nothing of it is left.
  bool remove() {
    if (path_.empty()) return true;
    namespace fs = std::filesystem;
    std::error_code ec, ignored;
    // Permission tests leave directories that even their owner cannot enter.
    // Links are not followed, so nothing outside the tree changes.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->symlink_status(ignored).type() == fs::file_type::directory)
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    ec.clear();
    fs::remove_all(path_, ec);
    path_.clear();
    return !ec;
  }

 private:
  std::string path_;
};

// A test name from a case's text: letters and digits kept, everything else
// "_", after the case's index so that names stay unique.
inline std::string case_name(size_t index, const std::string &text) {
  std::string out = "c" + std::to_string(index);
  if (!text.empty()) out += "_";
  for (char ch : text) out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return out;
}

// The whole content of a file, byte for byte; empty when it cannot be read.
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces a file's content with text (creating it); false when that failed.
inline bool write_file(const std::string &path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  return !out.fail();
}

// The paths of the entries of directory dir (none when it cannot be read).
inline std::vector<std::string> directory_entries(const std::string &dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
    names.push_back(entry.path().string());
  return names;
}

// head followed by tail.
inline std::vector<std::string> concat(std::vector<std::string> head, const std::vector<std::string> &tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Saves one environment variable and puts it back (or removes it) at the end.
class EnvGuard {
 public:
  explicit EnvGuard(const char *name) : name_(name) {
    const char *old = std::getenv(name);
    if (old != nullptr) old_ = old;
  }
  EnvGuard(const EnvGuard &) = delete;
  EnvGuard &operator=(const EnvGuard &) = delete;
  ~EnvGuard() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  void set(const std::string &value) { setenv(name_, value.c_str(), 1); }
  void unset() { unsetenv(name_); }

 private:
  const char *name_;
  std::optional<std::string> old_;
};

// What run_in_child saw: the wait status and the child's standard error.
struct ChildResult {
  int status = -1;  // -1 when no child ran
  std::string err;  // everything the child wrote to standard error
  bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool killed_by(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

// Child exit code meaning "this machine cannot run the case".
constexpr int kCannotRun = 77;

// The ordinary user that root becomes in tests (nobody).
constexpr uid_t kUnprivilegedUid = 65534;

// In a child: makes the process an ordinary user so that permission bits
// count. Root becomes kUnprivilegedUid; any other user stays as it is.
// Exits with kCannotRun when the switch fails.
inline void become_unprivileged() {
  if (geteuid() != 0) return;
  if (setgid(kUnprivilegedUid) != 0 || setuid(kUnprivilegedUid) != 0) _exit(kCannotRun);
}

// Runs body in a forked child with standard error captured. A body that
// returns ends the child with _exit(code_if_returns), so only the paths under
// test run the exit machinery.
inline ChildResult run_in_child(const std::function<void()> &body, int code_if_returns = 0) {
  ChildResult result;
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return result;
  }
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 2);
    close(fds[1]);
    body();
    std::fflush(nullptr);
    _exit(code_if_returns);
  }
  close(fds[1]);
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0)
      result.err.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR)
      break;
  }
  close(fds[0]);
  while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  // The address sanitizer notes each refused allocation before returning
  // null, and qemu-user reports a signal that ends the program: those lines
  // are theirs, not the program's output.
  static const std::regex foreign_note(
      "==[0-9]+==WARNING: AddressSanitizer failed to allocate [^\n]*\n|qemu: uncaught target signal "
      "[^\n]*\n");
  result.err = std::regex_replace(result.err, foreign_note, "");
  return result;
}

}  // namespace vok_test

#endif  // VOK_TESTS_TESTING_H
