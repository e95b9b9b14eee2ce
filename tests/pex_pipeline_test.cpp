// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Tests of the process pipeline over the operation table: whole pipelines
// with the POSIX operations, stage starts and their failures, the streams,
// statuses, times, release and the one-shot run, with a recording table that
// logs every operation and can make a chosen one fail. Every test starts real
// children and checks, when it ends, that the set of open descriptors is
// unchanged and that no child is left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "pex_internal.h"
#include "pex_testing.h"
#include "platform/spawn_probe.h"
#include "testing.h"
#include "vok/pex/pex.h"
#include "vok/support/support.h"

namespace vok_pex_test {
namespace {

using vok_test::read_file;
using vok_test::write_file;

// The descriptors a child started now would inherit.
std::string inheritable_fds() {
  // The result is one line in the order open_fds() gives, for example "0 1 2\n" when those three
  // are open without FD_CLOEXEC. It is compared as a whole string with what a stage's "fds" run
  // printed, so the separator and the final newline are part of the contract.
  std::string text;
  for (int fd : open_fds()) {
    int flags = fcntl(fd, F_GETFD);
    // A descriptor can be listed and yet be closed by the time it is queried here; fcntl then
    // returns a negative value and the number is left out. One marked FD_CLOEXEC is left out
    // because exec closes it, so a stage would not see it.
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    if (!text.empty()) text += ' ';
    text += std::to_string(fd);
  }
  return text + "\n";
}

// Any stat failure reads as absence, including a missing parent directory, and a symbolic link is
// followed to its target.
bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Collects bare file names, not paths, in a set, so two directories' contents compare equal
// whatever order the iterator yields them in. The iterator skips "." and "..", so an empty result
// means an empty directory. It throws if dir cannot be opened.
std::set<std::string> dir_entries(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// ---- A recording operation table ---------------------------------------
// Forwards to posix_ops, logs every call with its descriptors and can fail a
// chosen call (the n-th call of one operation) with a chosen error number.

struct Call {
  // The same name strings serve as keys for injected failures and for lookups in the log, so a
  // spelling must agree between the rec_ function and the tests. A misspelt name in a failure
  // simply does not match, and nothing is injected.
  std::string op;
  // For close_fd and the stream operations this holds the one descriptor. For wait_child it holds
  // three numbers that are not descriptors: the process id, the terminate argument, and 1 or 0 for
  // whether times were asked for.
  std::vector<int> args;     // descriptors passed in (spawn: in, out, err, child_close)
  // A failure injected into an opening operation is logged with -1 in each place. For wait_child
  // the single entry is the raw wait status, also when the wait is reported to the pipeline as
  // failed.
  std::vector<int> results;  // descriptors made (pipe: read, write end; open: fd)
  std::string path;
  // The meaning depends on op: append_mode for open_output, the stage flags for spawn_child, and
  // the byte mode for open_input, make_pipe and the two stream operations. It stays 0 for
  // close_fd, wait_child and release.
  int flags = 0;
  int byte_mode = -1;  // the byte_mode argument, where the operation has one
};

// The fixture owns the recorder and the pipeline reaches it through platform_data, so the log can
// still be read after the pipeline has been released. Tests take calls.size() as a mark before the
// step of interest and pass it as from, which keeps setup calls out of the comparison.
struct Recorder {
  std::vector<Call> calls;
  // Counts calls of the operations that consult should_fail, whether they succeed or are made to
  // fail. close_fd and release do not consult it, so they have no count here and cannot be made to
  // fail; their calls are found in the log instead.
  std::map<std::string, int> counts;
  struct Failure {
    std::string op;
    int nth;  // counted from 1 over the recorder's life
    int err;
  };
  std::vector<Failure> failures;

  // Several failures may be registered at once, also for one operation. Calls made during setup
  // have already been counted: after a middle stage that made one pipe, the next make_pipe call is
  // number 2.
  void fail(const std::string &op, int nth, int err) { failures.push_back({op, nth, err}); }

  // Advances the count on each call, so a rec_ function must ask exactly once per operation or the
  // numbering of later calls shifts. *err is written only when the answer is true, which is why
  // callers may leave it uninitialised.
  bool should_fail(const std::string &op, int *err) {
    int n = ++counts[op];
    for (const Failure &f : failures) {
      if (f.op == op && f.nth == n) {
        *err = f.err;
        return true;
      }
    }
    return false;
  }

  // The names in call order, starting at index from. Comparing the whole vector checks the order
  // of the operations and also that no extra one took place.
  std::vector<std::string> ops(size_t from = 0) const {
    std::vector<std::string> names;
    for (size_t i = from; i < calls.size(); ++i) names.push_back(calls[i].op);
    return names;
  }

  // Shows closes that went through the table. Descriptors that posix_ops.spawn_child closes in the
  // parent do not pass through rec_close_fd and so do not appear, which lets tests tell the two
  // ways of closing apart.
  std::vector<int> closes(size_t from = 0) const {
    std::vector<int> fds;
    for (size_t i = from; i < calls.size(); ++i)
      if (calls[i].op == "close_fd") fds.push_back(calls[i].args[0]);
    return fds;
  }

  // "op byte_mode" for every call that has a byte_mode argument, in order.
  std::vector<std::string> byte_modes(size_t from = 0) const {
    // Turns a call into text such as "open_output 1". Calls whose byte_mode is still -1, such as
    // spawn_child or close_fd, are skipped, so an expected list names just the operations that
    // take a mode.
    std::vector<std::string> modes;
    for (size_t i = from; i < calls.size(); ++i)
      if (calls[i].byte_mode != -1) modes.push_back(calls[i].op + " " + std::to_string(calls[i].byte_mode));
    return modes;
  }

  // A copy of the n-th call (from 0) of op; calls made later may move the log.
  Call nth(const std::string &op, int n) const {
    // n is decremented only when op matches, because && stops at a mismatch. With n = 1 the first
    // match compares 1 with 0 and leaves n at 0, and the second match is returned.
    for (const Call &call : calls)
      if (call.op == op && n-- == 0) return call;
    // Reports a test failure and returns a placeholder instead of crashing. It has four arguments
    // and two results, as many as the tests index, so expressions such as args[2] or results[1]
    // stay in range after a missing call.
    ADD_FAILURE() << "no call " << op;
    return Call{"<none>", {-1, -1, -1, -1}, {-1, -1}, "", 0};
  }
};

// The cast relies on platform_data pointing to a Recorder. RecordedTest::make sets it right after
// creating the pipeline, before a test can cause a table operation.
Recorder &rec(pex_pipeline *p) { return *static_cast<Recorder *>(p->platform_data); }

// The call is logged after the real open, since the entry holds the descriptor that came back. The
// order of the log is unaffected, because the operations are called one after another.
int rec_open_input(pex_pipeline *p, const char *path, int byte_mode) {
  int err;
  if (rec(p).should_fail("open_input", &err)) {
    rec(p).calls.push_back({"open_input", {}, {-1}, path, byte_mode, byte_mode});
    // errno is set as the last step before the return, after the log entry has been stored,
    // because the allocation made for the log may itself change errno.
    errno = err;
    return -1;
  }
  int fd = posix_ops.open_input(p, path, byte_mode);
  rec(p).calls.push_back({"open_input", {}, {fd}, path, byte_mode, byte_mode});
  return fd;
}

// Two modes are kept apart here: append_mode goes into flags and byte_mode into its own field.
// Tests of truncation read the first and tests of the byte-mode flags read the second.
int rec_open_output(pex_pipeline *p, const char *path, int byte_mode, int append_mode) {
  int err;
  if (rec(p).should_fail("open_output", &err)) {
    rec(p).calls.push_back({"open_output", {}, {-1}, path, append_mode, byte_mode});
    errno = err;
    return -1;
  }
  int fd = posix_ops.open_output(p, path, byte_mode, append_mode);
  rec(p).calls.push_back({"open_output", {}, {fd}, path, append_mode, byte_mode});
  return fd;
}

pid_t rec_spawn_child(pex_pipeline *p, int stage_flags, const char *prog, char *const *args,
                      char *const *envp, int in_fd, int out_fd, int err_fd, int child_close_fd,
                      const char **msg_out, int *err_out) {
  // Logged before the failure check, so a failed start still shows which descriptors it would have
  // given the stage. StartFailure compares them through last_spawn_args.
  rec(p).calls.push_back({"spawn_child", {in_fd, out_fd, err_fd, child_close_fd}, {}, prog, stage_flags});
  int err;
  // An injected failure starts no child and closes none of the descriptors passed in. The message
  // is the one a failed start by plain path gives, and the close_fd calls that follow in the log
  // are then the pipeline's own clean-up.
  if (rec(p).should_fail("spawn_child", &err)) {
    *err_out = err;
    *msg_out = "posix_spawn";
    return -1;
  }
  return posix_ops.spawn_child(p, stage_flags, prog, args, envp, in_fd, out_fd, err_fd, child_close_fd,
                               msg_out, err_out);
}

// Records the number and then really closes the descriptor. Without the forwarding, the
// descriptors would stay open and the check for unchanged descriptors at the end of a test would
// fail.
int rec_close_fd(pex_pipeline *p, int fd) {
  rec(p).calls.push_back({"close_fd", {fd}, {}, "", 0});
  return posix_ops.close_fd(p, fd);
}

// A wait that is made to fail still reaps the child, so the test leaves no
// zombie behind, but like a real failed wait it stores no status or times.
int rec_wait_child(pex_pipeline *p, pid_t pid, int *status_out, pex_times *times_out, int terminate,
                   const char **msg_out, int *err_out) {
  int err;
  // Asked before the real wait, but acted on after it. The child is thus reaped first, and the
  // caller is told of a failure second.
  const bool failing = rec(p).should_fail("wait_child", &err);
  // The results go into local variables first, so the caller's status, times, message and error
  // number stay untouched until it is known which outcome to report.
  int status = -1;
  pex_times times{};
  const char *msg = nullptr;
  int wait_err = 0;
  // The local times record is passed only if the caller asked for times, so posix_ops sees the
  // same null or non-null choice that the pipeline made.
  int rc = posix_ops.wait_child(p, pid, &status, times_out != nullptr ? &times : nullptr, terminate, &msg,
                                &wait_err);
  // Stores the status the child really ended with, even for a wait about to be reported as failed.
  // A real failure that stores nothing leaves the initial -1 in the log.
  rec(p).calls.push_back(
      {"wait_child", {static_cast<int>(pid), terminate, times_out != nullptr ? 1 : 0}, {status}, "", 0});
  if (failing) {
    *msg_out = "wait";
    *err_out = err;
    return -1;
  }
  if (rc < 0) {
    *msg_out = msg;
    *err_out = wait_err;
    return -1;
  }
  *status_out = status;
  if (times_out != nullptr) *times_out = times;
  return 0;
}

// Both ends land in results, read end first, which is how tests later name "the write end of the
// second pipe": nth("make_pipe", 1).results[1]. An injected failure makes no descriptors and
// leaves fds as it was.
int rec_make_pipe(pex_pipeline *p, int fds[2], int byte_mode) {
  int err;
  if (rec(p).should_fail("make_pipe", &err)) {
    rec(p).calls.push_back({"make_pipe", {}, {-1, -1}, "", byte_mode, byte_mode});
    errno = err;
    return -1;
  }
  int rc = posix_ops.make_pipe(p, fds, byte_mode);
  rec(p).calls.push_back({"make_pipe", {}, {fds[0], fds[1]}, "", byte_mode, byte_mode});
  return rc;
}

// An injected failure returns null and leaves fd open, so what becomes of the descriptor is the
// pipeline's decision and shows up as a close_fd call in the log.
FILE *rec_stream_for_read(pex_pipeline *p, int fd, int byte_mode) {
  rec(p).calls.push_back({"stream_for_read", {fd}, {}, "", byte_mode, byte_mode});
  int err;
  if (rec(p).should_fail("stream_for_read", &err)) {
    errno = err;
    return nullptr;
  }
  return posix_ops.stream_for_read(p, fd, byte_mode);
}

FILE *rec_stream_for_write(pex_pipeline *p, int fd, int byte_mode) {
  rec(p).calls.push_back({"stream_for_write", {fd}, {}, "", byte_mode, byte_mode});
  int err;
  if (rec(p).should_fail("stream_for_write", &err)) {
    errno = err;
    return nullptr;
  }
  return posix_ops.stream_for_write(p, fd, byte_mode);
}

// Logs the call without forwarding it. Tests look for "release" at the end of the log, which shows
// that the closes and waits of pex_release came before it.
void rec_release(pex_pipeline *p) { rec(p).calls.push_back({"release", {}, {}, "", 0}); }

// Positional initialisation: the entries must stand in the order in which pex_ops declares its
// members. Two neighbours with the same signature, such as the read and write stream functions,
// could be swapped without a complaint from the compiler.
const pex_ops kRecordingOps = {rec_open_input,      rec_open_output,      rec_spawn_child,
                               rec_close_fd,        rec_wait_child,       rec_make_pipe,
                               rec_stream_for_read, rec_stream_for_write, rec_release};

// Holds one pipeline at a time together with the recorder its table writes to. A test calls make,
// drives the pipeline through the pex_ functions, may call release itself to inspect what release
// did, and reads rec_ before or after that.
class RecordedTest : public PexTest {
 protected:
  // A second call would overwrite p_ and lose the first pipeline, so release has to come in
  // between. The stem pointer is passed straight on; tests hand in strings that outlive the call,
  // by way of kept or a local std::string.
  pex_pipeline *make(int flags, const char *stem = nullptr) {
    p_ = pex_create_with_ops(flags, "pex_test", stem, &kRecordingOps);
    p_->platform_data = &rec_;
    return p_;
  }

  void release() {
    pex_release(p_);
    // Clearing the pointer tells TearDown that the work is done. Without it the pipeline would be
    // released twice in tests that call release themselves.
    p_ = nullptr;
  }

  void TearDown() override {
    // Covers tests that end early through a fatal assertion as well as those that leave the
    // release to the fixture. It comes before the base teardown, so the pipeline's descriptors and
    // children are gone by then.
    if (p_ != nullptr) release();
    PexTest::TearDown();
  }

  // Starts a middle stage that exits at once; with pipes its output pipe's
  // read end is left pending. Returns that read end (or 0 without pipes).
  int start_quiet_middle(int extra_flags = 0) {
    // Starts from a value no success would leave, so the check for 0 below shows that a successful
    // start really stores an error number of 0.
    int err = -7;
    const char *msg = pex_start(p_, extra_flags, "/bin/sh", quiet_.get(), nullptr, nullptr, &err);
    EXPECT_EQ(msg, nullptr) << msg;
    EXPECT_EQ(err, 0);
    return p_->pending_in_fd;
  }

  // Starts "cat", found through PATH, as the next stage with flags added to
  // PEX_PATH_SEARCH: the stage most cases below start after their setup.
  const char *start_cat(int flags, const char *out_name, const char *err_name, int *err) {
    // The file names may be null, for the pipeline's default output and error. Calling this
    // without PEX_FINAL_STAGE starts another middle stage, as the first cat in CallOrderWithPipes
    // does.
    return pex_start(p_, flags | PEX_PATH_SEARCH, "cat", cat_.get(), out_name, err_name, err);
  }

  // Its counts and log run over the whole test and are not reset by release, so the n in fail and
  // nth includes the calls made during setup.
  Recorder rec_;
  pex_pipeline *p_ = nullptr;
  Args quiet_{"/bin/sh", "-c", "exit 0"};
  Args cat_{"cat"};
};

// ==== Whole pipelines with posix_ops =====================================

enum class Output { File, Append, Suffix, Stdout };

// The three parameters are the creation flags (PEX_PIPES or 0), the number of stages (1 or 3) and
// where the last stage's output goes.
class PipelineRun : public PexTest, public ::testing::WithParamInterface<std::tuple<int, int, Output>> {};

TEST_P(PipelineRun, ProducesTheOutputAndCleansUp) {
  const auto [create_flags, stages, output] = GetParam();
  const std::string stem = path("stem");
  pex_pipeline *p = pex_create(create_flags, "pex_test", stem.c_str());
  Args produce{"/bin/sh", "-c", "printf 'c\\nb\\na\\n'"};
  Args sort{"sort"};
  Args upper{"/bin/sh", "-c", "tr a-z A-Z"};
  const std::string file = path("result");
  // One stage prints its three letters as they are. With three stages the letters are sorted to a,
  // b, c and then upper-cased, so the result shows that each of the three stages ran and in which
  // order.
  std::string expected = stages == 1 ? "c\nb\na\n" : "A\nB\nC\n";
  const char *out_name = nullptr;
  int final_flags = PEX_FINAL_STAGE;
  std::string result_name = "result";
  switch (output) {
    case Output::File:
      // The old contents are longer than what the pipeline writes. If the output file were
      // overwritten in place instead of truncated, the tail of the old text would remain and the
      // comparison would fail.
      write_file(file, "older and longer contents\n");
      out_name = file.c_str();
      break;
    case Output::Append:
      write_file(file, "kept\n");
      out_name = file.c_str();
      final_flags |= PEX_OUT_APPEND;
      expected = "kept\n" + expected;
      break;
    case Output::Suffix:
      out_name = ".out";
      final_flags |= PEX_OUTNAME_SUFFIX;
      // The suffix ".out" is joined to the stem, whose last component is "stem", so the file is
      // "stem.out" in the test directory.
      result_name = "stem.out";
      break;
    case Output::Stdout:
      break;
  }

  // Nothing is checked while standard output points at the file: a failure
  // message would end up there.
  StdoutToFile redirect(path("stdout"));
  int err = -1;
  std::vector<const char *> msgs;
  if (stages == 1) {
    msgs.push_back(pex_start(p, final_flags, "/bin/sh", produce.get(), out_name, nullptr, &err));
  } else {
    // Only the last start carries PEX_FINAL_STAGE. Without it, the output of the first two goes to
    // a pipe or to an intermediate file, depending on create_flags, and the next start takes it as
    // its input.
    msgs.push_back(pex_start(p, 0, "/bin/sh", produce.get(), nullptr, nullptr, &err));
    msgs.push_back(pex_start(p, PEX_PATH_SEARCH, "sort", sort.get(), nullptr, nullptr, &err));
    msgs.push_back(pex_start(p, final_flags, "/bin/sh", upper.get(), out_name, nullptr, &err));
  }
  // Room for four statuses with at most three stages. The -1 values must be replaced in full, and
  // the entries beyond the last stage have to read as 0.
  int statuses[4] = {-1, -1, -1, -1};
  // Waits for the stages to end, so what they wrote is complete before standard output is put back
  // and the files are read.
  const int got = pex_get_status(p, 4, statuses);
  redirect.restore();
  for (const char *msg : msgs) EXPECT_EQ(msg, nullptr) << msg;
  EXPECT_EQ(err, 0);
  EXPECT_EQ(p->stage_count, stages);
  EXPECT_EQ(p->pending_in_fd, -1);
  EXPECT_EQ(got, 1);
  for (int s : statuses) EXPECT_EQ(s, 0);
  pex_release(p);

  // The redirection itself makes a file called "stdout" in the test directory, so it is expected
  // in every run, empty unless the pipeline wrote to standard output.
  std::set<std::string> expected_files = {"stdout"};
  if (output == Output::Stdout) {
    EXPECT_EQ(read_file(path("stdout")), expected);
  } else {
    EXPECT_EQ(read_file(path("stdout")), "");
    EXPECT_EQ(read_file(path(result_name)), expected);
    expected_files.insert(result_name);
  }
  EXPECT_EQ(dir_entries(dir_), expected_files) << "intermediate files are deleted at release";
}

std::string pipeline_run_name(const ::testing::TestParamInfo<PipelineRun::ParamType> &info) {
  // Indexed by the numeric value of Output, so the order here must follow the enumerators. A
  // result reads like "Pipes3StagesAppend".
  static const char *const outputs[] = {"File", "Append", "Suffix", "Stdout"};
  return std::string(std::get<0>(info.param) != 0 ? "Pipes" : "Files") +
         std::to_string(std::get<1>(info.param)) + "Stages" +
         outputs[static_cast<int>(std::get<2>(info.param))];
}

// Two creation modes, two stage counts and four destinations give 2 * 2 * 4 = 16 runs.
INSTANTIATE_TEST_SUITE_P(Matrix, PipelineRun,
                         ::testing::Combine(::testing::Values(PEX_PIPES, 0), ::testing::Values(1, 3),
                                            ::testing::Values(Output::File, Output::Append, Output::Suffix,
                                                              Output::Stdout)),
                         pipeline_run_name);

TEST_F(PexTest, KeepTempsLeavesIntermediateFiles) {
  const std::string stem = path("keep");
  pex_pipeline *p = pex_create(PEX_KEEP_TEMPS, "pex_test", stem.c_str());
  Args produce{"/bin/sh", "-c", "printf 'b\\na\\n'"};
  Args sort{"sort"};
  Args cat{"cat"};
  int err = -1;
  ASSERT_EQ(pex_start(p, 0, "/bin/sh", produce.get(), nullptr, nullptr, &err), nullptr);
  // With kept files nothing goes into temp_names, so there is no other owner for the name; the
  // pipeline holds the string itself and marks it as owned. IntermediateFileNames shows the
  // opposite case.
  EXPECT_EQ(p->pending_in_file_owned, 1) << "a kept file's name is the pipeline's own string";
  ASSERT_EQ(pex_start(p, PEX_PATH_SEARCH | PEX_OUTNAME_SUFFIX, "sort", sort.get(), ".sorted", nullptr, &err),
            nullptr);
  ASSERT_EQ(pex_start(p, PEX_FINAL_STAGE | PEX_PATH_SEARCH, "cat", cat.get(), kept("out"), nullptr, &err),
            nullptr);
  EXPECT_EQ(p->temp_count, 0) << "nothing recorded for deletion";
  int statuses[3];
  // All three stages have to end before the files are compared, and the release that follows must
  // leave the intermediate files where they are.
  ASSERT_EQ(pex_get_status(p, 3, statuses), 1);
  pex_release(p);
  EXPECT_EQ(read_file(path("out")), "a\nb\n");
  std::set<std::string> names = dir_entries(dir_);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names.count("out"), 1u);
  ASSERT_EQ(names.count("keep.sorted"), 1u);
  EXPECT_EQ(read_file(path("keep.sorted")), "a\nb\n");
  // Once the two predictable names are taken out, the one entry left is the file whose name was
  // made from the stem. Its length must be that of "keep" plus six characters, 4 + 6 = 10.
  names.erase("out");
  names.erase("keep.sorted");
  const std::string first = *names.begin();
  EXPECT_EQ(first.rfind("keep", 0), 0u) << first;
  EXPECT_EQ(first.size(), 10u) << first;
  EXPECT_EQ(read_file(path(first)), "b\na\n");
}

// A stem that already ends in six X characters is the template itself and the name keeps its
// length; any other stem gets six characters appended. "interXXXXXX" thus gives 11 characters and
// "XX" gives 2 + 6 = 8, in both cases with the directory in front.
TEST_F(PexTest, IntermediateFileNames) {
  struct {
    std::string stem;
    std::string expected_prefix;
    size_t expected_length;
  } cases[] = {
      {path("interXXXXXX"), path("inter"), path("interXXXXXX").size()},
      {path("XX"), path("XX"), path("XX").size() + 6},
      {path("ab"), path("ab"), path("ab").size() + 6},
  };
  Args quiet{"/bin/sh", "-c", "exit 0"};
  for (const auto &c : cases) {
    pex_pipeline *p = pex_create(0, "pex_test", c.stem.c_str());
    int err = -1;
    ASSERT_EQ(pex_start(p, 0, "/bin/sh", quiet.get(), nullptr, nullptr, &err), nullptr);
    ASSERT_NE(p->pending_in_file, nullptr);
    const std::string name = p->pending_in_file;
    EXPECT_EQ(name.size(), c.expected_length) << name;
    EXPECT_EQ(name.rfind(c.expected_prefix, 0), 0u) << name;
    // The last six characters must have been replaced. A name still ending in XXXXXX would mean
    // the template was used literally.
    EXPECT_NE(name.substr(name.size() - 6), "XXXXXX") << name;
    EXPECT_TRUE(exists(name));
    EXPECT_EQ(p->pending_in_file_owned, 0) << "the name belongs to temp_names";
    ASSERT_EQ(p->temp_count, 1);
    // Pointer equality, not equal text: the pending name and the recorded name are one string.
    // Release must therefore free it through temp_names alone, which is what the owned mark of 0
    // says.
    EXPECT_EQ(p->temp_names[0], p->pending_in_file);
    // The pipeline is released with its intermediate file still pending and no final stage
    // started; the file has to go all the same.
    pex_release(p);
    EXPECT_FALSE(exists(name));
  }

  // Named and suffixed intermediate files are recorded for deletion too; a
  // caller's name is copied, never kept.
  const std::string named = path("named.mid");
  pex_pipeline *p = pex_create(0, "pex_test", kept("stem"));
  int err = -1;
  ASSERT_EQ(pex_start(p, 0, "/bin/sh", quiet.get(), named.c_str(), nullptr, &err), nullptr);
  ASSERT_EQ(pex_start(p, PEX_OUTNAME_SUFFIX, "/bin/sh", quiet.get(), ".suffixed", nullptr, &err), nullptr);
  ASSERT_EQ(p->temp_count, 2);
  EXPECT_STREQ(p->temp_names[0], named.c_str());
  // Compares the two pointers, after the texts were found equal, to show that the recorded name is
  // a separate copy. The caller may then change or free its string before release.
  EXPECT_NE(p->temp_names[0], named.c_str());
  EXPECT_EQ(std::string(p->temp_names[1]), path("stem.suffixed"));
  EXPECT_TRUE(exists(named));
  EXPECT_TRUE(exists(path("stem.suffixed")));
  pex_release(p);
  EXPECT_TRUE(dir_entries(dir_).empty());
}

TEST_F(PexTest, OutputNameChoices) {
  pex_pipeline *no_stem = pex_create(0, "pex_test", nullptr);
  const char *given = "given";
  // Compares pointers. Without the suffix flag the given name is returned as it is, so a caller
  // must not free it, whereas the names made further down are freed with std::free.
  EXPECT_EQ(pex_output_name(no_stem, 0, given), given) << "the name itself, not a copy";
  // With a suffix but no stem there is nothing to join it to, so a fresh file is created in the
  // temporary directory with a name ending in the suffix.
  char *made = pex_output_name(no_stem, PEX_OUTNAME_SUFFIX, ".sfx");
  ASSERT_NE(made, nullptr);
  const std::string made_name = made;
  EXPECT_EQ(made_name.rfind(temp_dir(), 0), 0u) << made_name;
  EXPECT_EQ(made_name.substr(made_name.size() - 4), ".sfx");
  EXPECT_TRUE(exists(made_name)) << "temp_file_make creates the file";
  // The file exists on disk and the string is on the heap, and pex_output_name leaves both to its
  // caller. The pipeline has recorded neither, so releasing it would not clean them up.
  std::remove(made);
  std::free(made);
  pex_release(no_stem);

  const std::string stem = path("s");
  pex_pipeline *with_stem = pex_create(0, "pex_test", stem.c_str());
  made = pex_output_name(with_stem, PEX_OUTNAME_SUFFIX, ".sfx");
  EXPECT_EQ(std::string(made), stem + ".sfx");
  EXPECT_FALSE(exists(made)) << "a joined name creates no file";
  std::free(made);
  pex_release(with_stem);

  // Stems of six characters or fewer, made only of X characters, relative to
  // the working directory: exactly six are the template itself, fewer get the
  // six appended.
  char *cwd = getcwd(nullptr, 0);
  // The stems below are bare names, so the files they create must land in the test directory. The
  // old directory is restored before the last part of the test, which uses absolute paths again.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  for (const char *short_stem : {"XXXXXX", "XXXXX", "X"}) {
    pex_pipeline *xs = pex_create(0, "pex_test", short_stem);
    char *unique = pex_output_name(xs, 0, nullptr);
    ASSERT_NE(unique, nullptr) << short_stem;
    const std::string unique_name = unique;
    const size_t len = std::strlen(short_stem);
    // "XXXXXX" gives a name of 6 characters, "XXXXX" gives 5 + 6 = 11 and "X" gives 1 + 6 = 7.
    EXPECT_EQ(unique_name.size(), len == 6 ? 6 : len + 6) << unique_name;
    // For shorter stems the original X characters are kept as a literal prefix and only the
    // appended six are replaced. With exactly six there is no prefix left to compare.
    if (len < 6) {
      EXPECT_EQ(unique_name.substr(0, len), short_stem) << unique_name;
    }
    EXPECT_NE(unique_name.substr(unique_name.size() - 6), "XXXXXX") << unique_name;
    EXPECT_TRUE(exists(unique_name)) << "mkstemps creates the file";
    std::remove(unique);
    std::free(unique);
    pex_release(xs);
  }
  ASSERT_EQ(chdir(cwd), 0);
  std::free(cwd);

