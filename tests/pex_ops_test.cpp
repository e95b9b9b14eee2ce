// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Tests of the POSIX operation table of the pipeline: opening files, pipes
// and their streams, starting children with their descriptors and
// environment, the libc steps of a start and their failures, and waiting.
// Every test starts real children and checks, when it ends, that the set of
// open descriptors is unchanged and that no child is left behind.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pex_testing.h"
#include "platform/spawn_probe.h"
#include "testing.h"
#include "vok/pex/pex.h"

// ---- Interposed libc calls of posix_ops --------------------------------
// posix_ops calls the spawn-attribute and file-action functions and close
// directly, so the steps of spawn_child and their failures cannot be reached
// through an operation table. This program defines those functions itself:
// the link binds posix_ops' calls to them. Each one forwards to libc's (found
// with dlsym(RTLD_NEXT)); while a test watches, it also logs the call and can
// return an armed error number instead.

namespace {

// State shared by the interposed functions below and the tests. A test arms failures, turns
// watching on, makes one posix_ops call, turns watching off and then compares calls with the
// sequence it expects. Nothing guards it against use from several threads.
struct LibcLog {
  bool watching = false;
  std::vector<std::string> calls;
  std::map<std::string, int> failures;  // call text -> error number it returns
  // Holds a single address, so it covers one failed init per watched call. The two destroy
  // functions compare against it and skip libc for that object.
  const void *uninitialised = nullptr;  // object whose init was made to fail

  // Logs the call while watching; the armed error number, or 0.
  int note(const std::string &text) {
    // Outside a watched stretch nothing is recorded and no failure fires, so descriptors that the
    // tests and the framework close themselves do not disturb the log.
    if (!watching) return 0;
    calls.push_back(text);
    // The whole text has to match, arguments included: arming "close 5" leaves "close 50" alone.
    // An entry is not used up, so a repeated identical call fails again.
    auto it = failures.find(text);
    return it != failures.end() ? it->second : 0;
  }
};

// One instance for the whole program, because the C functions below have no parameter through
// which a test could pass its own. PosixOpsSpawnSteps resets it after each of its tests.
LibcLog libc_log;

// The unnamed first parameter only lets the compiler deduce the function type for the cast.
// RTLD_NEXT starts the search after this program, so it finds libc's definition; a plain lookup
// would find the one defined here and the forwarding would recurse without end.
template <typename Fn>
Fn next_definition(Fn, const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// An armed failure returns before libc sees the object, so its bytes stay indeterminate. Its
// address is kept so that a later destroy does not hand it to libc.
extern "C" int posix_spawnattr_init(posix_spawnattr_t *attr) noexcept {
  // The static makes the lookup happen once, at the first call, and later calls reuse the pointer.
  static const auto real = next_definition(&posix_spawnattr_init, "posix_spawnattr_init");
  if (int err = libc_log.note("attr_init"); err != 0) {
    libc_log.uninitialised = attr;
    return err;
  }
  return real(attr);
}

// The flag value becomes part of the logged text, as in "setflags 64", so a test checks the value
// as well as the fact that the call was made.
extern "C" int posix_spawnattr_setflags(posix_spawnattr_t *attr, short flags) noexcept {
  static const auto real = next_definition(&posix_spawnattr_setflags, "posix_spawnattr_setflags");
  if (int err = libc_log.note("setflags " + std::to_string(flags)); err != 0) return err;
  return real(attr, flags);
}

// The call is logged but the result of note is dropped, so arming "attr_destroy" has no effect.
// After an init that was made to fail, success is reported without calling libc.
extern "C" int posix_spawnattr_destroy(posix_spawnattr_t *attr) noexcept {
  static const auto real = next_definition(&posix_spawnattr_destroy, "posix_spawnattr_destroy");
  libc_log.note("attr_destroy");
  if (libc_log.watching && attr == libc_log.uninitialised) return 0;
  return real(attr);
}

// Works as posix_spawnattr_init does: an armed failure leaves the object untouched by libc and
// records its address for the matching destroy.
extern "C" int posix_spawn_file_actions_init(posix_spawn_file_actions_t *actions) noexcept {
  static const auto real = next_definition(&posix_spawn_file_actions_init, "posix_spawn_file_actions_init");
  if (int err = libc_log.note("actions_init"); err != 0) {
    libc_log.uninitialised = actions;
    return err;
  }
  return real(actions);
}

// The log entry is made before the check for a failed init, so a destroy of an object that was
// never set up still shows in calls and would break the expected sequence.
extern "C" int posix_spawn_file_actions_destroy(posix_spawn_file_actions_t *actions) noexcept {
  static const auto real =
      next_definition(&posix_spawn_file_actions_destroy, "posix_spawn_file_actions_destroy");
  libc_log.note("actions_destroy");
  // An object whose init was made to fail holds nothing libc could free.
  if (libc_log.watching && actions == libc_log.uninitialised) return 0;
  return real(actions);
}

// Logs "dup2 FD NEW_FD", for instance "dup2 7 0" for moving descriptor 7 to standard input. An
// armed failure leaves the action out of the list, since libc is not called.
extern "C" int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t *actions, int fd,
                                                int new_fd) noexcept {
  static const auto real =
      next_definition(&posix_spawn_file_actions_adddup2, "posix_spawn_file_actions_adddup2");
  if (int err = libc_log.note("dup2 " + std::to_string(fd) + " " + std::to_string(new_fd)); err != 0)
    return err;
  return real(actions, fd, new_fd);
}

// Logged as "addclose" to keep it apart from "close": this one asks for a close in the child,
// while close acts on the parent's own descriptor.
extern "C" int posix_spawn_file_actions_addclose(posix_spawn_file_actions_t *actions, int fd) noexcept {
  static const auto real =
      next_definition(&posix_spawn_file_actions_addclose, "posix_spawn_file_actions_addclose");
  if (int err = libc_log.note("addclose " + std::to_string(fd)); err != 0) return err;
  return real(actions, fd);
}

// A close made to fail still closes the descriptor, so nothing leaks.
extern "C" int close(int fd) {
  static const auto real = next_definition(&close, "close");
  // This definition also serves the closes made by the tests themselves, so the unwatched path
  // returns early, without building a string and with errno as libc left it.
  if (!libc_log.watching) return real(fd);
  const int err = libc_log.note("close " + std::to_string(fd));
  const int rc = real(fd);
  if (err == 0) return rc;
  // Set after the real close, which could otherwise overwrite errno. Unlike the spawn functions,
  // which return the error number, close reports it through errno and a result of -1.
  errno = err;
  return -1;
}

namespace vok_pex_test {
namespace {

using vok_test::read_file;
using vok_test::write_file;

using PosixOpsTest = PexTest;

// Covers truncation, appending, creation with mode 0666 under the umask, and the errno of a failed
// open.
TEST_F(PosixOpsTest, OpenOutputTruncatesAppendsAndCreates) {
  const std::string file = path("out");
  write_file(file, "old contents\n");
  int fd = posix_ops.open_output(nullptr, file.c_str(), 0, 0);
  ASSERT_GE(fd, 0);
  // The new text is shorter than the 13 bytes already in the file, so a missing truncation would
  // show as "new\ncontents\n".
  ASSERT_EQ(write(fd, "new\n", 4), 4);
  ASSERT_EQ(posix_ops.close_fd(nullptr, fd), 0);
  EXPECT_EQ(read_file(file), "new\n");

  // The last argument is the append flag. With it set, the five bytes land after the existing
  // "new\n" instead of replacing it.
  fd = posix_ops.open_output(nullptr, file.c_str(), 1, 1);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "more\n", 5), 5);
  close(fd);
  EXPECT_EQ(read_file(file), "new\nmore\n");

