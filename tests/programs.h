/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
// Starting the programs under test as separate processes: a chosen
// environment, working directory, standard input, first argument, limits and
// signal settings; standard output and error captured in files. Programs of
// the target go through VOK_TEST_LAUNCHER (an emulator in a cross build);
// everything else runs directly. Shared by the black-box test programs.
#ifndef VOK_TESTS_PROGRAMS_H
#define VOK_TESTS_PROGRAMS_H

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing.h"

#ifndef VOK_TEST_LAUNCHER
#define VOK_TEST_LAUNCHER ""
#endif
#ifndef VOK_TEST_LAUNCHER_ARGV0
#define VOK_TEST_LAUNCHER_ARGV0 ""
#endif

extern "C" char **environ;

namespace vok_test {

namespace fs = std::filesystem;

// The words of text, split at white space.
inline std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;

  bool exited() const { return WIFEXITED(status); }
  int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

struct RunOptions {
  // Variables to set (a value) or remove (nullopt) in the child's environment.
  std::map<std::string, std::optional<std::string>> env;
  fs::path cwd;
  fs::path input;                    // standard input; /dev/null when empty
  std::optional<std::string> argv0;  // first argument when not the program path
  bool empty_argv = false;           // start with an empty argument vector
  bool launch = true;                // through VOK_TEST_LAUNCHER (wrappers only)
  // Largest file the child may write; root is bound too. With SIGXFSZ
  // ignored (by default) a write beyond it fails (EFBIG); otherwise the
  // signal's default action ends the writer, as under a shell's ulimit -f.
  std::optional<rlim_t> file_size_limit;
  bool ignore_file_size_signal = true;
  // Signals the child starts with blocked or ignored.
  std::vector<int> blocked_signals;
  std::vector<int> ignored_signals;
  bool own_process_group = false;    // the child leads a process group of its own
  unsigned alarm_seconds = 0;        // SIGALRM ends a child that hangs
  std::optional<rlim_t> core_limit;  // the child's core file size limit
  // The child's limit on open descriptors (RLIMIT_NOFILE); root is bound too.
  std::optional<rlim_t> open_files_limit;
  // With a value, the child starts with no descriptor beyond 0 to 2 but
  // these: each number open for reading on its file.
  std::optional<std::map<int, fs::path>> descriptors;
  // The child leads a session of its own whose controlling terminal is a
  // new pseudo-terminal, with its standard input there; the test talks to
  // the terminal through Started::terminal.
  bool on_terminal = false;
};

inline bool launcher_in_use() { return *VOK_TEST_LAUNCHER != '\0'; }

// Whether a test can choose the wrapper's first argument freely.
inline bool can_set_argv0() { return !launcher_in_use() || *VOK_TEST_LAUNCHER_ARGV0 != '\0'; }

// A started child and the files that receive its output.
struct Started {
  pid_t pid = -1;
  fs::path out_path;
  fs::path err_path;
  int terminal = -1;  // the pseudo-terminal's controlling side, with on_terminal
};

// Starts program with args in the background.
inline Started start_program(const fs::path &scratch, const std::string &program,
                             const std::vector<std::string> &args, const RunOptions &options) {
  static int serial = 0;
  const int id = ++serial;
  Started started{-1, scratch / ("out." + std::to_string(id)), scratch / ("err." + std::to_string(id))};

  std::vector<std::string> command;
  const bool launched = options.launch && launcher_in_use();
  if (launched) command = split_words(VOK_TEST_LAUNCHER);
  if (launched && options.argv0) {
    command.push_back(VOK_TEST_LAUNCHER_ARGV0);
    command.push_back(*options.argv0);
  }
  const size_t program_slot = command.size();
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  if (!launched && options.argv0) command[program_slot] = *options.argv0;

  std::vector<std::string> env_strings;
  for (char **e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    if (options.env.count(name) == 0) env_strings.emplace_back(entry);
  }
  for (const auto &[name, value] : options.env)
    if (value) env_strings.push_back(name + "=" + *value);

  std::vector<char *> argv_ptrs;
  for (auto &s : command) argv_ptrs.push_back(s.data());
  argv_ptrs.push_back(nullptr);
  std::vector<char *> env_ptrs;
  for (auto &s : env_strings) env_ptrs.push_back(s.data());
  env_ptrs.push_back(nullptr);
  char *empty_argv[] = {nullptr};

  const std::string exec_path = launched ? command[0] : program;
  const std::string input = options.input.empty() ? "/dev/null" : options.input.string();
  std::string terminal_name;
  if (options.on_terminal) {
    started.terminal = posix_openpt(O_RDWR | O_NOCTTY);
    if (started.terminal < 0 || grantpt(started.terminal) != 0 || unlockpt(started.terminal) != 0 ||
        ptsname(started.terminal) == nullptr) {
      ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
      return started;
    }
    terminal_name = ptsname(started.terminal);
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (options.on_terminal) {
      // A new session; the first terminal it opens becomes its controlling
      // terminal, with this process group in the foreground.
      if (setsid() < 0) _exit(208);
      const int terminal = open(terminal_name.c_str(), O_RDWR);
      if (terminal < 0 || dup2(terminal, 0) < 0) _exit(208);
    }
    if (options.own_process_group && setpgid(0, 0) != 0) _exit(206);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(201);
    const int in = options.on_terminal ? dup(0) : open(input.c_str(), O_RDONLY);
    const int out = open(started.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(started.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(202);
    if (options.file_size_limit) {
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      if (options.ignore_file_size_signal && signal(SIGXFSZ, SIG_IGN) == SIG_ERR) _exit(205);
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(205);
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : options.blocked_signals) sigaddset(&blocked, sig);
    for (int sig : options.ignored_signals)
      if (signal(sig, SIG_IGN) == SIG_ERR) _exit(207);
    if (sigprocmask(SIG_SETMASK, &blocked, nullptr) != 0) _exit(207);
    if (options.alarm_seconds != 0) alarm(options.alarm_seconds);
    if (options.core_limit) {
      const rlimit limit{*options.core_limit, *options.core_limit};
      if (setrlimit(RLIMIT_CORE, &limit) != 0) _exit(209);
    }
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(203);
    if (options.descriptors) {
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      for (const auto &[number, path] : *options.descriptors) {
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0 || (fd != number && (dup2(fd, number) < 0 || close(fd) != 0))) _exit(210);
      }
    }
    if (options.open_files_limit) {
      const rlimit limit{*options.open_files_limit, *options.open_files_limit};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(211);
    }
    char **argv = options.empty_argv && !launched ? empty_argv : argv_ptrs.data();
    // execvpe searches the test's own PATH for a bare launcher name and
    // hands the child its own environment.
    execvpe(exec_path.c_str(), argv, env_ptrs.data());
    _exit(204);
  }
  if (pid < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  started.pid = pid;
  return started;
}

// Waits for a started child and collects its status and output.
inline RunResult finish_program(const Started &started) {
  RunResult result;
  if (started.pid < 0) return result;
  while (waitpid(started.pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  if (started.terminal >= 0) close(started.terminal);
  result.out = read_file(started.out_path);
  result.err = read_file(started.err_path);
  fs::remove(started.out_path);
  fs::remove(started.err_path);
  return result;
}

// Starts program with args, waits, and returns its status and output.
inline RunResult run_program(const fs::path &scratch, const std::string &program,
                             const std::vector<std::string> &args, const RunOptions &options) {
  return finish_program(start_program(scratch, program, args, options));
}

// The wrapper's own standard error: an emulator that runs the wrapper adds
// a line of its own when the wrapper ends by a signal that dumps core.
inline std::string wrapper_err(const RunResult &r) {
  if (!launcher_in_use()) return r.err;
  std::string kept;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("qemu: uncaught target signal ", 0) != 0) kept += line + "\n";
  return kept;
}

inline bool is_executable_file(const char *path) { return path[0] == '/' && access(path, X_OK) == 0; }

}  // namespace vok_test

#endif