  const std::string bad_stem = path("no/such/dir/s");
  pex_pipeline *bad = pex_create(0, "pex_test", bad_stem.c_str());
  // Cleared first, so the ENOENT read below must come from this call and not from an earlier one.
  errno = 0;
  EXPECT_EQ(pex_output_name(bad, 0, nullptr), nullptr);
  EXPECT_EQ(errno, ENOENT);
  pex_release(bad);
}

TEST_F(PexTest, DescriptorsSeenByStages) {
  // With pipes, a stage holds exactly what the parent could pass on before the
  // start: neither end of its own output pipe beyond its standard output.
  const std::string expected = inheritable_fds();
  pex_pipeline *p = pex_create(PEX_PIPES, "pex_test", nullptr);
  Args fds{kChild, "fds"};
  Args cat{"cat"};
  int err = -1;
  // The stage's list goes into its output pipe, and cat copies it to a file. A leaked pipe end
  // would show up as an extra number in the list, which the comparison with expected catches.
  ASSERT_EQ(pex_start(p, 0, kChild, fds.get(), nullptr, nullptr, &err), nullptr);
  ASSERT_EQ(pex_start(p, PEX_FINAL_STAGE | PEX_PATH_SEARCH, "cat", cat.get(), kept("middle"), nullptr, &err),
            nullptr);
  int statuses[2];
  ASSERT_EQ(pex_get_status(p, 2, statuses), 1);
  pex_release(p);
  EXPECT_EQ(read_file(path("middle")), expected);

  // The same check for a stage whose output is a file opened by the start: the descriptor of that
  // file must not reach the stage under its original number in addition to standard output.
  ASSERT_EQ(
      pex_run_once(PEX_FINAL_STAGE, kChild, fds.get(), "pex_test", kept("final"), nullptr, statuses, &err),
      nullptr);
  EXPECT_EQ(read_file(path("final")), expected);
}

TEST_F(PexTest, NoStageHoldsTheReadEndOfAnErrorPipe) {
  // Neither the stage writing into the error pipe nor a stage started after
  // the read end became a stream: the parent reads that pipe alone.
  const std::string expected = inheritable_fds();
  Args fds{kChild, "fds"};
  int err = -1;
  pex_pipeline *p = pex_create(0, "pex_test", nullptr);
  ASSERT_EQ(
      pex_start(p, PEX_FINAL_STAGE | PEX_STDERR_TO_PIPE, kChild, fds.get(), kept("writer"), nullptr, &err),
      nullptr);
  // Taken while the start's read end is still a plain descriptor, before pex_error_stream turns it
  // into a stream. A value above 0 means that a pipe is really held.
  ASSERT_GT(p->err_pipe_fd, 0);
  FILE *errors = pex_error_stream(p, 0);
  ASSERT_NE(errors, nullptr);
  int status = -1;
  // A second, independent pipeline is run while the first one's error stream is open. It inherits
  // whatever this process leaves inheritable, so a read end that had lost its close-on-exec mark
  // would appear in the file "later".
  ASSERT_EQ(
      pex_run_once(PEX_FINAL_STAGE, kChild, fds.get(), "pex_test", kept("later"), nullptr, &status, &err),
      nullptr);
  EXPECT_EQ(status, 0);
  // read_all reaches end of file only when no process holds the write end any longer. The empty
  // result also shows that the writer put nothing into its error output.
  EXPECT_EQ(read_all(errors), "");
  ASSERT_EQ(pex_get_status(p, 1, &status), 1);
  EXPECT_EQ(status, 0);
  pex_release(p);
  EXPECT_EQ(read_file(path("writer")), expected) << "the writer itself";
  EXPECT_EQ(read_file(path("later")), expected) << "a stage started after the error stream was made";
}

// The defaulted members let each case name just what differs. old_err is written before the start
// when it is not null, which tells truncation from appending.
struct ErrorCase {
  const char *name;
  int stage_flags = 0;
  bool err_file = false;
  const char *old_err = nullptr;
  const char *expected_out;
  const char *expected_err;  // in the error file or read from the error pipe
};

class PipelineStderr : public PexTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(PipelineStderr, GoesWhereTheFlagsSay) {
  const ErrorCase &c = GetParam();
  const std::string err_file = path("err");
  if (c.old_err != nullptr) write_file(err_file, c.old_err);
  pex_pipeline *p = pex_create(0, "pex_test", nullptr);
  Args args{"/bin/sh", "-c", "echo out; echo err >&2"};
  int err = -1;
  ASSERT_EQ(pex_start(p, PEX_FINAL_STAGE | c.stage_flags, "/bin/sh", args.get(), kept("out"),
                      c.err_file ? err_file.c_str() : nullptr, &err),
            nullptr);
  // With an error pipe the text is read to its end before the status is asked for. A stage that
  // had filled the pipe could otherwise not end while the parent waited for it.
  if ((c.stage_flags & PEX_STDERR_TO_PIPE) != 0) {
    FILE *errors = pex_error_stream(p, 0);
    ASSERT_NE(errors, nullptr);
    // The descriptor has passed into the stream, so the pipeline no longer lists it. That is also
    // why the second call below finds nothing to hand out.
    EXPECT_EQ(p->err_pipe_fd, -1);
    EXPECT_EQ(read_all(errors), c.expected_err);
    EXPECT_EQ(pex_error_stream(p, 0), nullptr) << "the error pipe is handed out once";
  } else {
    EXPECT_EQ(pex_error_stream(p, 0), nullptr);
  }
  int status = -1;
  ASSERT_EQ(pex_get_status(p, 1, &status), 1);
  EXPECT_EQ(status, 0);
  pex_release(p);
  EXPECT_EQ(read_file(path("out")), c.expected_out);
  if (c.err_file) {
    EXPECT_EQ(read_file(err_file), c.expected_err);
  }
}

// In "ToFile" the longer old text has to vanish, and in "AppendToFile" it has to stay in front. In
// "MergedIntoOutput" both lines share one file, in the order the shell wrote them.
INSTANTIATE_TEST_SUITE_P(Cases, PipelineStderr,
                         ::testing::Values(ErrorCase{.name = "ToFile",
                                                     .err_file = true,
                                                     .old_err = "old error text\n",
                                                     .expected_out = "out\n",
                                                     .expected_err = "err\n"},
                                           ErrorCase{.name = "AppendToFile",
                                                     .stage_flags = PEX_ERR_APPEND,
                                                     .err_file = true,
                                                     .old_err = "old\n",
                                                     .expected_out = "out\n",
                                                     .expected_err = "old\nerr\n"},
                                           ErrorCase{.name = "ToPipe",
                                                     .stage_flags = PEX_STDERR_TO_PIPE,
                                                     .expected_out = "out\n",
                                                     .expected_err = "err\n"},
                                           ErrorCase{.name = "MergedIntoOutput",
                                                     .stage_flags = PEX_ERR_TO_OUT,
                                                     .expected_out = "out\nerr\n",
                                                     .expected_err = ""}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PexTest, ExplicitAndInheritedEnvironmentWithPathSearchAndPlainPath) {
  // Set in the test process itself, so a null envp is expected to show "inherited". The shell's
  // ${VOK_PEX_VAR-unset} would print "unset" if the variable were missing altogether.
  ASSERT_EQ(setenv("VOK_PEX_VAR", "inherited", 1), 0);
  std::string env_var = "VOK_PEX_VAR=explicit";
  // The array ends with a null pointer and holds just this one variable. It has no PATH entry, yet
  // the PATH search case must still find "sh" with it.
  char *explicit_env[] = {env_var.data(), nullptr};
  Args args{"sh", "-c", "echo \"${VOK_PEX_VAR-unset}\""};
  struct {
    int flags;
    const char *prog;
    char *const *envp;
    const char *expected;
  } cases[] = {{PEX_PATH_SEARCH, "sh", nullptr, "inherited\n"},
               {PEX_PATH_SEARCH, "sh", explicit_env, "explicit\n"},
               {0, "/bin/sh", nullptr, "inherited\n"},
               {0, "/bin/sh", explicit_env, "explicit\n"}};
  for (const auto &c : cases) {
    pex_pipeline *p = pex_create(PEX_PIPES, "pex_test", nullptr);
    int err = -1;
    ASSERT_EQ(
        pex_start_env(p, PEX_FINAL_STAGE | c.flags, c.prog, args.get(), c.envp, kept("env"), nullptr, &err),
        nullptr);
    int status = -1;
    EXPECT_EQ(pex_get_status(p, 1, &status), 1);
    pex_release(p);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(path("env")), c.expected) << c.prog;
  }
  unsetenv("VOK_PEX_VAR");
  // The rest of the test expects a start of a missing program to fail at once in the parent. Where
  // spawning does not report exec failures that cannot be observed, so only this last part is
  // skipped.
  if (!vok_test::spawn_reports_exec_failure()) GTEST_SKIP() << vok_test::kSpawnProbeSkip;
  // A bare name without PATH search is taken as a path relative to the
  // working directory, where there is no "sh".
  pex_pipeline *p = pex_create(0, "pex_test", nullptr);
  int err = -1;
  char *cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // EXPECT is used rather than ASSERT between the two directory changes, so that a failed check
  // still goes on to restore the working directory for the tests that follow.
  EXPECT_STREQ(pex_start(p, PEX_FINAL_STAGE, "sh", args.get(), nullptr, nullptr, &err), "posix_spawn");
  EXPECT_EQ(err, ENOENT);
  // The old directory comes back before the release and before the next test runs, since the
  // working directory belongs to the whole process.
  ASSERT_EQ(chdir(cwd), 0);
  std::free(cwd);
  pex_release(p);
}

struct InputFileCase {
  const char *name;
  int stage_flags;
  const char *in_name;  // relative to the test directory, or null
  const char
      *expected_file;  // the file left behind, relative to the test directory; null: made from the stem
};

class PipelineInputFile : public PexTest, public ::testing::WithParamInterface<InputFileCase> {};

// Follows one input file from its opening to the end of the pipeline: the name becomes pending,
// the first start closes the feed stream and consumes the pending name, and the file outlives the
// release.
TEST_P(PipelineInputFile, FeedsTheFirstStageAndStaysOnDisk) {
  const InputFileCase &c = GetParam();
  const std::string stem = path("stem");
  // A suffix is handed over as written because the pipeline joins it to the stem. A plain name
  // gets the test directory in front, and the null case leaves the string empty and passes a null
  // pointer further down.
  const std::string in_name = c.in_name != nullptr
                                  ? ((c.stage_flags & PEX_OUTNAME_SUFFIX) != 0 ? c.in_name : path(c.in_name))
                                  : std::string();
  pex_pipeline *p = pex_create(PEX_PIPES, "pex_test", stem.c_str());
  FILE *feed = pex_open_input_file(p, c.stage_flags, c.in_name != nullptr ? in_name.c_str() : nullptr);
  ASSERT_NE(feed, nullptr);
  EXPECT_EQ(p->feed_stream, feed);
  ASSERT_NE(p->pending_in_file, nullptr);
  const std::string pending = p->pending_in_file;
  // Only a plain name is the caller's own string. A name joined from stem and suffix, or made
  // fresh from the stem, is allocated, so the pipeline has to own and free it.
  const bool caller_string = c.in_name != nullptr && (c.stage_flags & PEX_OUTNAME_SUFFIX) == 0;
  EXPECT_EQ(p->pending_in_file_owned, caller_string ? 0 : 1);
  if (caller_string) {
    // The very pointer is kept, not a copy, so the caller's string has to stay alive until the
    // first start has opened the file.
    EXPECT_EQ(p->pending_in_file, in_name.c_str());
  }
  // The line may still sit in the stream's buffer at this point. The first start closes the stream
  // before it opens the file for reading, and without that order cat could find an empty file.
  std::fputs("fed line\n", feed);

  Args cat{"cat"};
  Args upper{"/bin/sh", "-c", "tr a-z A-Z"};
  int err = -1;
  ASSERT_EQ(pex_start(p, PEX_PATH_SEARCH, "cat", cat.get(), nullptr, nullptr, &err), nullptr);
  EXPECT_EQ(p->feed_stream, nullptr) << "the start closed the feed stream";
  EXPECT_EQ(p->pending_in_file, nullptr);
  ASSERT_EQ(pex_start(p, PEX_FINAL_STAGE, "/bin/sh", upper.get(), kept("out"), nullptr, &err), nullptr);
  int statuses[2];
  ASSERT_EQ(pex_get_status(p, 2, statuses), 1);
  pex_release(p);
  EXPECT_EQ(read_file(path("out")), "FED LINE\n");
  // A file opened for feeding is not recorded for deletion, unlike the intermediate files between
  // stages, so release leaves it alone even without PEX_KEEP_TEMPS.
  EXPECT_EQ(read_file(pending), "fed line\n") << "the input file is left on disk";
  if (c.expected_file != nullptr) {
    EXPECT_EQ(pending, path(c.expected_file));
  } else {
    EXPECT_EQ(pending.rfind(stem, 0), 0u);
    EXPECT_EQ(pending.size(), stem.size() + 6);
  }
}

// The three cases cover the three ways a name comes about: the caller's own, stem plus suffix
// ("stem" and ".in" give "stem.in"), and one made from the stem with six characters appended.
INSTANTIATE_TEST_SUITE_P(Cases, PipelineInputFile,
                         ::testing::Values(InputFileCase{"Named", 0, "in.txt", "in.txt"},
                                           InputFileCase{"Suffix", PEX_OUTNAME_SUFFIX | PEX_BIN_OUT, ".in",
                                                         "stem.in"},
                                           InputFileCase{"Fresh", 0, nullptr, nullptr}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PexTest, InputPipeFeedsTheFirstStage) {
  pex_pipeline *p = pex_create(PEX_PIPES, "pex_test", nullptr);
  FILE *feed = pex_open_input_pipe(p, 1);
  ASSERT_NE(feed, nullptr);
  EXPECT_GT(p->pending_in_fd, 0);
  // If a stage inherited the write end, cat would not see end of file after the parent had closed
  // its copy, and the pipeline would hang.
  EXPECT_NE(fcntl(fileno(feed), F_GETFD) & FD_CLOEXEC, 0) << "no stage may hold the write end";
  Args cat{"cat"};
  Args upper{"/bin/sh", "-c", "tr a-z A-Z"};
  int err = -1;
  ASSERT_EQ(pex_start(p, PEX_PATH_SEARCH, "cat", cat.get(), nullptr, nullptr, &err), nullptr);
  ASSERT_EQ(pex_start(p, PEX_FINAL_STAGE, "/bin/sh", upper.get(), kept("out"), nullptr, &err), nullptr);
  // Unlike a feed file, the stream of an input pipe stays with the caller across the starts, so it
  // is written to after both stages are running.
  std::fputs("piped in\n", feed);
  // Closing flushes the line and gives cat its end of file. It has to come before the status is
  // asked for, because the wait would otherwise be for a stage that is still reading.
  std::fclose(feed);
  int statuses[2];
  ASSERT_EQ(pex_get_status(p, 2, statuses), 1);
  pex_release(p);
  EXPECT_EQ(read_file(path("out")), "PIPED IN\n");
}

TEST_F(PexTest, InputMisuseIsRejected) {
  {
    pex_pipeline *p = pex_create(PEX_PIPES, "pex_test", nullptr);
    FILE *feed = pex_open_input_file(p, 0, kept("in"));
    ASSERT_NE(feed, nullptr);
    // Each refused call below starts from a cleared errno, so an EINVAL left by the previous call
    // cannot pass for a new one.
    errno = 0;
    EXPECT_EQ(pex_open_input_file(p, 0, kept("in2")), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // An opened input file blocks the pipe as well as a second file: a pipeline takes one input
    // source. The block below tries the same with the pipe opened first.
    EXPECT_EQ(pex_open_input_pipe(p, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    std::fclose(feed);  // no stage started: the caller closes it
    pex_release(p);
  }
  {
    pex_pipeline *p = pex_create(PEX_PIPES, "pex_test", nullptr);
    FILE *feed = pex_open_input_pipe(p, 0);
    ASSERT_NE(feed, nullptr);
    errno = 0;
    EXPECT_EQ(pex_open_input_file(p, 0, kept("in3")), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(pex_open_input_pipe(p, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    std::fclose(feed);
    pex_release(p);  // closes the pending read end
  }
  {
    pex_pipeline *p = pex_create(0, "pex_test", nullptr);
    errno = 0;
    EXPECT_EQ(pex_open_input_pipe(p, 0), nullptr) << "needs PEX_PIPES";
    EXPECT_EQ(errno, EINVAL);
    Args quiet{"/bin/sh", "-c", "exit 0"};
    int err = -1;
    // This pipeline has no input pending, neither before nor after the start, so the refusal that
    // follows comes from a stage having been started.
    ASSERT_EQ(pex_start(p, PEX_FINAL_STAGE, "/bin/sh", quiet.get(), nullptr, nullptr, &err), nullptr);
    errno = 0;
    EXPECT_EQ(pex_open_input_file(p, 0, kept("in4")), nullptr) << "a stage has started";
    EXPECT_EQ(errno, EINVAL);
    pex_release(p);
  }
  {
    // After a final stage nothing is pending: only the started stage refuses.
    pex_pipeline *p = pex_create(PEX_PIPES, "pex_test", nullptr);
    Args quiet{"/bin/sh", "-c", "exit 0"};
    int err = -1;
    ASSERT_EQ(pex_start(p, PEX_FINAL_STAGE, "/bin/sh", quiet.get(), nullptr, nullptr, &err), nullptr);
    ASSERT_EQ(p->pending_in_fd, -1);
    errno = 0;
    EXPECT_EQ(pex_open_input_pipe(p, 0), nullptr) << "a stage has started";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(p->pending_in_fd, -1);
    pex_release(p);
  }
  {
    // No unique name can be made from the stem: errno from mkstemps.
    pex_pipeline *p = pex_create(0, "pex_test", kept("no/such/dir/stem"));
    errno = 0;
    EXPECT_EQ(pex_open_input_file(p, 0, nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // A failed open leaves the pipeline as it was, with no name pending and no stream recorded, so
    // release has nothing to close or free for it.
    EXPECT_EQ(p->pending_in_file, nullptr);
    EXPECT_EQ(p->feed_stream, nullptr);
    pex_release(p);
  }
  {
    // The caller's name is never freed by the pipeline, also when the open
    // fails; nothing becomes pending.
    pex_pipeline *p = pex_create(0, "pex_test", nullptr);
    const std::string bad = path("no/such/dir/in");
    errno = 0;
    EXPECT_EQ(pex_open_input_file(p, 0, bad.c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(p->pending_in_file, nullptr);
    EXPECT_EQ(p->feed_stream, nullptr);
    pex_release(p);
  }
  // The refusals must come before any file is opened or created, so none of the names given to the
  // refused calls may exist.
  EXPECT_FALSE(exists(path("in2")));
  EXPECT_FALSE(exists(path("in3")));
  EXPECT_FALSE(exists(path("in4")));
}

TEST_F(PexTest, OutputStreamOfTheLastStage) {
  // Prints the numbers 0 to 2999, one per line. That is 20 + 270 + 3600 + 10000 = 13890 bytes, too
  // much for a single short read to pass as the whole output.
  Args count{"/bin/sh", "-c", "i=0; while [ $i -lt 3000 ]; do echo $i; i=$((i+1)); done"};
  std::string expected;
  for (int i = 0; i < 3000; ++i) expected += std::to_string(i) + "\n";
  Args quiet{"/bin/sh", "-c", "exit 0"};
  // The braces give both elements the type int, so that the list has one element type. The body
  // runs once with pipes and once with intermediate files.
  for (int flags : {int{PEX_PIPES}, 0}) {
    pex_pipeline *p = pex_create(flags, "pex_test", kept("stem"));
    errno = 0;
    EXPECT_EQ(pex_output_stream(p, 0), nullptr) << "nothing started yet";
    EXPECT_EQ(errno, 0);
    int err = -1;
    // The stage is started without PEX_FINAL_STAGE, which leaves its output pending. That pending
    // output is what pex_output_stream takes over.
    ASSERT_EQ(pex_start(p, 0, "/bin/sh", count.get(), nullptr, nullptr, &err), nullptr);
    FILE *out = pex_output_stream(p, 1);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(p->out_stream, out);
    EXPECT_EQ(p->pending_in_fd, -1);
    EXPECT_EQ(p->pending_in_file, nullptr);
    if (flags == 0) {
      EXPECT_EQ(p->waited_count, 1) << "an intermediate file is read only once its writer ended";
    }
    EXPECT_EQ(read_all(out), expected);
    // Handing out the stream ends the pipeline just as a final stage would: there is no input left
    // for a further stage. The refusal is not a system error, so the error number is 0.
    EXPECT_STREQ(pex_start(p, PEX_FINAL_STAGE, "/bin/sh", quiet.get(), nullptr, nullptr, &err),
                 "pipeline already complete");
    EXPECT_EQ(err, 0);
    int status = -1;
    EXPECT_EQ(pex_get_status(p, 1, &status), 1);
    EXPECT_EQ(status, 0);
    pex_release(p);  // closes the output stream
  }

  pex_pipeline *p = pex_create(PEX_PIPES, "pex_test", nullptr);
  int err = -1;
  ASSERT_EQ(pex_start(p, PEX_FINAL_STAGE, "/bin/sh", quiet.get(), nullptr, nullptr, &err), nullptr);
  // EDOM serves as a marker that none of these calls would produce. Finding it unchanged shows
  // that a null result for "no output" does not touch errno, which lets a caller tell it from a
  // failure.
  errno = EDOM;
  EXPECT_EQ(pex_output_stream(p, 0), nullptr) << "no output after a final stage";
  EXPECT_EQ(errno, EDOM);
  pex_release(p);
}

TEST_F(PexTest, CollectTimes) {
  // The argument is the processor time to use, checked below as at least 60000 microseconds, so 60
  // stands for milliseconds.
  Args burn{kChild, "burn", "60"};
  Args quiet{"/bin/sh", "-c", "exit 0"};
  pex_pipeline *p = pex_create(PEX_KEEP_TIMES, "pex_test", kept("stem"));
  int err = -1;
  ASSERT_EQ(pex_start(p, 0, kChild, burn.get(), nullptr, nullptr, &err), nullptr);
  ASSERT_EQ(pex_start(p, PEX_FINAL_STAGE, "/bin/sh", quiet.get(), nullptr, nullptr, &err), nullptr);
  pex_times times[3];
  // A pattern is put in first, so that a record left unwritten differs visibly from one that was
  // set to zero.
  std::memset(times, 0xab, sizeof times);
  // Three records are asked for with two stages. The call waits for both stages, fills two records
  // and zeroes the third.
  ASSERT_EQ(pex_collect_times(p, 3, times), 1);
  EXPECT_EQ(p->waited_count, 2);
  // User and system time are added, since the split between them is up to the system. Widening to
  // 64 bits first keeps the multiplication by a million from overflowing: 0 s and 61000 us give
  // 61000, and 1 s and 5 us give 1000005.
  const uint64_t burnt =
      (uint64_t{times[0].user_sec} + times[0].sys_sec) * 1000000u + times[0].user_usec + times[0].sys_usec;
  EXPECT_GE(burnt, 60000u);
  EXPECT_LT(times[1].user_usec, 1000000u);
  EXPECT_EQ(times[2].user_sec, 0u);
  EXPECT_EQ(times[2].user_usec, 0u);
  EXPECT_EQ(times[2].sys_sec, 0u);
  EXPECT_EQ(times[2].sys_usec, 0u);

  pex_times one[2];
  std::memset(one, 0xab, sizeof one);
  // The second request needs no new wait. It copies the stored record, so the first entry must be
  // the same bytes as before.
  ASSERT_EQ(pex_collect_times(p, 1, one), 1);
  EXPECT_EQ(std::memcmp(&one[0], &times[0], sizeof one[0]), 0);
  EXPECT_EQ(one[1].user_sec, 0xababababu) << "only n_entries records are written";
  pex_release(p);

  pex_pipeline *no_times = pex_create(0, "pex_test", nullptr);
  ASSERT_EQ(pex_start(no_times, PEX_FINAL_STAGE, "/bin/sh", quiet.get(), nullptr, nullptr, &err), nullptr);
  // Times were not kept, so there is nothing to return and the result is 0. The wait is still a
  // side effect of the call, and its status remains available to the pipeline.
  EXPECT_EQ(pex_collect_times(no_times, 1, times), 0);
  EXPECT_EQ(no_times->waited_count, 1) << "the stage was waited for all the same";
  pex_release(no_times);
}

TEST_F(PexTest, GetStatusCopiesAndPads) {
  pex_pipeline *empty = pex_create(0, "pex_test", nullptr);
  // A start value other than 0, so the zeros below must have been written by the call although no
  // stage exists.
  int none[3] = {7, 7, 7};
  EXPECT_EQ(pex_get_status(empty, 3, none), 1);
  EXPECT_EQ(none[0], 0);
  EXPECT_EQ(none[1], 0);
  EXPECT_EQ(none[2], 0);
  EXPECT_EQ(empty->statuses, nullptr) << "nothing to wait for allocates nothing";
  pex_release(empty);

  pex_pipeline *p = pex_create(PEX_PIPES, "pex_test", nullptr);
  Args one{"/bin/sh", "-c", "exit 1"};
  Args two{"/bin/sh", "-c", "exit 2"};
  // The shell kills itself, so its wait status carries a signal number instead of an exit code.
  // The tests look at raw wait statuses and so use WIFSIGNALED and WTERMSIG.
  Args killed{"/bin/sh", "-c", "kill -9 $$"};
  int err = -1;
  ASSERT_EQ(pex_start(p, 0, "/bin/sh", one.get(), nullptr, nullptr, &err), nullptr);
  ASSERT_EQ(pex_start(p, 0, "/bin/sh", two.get(), nullptr, nullptr, &err), nullptr);
  ASSERT_EQ(pex_start(p, PEX_FINAL_STAGE, "/bin/sh", killed.get(), nullptr, nullptr, &err), nullptr);
  int more[5] = {-1, -1, -1, -1, -1};
  // Five entries for three stages: the first three get the statuses in start order and the other
  // two are padded with 0.
  ASSERT_EQ(pex_get_status(p, 5, more), 1);
  EXPECT_EQ(more[0], exit_status(1));
  EXPECT_EQ(more[1], exit_status(2));
  EXPECT_TRUE(WIFSIGNALED(more[2]));
  EXPECT_EQ(WTERMSIG(more[2]), SIGKILL);
  EXPECT_EQ(more[3], 0);
  EXPECT_EQ(more[4], 0);
  int fewer[3] = {-1, -1, -1};
  // By now the children are reaped, so this call can only copy what was stored. It asks for two
  // entries of a three-element array, and the third must keep its -1.
  ASSERT_EQ(pex_get_status(p, 2, fewer), 1);
  EXPECT_EQ(fewer[0], exit_status(1));
  EXPECT_EQ(fewer[1], exit_status(2));
  EXPECT_EQ(fewer[2], -1);
  pex_release(p);
}

TEST_F(PexTest, StagesStartedAfterAWaitAreWaitedForNext) {
  pex_pipeline *p = pex_create(0, "pex_test", kept("stem"));
  Args first{"/bin/sh", "-c", "echo a; exit 4"};
  Args second{"/bin/sh", "-c", "cat; exit 6"};
  int err = -1;
  ASSERT_EQ(pex_start(p, 0, "/bin/sh", first.get(), nullptr, nullptr, &err), nullptr);
  int status[2] = {-1, -1};
  // Waits for the first stage while the pipeline is still open. Its exit code of 4 is a status and
  // not a failed wait, so the call succeeds and a further stage can be started.
  ASSERT_EQ(pex_get_status(p, 1, status), 1);
  EXPECT_EQ(status[0], exit_status(4));
  ASSERT_EQ(pex_start(p, PEX_FINAL_STAGE, "/bin/sh", second.get(), kept("out"), nullptr, &err), nullptr);
  // The stored status of the first stage must survive while room is made for the second, and only
  // the newly started stage is waited for.
  ASSERT_EQ(pex_get_status(p, 2, status), 1);
  EXPECT_EQ(status[0], exit_status(4));
  EXPECT_EQ(status[1], exit_status(6));
  pex_release(p);
  EXPECT_EQ(read_file(path("out")), "a\n");
}

// ==== The one-shot run ====================================================

TEST_F(PexTest, RunOncePassesTheWaitStatus) {
  Args args{"sh", "-c", "exit 3"};
  int status = -1;
  int err = -1;
  EXPECT_EQ(pex_run_once(PEX_FINAL_STAGE | PEX_PATH_SEARCH, "sh", args.get(), "pex_test", nullptr, nullptr,
                         &status, &err),
            nullptr);
  EXPECT_EQ(err, 0);
  // The status is passed on in the raw form of wait, where the exit code sits in the second byte:
  // 3 << 8 is 768. A caller needs WEXITSTATUS to get the 3 back.
  EXPECT_EQ(status, 3 << 8);
}

TEST_F(PexTest, RunOnceOfAMissingProgram) {
  if (!vok_test::spawn_reports_exec_failure()) GTEST_SKIP() << vok_test::kSpawnProbeSkip;
  Args args{"vok-pex-no-such-program"};
  // A recognisable value that must survive: when the start fails there is no stage whose status
  // could be stored.
  int status = 4242;
  int err = -1;
  EXPECT_STREQ(pex_run_once(PEX_FINAL_STAGE | PEX_PATH_SEARCH, "vok-pex-no-such-program", args.get(),
                            "pex_test", nullptr, nullptr, &status, &err),
               "posix_spawnp");
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(status, 4242) << "no status is written";
}

TEST_F(PexTest, RunOnceMiddleStageOutputIsDeleted) {
  const std::string out = path("mid.out");
  const std::string copy = path("copy");
  // In sh -c the first word after the script is $0, so "sh" fills that place and out and copy
  // become $1 and $2. The stage copies its own output while the file still exists, since the run
  // deletes it before it returns.
  Args args{"/bin/sh", "-c", "echo written; cp \"$1\" \"$2\"", "sh", out, copy};
  int status = -1;
  int err = -1;
  EXPECT_EQ(pex_run_once(0, "/bin/sh", args.get(), "pex_test", out.c_str(), nullptr, &status, &err), nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(copy), "written\n") << "the stage wrote out_name";
  EXPECT_FALSE(exists(out)) << "the file was recorded for deletion";
}

TEST_F(PexTest, RunOnceWithOutputAndErrorFiles) {
  Args args{"/bin/sh", "-c", "echo out; echo err >&2; exit 9"};
  int status = -1;
  int err = -1;
  EXPECT_EQ(pex_run_once(PEX_FINAL_STAGE, "/bin/sh", args.get(), "pex_test", kept("out"), kept("err"),
                         &status, &err),
            nullptr);
  EXPECT_EQ(status, exit_status(9));
  EXPECT_EQ(read_file(path("out")), "out\n");
  EXPECT_EQ(read_file(path("err")), "err\n");
}

TEST_F(PexTest, RunOnceWhoseWaitFails) {
  // With SIGCHLD ignored the system reaps children itself, so the wait finds
  // no child.
  struct sigaction ignore {};
  // Saved so that the handling of SIGCHLD can be put back. It applies to the whole process, and
  // later tests depend on children staying waitable.
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
  Args args{"/bin/sh", "-c", "exit 0"};
  int status = -1;
  int err = -1;
  const char *msg =
      pex_run_once(PEX_FINAL_STAGE, "/bin/sh", args.get(), "pex_test", nullptr, nullptr, &status, &err);
  // Restored before the result is checked, so that the setting is back whatever the checks find.
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_STREQ(msg, "pex_get_status failed");
  // The start itself succeeded and stored 0. The later failure is reported by the message alone,
  // so a caller has to look at the message and not at the error number.
  EXPECT_EQ(err, 0);
}

// What pex_run_notified's callback saw.
struct Notified {
  int calls = 0;
  pid_t pid = 0;
  bool unreaped = false;  // the stage had not been waited for yet
};

// Called by pex_run_notified with the context pointer given to it. It counts its calls and keeps
// the process id, and the tests compare these after the run has returned.
void note_started(pid_t pid, void *context) {
  auto *seen = static_cast<Notified *>(context);
  ++seen->calls;
  seen->pid = pid;
  siginfo_t info{};
  // WNOWAIT leaves the child waitable, so the run's own wait still finds it. WNOHANG makes the
  // call return 0 at once even while the stage is running, and it fails only if there is no such
  // child any more, that is, if the stage was already reaped.
  seen->unreaped = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST_F(PexTest, RunNotifiedReportsTheStageBeforeWaitingForIt) {
  const std::string pid_file = path("pid");
  // The shell writes its own process id to the file, which gives an independent value to compare
  // with the one the callback was told.
  Args args{"/bin/sh", "-c", "echo $$ > \"$1\"; exit 5", "sh", pid_file};
  Notified seen;
  int status = -1;
  int err = -1;
  EXPECT_EQ(pex_run_notified(PEX_FINAL_STAGE, "/bin/sh", args.get(), "pex_test", nullptr, nullptr,
                             note_started, &seen, &status, &err),
            nullptr);
  EXPECT_EQ(status, exit_status(5));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(std::to_string(seen.pid) + "\n", read_file(pid_file)) << "the process id of another process";
  EXPECT_TRUE(seen.unreaped) << "told after the stage was waited for";
}

TEST_F(PexTest, RunNotifiedTellsNothingWhenTheStartFails) {
  if (!vok_test::spawn_reports_exec_failure()) GTEST_SKIP() << vok_test::kSpawnProbeSkip;
  Args args{"vok-pex-no-such-program"};
  Notified seen;
  int status = 4242;
  int err = -1;
  EXPECT_STREQ(pex_run_notified(PEX_FINAL_STAGE | PEX_PATH_SEARCH, "vok-pex-no-such-program", args.get(),
                                "pex_test", nullptr, nullptr, note_started, &seen, &status, &err),
               "posix_spawnp");
  // There is no process to report, so the callback must not be called at all, not even with an
  // invalid process id.
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(status, 4242);
}

// ==== Call order and failures through the recording table ================

TEST_F(RecordedTest, CallOrderWithPipes) {
  make(PEX_PIPES);
  const int r1 = start_quiet_middle();
  // nth returns a copy, and binding it to a const reference keeps that copy alive for the rest of
  // the test. It does not point into the log, so later calls cannot invalidate it.
  const Call &pipe1 = rec_.nth("make_pipe", 0);
  EXPECT_EQ(pipe1.results[0], r1);
  const int w1 = pipe1.results[1];
  int err = -1;
  ASSERT_EQ(start_cat(0, nullptr, nullptr, &err), nullptr);
  // Read before the next start, because that start hands the descriptor to its stage and the
  // pipeline then forgets it.
  const int r2 = p_->pending_in_fd;
  const int w2 = rec_.nth("make_pipe", 1).results[1];
  ASSERT_EQ(start_cat(PEX_FINAL_STAGE, nullptr, nullptr, &err), nullptr);
  int statuses[3];
  ASSERT_EQ(pex_get_status(p_, 3, statuses), 1);
  release();

  // Three stages need two pipes, and the final stage makes none. The waits come after the last
  // start, since stages joined by pipes have to run side by side.
  EXPECT_EQ(rec_.ops(),
            (std::vector<std::string>{"make_pipe", "spawn_child", "make_pipe", "spawn_child", "spawn_child",
                                      "wait_child", "wait_child", "wait_child", "release"}));
  // Each row is input, output, error and the descriptor the child must not keep. The first stage
  // reads standard input, writes w1 and must drop r1, the read end of its own output pipe; without
  // that, its writes would not fail after the reader had gone.
  EXPECT_EQ(rec_.nth("spawn_child", 0).args, (std::vector<int>{0, w1, 2, r1}));
  EXPECT_EQ(rec_.nth("spawn_child", 1).args, (std::vector<int>{r1, w2, 2, r2}));
  // The final stage reads r2 and writes to standard output. It has no output pipe of its own, so
  // there is nothing to drop and the last value is -1.
  EXPECT_EQ(rec_.nth("spawn_child", 2).args, (std::vector<int>{r2, 1, 2, -1}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rec_.nth("wait_child", i).args[1], 0) << "no SIGTERM for a normal wait";
    EXPECT_EQ(rec_.nth("wait_child", i).args[2], 0) << "no times without PEX_KEEP_TIMES";
  }
  EXPECT_TRUE(rec_.closes().empty()) << "spawn_child closed the parent's copies itself";
}

TEST_F(RecordedTest, CallOrderWithIntermediateFiles) {
  const std::string stem = path("stem");
  make(PEX_KEEP_TIMES, stem.c_str());
  start_quiet_middle(PEX_BIN_OUT);
  // Copied now, because the next start takes the name over and release deletes the file. The copy
  // is needed for the comparisons with the log afterwards.
  const std::string temp = p_->pending_in_file;
  int err = -1;
  ASSERT_EQ(start_cat(PEX_FINAL_STAGE | PEX_BIN_IN | PEX_OUT_APPEND, kept("out"), nullptr, &err), nullptr);
  int statuses[2];
  ASSERT_EQ(pex_get_status(p_, 2, statuses), 1);
  release();
  // With files the stages run one after another. The second start waits for the first stage before
  // it opens the file that stage wrote, then opens its own output. Reading earlier could see an
  // incomplete file.
  EXPECT_EQ(rec_.ops(), (std::vector<std::string>{"open_output", "spawn_child", "wait_child", "open_input",
                                                  "open_output", "spawn_child", "wait_child", "release"}));
  const Call &temp_open = rec_.nth("open_output", 0);
  EXPECT_EQ(temp_open.path, temp);
  EXPECT_EQ(temp_open.flags, 0) << "an intermediate file is truncated";
  EXPECT_EQ(rec_.nth("open_input", 0).path, temp);
  EXPECT_EQ(rec_.nth("open_input", 0).flags, 1) << "byte mode from PEX_BIN_IN";
  EXPECT_EQ(rec_.nth("open_output", 1).flags, 1) << "append mode from PEX_OUT_APPEND";
  // The only descriptor that differs from the standard ones is the file just opened for the
  // output. No pipe is involved, so the last value is -1 for both stages.
  EXPECT_EQ(rec_.nth("spawn_child", 0).args, (std::vector<int>{0, temp_open.results[0], 2, -1}));
  EXPECT_EQ(
      rec_.nth("spawn_child", 1).args,
      (std::vector<int>{rec_.nth("open_input", 0).results[0], rec_.nth("open_output", 1).results[0], 2, -1}));
  EXPECT_EQ(rec_.nth("wait_child", 0).args[2], 1) << "times are kept";
  EXPECT_FALSE(exists(temp));
}

// Each byte-mode flag reaches the operation it belongs to, and only that one.
struct ByteModeCase {
  const char *name;
  int create_flags = 0;
  bool after_intermediate_file = false;  // a middle stage writing an intermediate file runs first
  int stage_flags;
  bool out_file = false;
  bool err_file = false;
  // Covers just the calls of the one start under test. Operations without a byte mode, such as
  // spawn_child, do not appear in it.
  std::vector<std::string> expected;  // "op byte_mode" of the start's calls
};

// GoogleTest finds this through the argument's namespace when it prints the parameter of a case.
// Without it the output would be a dump of the structure's bytes.
void PrintTo(const ByteModeCase &c, std::ostream *os) { *os << c.name; }

class StartByteModes : public RecordedTest, public ::testing::WithParamInterface<ByteModeCase> {};

TEST_P(StartByteModes, ComeFromTheirOwnFlag) {
  const ByteModeCase &c = GetParam();
  make(c.create_flags, kept("stem"));
  if (c.after_intermediate_file) start_quiet_middle();
  // Taken after the setup, so the open_output call of the preceding middle stage does not count as
  // one of the calls under test.
  const size_t mark = rec_.calls.size();
  int err = -1;
  ASSERT_EQ(pex_start(p_, c.stage_flags, "/bin/sh", quiet_.get(), c.out_file ? kept("out") : nullptr,
                      c.err_file ? kept("err") : nullptr, &err),
            nullptr);
  EXPECT_EQ(rec_.byte_modes(mark), c.expected);
  if (c.stage_flags & PEX_STDERR_TO_PIPE) {
    FILE *errors = pex_error_stream(p_, 0);
    ASSERT_NE(errors, nullptr);
    EXPECT_EQ(read_all(errors), "");
  }
}

// The Text cases set the byte-mode flags that do not belong to the operation. A start that looked
// at the wrong flag would then give 1 where 0 is expected. With PEX_FINAL_STAGE no output pipe is
// made, so the single make_pipe in the error pipe cases is the error pipe.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartByteModes,
    ::testing::Values(
        ByteModeCase{.name = "OutputPipe",
                     .create_flags = PEX_PIPES,
                     .stage_flags = PEX_BIN_OUT,
                     .expected = {"make_pipe 1"}},
        ByteModeCase{.name = "OutputPipeText",
                     .create_flags = PEX_PIPES,
                     .stage_flags = PEX_BIN_IN | PEX_BIN_ERR,
                     .expected = {"make_pipe 0"}},
        ByteModeCase{.name = "ErrorPipe",
                     .create_flags = PEX_PIPES,
                     .stage_flags = PEX_FINAL_STAGE | PEX_STDERR_TO_PIPE | PEX_BIN_ERR,
                     .expected = {"make_pipe 1"}},
        ByteModeCase{.name = "ErrorPipeText",
                     .create_flags = PEX_PIPES,
                     .stage_flags = PEX_FINAL_STAGE | PEX_STDERR_TO_PIPE | PEX_BIN_OUT | PEX_BIN_IN,
                     .expected = {"make_pipe 0"}},
        ByteModeCase{.name = "OutputFile",
                     .stage_flags = PEX_FINAL_STAGE | PEX_BIN_OUT,
                     .out_file = true,
                     .err_file = true,
                     .expected = {"open_output 1", "open_output 0"}},
        ByteModeCase{.name = "ErrorFile",
                     .stage_flags = PEX_FINAL_STAGE | PEX_BIN_ERR,
                     .out_file = true,
                     .err_file = true,
                     .expected = {"open_output 0", "open_output 1"}},
        ByteModeCase{.name = "IntermediateFile", .stage_flags = PEX_BIN_OUT, .expected = {"open_output 1"}},
        ByteModeCase{.name = "IntermediateFileText",
                     .stage_flags = PEX_BIN_IN | PEX_BIN_ERR,
                     .expected = {"open_output 0"}},
        ByteModeCase{.name = "PendingFile",
                     .after_intermediate_file = true,
                     .stage_flags = PEX_FINAL_STAGE | PEX_BIN_IN,
                     .expected = {"open_input 1"}},
        ByteModeCase{.name = "PendingFileText",
                     .after_intermediate_file = true,
                     .stage_flags = PEX_FINAL_STAGE | PEX_BIN_OUT | PEX_BIN_ERR,
                     .expected = {"open_input 0"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RecordedTest, StreamByteModes) {
  make(PEX_PIPES);
  // Any nonzero value may be given; 4 checks that it is reduced to 1 before it reaches the table.
  FILE *feed = pex_open_input_pipe(p_, 4);
  ASSERT_NE(feed, nullptr);
  EXPECT_EQ(rec_.byte_modes(), (std::vector<std::string>{"make_pipe 1", "stream_for_write 1"}))
      << "any nonzero byte_mode is passed as 1";
  std::fclose(feed);
  start_quiet_middle(PEX_STDERR_TO_PIPE);
  const size_t mark = rec_.calls.size();
  FILE *out = pex_output_stream(p_, 1);
  FILE *errors = pex_error_stream(p_, 0);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(errors, nullptr);
  // The two streams are asked for with different modes, 1 and 0, so a mode carried over from the
  // other stream or from the start would show.
  EXPECT_EQ(rec_.byte_modes(mark), (std::vector<std::string>{"stream_for_read 1", "stream_for_read 0"}));
  EXPECT_EQ(read_all(out), "");
  EXPECT_EQ(read_all(errors), "");
}

// ---- Failed starts -------------------------------------------------------
// One table of starts that fail, keyed by the message the start returns.
// Each case sets a pipeline up through the recording table, makes one start
// fail, and checks the message and error number, the operations the start
// called and the descriptors it closed, the descriptors pex_release closes
// after it, and what the pipeline holds in between. Descriptors are named:
// "pending" and "err_pending" are the pipeline's pending read end and error
// pipe read end before the start, "pipe1.r" and "pipe1.w" the ends of the
// second pipe made, "in0" and "out0" what the first open_input and the first
// open_output returned; a number stands for itself.

// What runs before the failing start.
enum class Setup {
  None,
  QuietMiddle,  // a middle stage that exits at once, with setup_flags
  QuietFinal,   // a final stage that exits at once
  FeedFile,     // pex_open_input_file on feed, with a line written to it
  FeedPipe,     // pex_open_input_pipe; its stream is closed after the start
};

// The program of the failing start.
enum class Prog {
  Cat,            // "cat", with PEX_PATH_SEARCH added to stage_flags
  Quiet,          // /bin/sh exiting at once
  Missing,        // a name found nowhere in PATH
  NotExecutable,  // a file in the test directory without execute permission
};

// A failure the recording table injects: the nth call of op returns err.
struct Injected {
  // A null op means that nothing is injected, and the case then fails for a real reason such as a
  // missing directory. nth also counts the calls of the setup.
  const char *op = nullptr;
  int nth = 0;
  int err = 0;
};

// Different from 0 and from the error numbers the table expects, so "nothing was stored" can be
// told apart from "0 was stored".
constexpr int kUntouched = 4242;  // *err_code before the start

// Designated initialisers require the cases to name members in this order. The members without a
// default, such as message, name, err, pending_in_fd and stage_count, are the ones each case has
// to state.
struct StartFailureCase {
  const char *message;  // what the start returns
  const char *name;
  int create_flags = 0;
  const char *stem = nullptr;  // under the test directory
  Setup setup = Setup::None;
  int setup_flags = 0;
  const char *feed = nullptr;  // under the test directory, or an absolute path
  bool remove_feed = false;    // the feed file is deleted before the start
  Injected fail = {};
  Prog prog = Prog::Cat;
  int stage_flags = 0;
  const char *out_name = nullptr;                // under the test directory; a suffix as it is
  const char *err_name = nullptr;                // under the test directory
  int err;                                       // kUntouched: no error number is stored
  std::vector<std::string> ops = {};             // the start's operations
  // Compared in order as well as in content. The names are resolved after the start, when the
  // descriptors they stand for have been made.
  std::vector<std::string> closes = {};          // closed by the start
  std::vector<std::string> release_closes = {};  // closed by pex_release afterwards
  const char *pending_in_fd;                     // after the start
  const char *err_pipe_fd = "-1";                // after the start
  int stage_count;
  int waited_count = -1;                     // -1: not checked
  int temp_count = -1;                       // -1: not checked; each file exists until pex_release
  bool keeps_pending_file = false;           // the pending input file stays as it was
  bool no_err_file = false;                  // no file "err" is made in the test directory
  const char *output_path = nullptr;         // the path the first open_output got; null: not checked
  std::vector<std::string> spawn_args = {};  // in, out, err, child_close of the failed spawn_child
};

void PrintTo(const StartFailureCase &c, std::ostream *os) { *os << c.message << " (" << c.name << ")"; }

class StartFailure : public RecordedTest, public ::testing::WithParamInterface<StartFailureCase> {
 protected:
  // The descriptor a name of the table stands for.
  int fd_named(const std::string &name) const {
    // The remembered values are used and not the pipeline's current ones, because the start under
    // test may already have set those to -1.
    if (name == "pending") return pending_;
    if (name == "err_pending") return err_pending_;
    // Index 1 is the second pipe of the test. The first one comes from the setup, as a middle
    // stage's output or as the feed pipe, so these names fit only cases that made one pipe before
    // the start.
    if (name == "pipe1.r") return rec_.nth("make_pipe", 1).results[0];
    if (name == "pipe1.w") return rec_.nth("make_pipe", 1).results[1];
    if (name == "in0") return rec_.nth("open_input", 0).results[0];
    if (name == "out0") return rec_.nth("open_output", 0).results[0];
    // Handles "-1", "0", "1" and the like. A misspelt name makes std::stoi throw, which fails the
    // case instead of comparing with a wrong number.
    return std::stoi(name);
  }

  // The descriptors passed to the last spawn_child.
  std::vector<int> last_spawn_args() const {
    // Each spawn_child entry overwrites the one before, so the last one remains. Without such a
    // call the result is empty, and a comparison with the expected arguments fails.
    std::vector<int> args;
    for (const Call &call : rec_.calls)
      if (call.op == "spawn_child") args = call.args;
    return args;
  }

  std::vector<int> fds_named(const std::vector<std::string> &names) const {
    std::vector<int> fds;
    for (const std::string &name : names) fds.push_back(fd_named(name));
    return fds;
  }

  // Runs the case's setup; the stream of a feed pipe is left to the caller.
  FILE *set_up(const StartFailureCase &c) {
    make(c.create_flags, c.stem != nullptr ? kept(c.stem) : nullptr);
    FILE *feed_pipe = nullptr;
    switch (c.setup) {
      case Setup::None:
        break;
      case Setup::QuietMiddle:
        start_quiet_middle(c.setup_flags);
        break;
      case Setup::QuietFinal: {
        int err = -1;
        EXPECT_EQ(pex_start(p_, PEX_FINAL_STAGE, "/bin/sh", quiet_.get(), nullptr, nullptr, &err), nullptr);
        break;
      }
      case Setup::FeedFile: {
        // An absolute path such as "/dev/full" is taken as it is, and other names are placed in
        // the test directory. kept makes the string last, which matters because the pipeline holds
        // the caller's pointer until the start.
        const char *name = c.feed[0] == '/' ? c.feed : kept(c.feed);
        FILE *feed = pex_open_input_file(p_, 0, name);
        EXPECT_NE(feed, nullptr);
        // Such a short text stays in the stream's buffer, so writing to /dev/full is not noticed
        // here. The error appears when the start closes the stream, which is the failure this case
        // wants.
        if (feed != nullptr) std::fputs("cannot be flushed\n", feed);
        // The open stream is not affected by the removal, so closing it succeeds. The start then
        // opens the file by name and gets ENOENT.
        if (c.remove_feed) std::remove(name);
        break;
      }
      case Setup::FeedPipe:
        feed_pipe = pex_open_input_pipe(p_, 0);
        EXPECT_NE(feed_pipe, nullptr);
        break;
    }
    // Remembered before the failing start, which may close these descriptors and reset the fields.
    // fd_named later uses them for "pending" and "err_pending".
    pending_ = p_->pending_in_fd;
    err_pending_ = p_->err_pipe_fd;
    return feed_pipe;
  }

  const char *start(const StartFailureCase &c, int *err) {
    // A suffix has to reach the pipeline unchanged, while other output names are placed in the
    // test directory. A null name stays null and means that no name was given.
    const char *out_name =
        c.out_name == nullptr || (c.stage_flags & PEX_OUTNAME_SUFFIX) != 0 ? c.out_name : kept(c.out_name);
    const char *err_name = c.err_name != nullptr ? kept(c.err_name) : nullptr;
    switch (c.prog) {
      case Prog::Cat:
        return start_cat(c.stage_flags, out_name, err_name, err);
      case Prog::Quiet:
        return pex_start(p_, c.stage_flags, "/bin/sh", quiet_.get(), out_name, err_name, err);
      case Prog::Missing:
        return pex_start(p_, c.stage_flags, "vok-pex-no-such-program", missing_.get(), out_name, err_name,
                         err);
      // The file has a valid first line and lacks only the execute permission, so the real spawn
      // is refused with EACCES and not with ENOENT. That refusal holds for the superuser too,
      // since no execute bit is set.
      case Prog::NotExecutable: {
        const std::string plain = path("plain");
        write_file(plain, "#!/bin/sh\n");
        chmod(plain.c_str(), 0644);
        Args args{plain};
        return pex_start(p_, c.stage_flags, plain.c_str(), args.get(), out_name, err_name, err);
      }
    }
    return nullptr;
  }

  int pending_ = -1;
  int err_pending_ = -1;
  Args missing_{"vok-pex-no-such-program"};
};

// The checks come in three steps: what the start returned and called, what the pipeline holds
// afterwards, and what release closes and deletes. Together they show that a descriptor is closed
// by the start or kept for release, but not both and not neither.
TEST_P(StartFailure, ReportsAndClosesWhatTheStartOpened) {
  const StartFailureCase &c = GetParam();
  if (c.feed != nullptr && c.feed[0] == '/' && !exists(c.feed))
    GTEST_SKIP() << "no " << c.feed << " to make the close of the feed stream fail";
  if ((c.prog == Prog::Missing || c.prog == Prog::NotExecutable) && !vok_test::spawn_reports_exec_failure())
    GTEST_SKIP() << vok_test::kSpawnProbeSkip;
  FILE *feed_pipe = set_up(c);
  // set_up returns a value and so cannot use fatal assertions. This line ends the test if one of
  // its checks failed, before a half-built pipeline is used.
  ASSERT_FALSE(HasFailure()) << "setup";
  const char *pending_file = p_->pending_in_file;
  const int stages_before = p_->stage_count;
  const size_t mark = rec_.calls.size();
  // Registered after the setup, but nth still counts from the beginning. For
  // "ErrorPipeCannotBeMade" the setup made pipe 1 and the start makes pipe 2 for the output, so
  // nth = 3 hits the error pipe.
  if (c.fail.op != nullptr) rec_.fail(c.fail.op, c.fail.nth, c.fail.err);

  int err = kUntouched;
  EXPECT_STREQ(start(c, &err), c.message);
  EXPECT_EQ(err, c.err);
  EXPECT_EQ(rec_.ops(mark), c.ops);
  // The closed numbers are compared with the names resolved now, since "pipe1.w" or "out0" exist
  // in the log only once the start has run.
  EXPECT_EQ(rec_.closes(mark), fds_named(c.closes));
  EXPECT_EQ(p_->pending_in_fd, fd_named(c.pending_in_fd));
  EXPECT_EQ(p_->err_pipe_fd, fd_named(c.err_pipe_fd));
  EXPECT_EQ(p_->stage_count, c.stage_count);
  EXPECT_EQ(p_->stage_count, stages_before) << "a failed start records no stage";
  EXPECT_EQ(p_->feed_stream, nullptr) << "the feed stream is gone and never closed again";
  if (c.waited_count >= 0) {
    EXPECT_EQ(p_->waited_count, c.waited_count);
  }
  if (c.keeps_pending_file) {
    // Compares pointers: after a failed open the pipeline must still hold the same string, neither
    // freed nor replaced.
    EXPECT_EQ(p_->pending_in_file, pending_file) << "the pending input file stays";
  }
  if (c.no_err_file) {
    EXPECT_FALSE(exists(path("err")));
  }
  if (c.output_path != nullptr) {
    EXPECT_EQ(rec_.nth("open_output", 0).path, c.output_path);
  }
  if (!c.spawn_args.empty()) {
    EXPECT_EQ(last_spawn_args(), fds_named(c.spawn_args));
  }
  std::vector<std::string> temps;
  if (c.temp_count >= 0) {
    ASSERT_EQ(p_->temp_count, c.temp_count);
    if (c.temp_count > 0) {
      EXPECT_NE(p_->pending_in_file, nullptr) << "the intermediate file stays pending";
    }
    for (int i = 0; i < p_->temp_count; ++i) {
      // The names are copied because release frees the originals, and they are needed once more
      // afterwards to see that the files are gone.
      temps.emplace_back(p_->temp_names[i]);
      EXPECT_TRUE(exists(temps.back())) << temps.back();
    }
  }

  // Closing the feed pipe's stream writes nothing into the broken pipe: nothing
  // is buffered.
  if (feed_pipe != nullptr) std::fclose(feed_pipe);
  // A second mark, so the closes made by the failing start are not counted again as closes made by
  // release.
  const size_t before_release = rec_.calls.size();
  release();
  EXPECT_EQ(rec_.closes(before_release), fds_named(c.release_closes));
  for (const std::string &temp : temps) EXPECT_FALSE(exists(temp)) << temp;
}

// While a middle stage's error pipe is still held, a further start is
// refused, with or without an error file of its own.
StartFailureCase error_pipe_still_held(const char *name, const char *err_name) {
  return {.message = "PEX_STDERR_TO_PIPE used in the middle of pipeline",
          .name = name,
          .create_flags = PEX_PIPES,
          .setup = Setup::QuietMiddle,
          .setup_flags = PEX_STDERR_TO_PIPE,
          .stage_flags = PEX_FINAL_STAGE,
          .out_name = "out",
          .err_name = err_name,
          .err = 0,
          .ops = {"open_output", "close_fd", "close_fd"},
          .closes = {"pending", "out0"},
          .release_closes = {"err_pending"},
          .pending_in_fd = "-1",
          .err_pipe_fd = "err_pending",
          .stage_count = 1,
          .no_err_file = true};
}

// As a worked case, "SpawnFailureClosesAllThree" makes a pipe and opens the error file before the
// spawn fails. The start then closes its input, the write end pipe1.w and the error file out0, in
// that order. The read end pipe1.r has already become the pending input, so it stays with the
// pipeline and is closed at release.
INSTANTIATE_TEST_SUITE_P(
    Messages, StartFailure,
    ::testing::Values(StartFailureCase{.message = "closing pipeline input file",
                                       .name = "ClosingTheFeedStreamFails",
                                       .setup = Setup::FeedFile,
                                       .feed = "/dev/full",
                                       .stage_flags = PEX_FINAL_STAGE,
                                       .err = kUntouched,
                                       .pending_in_fd = "0",
                                       .stage_count = 0},
                      StartFailureCase{.message = "wait",
                                       .name = "WaitBeforeReadingThePendingFileFails",
                                       .stem = "stem",
                                       .setup = Setup::QuietMiddle,
                                       .fail = {.op = "wait_child", .nth = 1, .err = ECHILD},
                                       .stage_flags = PEX_FINAL_STAGE,
                                       .err = ECHILD,
                                       .ops = {"wait_child"},
                                       .pending_in_fd = "0",
                                       .stage_count = 1,
                                       .waited_count = 1},
                      StartFailureCase{.message = "open temporary file",
                                       .name = "PendingFileCannotBeOpened",
                                       .stem = "stem",
                                       .setup = Setup::QuietMiddle,
                                       .fail = {.op = "open_input", .nth = 1, .err = EACCES},
                                       .stage_flags = PEX_FINAL_STAGE,
                                       .err = EACCES,
                                       .ops = {"wait_child", "open_input"},
                                       .pending_in_fd = "0",
                                       .stage_count = 1,
                                       .keeps_pending_file = true},
                      StartFailureCase{.message = "open temporary file",
                                       .name = "PendingInputFileRemovedBeforeTheStart",
                                       .setup = Setup::FeedFile,
                                       .feed = "in",
                                       .remove_feed = true,
                                       .stage_flags = PEX_FINAL_STAGE,
                                       .err = ENOENT,
                                       .ops = {"open_input"},
                                       .pending_in_fd = "0",
                                       .stage_count = 0,
                                       .keeps_pending_file = true},
                      StartFailureCase{.message = "pipeline already complete",
                                       .name = "StartAfterTheFinalStage",
                                       .create_flags = PEX_PIPES,
                                       .setup = Setup::QuietFinal,
                                       .prog = Prog::Quiet,
                                       .err = 0,
                                       .pending_in_fd = "-1",
                                       .stage_count = 1},
                      StartFailureCase{.message = "open temporary output file",
                                       .name = "FinalOutputFileCannotBeOpened",
                                       .create_flags = PEX_PIPES,
                                       .setup = Setup::QuietMiddle,
                                       .stage_flags = PEX_FINAL_STAGE,
                                       .out_name = "no/such/out",
                                       .err = ENOENT,
                                       .ops = {"open_output", "close_fd"},
                                       .closes = {"pending"},
                                       .pending_in_fd = "-1",
                                       .stage_count = 1},
                      StartFailureCase{.message = "open temporary output file",
                                       .name = "SuffixedFinalOutputWithoutStemHasAnEmptyName",
                                       .prog = Prog::Quiet,
                                       .stage_flags = PEX_FINAL_STAGE | PEX_OUTNAME_SUFFIX,
                                       .out_name = ".out",
                                       .err = ENOENT,
                                       .ops = {"open_output"},
                                       .pending_in_fd = "-1",
                                       .stage_count = 0,
                                       .output_path = ""},
                      StartFailureCase{.message = "open temporary output file",
                                       .name = "IntermediateOutputFileCannotBeOpened",
                                       .stem = "stem",
                                       .setup = Setup::FeedFile,
                                       .feed = "in",
                                       .fail = {.op = "open_output", .nth = 1, .err = EMFILE},
                                       .err = EMFILE,
                                       .ops = {"open_input", "open_output", "close_fd"},
                                       .closes = {"in0"},
                                       .pending_in_fd = "0",
                                       .stage_count = 0,
                                       .temp_count = 1},
                      StartFailureCase{.message = "pipe",
                                       .name = "InputPipeReadEndClosedByAFailedFirstStage",
                                       .create_flags = PEX_PIPES,
                                       .setup = Setup::FeedPipe,
                                       .fail = {.op = "make_pipe", .nth = 2, .err = ENFILE},
                                       .err = ENFILE,
                                       .ops = {"make_pipe", "close_fd"},
                                       .closes = {"pending"},
                                       .pending_in_fd = "-1",
                                       .stage_count = 0},
                      StartFailureCase{.message = "pipe",
                                       .name = "ErrorPipeCannotBeMade",
                                       .create_flags = PEX_PIPES,
                                       .setup = Setup::QuietMiddle,
                                       .fail = {.op = "make_pipe", .nth = 3, .err = EMFILE},
                                       .stage_flags = PEX_STDERR_TO_PIPE,
                                       .err = EMFILE,
                                       .ops = {"make_pipe", "make_pipe", "close_fd", "close_fd"},
                                       .closes = {"pending", "pipe1.w"},
                                       .release_closes = {"pipe1.r"},
                                       .pending_in_fd = "pipe1.r",
                                       .stage_count = 1},
                      StartFailureCase{.message = "could not create temporary file",
                                       .name = "NoTemporaryNameCanBeMade",
                                       .stem = "no/such/dir/stem",
                                       .setup = Setup::FeedFile,
                                       .feed = "in",
                                       .err = 0,
                                       .ops = {"open_input", "close_fd"},
                                       .closes = {"in0"},
                                       .pending_in_fd = "0",
                                       .stage_count = 0,
                                       .temp_count = 0},
                      StartFailureCase{.message = "both ERRNAME and PEX_STDERR_TO_PIPE specified.",
                                       .name = "ErrorNameTogetherWithErrorPipeInAFreshPipeline",
                                       .prog = Prog::Quiet,
                                       .stage_flags = PEX_FINAL_STAGE | PEX_STDERR_TO_PIPE,
                                       .err_name = "err",
                                       .err = 0,
                                       .pending_in_fd = "-1",
                                       .stage_count = 0,
                                       .no_err_file = true},
                      StartFailureCase{.message = "both ERRNAME and PEX_STDERR_TO_PIPE specified.",
                                       .name = "ErrorNameTogetherWithErrorPipeAfterAMiddleStage",
                                       .create_flags = PEX_PIPES,
                                       .setup = Setup::QuietMiddle,
                                       .stage_flags = PEX_STDERR_TO_PIPE,
                                       .err_name = "err",
                                       .err = 0,
                                       .ops = {"make_pipe", "close_fd", "close_fd"},
                                       .closes = {"pending", "pipe1.w"},
                                       .release_closes = {"pipe1.r"},
                                       .pending_in_fd = "pipe1.r",
                                       .stage_count = 1},
                      error_pipe_still_held("ErrorPipeStillHeldWithoutErrName", nullptr),
                      error_pipe_still_held("ErrorPipeStillHeldWithErrName", "err"),
                      StartFailureCase{.message = "open error file",
                                       .name = "ErrorFileCannotBeOpened",
                                       .create_flags = PEX_PIPES,
                                       .setup = Setup::QuietMiddle,
                                       .err_name = "no/such/err",
                                       .err = ENOENT,
                                       .ops = {"make_pipe", "open_output", "close_fd", "close_fd"},
                                       .closes = {"pending", "pipe1.w"},
                                       .release_closes = {"pipe1.r"},
                                       .pending_in_fd = "pipe1.r",
                                       .stage_count = 1},
                      StartFailureCase{.message = "posix_spawn",
                                       .name = "SpawnFailureClosesAllThree",
                                       .create_flags = PEX_PIPES,
                                       .setup = Setup::QuietMiddle,
                                       .fail = {.op = "spawn_child", .nth = 2, .err = ENOMEM},
                                       .err_name = "err",
                                       .err = ENOMEM,
                                       .ops = {"make_pipe", "open_output", "spawn_child", "close_fd",
                                               "close_fd", "close_fd"},
                                       .closes = {"pending", "pipe1.w", "out0"},
                                       .release_closes = {"pipe1.r"},
                                       .pending_in_fd = "pipe1.r",
                                       .stage_count = 1},
                      StartFailureCase{.message = "posix_spawn",
                                       .name = "RealSpawnOfANonExecutableFile",
                                       .prog = Prog::NotExecutable,
                                       .stage_flags = PEX_FINAL_STAGE,
                                       .out_name = "out",
                                       .err = EACCES,
                                       .ops = {"open_output", "spawn_child", "close_fd"},
                                       .closes = {"out0"},
                                       .pending_in_fd = "-1",
                                       .stage_count = 0},
                      StartFailureCase{.message = "posix_spawnp",
                                       .name = "RealSpawnFailureWithAnErrorPipe",
                                       .create_flags = PEX_PIPES,
                                       .setup = Setup::QuietMiddle,
                                       .prog = Prog::Missing,
                                       .stage_flags = PEX_FINAL_STAGE | PEX_PATH_SEARCH | PEX_STDERR_TO_PIPE,
                                       .err = ENOENT,
                                       .ops = {"make_pipe", "spawn_child", "close_fd", "close_fd"},
                                       .closes = {"pending", "pipe1.w"},
                                       .release_closes = {"pipe1.r"},
                                       .pending_in_fd = "-1",
                                       .err_pipe_fd = "pipe1.r",
                                       .stage_count = 1,
                                       .spawn_args = {"pending", "1", "pipe1.w", "-1"}}),
    [](const auto &info) { return std::string(info.param.name); });

// The read end that a middle stage would have read is closed when its own
// output pipe cannot be made. The pipeline forgets it (and counts as
// complete), so that neither a later start, nor pex_output_stream, nor
// pex_release reads or closes that descriptor again.
TEST_F(RecordedTest, OutputPipeFailureForgetsTheClosedReadEnd) {
  make(PEX_PIPES);
  const int r1 = start_quiet_middle();
  ASSERT_GT(r1, 0);
  const size_t mark = rec_.calls.size();
  // The quiet middle stage made the first pipe, so number 2 is the output pipe of the stage about
  // to start.
  rec_.fail("make_pipe", 2, EMFILE);
  int err = -1;
  EXPECT_STREQ(start_cat(0, nullptr, nullptr, &err), "pipe");
  EXPECT_EQ(err, EMFILE);
  EXPECT_EQ(rec_.ops(mark), (std::vector<std::string>{"make_pipe", "close_fd"}));
  EXPECT_EQ(rec_.closes(mark), (std::vector<int>{r1}));
  EXPECT_EQ(p_->pending_in_fd, -1);

  err = -1;
  // A pending descriptor of -1 is the state a final stage leaves too, so the pipeline refuses
  // further starts with the same message and without a system error number.
  EXPECT_STREQ(start_cat(PEX_FINAL_STAGE, nullptr, nullptr, &err), "pipeline already complete");
  EXPECT_EQ(err, 0);
  EXPECT_EQ(pex_output_stream(p_, 0), nullptr);
  // Another descriptor may now carry the number r1; it must be left alone.
  int reuse = open("/dev/null", O_RDONLY);
  // open returns the lowest free number, which here is the one that was just closed. The test
  // depends on that: only with the number in use again would a second close of r1 do visible
  // damage.
  ASSERT_EQ(reuse, r1);
  release();
  // Release closes nothing under that number, so the descriptor opened by the test is still valid
  // and is closed by the test itself.
  EXPECT_TRUE(fd_is_open(reuse));
  close(reuse);

  EXPECT_EQ(rec_.closes(), (std::vector<int>{r1})) << "closed exactly once";
  EXPECT_EQ(rec_.counts["stream_for_read"], 0) << "never read";
  EXPECT_EQ(rec_.counts["spawn_child"], 1) << "never handed to a stage";
}

TEST_F(RecordedTest, ErrorPipeReleasedByTheErrorStreamAllowsTheNextStart) {
  make(PEX_PIPES);
  Args noisy{"/bin/sh", "-c", "echo complaint >&2"};
  int err = -1;
  ASSERT_EQ(pex_start(p_, PEX_STDERR_TO_PIPE, "/bin/sh", noisy.get(), nullptr, nullptr, &err), nullptr);
  // Taking the stream moves the descriptor out of the pipeline. The next start would be refused
  // while the error pipe was still held in the pipeline's own field.
  FILE *errors = pex_error_stream(p_, 0);
  ASSERT_NE(errors, nullptr);
  EXPECT_EQ(read_all(errors), "complaint\n");
  ASSERT_EQ(start_cat(PEX_FINAL_STAGE, kept("out"), nullptr, &err), nullptr);
  int statuses[2];
  ASSERT_EQ(pex_get_status(p_, 2, statuses), 1);
  release();
}

TEST_F(RecordedTest, OutputStreamWhoseWaitFails) {
  make(0, kept("stem"));
  start_quiet_middle();
  // The middle stage wrote an intermediate file, so pex_output_stream has to wait for it before
  // reading. That wait is the first of the test and the one that fails.
  rec_.fail("wait_child", 1, ECHILD);
  errno = 0;
  EXPECT_EQ(pex_output_stream(p_, 0), nullptr);
  EXPECT_EQ(errno, ECHILD);
  // The failed wait still counts as done, so release does not wait for the same stage again.
  EXPECT_EQ(p_->waited_count, 1);
  release();
}

TEST_F(RecordedTest, OutputStreamWhoseIntermediateFileIsGone) {
  make(0, kept("stem"));
  start_quiet_middle();
  const std::string temp = p_->pending_in_file;
  // Removing the name does not disturb the running stage, which holds the file open. The wait
  // therefore succeeds, and the failure comes from opening the file afterwards.
  std::remove(temp.c_str());
  errno = 0;
  EXPECT_EQ(pex_output_stream(p_, 0), nullptr);
  EXPECT_EQ(errno, ENOENT) << "from fopen";
  EXPECT_EQ(p_->out_stream, nullptr);
  // The name is given up before the outcome of the open is known, so a second call would find no
  // output instead of trying the same file again.
  EXPECT_EQ(p_->pending_in_file, nullptr) << "handed over even though it could not be opened";
  EXPECT_EQ(p_->waited_count, 1);
  errno = EDOM;
  EXPECT_EQ(pex_error_stream(p_, 0), nullptr) << "no error pipe";
  EXPECT_EQ(errno, EDOM) << "errno is not set";
}

TEST_F(RecordedTest, ReleaseClosesThePipeEndsBeforeReapingAndCallsReleaseLast) {
  make(PEX_PIPES);
  Args pause{kChild, "pause"};
  int err = -1;
  // The stage blocks until a signal ends it, and both its output pipe and its error pipe are left
  // with the pipeline. Release thus has two descriptors to close and one running child to end.
  ASSERT_EQ(pex_start(p_, PEX_STDERR_TO_PIPE, kChild, pause.get(), nullptr, nullptr, &err), nullptr);
  const int out_read = p_->pending_in_fd;
  const int err_read = p_->err_pipe_fd;
  ASSERT_GT(out_read, 0);
  ASSERT_GT(err_read, 0);
  const size_t mark = rec_.calls.size();
  release();
  // The closes have to come first: a stage blocked in a write to one of these pipes gets an error
  // once the read end is gone, so the wait that follows can finish.
  EXPECT_EQ(rec_.ops(mark), (std::vector<std::string>{"close_fd", "close_fd", "wait_child", "release"}));
  EXPECT_EQ(rec_.closes(mark), (std::vector<int>{out_read, err_read}));
  const Call &wait = rec_.nth("wait_child", 0);
  EXPECT_EQ(wait.args[1], 1) << "sent SIGTERM";
  EXPECT_EQ(WTERMSIG(wait.results[0]), SIGTERM);
}

TEST_F(RecordedTest, ReadStreamsThatCannotBeMade) {
  make(PEX_PIPES);
  start_quiet_middle(PEX_STDERR_TO_PIPE);
  const int out_read = p_->pending_in_fd;
  const int err_read = p_->err_pipe_fd;
  // The counts run over both streams together: call 1 is the output stream and call 2 the error
  // stream. Different error numbers show that each function reports its own failure.
  rec_.fail("stream_for_read", 1, EMFILE);
  rec_.fail("stream_for_read", 2, ENOMEM);
  const size_t mark = rec_.calls.size();
  errno = 0;
  EXPECT_EQ(pex_output_stream(p_, 0), nullptr);
  EXPECT_EQ(errno, EMFILE);
  // The field is cleared although no stream was made. The descriptor is closed already, and
  // release must not close its number a second time.
  EXPECT_EQ(p_->pending_in_fd, -1);
  errno = 0;
  EXPECT_EQ(pex_error_stream(p_, 0), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(p_->err_pipe_fd, -1);
  // The implementation's choice: a descriptor that could not become a stream
  // is closed at once, since nothing records it any more.
  EXPECT_EQ(rec_.closes(mark), (std::vector<int>{out_read, err_read}));
  release();
  // The same list as before the release: neither descriptor is closed again.
  EXPECT_EQ(rec_.closes(mark), (std::vector<int>{out_read, err_read}));
}

TEST_F(RecordedTest, InputPipeWhoseWriteStreamCannotBeMade) {
  make(PEX_PIPES);
  rec_.fail("stream_for_write", 1, EMFILE);
  errno = 0;
  EXPECT_EQ(pex_open_input_pipe(p_, 1), nullptr);
  EXPECT_EQ(errno, EMFILE);
  const Call &pipe = rec_.nth("make_pipe", 0);
  EXPECT_EQ(pipe.flags, 1);
  // Neither end can be of use without the write stream, so both are closed, read end first.
  EXPECT_EQ(rec_.closes(), (std::vector<int>{pipe.results[0], pipe.results[1]}));
  // Back at the value of a pipeline without input, not -1, so the pipeline is neither complete nor
  // blocked by a pending pipe.
  EXPECT_EQ(p_->pending_in_fd, 0);

  rec_.fail("make_pipe", 2, ENFILE);
  errno = 0;
  // The pipeline accepts another attempt after the failure: the error is ENFILE from the second
  // make_pipe, not the EINVAL given for a second input.
  EXPECT_EQ(pex_open_input_pipe(p_, 0), nullptr);
  EXPECT_EQ(errno, ENFILE);
  release();
}

TEST_F(RecordedTest, ReleaseTerminatesAndReapsRunningStages) {
  make(PEX_PIPES | PEX_KEEP_TIMES);
  Args pause{kChild, "pause"};
  int err = -1;
  // A middle stage whose pipe nobody reads and a final stage, both blocked;
  // their error output (and the final output) go to /dev/null, so that a
  // child left behind by a dying test holds none of the runner's pipes.
  ASSERT_EQ(pex_start(p_, 0, kChild, pause.get(), nullptr, "/dev/null", &err), nullptr);
  ASSERT_EQ(pex_start(p_, PEX_FINAL_STAGE, kChild, pause.get(), "/dev/null", "/dev/null", &err), nullptr);
  const size_t mark = rec_.calls.size();
  release();
  // There is no close_fd in the list, since the read end of the first stage's pipe went to the
  // second stage at its start and the pipeline holds no descriptor any more.
  EXPECT_EQ(rec_.ops(mark), (std::vector<std::string>{"wait_child", "wait_child", "release"}));
  for (int i = 0; i < 2; ++i) {
    const Call &wait = rec_.nth("wait_child", i);
    EXPECT_EQ(wait.args[1], 1) << "sent SIGTERM";
    EXPECT_EQ(wait.args[2], 0) << "release keeps no times";
    EXPECT_TRUE(WIFSIGNALED(wait.results[0]));
    EXPECT_EQ(WTERMSIG(wait.results[0]), SIGTERM);
  }
}

TEST_F(RecordedTest, ReleaseAfterAnEarlierWaitWithKeepTimes) {
  // The times array was sized for one stage by the first wait; the second
  // stage is reaped by pex_release, which keeps no times and must not write
  // beyond the array.
  make(PEX_PIPES | PEX_KEEP_TIMES);
  Args pause{kChild, "pause"};
  start_quiet_middle();
  int status = -1;
  // This first wait creates stage_times with room for the one stage started so far. The stage
  // started below is then the second, for which that array has no entry.
  ASSERT_EQ(pex_get_status(p_, 1, &status), 1);
  ASSERT_NE(p_->stage_times, nullptr);
  int err = -1;
  ASSERT_EQ(pex_start(p_, PEX_FINAL_STAGE, kChild, pause.get(), "/dev/null", "/dev/null", &err), nullptr);
  release();
  // Call 0 was the wait made by pex_get_status, so index 1 is the reap at release. Its third
  // argument of 0 shows that no address inside or beyond the times array was passed.
  const Call &last = rec_.nth("wait_child", 1);
  EXPECT_EQ(last.args[1], 1);
  EXPECT_EQ(last.args[2], 0) << "no time record for the reap at release";
  EXPECT_EQ(WTERMSIG(last.results[0]), SIGTERM);
}

// Which read end of the pipe a stage writes into the pipeline still holds
// when it is released: the pending output pipe or the error pipe, as a
// descriptor or as the stream made from it.
enum class Held { kOutputPipe, kOutputStream, kErrorPipe, kErrorStream };

struct BlockedWriterCase {
  // Names the descriptor or stream the test reads out of the pipeline before it lets release close
  // it. The other members decide which pipes the writer is given.
  const char *name;
  int create_flags;
  int writer_flags;  // stage flags of the stage that writes
  Held held;
  bool next_stage = false;  // a final stage (blocked, ends by SIGTERM) started after the writer
};

void PrintTo(const BlockedWriterCase &c, std::ostream *os) { *os << c.name; }

class ReleaseBlockedWriter : public RecordedTest, public ::testing::WithParamInterface<BlockedWriterCase> {};

// Whether the process pid ignores sig, from its /proc status.
bool ignores_signal(pid_t pid, int sig) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  // The leading newline ties the match to the start of a line. The key with its newline and colon
  // has 8 characters and one tab follows, so the number begins 9 characters on.
  const size_t at = status.find("\nSigIgn:");
  if (at == std::string::npos) return false;
  const unsigned long long mask = std::strtoull(status.c_str() + at + 9, nullptr, 16);
  // Signal n is bit n - 1 of the hexadecimal mask. For SIGTERM, number 15 on Linux, that is bit
  // 14, so a mask of 4000 gives true.
  return (mask >> (sig - 1) & 1) != 0;
}

// Gives the way a stage ended as text, such as "killed by signal 13". The child sends this text
// back over its error output, where the parent compares it as one string.
std::string ending(int status) {
  return WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                             : "wait status " + std::to_string(status);
}

// A stage that ignores SIGTERM and is blocked writing into a full pipe that
// nobody reads: pex_release closes the pipe's read end before it sends
// SIGTERM and waits, so the write fails and the stage ends (SIGPIPE) instead
// of blocking release for good. That needs the read end closed for real: no
// stage may hold a copy of it, neither the writer itself nor a stage started
// later. The pipeline runs in a child that an alarm ends should release
// block.
TEST_P(ReleaseBlockedWriter, ReturnsOnceTheReadEndIsClosed) {
  const BlockedWriterCase &c = GetParam();
  constexpr unsigned kAlarmSeconds = 10;
  const bool to_stderr = (c.writer_flags & PEX_STDERR_TO_PIPE) != 0;
  const bool final_writer = (c.writer_flags & PEX_FINAL_STAGE) != 0;
  const vok_test::ChildResult r = vok_test::run_in_child([&] {
    // The default action of SIGALRM ends the child, which the parent recognises by the signal. The
    // limit has to be longer than the filling of the pipe may take, which is at most 5 seconds.
    alarm(kAlarmSeconds);
    // The child cannot report through the test framework of its parent. It writes the reason to
    // descriptor 2, which arrives as r.err, and leaves with _exit so that no teardown or exit
    // handler of the copied process runs.
    const auto fail = [](const std::string &text) {
      const std::string line = text + "\n";
      (void)!write(2, line.data(), line.size());
      _exit(1);
    };
    // An ignored signal stays ignored across exec. If the test runner had SIGPIPE ignored, the
    // writer would get an error from write and exit by itself instead of being killed by the
    // signal expected below.
    signal(SIGPIPE, SIG_DFL);  // and so in the stages
    // The shell makes SIGTERM ignored, which exec keeps.
    Args writer{"/bin/sh", "-c", to_stderr ? "trap '' TERM; exec yes >&2" : "trap '' TERM; exec yes"};
    Args pause{kChild, "pause"};
    int err = -1;
    // Sets p_ and rec_ in the child's copy of the fixture only. In the parent p_ stays null, so
    // TearDown there has nothing to release.
    make(c.create_flags);
    // The stream that is not under test goes to /dev/null. A middle writer gets a null output
    // name, so that its output goes to the pipe the pipeline makes.
    const char *msg =
        pex_start(p_, c.writer_flags, "/bin/sh", writer.get(), final_writer ? "/dev/null" : nullptr,
                  to_stderr ? nullptr : "/dev/null", &err);
    if (msg != nullptr) fail(std::string("start: ") + msg + ": " + std::strerror(err));
    int read_end = -1;
    switch (c.held) {
      case Held::kOutputPipe:
        read_end = p_->pending_in_fd;
        break;
      case Held::kOutputStream:
        // The stream is recorded in the pipeline, and release closes it. The test just takes its
        // descriptor number to look at how full the pipe is.
        if (FILE *out = pex_output_stream(p_, 0)) read_end = fileno(out);
        break;
      case Held::kErrorPipe:
        read_end = p_->err_pipe_fd;
        break;
      case Held::kErrorStream:
        if (FILE *errors = pex_error_stream(p_, 0)) read_end = fileno(errors);
        break;
    }
    if (read_end <= 0) fail("no read end held");
    if (c.next_stage) {
      msg = pex_start(p_, PEX_FINAL_STAGE, kChild, pause.get(), "/dev/null", "/dev/null", &err);
      if (msg != nullptr) fail(std::string("next start: ") + msg + ": " + std::strerror(err));
    }
    // The capacity is asked of the system instead of being assumed. It bounds the loop below and
    // is checked afterwards, since a failed query gives -1.
    const int capacity = fcntl(read_end, F_GETPIPE_SZ);
    int queued = 0;
    // Polls up to 500 times with 10 ms in between, about 5 seconds. Once the unread bytes reach
    // the capacity, the next write of the stage has to block, which is the situation release is
    // tested in.
    for (int tries = 0; tries < 500 && queued < capacity; ++tries) {
      if (ioctl(read_end, FIONREAD, &queued) != 0) fail(std::string("FIONREAD: ") + std::strerror(errno));
      if (queued < capacity) usleep(10000);
    }
    if (capacity <= 0 || queued < capacity)
      fail("the pipe holds " + std::to_string(queued) + " of " + std::to_string(capacity) + " bytes");
    // The process ids are copied because release frees the pipeline, and they are needed
    // afterwards to check that the stages are gone.
    const std::vector<pid_t> stages(p_->pids, p_->pids + p_->stage_count);
    // Checked once the pipe is full, when the shell has set its trap and been replaced by the
    // writing program. Without the ignored signal, SIGTERM alone could end the writer and the test
    // would show nothing about the closed read end.
    if (!ignores_signal(stages[0], SIGTERM)) fail("the writer does not ignore SIGTERM");

    release();
    std::string endings;
    for (size_t i = 0; i < stages.size(); ++i) {
      const Call wait = rec_.nth("wait_child", static_cast<int>(i));
      if (wait.args[1] != 1) fail("no SIGTERM sent");
      // Signal 0 sends nothing and only tests whether the process exists. An ended child that was
      // not reaped still counts as existing, so ESRCH shows that release waited for it.
      if (kill(stages[i], 0) == 0 || errno != ESRCH) fail("a stage was not reaped");
      endings += (i == 0 ? "" : "; ") + ending(wait.results[0]);
    }
    (void)!write(2, endings.data(), endings.size());
  });
  ASSERT_FALSE(r.killed_by(SIGALRM)) << "pex_release did not return within " << kAlarmSeconds << " s";
  EXPECT_TRUE(r.exited(0)) << "status " << r.status << ": " << r.err;
  // The writer ends by SIGPIPE and the following stage by SIGTERM. On Linux the longer form reads
  // "killed by signal 13; killed by signal 15".
  std::string expected = "killed by signal " + std::to_string(SIGPIPE);
  if (c.next_stage) expected += "; killed by signal " + std::to_string(SIGTERM);
  EXPECT_EQ(r.err, expected) << "the writer's write failed, SIGTERM was ignored";
}

// The first four cases cover a descriptor and a stream for each of the two pipes. The last two
// give the writer both pipes at once, and the final one also starts a later stage, which would
// keep the writer blocked if it had inherited a copy of the read end.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseBlockedWriter,
    ::testing::Values(BlockedWriterCase{.name = "OutputPipe",
                                        .create_flags = PEX_PIPES,
                                        .writer_flags = 0,
                                        .held = Held::kOutputPipe},
                      BlockedWriterCase{.name = "OutputStream",
                                        .create_flags = PEX_PIPES,
                                        .writer_flags = 0,
                                        .held = Held::kOutputStream},
                      BlockedWriterCase{.name = "ErrorPipe",
                                        .create_flags = 0,
                                        .writer_flags = PEX_FINAL_STAGE | PEX_STDERR_TO_PIPE,
                                        .held = Held::kErrorPipe},
                      BlockedWriterCase{.name = "ErrorStream",
                                        .create_flags = 0,
                                        .writer_flags = PEX_FINAL_STAGE | PEX_STDERR_TO_PIPE,
                                        .held = Held::kErrorStream},
                      // The writer's own output pipe is pending too.
                      BlockedWriterCase{.name = "ErrorPipeOfAMiddleStage",
                                        .create_flags = PEX_PIPES,
                                        .writer_flags = PEX_STDERR_TO_PIPE,
                                        .held = Held::kErrorPipe},
                      BlockedWriterCase{.name = "ErrorStreamThenAnotherStage",
                                        .create_flags = PEX_PIPES,
                                        .writer_flags = PEX_STDERR_TO_PIPE,
                                        .held = Held::kErrorStream,
                                        .next_stage = true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RecordedTest, AFailedWaitMarksTheStageWaited) {
  make(PEX_PIPES);
  Args quiet{"/bin/sh", "-c", "exit 0"};
  int err = -1;
  start_quiet_middle();
  ASSERT_EQ(pex_start(p_, PEX_FINAL_STAGE, "/bin/sh", quiet.get(), nullptr, nullptr, &err), nullptr);
  rec_.fail("wait_child", 1, ECHILD);
  int statuses[2] = {-1, -1};
  // The result is 0 because one wait failed, although the second stage was reaped without trouble.
  EXPECT_EQ(pex_get_status(p_, 2, statuses), 0);
  EXPECT_EQ(rec_.counts["wait_child"], 2) << "one failure does not stop the other waits";
  EXPECT_EQ(p_->waited_count, 2);
  // Nothing is left to wait for, so the second request succeeds. The failure is reported by the
  // call in which it happened and is not remembered.
  EXPECT_EQ(pex_get_status(p_, 2, statuses), 1);
  EXPECT_EQ(rec_.counts["wait_child"], 2) << "no second wait";
  EXPECT_EQ(statuses[0], 0) << "a failed wait's entry reads as 0";
  EXPECT_EQ(statuses[1], 0);
  release();
  EXPECT_EQ(rec_.counts["wait_child"], 2);
}

TEST_F(RecordedTest, WaitAllReportsTheLastFailure) {
  make(PEX_PIPES);
  start_quiet_middle();
  // Also a middle stage, which takes over the first one's pending read end and leaves its own. Two
  // stages are needed to have two waits fail in one call.
  start_quiet_middle();
  rec_.fail("wait_child", 1, ECHILD);
  rec_.fail("wait_child", 2, EINTR);
  const char *msg = nullptr;
  int err = 0;
  EXPECT_EQ(pex_wait_all(p_, 0, &msg, &err), 0);
  EXPECT_STREQ(msg, "wait");
  EXPECT_EQ(err, EINTR) << "the last failure wins";
  EXPECT_EQ(rec_.counts["wait_child"], 2);
  // Both stages count as waited after their failed waits, so this call has nothing to do and
  // returns success.
  EXPECT_EQ(pex_wait_all(p_, 0, &msg, &err), 1) << "everything was waited for once";
  release();
}

TEST_F(RecordedTest, FeedFileNameIsOwnedOnlyWhenFresh) {
  make(0, kept("stem"));
  FILE *feed = pex_open_input_file(p_, 0, nullptr);
  ASSERT_NE(feed, nullptr);
  // Without a given name the pipeline makes one from the stem and has to free it later. Being
  // owned concerns the string only: the file itself is not recorded for deletion.
  EXPECT_EQ(p_->pending_in_file_owned, 1);
  // The text is copied before release frees the original, so the file can be looked up afterwards.
  const std::string name = p_->pending_in_file;
  std::fclose(feed);  // the caller closes it: no stage will
  release();          // frees the owned name; the file stays
  EXPECT_TRUE(exists(name));
}

}  // namespace
}  // namespace vok_pex_test