  // A file that does not exist yet has to be created in both modes, so appending must not depend
  // on the file being there.
  for (int append : {0, 1}) {
    const std::string fresh = path("fresh" + std::to_string(append));
    // With an empty mask the file gets exactly the mode passed to open, which shows that 0666 was
    // requested. The old mask is restored before the next ASSERT, since a failing ASSERT leaves
    // the test at once and the mask belongs to the whole process.
    const mode_t old_mask = umask(0);
    fd = posix_ops.open_output(nullptr, fresh.c_str(), 0, append);
    umask(old_mask);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
  }
  // Here the mask has to take effect: 0666 without the bits of 027 is 0640. An implementation that
  // forced the mode with chmod would pass the loop above and fail here.
  const mode_t old_mask = umask(027);
  fd = posix_ops.open_output(nullptr, kept("masked"), 0, 0);
  umask(old_mask);
  ASSERT_GE(fd, 0);
  close(fd);
  struct stat st;
  ASSERT_EQ(stat(kept("masked"), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Cleared first, so that ENOENT can only come from this call and not from an earlier one.
  errno = 0;
  EXPECT_EQ(posix_ops.open_output(nullptr, kept("no/such/dir"), 0, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(PosixOpsTest, OpenInputReadsAndReportsErrno) {
  write_file(path("in"), "abc");
  int fd = posix_ops.open_input(nullptr, kept("in"), 1);
  ASSERT_GE(fd, 0);
  // The zeroed buffer is larger than the three bytes read, so the text is terminated for the
  // string comparison.
  char buf[8] = {};
  EXPECT_EQ(read(fd, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(write(fd, "x", 1), -1) << "opened for reading only";
  close(fd);
  errno = 0;
  EXPECT_EQ(posix_ops.open_input(nullptr, kept("missing"), 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Follows one pipe from creation through both streams, then tries descriptors for which no stream
// can be made. The ends start out inheritable, and the stream call is what marks the write end
// close-on-exec.
TEST_F(PosixOpsTest, PipeEndsAndStreams) {
  int fds[2];
  ASSERT_EQ(posix_ops.make_pipe(nullptr, fds, 0), 0);
  EXPECT_EQ(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0) << "a child must be able to inherit the read end";
  EXPECT_EQ(fcntl(fds[1], F_GETFD) & FD_CLOEXEC, 0) << "a child must be able to inherit the write end";

  FILE *writer = posix_ops.stream_for_write(nullptr, fds[1], 0);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(fileno(writer), fds[1]);
  EXPECT_NE(fcntl(fds[1], F_GETFD) & FD_CLOEXEC, 0) << "the parent's write end must not reach children";
  std::fputs("through the pipe\n", writer);
  // Flushes the buffered line into the pipe and closes the write end. This must come before the
  // read below: while a write end is open, a reader waiting for end of file would block. The line
  // is short enough to fit in the pipe with nobody reading yet.
  std::fclose(writer);
  EXPECT_FALSE(fd_is_open(fds[1])) << "the stream owns its descriptor";

  FILE *reader = posix_ops.stream_for_read(nullptr, fds[0], 0);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(read_all(reader), "through the pipe\n");
  std::fclose(reader);

  // A descriptor fcntl rejects: no stream, errno from fcntl.
  errno = 0;
  EXPECT_EQ(posix_ops.stream_for_write(nullptr, 1000000, 0), nullptr);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(posix_ops.stream_for_read(nullptr, 1000000, 0), nullptr);
  EXPECT_EQ(errno, EBADF);

  // A descriptor that fdopen refuses for writing: it was marked close-on-exec
  // first, and stays open.
  int read_only = open("/dev/null", O_RDONLY);
  ASSERT_GE(read_only, 0);
  errno = 0;
  EXPECT_EQ(posix_ops.stream_for_write(nullptr, read_only, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_NE(fcntl(read_only, F_GETFD) & FD_CLOEXEC, 0) << "marked before the stream was tried";
  EXPECT_EQ(close(read_only), 0);

  // The table has to supply a release function that can be called with the null context used
  // throughout these tests.
  ASSERT_NE(posix_ops.release, nullptr);
  posix_ops.release(nullptr);
}

// Descriptors 0, 1 and 2 mean "leave this stream as it is", and -1 means there is no extra
// descriptor to close in the child. The child therefore writes straight to the parent's standard
// output, which is a file for the moment.
TEST_F(PosixOpsTest, SpawnWithStandardStreamsInheritsThemAndClosesNothing) {
  Args args{"/bin/sh", "-c", "echo inherited; exit 7"};
  const std::string captured = path("stdout");
  const char *msg = "untouched";
  int err = -1;
  pid_t pid;
  {
    StdoutToFile redirect(captured);
    // Taken after the redirection is in place, so descriptors that the redirection itself uses
    // appear in both sets.
    const std::set<int> before = open_fds();
    pid = posix_ops.spawn_child(nullptr, 0, "/bin/sh", args.get(), nullptr, 0, 1, 2, -1, &msg, &err);
    const std::set<int> after = open_fds();
    // Undone before the comparison, so that a failure message goes to the runner's output and not
    // into the captured file.
    redirect.restore();
    EXPECT_EQ(before, after) << "the parent closes nothing";
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(err, 0);
  // A successful start sets err to 0 but leaves msg alone, so callers must look at the pid and not
  // at msg to detect a failure.
  EXPECT_STREQ(msg, "untouched");
  int status = -1;
  ASSERT_EQ(posix_ops.wait_child(nullptr, pid, &status, nullptr, 0, &msg, &err), 0);
  EXPECT_EQ(status, exit_status(7));
  EXPECT_EQ(read_file(captured), "inherited\n");
  // Standard input may already have been closed when the test began; only a descriptor that was
  // open then has to be open now.
  EXPECT_TRUE(fd_is_open(0) || fds_before_.count(0) == 0);
  EXPECT_TRUE(fd_is_open(1));
  EXPECT_TRUE(fd_is_open(2));
}

struct RedirectCase {
  const char *name;
  int stage_flags;
  const char *expected_out;
  const char *expected_err;
};

class PosixOpsRedirect : public PexTest, public ::testing::WithParamInterface<RedirectCase> {};

// Passes three descriptors above the standard ones. The child has to see them as 0, 1 and 2, and a
// successful start takes them over from the caller.
TEST_P(PosixOpsRedirect, ChildGetsTheDescriptorsAndParentClosesItsCopies) {
  const RedirectCase &c = GetParam();
  write_file(path("in"), "from the input file\n");
  int in_fd = open(kept("in"), O_RDONLY);
  int out_fd = open(kept("out"), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  int err_fd = open(kept("err"), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(in_fd, 0);
  ASSERT_GE(out_fd, 0);
  ASSERT_GE(err_fd, 0);
  // The shell runs cat to its end before echo, so the order of the two lines is fixed when both
  // streams go to the same file.
  Args args{"/bin/sh", "-c", "cat; echo to-stderr >&2"};
  const char *msg = nullptr;
  int err = -1;
  pid_t pid = posix_ops.spawn_child(nullptr, c.stage_flags, "/bin/sh", args.get(), nullptr, in_fd, out_fd,
                                    err_fd, -1, &msg, &err);
  ASSERT_GT(pid, 0) << msg;
  EXPECT_EQ(err, 0);
  EXPECT_FALSE(fd_is_open(in_fd));
  EXPECT_FALSE(fd_is_open(out_fd));
  EXPECT_FALSE(fd_is_open(err_fd)) << "the parent closes its copy of err_fd also with PEX_ERR_TO_OUT";
  int status = -1;
  ASSERT_EQ(posix_ops.wait_child(nullptr, pid, &status, nullptr, 0, &msg, &err), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(path("out")), c.expected_out);
  EXPECT_EQ(read_file(path("err")), c.expected_err);
}

// In the ErrToOut case err_fd is still passed and closed, but the child's standard error ends up
// as a copy of its standard output. The err file therefore exists and stays empty.
INSTANTIATE_TEST_SUITE_P(Cases, PosixOpsRedirect,
                         ::testing::Values(RedirectCase{.name = "Separate",
                                                        .stage_flags = 0,
                                                        .expected_out = "from the input file\n",
                                                        .expected_err = "to-stderr\n"},
                                           RedirectCase{.name = "ErrToOut",
                                                        .stage_flags = PEX_ERR_TO_OUT,
                                                        .expected_out = "from the input file\nto-stderr\n",
                                                        .expected_err = ""}),
                         [](const auto &info) { return std::string(info.param.name); });

// The child lists its own descriptors. closed_pipe[0] must be missing from the list, while the
// other three pipe ends serve as a control: they are inherited as usual and must appear.
TEST_F(PosixOpsTest, ChildCloseFdIsClosedInTheChildOnly) {
  int closed_pipe[2];
  int kept_pipe[2];
  ASSERT_EQ(pipe(closed_pipe), 0);
  ASSERT_EQ(pipe(kept_pipe), 0);
  int in_fd = open("/dev/null", O_RDONLY);
  int out_fd = open(kept("fds"), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  int err_fd = open(kept("err"), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(in_fd, 0);
  ASSERT_GE(out_fd, 0);
  ASSERT_GE(err_fd, 0);

  // What the child should see: everything inheritable except the moved
  // in_fd, out_fd and err_fd and child_close_fd.
  std::string expected;
  // Computed before the start, while in_fd, out_fd and err_fd are still open here. For example,
  // with 0 to 2 open, closed_pipe at 3 and 4, kept_pipe at 5 and 6 and the files at 7 to 9, the
  // result is "0 1 2 4 5 6". pex_child prints in the same ascending order with single spaces.
  for (int fd : open_fds()) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0 || fd == in_fd || fd == out_fd || fd == err_fd ||
        fd == closed_pipe[0])
      continue;
    if (!expected.empty()) expected += ' ';
    expected += std::to_string(fd);
  }
  expected += "\n";

  Args args{kChild, "fds"};
  const char *msg = nullptr;
  int err = -1;
  pid_t pid = posix_ops.spawn_child(nullptr, 0, kChild, args.get(), nullptr, in_fd, out_fd, err_fd,
                                    closed_pipe[0], &msg, &err);
  ASSERT_GT(pid, 0) << msg;
  EXPECT_TRUE(fd_is_open(closed_pipe[0])) << "child_close_fd is never closed in the parent";
  int status = -1;
  ASSERT_EQ(posix_ops.wait_child(nullptr, pid, &status, nullptr, 0, &msg, &err), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(path("fds")), expected);
  // The start already closed in_fd, out_fd and err_fd in the parent, so only the pipe ends are
  // left for the test to close.
  for (int fd : {closed_pipe[0], closed_pipe[1], kept_pipe[0], kept_pipe[1]}) close(fd);
}

// A null envp passes on the parent's environment; a non-null one replaces it entirely, which is
// why VOK_PEX_VAR reads as unset in the second case. The shell's ${NAME-unset} form tells a
// missing variable from an empty one.
TEST_F(PosixOpsTest, SpawnEnvironmentIsExplicitOrInherited) {
  ASSERT_EQ(setenv("VOK_PEX_VAR", "inherited", 1), 0);
  Args args{"sh", "-c", "echo \"${VOK_PEX_VAR-unset} ${VOK_PEX_OTHER-unset}\""};
  std::string env_var = "VOK_PEX_OTHER=explicit";
  // The array points into env_var, which must stay alive and unchanged until the last child has
  // been started.
  char *explicit_env[] = {env_var.data(), nullptr};
  struct {
    char *const *envp;
    const char *expected;
  } cases[] = {{nullptr, "inherited unset\n"}, {explicit_env, "unset explicit\n"}};
  for (const auto &c : cases) {
    int out_fd = open(kept("env"), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const char *msg = nullptr;
    int err = -1;
    // The explicit environment has no PATH, yet "sh" must still be found, so the search cannot
    // depend on the environment given to the child.
    pid_t pid = posix_ops.spawn_child(nullptr, PEX_PATH_SEARCH, "sh", args.get(), c.envp, 0, out_fd, 2, -1,
                                      &msg, &err);
    ASSERT_GT(pid, 0) << msg;
    int status = -1;
    ASSERT_EQ(posix_ops.wait_child(nullptr, pid, &status, nullptr, 0, &msg, &err), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(path("env")), c.expected);
  }
  // The variable was set for the whole process, so it is removed to keep it from the children of
  // later tests.
  unsetenv("VOK_PEX_VAR");
}

// Describes one start that must fail. expected_msg is the name of the libc function that failed
// and expected_err its error number.
struct SpawnFailureCase {
  const char *name;
  int stage_flags = 0;
  const char *prog;  // relative names other than bare ones are made under the test directory
  bool bad_in_fd = false;
  bool bad_child_close_fd = false;
  const char *expected_msg;
  int expected_err;
};

class PosixOpsSpawnFailure : public PexTest, public ::testing::WithParamInterface<SpawnFailureCase> {};

// On failure the result is -1, msg and err name the step, and the caller keeps its descriptors.
// That is the opposite of a successful start, which closes them.
TEST_P(PosixOpsSpawnFailure, ReportsTheStepAndLeavesDescriptorsOpen) {
  const SpawnFailureCase &c = GetParam();
  // Only these cases depend on posix_spawn returning the exec error. Where it does not, the call
  // succeeds and the child exits with 127 instead. The cases with a bad descriptor fail while the
  // file actions are built, before any child exists, so they run everywhere.
  const bool exec_failure =
      std::strcmp(c.expected_msg, "posix_spawn") == 0 || std::strcmp(c.expected_msg, "posix_spawnp") == 0;
  if (exec_failure && !vok_test::spawn_reports_exec_failure()) GTEST_SKIP() << vok_test::kSpawnProbeSkip;
  std::string prog = c.prog;
  if (prog == "plain-file") {
    prog = path("plain-file");
    write_file(prog, "#!/bin/sh\nexit 0\n");
    // Without any execute bit the exec is refused with EACCES even for root, so the case does not
    // depend on the user running the tests.
    chmod(prog.c_str(), 0644);
  } else if (prog == "missing") {
    prog = path("missing");
  }
  if (c.bad_child_close_fd) {
    // addclose rejects a number at or above the soft descriptor limit. With a limit of 1024, for
    // example, INT_MAX gives EBADF; with no limit, or one above INT_MAX, the number would be
    // accepted and there would be nothing to test.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(INT_MAX))
      GTEST_SKIP() << "no descriptor limit: every descriptor number is valid for the file actions";
  }
  int in_fd = open("/dev/null", O_RDONLY);
  int out_fd = open(kept("out"), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  int err_fd = open(kept("err"), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  Args args{prog};
  const char *msg = nullptr;
  int err = -1;
  // In the bad_in_fd case -5 takes the place of in_fd, which stays open and is still checked and
  // closed below.
  pid_t pid = posix_ops.spawn_child(nullptr, c.stage_flags, prog.c_str(), args.get(), nullptr,
                                    c.bad_in_fd ? -5 : in_fd, out_fd, err_fd,
                                    c.bad_child_close_fd ? INT_MAX : -1, &msg, &err);
  EXPECT_EQ(pid, -1);
  EXPECT_STREQ(msg, c.expected_msg);
  EXPECT_EQ(err, c.expected_err);
  EXPECT_TRUE(fd_is_open(in_fd));
  EXPECT_TRUE(fd_is_open(out_fd));
  EXPECT_TRUE(fd_is_open(err_fd));
  for (int fd : {in_fd, out_fd, err_fd}) close(fd);
}

// The first three cases get as far as starting the program and fail there; the last two are
// stopped by the file action that receives the bad descriptor.
INSTANTIATE_TEST_SUITE_P(
    Cases, PosixOpsSpawnFailure,
    ::testing::Values(SpawnFailureCase{.name = "NotInPath",
                                       .stage_flags = PEX_PATH_SEARCH,
                                       .prog = "vok-pex-no-such-program",
                                       .expected_msg = "posix_spawnp",
                                       .expected_err = ENOENT},
                      SpawnFailureCase{.name = "MissingPath",
                                       .prog = "missing",
                                       .expected_msg = "posix_spawn",
                                       .expected_err = ENOENT},
                      SpawnFailureCase{.name = "NotExecutable",
                                       .prog = "plain-file",
                                       .expected_msg = "posix_spawn",
                                       .expected_err = EACCES},
                      SpawnFailureCase{.name = "BadInputDescriptor",
                                       .prog = "/bin/true",
                                       .bad_in_fd = true,
                                       .expected_msg = "posix_spawn_file_actions_adddup2",
                                       .expected_err = EBADF},
                      SpawnFailureCase{.name = "BadChildCloseDescriptor",
                                       .prog = "/bin/true",
                                       .bad_child_close_fd = true,
                                       .expected_msg = "posix_spawn_file_actions_addclose",
                                       .expected_err = EBADF}),
    [](const auto &info) { return std::string(info.param.name); });

// The libc calls of spawn_child, in order, with the descriptors written as
// IN, OUT, ERR and CC (child_close_fd) when the case passes its own.
struct SpawnStepsCase {
  const char *name;
  int stage_flags = 0;
  bool redirect = true;                // in, out, err and child_close_fd are descriptors of the test
  bool missing_prog = false;           // a program that does not exist
  const char *fail = nullptr;          // the call made to fail (as logged), or null
  int fail_err = 0;                    // the error number it returns
  const char *expected_msg = nullptr;  // null: the child starts
  int expected_err = 0;
  // The complete log, including the failed call and the cleanup after it. The names in it are
  // turned into descriptor numbers when the test runs.
  std::vector<std::string> expected_calls;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of a dump of
// the object's bytes.
void PrintTo(const SpawnStepsCase &c, std::ostream *os) { *os << c.name; }

class PosixOpsSpawnSteps : public PexTest, public ::testing::WithParamInterface<SpawnStepsCase> {
 protected:
  // Runs even when an ASSERT ended the test with watching on or failures armed. The reset comes
  // before the base class's teardown, so closes made there are neither logged nor made to fail.
  void TearDown() override {
    libc_log = LibcLog{};
    PexTest::TearDown();
  }
};

// The calls that start each sequence unless one of them fails. The flag value is part of the text,
// so a change of the flags in spawn_child has to be repeated here and in the cases that spell it
// out.
const std::vector<std::string> kSpawnPrologue = {"attr_init", "setflags 64", "actions_init"};
// Each descriptor is first copied to its standard number and then closed under its old one, so the
// child keeps no second copy. The extra descriptor to close comes last.
const std::vector<std::string> kSpawnActions = {"dup2 IN 0",  "addclose IN",  "dup2 OUT 1", "addclose OUT",
                                                "dup2 ERR 2", "addclose ERR", "addclose CC"};
// The objects are destroyed in the reverse order of their setup, on success as well as after a
// failure in the actions.
const std::vector<std::string> kSpawnEpilogue = {"actions_destroy", "attr_destroy"};
// The parent closes its copies only after a successful start and after the cleanup, which is why a
// failed start leaves them with the caller.
const std::vector<std::string> kParentCloses = {"close IN", "close OUT", "close ERR"};

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Runs one spawn_child call under observation, then checks the log, the reported step and the fate
// of each descriptor.
TEST_P(PosixOpsSpawnSteps, CallsLibcInOrderAndReportsTheFailedStep) {
  const SpawnStepsCase &c = GetParam();
  if (c.missing_prog && !vok_test::spawn_reports_exec_failure()) GTEST_SKIP() << vok_test::kSpawnProbeSkip;
  int in_fd = 0, out_fd = 1, err_fd = 2, close_fd = -1;
  if (c.redirect) {
    in_fd = open("/dev/null", O_RDONLY);
    out_fd = open(kept("out"), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    err_fd = open(kept("err"), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    close_fd = open("/dev/null", O_RDONLY);
    ASSERT_TRUE(in_fd >= 0 && out_fd >= 0 && err_fd >= 0 && close_fd >= 0);
  }
  const std::map<std::string, std::string> names = {{"IN", std::to_string(in_fd)},
                                                    {"OUT", std::to_string(out_fd)},
                                                    {"ERR", std::to_string(err_fd)},
                                                    {"CC", std::to_string(close_fd)}};
  // Replaces whole words only: with in_fd at 5, "dup2 IN 0" becomes "dup2 5 0", while "dup2" and
  // "0" pass through because they are not in names.
  const auto resolve = [&](const std::string &text) {
    std::istringstream words(text);
    std::string word, out;
    while (words >> word) {
      auto it = names.find(word);
      out += (out.empty() ? "" : " ") + (it != names.end() ? it->second : word);
    }
    return out;
  };
  // Can be armed only now, because the text to match contains descriptor numbers that are not
  // known until the files are open.
  if (c.fail != nullptr) libc_log.failures[resolve(c.fail)] = c.fail_err;

  const std::string prog = c.missing_prog ? path("missing") : "/bin/true";
  Args args{prog};
  const char *msg = nullptr;
  int err = -1;
  // Watching covers just the one call, so the opens before it and the waits and closes after it
  // stay out of the log. posix_spawn itself is not interposed and so never appears in calls.
  libc_log.watching = true;
  const pid_t pid = posix_ops.spawn_child(nullptr, c.stage_flags, prog.c_str(), args.get(), nullptr, in_fd,
                                          out_fd, err_fd, close_fd, &msg, &err);
  libc_log.watching = false;

  std::vector<std::string> expected;
  for (const std::string &call : c.expected_calls) expected.push_back(resolve(call));
  EXPECT_EQ(libc_log.calls, expected);
  EXPECT_EQ(err, c.expected_err);
  if (c.expected_msg == nullptr) {
    ASSERT_GT(pid, 0) << msg;
    int status = -1;
    ASSERT_EQ(posix_ops.wait_child(nullptr, pid, &status, nullptr, 0, &msg, &err), 0);
    EXPECT_EQ(status, 0);
  } else {
    EXPECT_EQ(pid, -1);
    EXPECT_STREQ(msg, c.expected_msg);
  }
  // The prefix test picks out "close OUT" but not "addclose IN", which fails before a child is
  // started. In the close case spawn_child gives back -1 instead of the pid, hence the wait for
  // any child.
  if (c.fail != nullptr && std::strncmp(c.fail, "close", 5) == 0) {
    // The child runs although the result is -1: reap it by any id.
    int status = -1;
    EXPECT_GT(waitpid(-1, &status, 0), 0);
  }
  // The parent's copies are closed exactly as the log says.
  if (c.redirect) {
    for (const char *fd_name : {"IN", "OUT", "ERR"}) {
      const int fd = std::stoi(names.at(fd_name));
      // A close that was made to fail counts as closed too, since the real close ran. In
      // ParentCloseFails, IN and OUT are gone after the call while ERR, never reached, is still
      // open and is closed here.
      const bool closed =
          std::find(expected.begin(), expected.end(), "close " + names.at(fd_name)) != expected.end();
      EXPECT_EQ(fd_is_open(fd), !closed) << fd_name;
      if (!closed) ::close(fd);
    }
    EXPECT_TRUE(fd_is_open(close_fd)) << "child_close_fd is never closed in the parent";
    ::close(close_fd);
  }
}

// A failing setup step ends the sequence, and only objects whose init succeeded are destroyed:
// after "actions_init" fails, only "attr_destroy" follows. In the ErrToOut cases "dup2 1 2" comes
// after the other actions, so it copies the final standard output and overrides the earlier "dup2
// ERR 2".
INSTANTIATE_TEST_SUITE_P(
    Cases, PosixOpsSpawnSteps,
    ::testing::Values(
        SpawnStepsCase{.name = "Inherited",
                       .redirect = false,
                       .expected_calls = joined({kSpawnPrologue, kSpawnEpilogue})},
        SpawnStepsCase{
            .name = "Redirected",
            .expected_calls = joined({kSpawnPrologue, kSpawnActions, kSpawnEpilogue, kParentCloses})},
        SpawnStepsCase{.name = "ErrToOutLast",
                       .stage_flags = PEX_ERR_TO_OUT,
                       .expected_calls = joined(
                           {kSpawnPrologue, kSpawnActions, {"dup2 1 2"}, kSpawnEpilogue, kParentCloses})},
        SpawnStepsCase{.name = "ErrToOutWithStandardStreams",
                       .stage_flags = PEX_ERR_TO_OUT,
                       .redirect = false,
                       .expected_calls = joined({kSpawnPrologue, {"dup2 1 2"}, kSpawnEpilogue})},
        SpawnStepsCase{.name = "AttrInitFails",
                       .fail = "attr_init",
                       .fail_err = ENOMEM,
                       .expected_msg = "posix_spawnattr_init",
                       .expected_err = ENOMEM,
                       .expected_calls = {"attr_init"}},
        SpawnStepsCase{.name = "SetFlagsFails",
                       .fail = "setflags 64",
                       .fail_err = EINVAL,
                       .expected_msg = "posix_spawnattr_setflags",
                       .expected_err = EINVAL,
                       .expected_calls = {"attr_init", "setflags 64", "attr_destroy"}},
        SpawnStepsCase{.name = "ActionsInitFails",
                       .fail = "actions_init",
                       .fail_err = ENOMEM,
                       .expected_msg = "posix_spawn_file_actions_init",
                       .expected_err = ENOMEM,
                       .expected_calls = {"attr_init", "setflags 64", "actions_init", "attr_destroy"}},
        SpawnStepsCase{
            .name = "AddCloseFails",
            .fail = "addclose IN",
            .fail_err = ENOMEM,
            .expected_msg = "posix_spawn_file_actions_addclose",
            .expected_err = ENOMEM,
            .expected_calls = joined({kSpawnPrologue, {"dup2 IN 0", "addclose IN"}, kSpawnEpilogue})},
        SpawnStepsCase{.name = "ChildCloseFails",
                       .fail = "addclose CC",
                       .fail_err = EBADF,
                       .expected_msg = "posix_spawn_file_actions_addclose",
                       .expected_err = EBADF,
                       .expected_calls = joined({kSpawnPrologue, kSpawnActions, kSpawnEpilogue})},
        SpawnStepsCase{
            .name = "ErrToOutDupFails",
            .stage_flags = PEX_ERR_TO_OUT,
            .fail = "dup2 1 2",
            .fail_err = ENOMEM,
            .expected_msg = "posix_spawn_file_actions_adddup2",
            .expected_err = ENOMEM,
            .expected_calls = joined({kSpawnPrologue, kSpawnActions, {"dup2 1 2"}, kSpawnEpilogue})},
        SpawnStepsCase{.name = "SpawnFails",
                       .missing_prog = true,
                       .expected_msg = "posix_spawn",
                       .expected_err = ENOENT,
                       .expected_calls = joined({kSpawnPrologue, kSpawnActions, kSpawnEpilogue})},
        SpawnStepsCase{.name = "ParentCloseFails",
                       .fail = "close OUT",
                       .fail_err = EIO,
                       .expected_msg = "close",
                       .expected_err = EIO,
                       .expected_calls = joined(
                           {kSpawnPrologue, kSpawnActions, kSpawnEpilogue, {"close IN", "close OUT"}})}),
    [](const auto &info) { return std::string(info.param.name); });

// The child never ends by itself, so the wait returns only because the argument after the null
// times, here 1, makes it send SIGTERM first.
TEST_F(PosixOpsTest, WaitTerminatesARunningChild) {
  Args args{kChild, "pause"};
  const char *msg = "untouched";
  int err = 55;
  // Standard streams on /dev/null: should the test die, a child left behind
  // holds none of the runner's output pipes.
  int null_in = open("/dev/null", O_RDONLY);
  int null_out = open("/dev/null", O_WRONLY);
  int null_err = open("/dev/null", O_WRONLY);
  pid_t pid = posix_ops.spawn_child(nullptr, 0, kChild, args.get(), nullptr, null_in, null_out, null_err, -1,
                                    &msg, &err);
  ASSERT_GT(pid, 0);
  // The successful start has written err, so it is set again to a value that a later write by the
  // wait would change.
  err = 55;
  int status = -1;
  ASSERT_EQ(posix_ops.wait_child(nullptr, pid, &status, nullptr, 1, &msg, &err), 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_STREQ(msg, "untouched") << "a successful wait leaves the error pair alone";
  EXPECT_EQ(err, 55);
}

TEST_F(PosixOpsTest, WaitWithTerminateStillCollectsAnEndedChild) {
  Args args{"/bin/sh", "-c", "exit 5"};
  const char *msg = nullptr;
  int err = -1;
  pid_t pid = posix_ops.spawn_child(nullptr, 0, "/bin/sh", args.get(), nullptr, 0, 1, 2, -1, &msg, &err);
  ASSERT_GT(pid, 0);
  // Wait until the child has ended, without reaping it.
  siginfo_t info{};
  // WNOWAIT leaves the ended child as a zombie, so its pid stays valid and its status can still be
  // collected. The termination request then comes too late, and the wait must report the child's
  // own exit code 5 rather than SIGTERM.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  int status = -1;
  ASSERT_EQ(posix_ops.wait_child(nullptr, pid, &status, nullptr, 1, &msg, &err), 0);
  EXPECT_EQ(status, exit_status(5));
}

TEST_F(PosixOpsTest, WaitRecordsCpuTimes) {
  Args args{kChild, "burn", "60"};
  const char *msg = nullptr;
  int err = -1;
  pid_t pid = posix_ops.spawn_child(nullptr, 0, kChild, args.get(), nullptr, 0, 1, 2, -1, &msg, &err);
  ASSERT_GT(pid, 0);
  // Filled with the largest value, so a microsecond field that is never written fails the check
  // against 1000000 below.
  pex_times times{~0u, ~0u, ~0u, ~0u};
  int status = -1;
  ASSERT_EQ(posix_ops.wait_child(nullptr, pid, &status, &times, 0, &msg, &err), 0);
  EXPECT_EQ(status, 0);
  EXPECT_LT(times.user_usec, 1000000u);
  EXPECT_LT(times.sys_usec, 1000000u);
  // The seconds are widened to 64 bits before the multiplication; in 32 bits the product would
  // wrap from 4295 seconds on.
  const uint64_t total_us =
      (uint64_t{times.user_sec} + times.sys_sec) * 1000000u + times.user_usec + times.sys_usec;
  EXPECT_GE(total_us, 60000u) << "the child burnt at least 60 ms of CPU time";
  // A generous upper bound that catches seconds fields left at their starting value or filled with
  // nonsense, not a limit on speed.
  EXPECT_LT(total_us, 3600u * 1000000u);
}

// Runs with and without a times record, since the error has to be the same either way.
TEST_F(PosixOpsTest, WaitForANonChildFails) {
  for (bool with_times : {false, true}) {
    const char *msg = nullptr;
    int err = 0;
    int status = 12345;
    // Starts with non-zero values, so the sum checked below can be zero only if the failed wait
    // cleared the record.
    pex_times times{1, 2, 3, 4};
    // The parent process exists but is not a child of this one, which gives ECHILD reliably. The
    // terminate argument must stay 0 here, so that the test does not ask for a signal to its own
    // parent.
    EXPECT_EQ(posix_ops.wait_child(nullptr, getppid(), &status, with_times ? &times : nullptr, 0, &msg, &err),
              -1);
    EXPECT_STREQ(msg, "wait");
    EXPECT_EQ(err, ECHILD);
    if (with_times) {
      // The implementation's choice: a failed wait leaves a zeroed record.
      EXPECT_EQ(times.user_sec + times.user_usec + times.sys_sec + times.sys_usec, 0u);
    }
  }
}

}  // namespace
}  // namespace vok_pex_test
