// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Black-box tests of vok-ar, vok-nm and vok-ranlib.
//
// Each test lays out its own installation tree in a fresh temporary
// directory: copies of the wrappers in <root>/usr/bin/, the plug-in and tools
// in <root>/usr/lib/vok/<triplet>/<release>/ and <root>/usr/<triplet>/bin/.
// The wrappers are copied (not linked) because they resolve symbolic links
// in their own path. Most tests run a recording fake tool (tests/helpers);
// the rest run the real ar, nm and ranlib with the test plug-in.
//
// The wrappers are started through an optional launcher (an emulator in a
// cross build); everything else the tests start runs directly.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spawn_probe.h"
#include "programs.h"
#include "testing.h"
#include "vok/argv/argv.h"

#ifndef VOK_TEST_SANITIZED
#define VOK_TEST_SANITIZED 0
#endif
#ifndef VOK_TEST_STATIC_WRAPPERS
#define VOK_TEST_STATIC_WRAPPERS 0
#endif

namespace {

namespace fs = std::filesystem;
using testing::AllOf;
using testing::Each;
using testing::Eq;
using testing::IsEmpty;
using testing::Not;
using Args = std::vector<std::string>;
using vok_test::read_file;

const std::string triplet = VOK_TEST_TRIPLET;
const std::string release = VOK_TEST_RELEASE;
constexpr std::string_view plugin_file = "libzarn_plugin.so";
constexpr std::string_view usage_line = "Usage: vok-ar [-B prefix] ar arguments ...\n";

struct Wrapper {
  const char *name;
  const char *tool;
  const char *built_path;  // the build's own wrapper, linked as VOK_TEST_STATIC_WRAPPERS says
  // A dynamically linked build of the same wrapper: built_path itself when
  // that is dynamic, else a copy made for the tests (tests/driver.cmake).
  const char *dynamic_path;
  bool dash_fixup;
};

const Wrapper vok_ar{VOK_AR_NAME, "ar", VOK_AR_PATH, VOK_AR_DYNAMIC_PATH, true};
const Wrapper vok_nm{VOK_NM_NAME, "nm", VOK_NM_PATH, VOK_NM_DYNAMIC_PATH, false};
const Wrapper vok_ranlib{VOK_RANLIB_NAME, "ranlib", VOK_RANLIB_PATH, VOK_RANLIB_DYNAMIC_PATH, false};

// Which build of a wrapper a test runs: the build's own, or one linked
// dynamically, which a library can be preloaded into (a statically linked
// program ignores LD_PRELOAD).
enum class Build { kOwn, kDynamic };

const char *build_path(const Wrapper &w, Build build) {
  return build == Build::kDynamic ? w.dynamic_path : w.built_path;
}
constexpr bool is_static(Build build) { return build == Build::kOwn && VOK_TEST_STATIC_WRAPPERS; }

const Wrapper *const all_wrappers[] = {&vok_ar, &vok_nm, &vok_ranlib};

void PrintTo(const Wrapper *w, std::ostream *os) { *os << w->name; }

std::string wrapper_param_name(const Wrapper &w) {
  std::string name = w.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// Writes text to path and gives the file exactly the permissions perms.
void write_file(const fs::path &path, std::string_view text,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  EXPECT_TRUE(vok_test::write_file(path, text)) << path;
  fs::permissions(path, perms);
}

Args split_nul(const std::string &text) {
  Args parts;
  size_t start = 0;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    parts.push_back(text.substr(start, end - start));
  return parts;
}

// Reads a response file the way the wrappers do.
Args split_response_text(const std::string &text) {
  ArgVector vector = argv_split(text.c_str());
  Args result;
  for (char **p = vector; p != nullptr && *p != nullptr; ++p) result.emplace_back(*p);
  argv_free(vector);
  return result;
}

// count words "<stem>NNNNNN.o", one a line: ten bytes each with a
// one-letter stem.
std::string numbered_words(const std::string &stem, size_t count) {
  std::string text;
  text.reserve(count * (stem.size() + 9));
  char number[32];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(number, sizeof number, "%06zu.o\n", i);
    text += stem + number;
  }
  return text;
}

using vok_test::concat;

// The trace's spelling of a path or an argument: in double quotes, with
// backslash, quote, line feed and tab escaped, other control bytes and
// those from 0x7f on as \xHH.
std::string trace_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// The lines of text, each without its line feed.
Args text_lines(const std::string &text) {
  Args lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The trace lines of a wrapper's standard error, without their prefix, and
// the rest of it.
Args trace_lines(const std::string &err, const char *program) {
  const std::string prefix = std::string(program) + ": trace: ";
  Args lines;
  for (const std::string &line : text_lines(err))
    if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
  return lines;
}
std::string without_trace(const std::string &err, const char *program) {
  const std::string prefix = std::string(program) + ": trace: ";
  std::string rest;
  for (const std::string &line : text_lines(err))
    if (line.rfind(prefix, 0) != 0) rest += line + "\n";
  return rest;
}

// The lines of lines that begin with lead, without it.
Args lines_after(const Args &lines, std::string_view lead) {
  Args out;
  for (const std::string &line : lines)
    if (line.rfind(lead, 0) == 0) out.push_back(line.substr(lead.size()));
  return out;
}

using vok_test::can_set_argv0;
using vok_test::finish_program;
using vok_test::is_executable_file;
using vok_test::launcher_in_use;
using vok_test::run_program;
using vok_test::RunOptions;
using vok_test::RunResult;
using vok_test::split_words;
using vok_test::start_program;
using vok_test::Started;
using vok_test::wrapper_err;

// One installation tree per test.
class DriverTree : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.made());
    // The wrappers see their own path with symbolic links resolved; the
    // temporary directory's path has the same form.
    root_ = tmp_.path();
    for (const fs::path &dir : {bin_dir(), plugin_dir(), tool_dir(), tmp_dir(), empty_dir(), scratch()})
      fs::create_directories(dir);
  }

  fs::path bin_dir() const { return root_ / "usr/bin"; }
  fs::path plugin_dir() const { return root_ / "usr/lib/vok" / triplet / release; }
  fs::path tool_dir() const { return root_ / "usr" / triplet / "bin"; }
  fs::path tmp_dir() const { return root_ / "tmp"; }
  fs::path empty_dir() const { return root_ / "empty"; }
  fs::path scratch() const { return root_ / "scratch"; }
  fs::path log_path() const { return root_ / "fake.log"; }

  // The two target-specific search entries as the wrapper in bin_dir()
  // spells them.
  std::string tool_entry() const {
    return bin_dir().string() + "/../lib/vok/" + triplet + "/" + release + "/../../../../" + triplet +
           "/bin/";
  }
  std::string plugin_entry() const {
    return bin_dir().string() + "/../lib/vok/" + triplet + "/" + release + "/";
  }

  // Copies the chosen build of w into dir under w's own name.
  fs::path install_wrapper(const Wrapper &w, const fs::path &dir, Build build = Build::kOwn) {
    fs::create_directories(dir);
    const fs::path target = dir / w.name;
    fs::copy_file(build_path(w, build), target, fs::copy_options::overwrite_existing);
    return target;
  }
  fs::path install_wrapper(const Wrapper &w, Build build = Build::kOwn) {
    return install_wrapper(w, bin_dir(), build);
  }

  // Any readable file serves as the plug-in for the fake tool.
  void put_plugin(const fs::path &dir) {
    fs::create_directories(dir);
    write_file(dir / plugin_file, "not a real plug-in\n");
  }
  void put_fake_tool(const fs::path &dir, const std::string &name) {
    fs::create_directories(dir);
    fs::create_symlink(VOK_FAKE_TOOL, dir / name);
  }
  // The usual layout: plug-in in the plug-in directory, tool in the tool
  // directory.
  fs::path standard_tree(const Wrapper &w, Build build = Build::kOwn) {
    put_plugin(plugin_dir());
    put_fake_tool(tool_dir(), w.tool);
    return install_wrapper(w, build);
  }

  RunOptions base_options() const {
    RunOptions options;
    options.cwd = root_;
    options.env = {{"PATH", empty_dir().string()},
                   {"TMPDIR", tmp_dir().string()},
                   {"TMP", std::nullopt},
                   {"TEMP", std::nullopt},
                   {"VOK_EXEC_PREFIX", std::nullopt},
                   {"VOK_FAKE_LOG", log_path().string()},
                   {"VOK_FAKE_ECHO", std::nullopt},
                   {"VOK_FAKE_CORE", std::nullopt},
                   {"VOK_FAKE_SIGNAL", std::nullopt},
                   {"VOK_FAKE_EXIT", std::nullopt},
                   {"VOK_FAKE_SIGNALS", std::nullopt},
                   {"VOK_FAKE_ATTACK", std::nullopt},
                   {"VOK_FAKE_WAIT", std::nullopt},
                   {"VOK_FAKE_ON_SIGNAL", std::nullopt},
                   {"VOK_FAKE_FDS", std::nullopt},
                   {"VOK_FAKE_REPORT", std::nullopt},
                   {"VOK_PLUGIN_REPORT", std::nullopt},
                   {"VOK_TRACE", std::nullopt},
                   {"VOK_TEST_REPORT_LINES", std::nullopt},
                   {"VOK_TEST_PLUGIN_LOG", std::nullopt}};
    return options;
  }

  RunResult run(const fs::path &program, const Args &args, const RunOptions &options) {
    return run_program(scratch(), program.string(), args, options);
  }
  RunResult run(const fs::path &program, const Args &args) { return run(program, args, base_options()); }

  bool tool_ran() const { return fs::exists(log_path()); }
  Args recorded() const { return split_nul(read_file(log_path())); }
  // The copy the fake tool made of the "@file" argument at index.
  std::string recorded_response(int index) const {
    return read_file(log_path().string() + "." + std::to_string(index));
  }
  std::vector<std::string> tmp_entries() const { return vok_test::directory_entries(tmp_dir()); }

  vok_test::TempDir tmp_{"vok-driver"};
  fs::path root_;
};

// ---- Lookup of the plug-in and the tool -------------------------------------

enum Place : unsigned {
  kNowhere = 0,
  kToolDir = 1,     // <root>/usr/<triplet>/bin/
  kPluginDir = 2,   // <root>/usr/lib/vok/<triplet>/<release>/
  kPathFirst = 4,   // first PATH directory
  kPathSecond = 8,  // second PATH directory
};

struct LookupCase {
  const char *label;
  unsigned plugin_at;
  unsigned tool_at;
  unsigned directory_named_tool_at;   // a directory with the tool's name
  unsigned plain_file_named_tool_at;  // a file with the tool's name, not executable
  Place expect_plugin;                // kNowhere: the plug-in message
  Place expect_tool;                  // kNowhere: the binary message
};

void PrintTo(const LookupCase &c, std::ostream *os) { *os << c.label; }

const LookupCase lookup_cases[] = {
    {.label = "standard_layout",
     .plugin_at = kPluginDir,
     .tool_at = kToolDir,
     .directory_named_tool_at = 0,
     .plain_file_named_tool_at = 0,
     .expect_plugin = kPluginDir,
     .expect_tool = kToolDir},
    {.label = "tool_dir_searched_first",
     .plugin_at = kToolDir | kPluginDir,
     .tool_at = kToolDir | kPluginDir,
     .directory_named_tool_at = 0,
     .plain_file_named_tool_at = 0,
     .expect_plugin = kToolDir,
     .expect_tool = kToolDir},
    {.label = "tool_in_plugin_dir",
     .plugin_at = kPluginDir,
     .tool_at = kPluginDir,
     .directory_named_tool_at = 0,
     .plain_file_named_tool_at = 0,
     .expect_plugin = kPluginDir,
     .expect_tool = kPluginDir},
    {.label = "tool_from_second_path_dir",
     .plugin_at = kPluginDir,
     .tool_at = kPathSecond,
     .directory_named_tool_at = 0,
     .plain_file_named_tool_at = 0,
     .expect_plugin = kPluginDir,
     .expect_tool = kPathSecond},
    {.label = "path_dirs_in_order",
     .plugin_at = kPluginDir,
     .tool_at = kPathFirst | kPathSecond,
     .directory_named_tool_at = 0,
     .plain_file_named_tool_at = 0,
     .expect_plugin = kPluginDir,
     .expect_tool = kPathFirst},
    {.label = "tool_dirs_before_path",
     .plugin_at = kPluginDir,
     .tool_at = kPluginDir | kPathFirst,
     .directory_named_tool_at = 0,
     .plain_file_named_tool_at = 0,
     .expect_plugin = kPluginDir,
     .expect_tool = kPluginDir},
    {.label = "directory_named_like_tool_skipped",
     .plugin_at = kPluginDir,
     .tool_at = kPluginDir,
     .directory_named_tool_at = kToolDir,
     .plain_file_named_tool_at = 0,
     .expect_plugin = kPluginDir,
     .expect_tool = kPluginDir},
    {.label = "directory_skipped_in_path_too",
     .plugin_at = kPluginDir,
     .tool_at = kPathSecond,
     .directory_named_tool_at = kToolDir | kPathFirst,
     .plain_file_named_tool_at = 0,
     .expect_plugin = kPluginDir,
     .expect_tool = kPathSecond},
    {.label = "non_executable_tool_skipped",
     .plugin_at = kPluginDir,
     .tool_at = kPathFirst,
     .directory_named_tool_at = 0,
     .plain_file_named_tool_at = kToolDir,
     .expect_plugin = kPluginDir,
     .expect_tool = kPathFirst},
    {.label = "plugin_never_from_path",
     .plugin_at = kPathFirst,
     .tool_at = kToolDir,
     .directory_named_tool_at = 0,
     .plain_file_named_tool_at = 0,
     .expect_plugin = kNowhere,
     .expect_tool = kNowhere},
    {.label = "only_plugin_message_when_both_missing",
     .plugin_at = kNowhere,
     .tool_at = kNowhere,
     .directory_named_tool_at = 0,
     .plain_file_named_tool_at = 0,
     .expect_plugin = kNowhere,
     .expect_tool = kNowhere},
    {.label = "tool_missing",
     .plugin_at = kPluginDir,
     .tool_at = kNowhere,
     .directory_named_tool_at = kPluginDir,
     .plain_file_named_tool_at = kToolDir,
     .expect_plugin = kPluginDir,
     .expect_tool = kNowhere},
};

class DriverLookup : public DriverTree,
                     public testing::WithParamInterface<std::tuple<const Wrapper *, LookupCase>> {
 protected:
  fs::path path_first() const { return root_ / "path1"; }
  fs::path path_second() const { return root_ / "path2"; }

  std::vector<std::pair<Place, fs::path>> places() const {
    return {{kToolDir, tool_dir()},
            {kPluginDir, plugin_dir()},
            {kPathFirst, path_first()},
            {kPathSecond, path_second()}};
  }
  std::string entry_for(Place place) const {
    switch (place) {
      case kToolDir:
        return tool_entry();
      case kPluginDir:
        return plugin_entry();
      case kPathFirst:
        return path_first().string() + "/";
      case kPathSecond:
        return path_second().string() + "/";
      default:
        return "";
    }
  }
};

TEST_P(DriverLookup, FindsPluginAndToolInSearchOrder) {
  const auto &[w, c] = GetParam();
  for (const auto &[place, dir] : places()) {
    fs::create_directories(dir);
    if (c.plugin_at & place) put_plugin(dir);
    if (c.tool_at & place) put_fake_tool(dir, w->tool);
    if (c.directory_named_tool_at & place) fs::create_directories(dir / w->tool);
    if (c.plain_file_named_tool_at & place) write_file(dir / w->tool, "#!/bin/sh\n");
  }
  const fs::path wrapper = install_wrapper(*w);
  RunOptions options = base_options();
  options.env["PATH"] = path_first().string() + ":" + path_second().string();

  const RunResult r = run(wrapper, {}, options);

  if (c.expect_plugin == kNowhere || c.expect_tool == kNowhere) {
    const std::string missing = c.expect_plugin == kNowhere
                                    ? "Cannot find plugin '" + std::string(plugin_file) + "'"
                                    : "Cannot find binary '" + std::string(w->tool) + "'";
    EXPECT_EQ(r.err, wrapper.string() + ": " + missing + "\n");
    EXPECT_EQ(r.code(), 1);
    EXPECT_FALSE(tool_ran());
    return;
  }
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.err, "");
  // No arguments: the tool gets the plug-in option and nothing else.
  const Args expected{entry_for(c.expect_tool) + w->tool, "--plugin",
                      entry_for(c.expect_plugin) + std::string(plugin_file)};
  EXPECT_EQ(recorded(), expected);
}

// With VOK_TRACE the lookup walks the same candidates and takes the same
// files; each candidate is named with the reason it was taken or passed
// over. An empty VOK_TRACE changes nothing.
TEST_P(DriverLookup, TraceNamesEveryCandidateAndFindsTheSameFiles) {
  const Wrapper *w = std::get<0>(GetParam());
  const LookupCase &c = std::get<1>(GetParam());
  for (const auto &[place, dir] : places()) {
    fs::create_directories(dir);
    if (c.plugin_at & place) put_plugin(dir);
    if (c.tool_at & place) put_fake_tool(dir, w->tool);
    if (c.directory_named_tool_at & place) fs::create_directories(dir / w->tool);
    if (c.plain_file_named_tool_at & place) write_file(dir / w->tool, "#!/bin/sh\n");
  }
  const fs::path wrapper = install_wrapper(*w);
  RunOptions options = base_options();
  options.env["PATH"] = path_first().string() + ":" + path_second().string();
  const auto outcome = [&](std::optional<std::string> trace) {
    fs::remove(log_path());
    options.env["VOK_TRACE"] = trace;
    const RunResult r = run(wrapper, {}, options);
    return std::tuple(r.status, r.err, tool_ran() ? recorded() : Args{});
  };

  const auto [plain_status, plain_err, plain_recorded] = outcome(std::nullopt);
  EXPECT_EQ(outcome(""), std::tuple(plain_status, plain_err, plain_recorded)) << "an empty VOK_TRACE";
  const auto [status, err, traced_recorded] = outcome("1");

  EXPECT_EQ(status, plain_status);
  EXPECT_EQ(traced_recorded, plain_recorded);
  EXPECT_EQ(without_trace(err, w->name), plain_err);
  // What the lookup must have made of each candidate, in search order.
  const auto verdict = [&](Place place, unsigned found_at, bool tool) -> std::string {
    if (tool && (c.directory_named_tool_at & place)) return "a directory, passed over";
    if (tool && (c.plain_file_named_tool_at & place)) return "not executable, passed over";
    return (found_at & place) ? "taken" : "missing";
  };
  Args expected;
  bool found = false;
  for (const Place place : {kToolDir, kPluginDir}) {
    const std::string v = verdict(place, c.plugin_at, false);
    expected.push_back(trace_quoted(entry_for(place) + std::string(plugin_file)) + ": " + v);
    if ((found = v == "taken")) break;
  }
  EXPECT_EQ(lines_after(trace_lines(err, w->name), "plug-in candidate "), expected);
  expected.clear();
  for (const Place place : {kToolDir, kPluginDir, kPathFirst, kPathSecond}) {
    if (!found) break;
    const std::string v = verdict(place, c.tool_at, true);
    expected.push_back(trace_quoted(entry_for(place) + w->tool) + ": " + v);
    if (v == "taken") break;
  }
  EXPECT_EQ(lines_after(trace_lines(err, w->name), "tool candidate "), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverLookup,
                         testing::Combine(testing::ValuesIn(all_wrappers), testing::ValuesIn(lookup_cases)),
                         [](const auto &info) {
                           return wrapper_param_name(*std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).label;
                         });

TEST_F(DriverTree, EmptyPathElementMeansCurrentDirectory) {
  put_plugin(plugin_dir());
  const fs::path work = root_ / "work";
  put_fake_tool(work, "nm");
  const fs::path wrapper = install_wrapper(vok_nm);
  RunOptions options = base_options();
  options.cwd = work;
  options.env["PATH"] = empty_dir().string() + ":";

  const RunResult r = run(wrapper, {"x.o"}, options);

  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(recorded(), (Args{"./nm", "--plugin", plugin_entry() + "libzarn_plugin.so", "x.o"}));
}

TEST_F(DriverTree, MessagesNameTheFirstArgumentAsGiven) {
  const fs::path wrapper = install_wrapper(vok_nm);
  RunOptions options = base_options();
  options.cwd = root_ / "usr";

  RunResult r = run("./bin/" VOK_NM_NAME, {"x.o"}, options);
  EXPECT_EQ(r.err, "./bin/" VOK_NM_NAME ": Cannot find plugin 'libzarn_plugin.so'\n");
  EXPECT_EQ(r.code(), 1);

  put_plugin(plugin_dir());
  r = run("./bin/" VOK_NM_NAME, {"x.o"}, options);
  EXPECT_EQ(r.err, "./bin/" VOK_NM_NAME ": Cannot find binary 'nm'\n");
  EXPECT_EQ(r.code(), 1);
  EXPECT_FALSE(tool_ran());
}

// ---- VOK_EXEC_PREFIX -------------------------------------------------------

TEST_F(DriverTree, ExecPrefixReplacesTheProgramLocation) {
  standard_tree(vok_ar);
  RunOptions options = base_options();
  options.env["VOK_EXEC_PREFIX"] = bin_dir().string() + "/";

  // The wrapper in the build tree, told that it lives in <root>/usr/bin/.
  const RunResult r = run(vok_ar.built_path, {"t", "lib.a"}, options);

  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(recorded(),
            (Args{tool_entry() + "ar", "--plugin", plugin_entry() + "libzarn_plugin.so", "-t", "lib.a"}));
}

// A wrapper that runs from the build-time bin directory itself needs no
// relocation: it searches the build-time directories, and nothing where
// its file really lies.
TEST_F(DriverTree, RunFromTheBuildTimeBinDirectorySearchesOnlyTheBuildTimeDirectories) {
  const std::string build_time_plugin =
      std::string(VOK_TEST_STD_LIBEXEC_DIR) + triplet + "/" + release + "/" + std::string(plugin_file);
  if (fs::exists(build_time_plugin))
    GTEST_SKIP() << "this machine has a plug-in installed at " << build_time_plugin;
  const fs::path wrapper = standard_tree(vok_ar);
  RunOptions options = base_options();
  options.env["VOK_EXEC_PREFIX"] = VOK_TEST_STD_BIN_DIR;

  const RunResult r = run(wrapper, {"t", "lib.a"}, options);

  EXPECT_EQ(r.code(), 1) << r.err;
  EXPECT_EQ(wrapper_err(r), wrapper.string() + ": Cannot find plugin 'libzarn_plugin.so'\n");
  EXPECT_FALSE(tool_ran());
}

TEST_F(DriverTree, EmptyExecPrefixLooksTheProgramUpInPath) {
  standard_tree(vok_ranlib);
  RunOptions options = base_options();
  options.env["VOK_EXEC_PREFIX"] = "";
  options.env["PATH"] = empty_dir().string() + ":" + bin_dir().string();

  const RunResult r = run(vok_ranlib.built_path, {"lib.a"}, options);

  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(recorded(),
            (Args{tool_entry() + "ranlib", "--plugin", plugin_entry() + "libzarn_plugin.so", "lib.a"}));
}

TEST_F(DriverTree, ExecPrefixIsJoinedWithoutSlashAndMessagesKeepTheFirstArgument) {
  standard_tree(vok_nm);
  RunOptions options = base_options();
  // <root>/usr/binvok-nm: no such program, so nothing is found.
  options.env["VOK_EXEC_PREFIX"] = bin_dir().string();

  const RunResult r = run(vok_nm.built_path, {"x.o"}, options);

  EXPECT_EQ(r.err, std::string(vok_nm.built_path) + ": Cannot find plugin 'libzarn_plugin.so'\n");
  EXPECT_EQ(r.code(), 1);
  EXPECT_FALSE(tool_ran());
}

// ---- A second target's wrapper ----------------------------------------------

// The wrapper of another target (VOK_SECOND_TRIPLET), built as that target's
// build builds its vok-ar: Debian's cross-tool name <triplet>-vok-ar (plain
// vok-ar for the default target), so that it installs beside this build's
// wrappers. It finds itself by that name when VOK_EXEC_PREFIX gives its
// directory, and searches its own target's directories only.
const std::string second_triplet = VOK_SECOND_TRIPLET;
const std::string second_name = second_triplet == VOK_DEFAULT_TRIPLET ? "vok-ar" : second_triplet + "-vok-ar";

struct SecondTargetCase {
  const char *label;
  bool exec_prefix;         // VOK_EXEC_PREFIX=<root>/other/bin/ (else: run the link)
  bool second_target_tree;  // the installation holds the second target's files (else: the first's)
  bool found;               // the tool runs from the installation's second-target directories
};

void PrintTo(const SecondTargetCase &c, std::ostream *os) { *os << c.label; }

class DriverSecondTarget : public DriverTree, public testing::WithParamInterface<SecondTargetCase> {
 protected:
  // <root>/inst/usr: the installation, with the plug-in and the tool in the
  // directories of the chosen target; <root>/other/bin/<name>: a link to
  // the installed wrapper.
  fs::path inst_bin() const { return root_ / "inst/usr/bin"; }
  std::string inst_dir(const std::string &of_triplet) const {
    return inst_bin().string() + "/../lib/vok/" + of_triplet + "/" + release + "/";
  }
  fs::path link() const { return root_ / "other/bin" / second_name; }
  void install(const std::string &of_triplet) {
    fs::create_directories(inst_bin());
    fs::copy_file(VOK_SECOND_AR_PATH, inst_bin() / second_name);
    put_plugin(root_ / "inst/usr/lib/vok" / of_triplet / release);
    put_fake_tool(root_ / "inst/usr" / of_triplet / "bin", "ar");
    fs::create_directories(link().parent_path());
    fs::create_symlink(inst_bin() / second_name, link());
  }
};

TEST(DriverSecondTargetName, IsTheCrossToolNameOfItsTarget) {
  EXPECT_EQ(fs::path(VOK_SECOND_AR_PATH).filename().string(), second_name);
}

TEST_P(DriverSecondTarget, FindsItselfByItsNameAndSearchesItsTargetsDirectories) {
  const SecondTargetCase &c = GetParam();
  install(c.second_target_tree ? second_triplet : triplet);
  RunOptions options = base_options();
  fs::path program = link();
  if (c.exec_prefix) {
    // The wrapper in the build tree, told that it lives in <root>/other/bin/.
    options.env["VOK_EXEC_PREFIX"] = link().parent_path().string() + "/";
    program = VOK_SECOND_AR_PATH;
  }

  const RunResult r = run(program, {"t", "lib.a"}, options);

  if (c.found) {
    ASSERT_EQ(r.code(), 0) << r.err;
    const std::string dir = inst_dir(second_triplet);
    EXPECT_EQ(recorded(), (Args{dir + "../../../../" + second_triplet + "/bin/ar", "--plugin",
                                dir + "libzarn_plugin.so", "-t", "lib.a"}));
  } else {
    // The first target's files are no candidates; the message names the
    // first argument.
    EXPECT_EQ(r.code(), 1) << r.err;
    EXPECT_EQ(wrapper_err(r), program.string() + ": Cannot find plugin 'libzarn_plugin.so'\n");
    EXPECT_FALSE(tool_ran());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverSecondTarget,
    testing::Values(
        SecondTargetCase{
            .label = "exec_prefix", .exec_prefix = true, .second_target_tree = true, .found = true},
        SecondTargetCase{.label = "link", .exec_prefix = false, .second_target_tree = true, .found = true},
        SecondTargetCase{.label = "exec_prefix_first_targets_tree",
                         .exec_prefix = true,
                         .second_target_tree = false,
                         .found = false},
        SecondTargetCase{.label = "link_first_targets_tree",
                         .exec_prefix = false,
                         .second_target_tree = false,
                         .found = false}),
    [](const auto &info) { return std::string(info.param.label); });

// ---- The -B option ---------------------------------------------------------

struct PrefixCase {
  const char *label;
  Args args;             // "{B}" stands for <root>/bdir
  const char *files_at;  // text put before the file names, relative to <root>/work
  std::string tool;      // expected tool path; "{B}" as above
  Args tail;             // expected arguments after the plug-in path
};

void PrintTo(const PrefixCase &c, std::ostream *os) { *os << c.label; }

const PrefixCase prefix_cases[] = {
    {.label = "joined_gets_slash",
     .args = {"-B{B}", "x"},
     .files_at = "../bdir/",
     .tool = "{B}/ranlib",
     .tail = {"x"}},
    {.label = "joined_with_slash_unchanged",
     .args = {"-B{B}/", "x"},
     .files_at = "../bdir/",
     .tool = "{B}/ranlib",
     .tail = {"x"}},
    {.label = "separate",
     .args = {"-B", "{B}", "x"},
     .files_at = "../bdir/",
     .tool = "{B}/ranlib",
     .tail = {"x"}},
    {.label = "joined_in_the_middle",
     .args = {"x", "-B{B}", "y"},
     .files_at = "../bdir/",
     .tool = "{B}/ranlib",
     .tail = {"x", "y"}},
    {.label = "separate_at_the_end",
     .args = {"x", "-B", "{B}"},
     .files_at = "../bdir/",
     .tool = "{B}/ranlib",
     .tail = {"x"}},
    {.label = "second_option_passed_on",
     .args = {"-B{B}", "x", "-B/elsewhere", "-B"},
     .files_at = "../bdir/",
     .tool = "{B}/ranlib",
     .tail = {"x", "-B/elsewhere", "-B"}},
    {.label = "separate_value_taken_even_with_dash",
     .args = {"-B", "-dash", "x"},
     .files_at = "-dash/",
     .tool = "-dash/ranlib",
     .tail = {"x"}},
    // One character: used as given, so the files are "xranlib" and
    // "xlibzarn_plugin.so" in the current directory.
    {.label = "one_character_unchanged",
     .args = {"-Bx", "y"},
     .files_at = "x",
     .tool = "xranlib",
     .tail = {"y"}},
    {.label = "empty_prefix_unchanged",
     .args = {"-B", "", "y"},
     .files_at = "",
     .tool = "ranlib",
     .tail = {"y"}},
};

class DriverPrefix : public DriverTree, public testing::WithParamInterface<PrefixCase> {};

std::string expand_b(std::string text, const std::string &b) {
  for (size_t at; (at = text.find("{B}")) != std::string::npos;) text.replace(at, 3, b);
  return text;
}

TEST_P(DriverPrefix, PrefixIsSearchedFirstAndRemoved) {
  const PrefixCase &c = GetParam();
  const fs::path wrapper = standard_tree(vok_ranlib);  // found if -B were ignored
  const fs::path work = root_ / "work";
  const std::string at = c.files_at;
  fs::create_directories((work / (at + "ranlib")).parent_path());
  write_file(work / (at + std::string(plugin_file)), "plug-in\n");
  fs::create_symlink(VOK_FAKE_TOOL, work / (at + "ranlib"));

  Args args;
  const std::string b = (root_ / "bdir").string();
  for (const auto &a : c.args) args.push_back(expand_b(a, b));
  RunOptions options = base_options();
  options.cwd = work;

  const RunResult r = run(wrapper, args, options);

  ASSERT_EQ(r.code(), 0) << r.err;
  const std::string tool = expand_b(c.tool, b);
  const std::string plugin = tool.substr(0, tool.size() - std::strlen("ranlib")) + std::string(plugin_file);
  EXPECT_EQ(recorded(), concat({tool, "--plugin", plugin}, c.tail));
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverPrefix, testing::ValuesIn(prefix_cases),
                         [](const auto &info) { return std::string(info.param.label); });

class DriverUsage : public DriverTree, public testing::WithParamInterface<const Wrapper *> {};

TEST_P(DriverUsage, DashBWithoutPrefixPrintsTheSameUsageLine) {
  const fs::path wrapper = standard_tree(*GetParam());
  for (const Args &args : {Args{"-B"}, Args{"x", "y", "-B"}}) {
    const RunResult r = run(wrapper, args);
    EXPECT_EQ(r.err, usage_line);
    EXPECT_EQ(r.code(), 1);
    EXPECT_FALSE(tool_ran());
  }
}

INSTANTIATE_TEST_SUITE_P(Wrappers, DriverUsage, testing::ValuesIn(all_wrappers),
                         [](const auto &info) { return wrapper_param_name(*info.param); });

TEST_F(DriverTree, FirstElementCanBeThePrefixOption) {
  if (!can_set_argv0()) GTEST_SKIP() << "the launcher cannot set the program's first argument";
  const fs::path wrapper = standard_tree(vok_ar);
  const fs::path bdir = root_ / "bdir";
  put_plugin(bdir);
  put_fake_tool(bdir, "ar");
  RunOptions options = base_options();
  options.argv0 = "-B" + bdir.string();

  // The option is removed from slot 0, so "x" takes the program name's
  // place and only "y" reaches the tool (with ar's dash).
  const RunResult r = run(wrapper, {"x", "y"}, options);

  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(recorded(),
            (Args{bdir.string() + "/ar", "--plugin", bdir.string() + "/libzarn_plugin.so", "-y"}));
}

TEST_F(DriverTree, MessageNamesTheProgramWhenOnlyThePrefixOptionWasGiven) {
  if (!can_set_argv0()) GTEST_SKIP() << "the launcher cannot set the program's first argument";
  const fs::path wrapper = install_wrapper(vok_ranlib);
  RunOptions options = base_options();
  options.argv0 = "-B" + (root_ / "nothing-here").string();

  // Removing the option leaves no first argument to name.
  const RunResult r = run(wrapper, {}, options);

  EXPECT_EQ(r.err, VOK_RANLIB_NAME ": Cannot find plugin 'libzarn_plugin.so'\n");
  EXPECT_EQ(r.code(), 1);
}

TEST_F(DriverTree, EmptyArgumentVectorRunsTheToolWithThePluginOnly) {
  if (launcher_in_use())
    GTEST_SKIP() << "the launcher gives the program a first argument (qemu-user cannot start one with none)";
  standard_tree(vok_ar);
  RunOptions options = base_options();
  options.empty_argv = true;
  options.env["VOK_EXEC_PREFIX"] = bin_dir().string() + "/";

  const RunResult r = run(bin_dir() / VOK_AR_NAME, {}, options);

  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(recorded(), (Args{tool_entry() + "ar", "--plugin", plugin_entry() + "libzarn_plugin.so"}));
}

// Started with an empty argument vector (Linux then passes an empty first
// argument) and without VOK_EXEC_PREFIX, the wrapper has no name to go by:
// it locates itself through its own running file.
TEST_F(DriverTree, EmptyArgumentVectorLocatesTheRunningProgram) {
  if (launcher_in_use())
    GTEST_SKIP() << "the launcher gives the program a first argument (qemu-user cannot start one with none)";
  const fs::path wrapper = standard_tree(vok_ar);

  const RunResult r = run(wrapper, {}, [&] {
    RunOptions options = base_options();
    options.empty_argv = true;
    return options;
  }());

  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(recorded(), (Args{tool_entry() + "ar", "--plugin", plugin_entry() + "libzarn_plugin.so"}));
}

// ---- Arguments passed on ---------------------------------------------------

struct ArgumentCase {
  const char *label;
  const Wrapper *wrapper;
  Args args;
  Args tail;
};

void PrintTo(const ArgumentCase &c, std::ostream *os) { *os << c.label; }

const ArgumentCase argument_cases[] = {
    {.label = "ar_key_letters_get_dash",
     .wrapper = &vok_ar,
     .args = {"rcs", "lib.a", "x.o"},
     .tail = {"-rcs", "lib.a", "x.o"}},
    {.label = "ar_dashed_key_unchanged",
     .wrapper = &vok_ar,
     .args = {"-t", "lib.a"},
     .tail = {"-t", "lib.a"}},
    {.label = "ar_only_first_argument",
     .wrapper = &vok_ar,
     .args = {"--plugin", "t", "x"},
     .tail = {"--plugin", "t", "x"}},
    {.label = "ar_missing_response_file_literal",
     .wrapper = &vok_ar,
     .args = {"@missing", "x"},
     .tail = {"-@missing", "x"}},
    {.label = "ar_empty_first_argument", .wrapper = &vok_ar, .args = {"", "x"}, .tail = {"-", "x"}},
    {.label = "nm_unchanged", .wrapper = &vok_nm, .args = {"x.o", "-A"}, .tail = {"x.o", "-A"}},
    {.label = "nm_missing_response_file_literal",
     .wrapper = &vok_nm,
     .args = {"@missing"},
     .tail = {"@missing"}},
    {.label = "ranlib_unchanged", .wrapper = &vok_ranlib, .args = {"lib.a"}, .tail = {"lib.a"}},
    {.label = "bytes_kept",
     .wrapper = &vok_nm,
     .args = {"a b", "it's", "\"q\"", "back\\slash", "new\nline", "", "\x80\xff"},
     .tail = {"a b", "it's", "\"q\"", "back\\slash", "new\nline", "", "\x80\xff"}},
};

class DriverArguments : public DriverTree, public testing::WithParamInterface<ArgumentCase> {};

TEST_P(DriverArguments, PassedDirectlyAfterThePlugin) {
  const ArgumentCase &c = GetParam();
  const fs::path wrapper = standard_tree(*c.wrapper);

  const RunResult r = run(wrapper, c.args);

  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(
      recorded(),
      concat({tool_entry() + c.wrapper->tool, "--plugin", plugin_entry() + "libzarn_plugin.so"}, c.tail));
  EXPECT_TRUE(tmp_entries().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverArguments, testing::ValuesIn(argument_cases),
                         [](const auto &info) { return std::string(info.param.label); });

// ---- Response files ----------------------------------------------------------

struct ResponseCase {
  const char *label;
  const Wrapper *wrapper;
  std::map<std::string, std::string> files;  // response files in the working directory
  Args args;
  Args tail;  // what the tool must read from the temporary file after the plug-in
  // Makes the whole case in the test, for one too large to build in every
  // test process as it starts (under an emulator that takes half a minute).
  ResponseCase (*make)() = nullptr;
};

void PrintTo(const ResponseCase &c, std::ostream *os) { *os << c.label; }

// A response file of more than a megabyte (plain, quoted and escaped
// arguments) naming a second one in its middle: large enough for the
// wrapper to prepare its heap for the expansion first.
ResponseCase large_files_case() {
  ResponseCase c{.label = "large_files",
                 .wrapper = &vok_ar,
                 .files = {},
                 .args = {"@big", "z.o"},
                 .tail = {"-rcs", "lib.a"}};
  std::string big = "rcs lib.a\n";
  constexpr int kArguments = 48 * 1024;
  for (int i = 0; i < kArguments; ++i) {
    const std::string name = "objects/part-" + std::to_string(i) + "/member.o";
    if (i == kArguments / 2) {
      big += "@nested\n";
      c.files["nested"] = "'in the middle' mid\\ dle\n";
      c.tail.insert(c.tail.end(), {"in the middle", "mid dle"});
    }
    switch (i % 3) {
      case 0:
        big += name + "\n";
        break;
      case 1:
        big += "\"" + name + " x\" ";
        break;
      default:
        big += "back\\ " + name + "\t";
        break;
    }
    c.tail.push_back(i % 3 == 0 ? name : i % 3 == 1 ? name + " x" : "back " + name);
  }
  c.files["big"] = big;
  c.tail.push_back("z.o");
  return c;
}

// Nested files of 400 KB each, longer than a read block, that end while
// the files naming them are still being read: A0 names A1 and F1 first,
// then holds its words; A1 names A2, and so on to A10; F1 to F5 the same.
ResponseCase nested_large_files_case() {
  ResponseCase c{
      .label = "nested_large_files", .wrapper = &vok_nm, .files = {}, .args = {"@A0", "z.o"}, .tail = {}};
  constexpr int kWords = 40000;
  const auto chain = [&](const std::string &stem, int first, int last) {
    for (int k = first; k <= last; ++k) {
      std::string text;
      if (k < last) text += "@" + stem + std::to_string(k + 1) + "\n";
      if (stem == "A" && k == 0) text += "@F1\n";
      for (int w = 0; w < kWords; ++w) text += stem + std::to_string(k) + "/w" + std::to_string(w) + ".o\n";
      c.files[stem + std::to_string(k)] = text;
    }
  };
  chain("A", 0, 10);
  chain("F", 1, 5);
  // Depth first: the innermost file of each chain comes out first.
  const auto words_of = [&](const std::string &stem, int k) {
    for (int w = 0; w < kWords; ++w)
      c.tail.push_back(stem + std::to_string(k) + "/w" + std::to_string(w) + ".o");
  };
  for (int k = 10; k >= 1; --k) words_of("A", k);
  for (int k = 5; k >= 1; --k) words_of("F", k);
  words_of("A", 0);
  c.tail.push_back("z.o");
  return c;
}

const ResponseCase response_cases[] = {
    {.label = "ar_key_from_file_gets_dash",
     .wrapper = &vok_ar,
     .files = {{"opts", "rcs lib.a x.o\n"}},
     .args = {"@opts"},
     .tail = {"-rcs", "lib.a", "x.o"}},
    {.label = "awkward_arguments",
     .wrapper = &vok_nm,
     .files = {{"opts", "'a b' \"it's\" back\\\\slash \"say \\\"x\\\"\" '' 'new\nline' tab\\\tx\n"}},
     .args = {"-A", "@opts", "z"},
     .tail = {"-A", "a b", "it's", "back\\slash", "say \"x\"", "", "new\nline", "tab\tx", "z"}},
    {.label = "nested_files",
     .wrapper = &vok_ranlib,
     .files = {{"one", "x @two y"}, {"two", "p q"}},
     .args = {"@one", "b"},
     .tail = {"x", "p", "q", "y", "b"}},
    {.label = "empty_file_still_counts",
     .wrapper = &vok_nm,
     .files = {{"nothing", ""}},
     .args = {"a", "@nothing"},
     .tail = {"a"}},
    {.label = "missing_file_inside_stays",
     .wrapper = &vok_ranlib,
     .files = {{"one", "@missing"}},
     .args = {"@one"},
     .tail = {"@missing"}},
    {.label = "large_files",
     .wrapper = &vok_ar,
     .files = {},
     .args = {},
     .tail = {},
     .make = large_files_case},
    {.label = "nested_large_files",
     .wrapper = &vok_nm,
     .files = {},
     .args = {},
     .tail = {},
     .make = nested_large_files_case},
};

class DriverResponse : public DriverTree, public testing::WithParamInterface<ResponseCase> {};

TEST_P(DriverResponse, WholeCommandLineGoesThroughATemporaryFile) {
  const ResponseCase c = GetParam().make != nullptr ? GetParam().make() : GetParam();
  const fs::path wrapper = standard_tree(*c.wrapper);
  for (const auto &[name, text] : c.files) write_file(root_ / name, text);

  const RunResult r = run(wrapper, c.args);

  ASSERT_EQ(r.code(), 0) << r.err;
  const Args got = recorded();
  ASSERT_EQ(got.size(), 2u) << "expected the tool path and one @file";
  EXPECT_EQ(got[0], tool_entry() + c.wrapper->tool);
  // <TMPDIR>/cc followed by six unique characters.
  const std::string prefix = "@" + tmp_dir().string() + "/cc";
  ASSERT_EQ(got[1].rfind(prefix, 0), 0u) << got[1];
  EXPECT_EQ(got[1].size(), prefix.size() + 6) << got[1];
  EXPECT_EQ(split_response_text(recorded_response(1)),
            concat({"--plugin", plugin_entry() + "libzarn_plugin.so"}, c.tail));
  EXPECT_TRUE(tmp_entries().empty()) << "temporary response file left behind";
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverResponse, testing::ValuesIn(response_cases),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(DriverTree, ResponseFileNamingADirectoryIsAnError) {
  const fs::path wrapper = standard_tree(vok_nm);
  fs::create_directories(root_ / "adir");

  const RunResult r = run(wrapper, {"x.o", "@adir"});

  EXPECT_EQ(r.err, wrapper.string() + ": error: @-file refers to a directory\n");
  EXPECT_EQ(r.code(), 1);
  EXPECT_FALSE(tool_ran());
  EXPECT_TRUE(tmp_entries().empty());
}

// The temporary file is made once a response file has been read, before
// the rest is expanded: an error further on must remove it.
TEST_F(DriverTree, ExpansionErrorAfterAFileWasReadLeavesNoTemporaryFile) {
  const fs::path wrapper = standard_tree(vok_nm);
  fs::create_directories(root_ / "adir");
  write_file(root_ / "f", "x.o y.o");
  write_file(root_ / "self", "z.o @" + (root_ / "self").string());
  const struct {
    const char *label;
    Args args;
    std::string message;
  } cases[] = {
      {.label = "directory",
       .args = {"@" + (root_ / "f").string(), "@adir"},
       .message = wrapper.string() + ": error: @-file refers to a directory\n"},
      {.label = "budget",
       .args = {"@" + (root_ / "f").string(), "@" + (root_ / "self").string()},
       .message = wrapper.string() + ": error: too many @-files encountered\n"},
  };
  for (const auto &c : cases) {
    const RunResult r = run(wrapper, c.args);
    EXPECT_EQ(r.err, c.message) << c.label;
    EXPECT_EQ(r.code(), 1) << c.label;
    EXPECT_FALSE(tool_ran()) << c.label;
    EXPECT_EQ(tmp_entries(), std::vector<std::string>{}) << c.label;
  }
}

// "<dir>/cc" and six unique characters: the name of a temporary file that
// temp_dir chose dir for and that sits directly in it.
bool names_temp_file_in(const std::string &text, const fs::path &dir) {
  const std::string stem = dir.string() + "/cc";
  return text.size() == stem.size() + 6 && text.compare(0, stem.size(), stem) == 0;
}

enum class FillLimit {
  kFileSizeIgnoringSignal,  // RLIMIT_FSIZE with SIGXFSZ ignored: the write fails
  kFileSizeWithSignal,      // as under ulimit -f: SIGXFSZ keeps its default action
  kFullFileSystem,          // a small tmpfs as the temporary directory
};

struct FillCase {
  const char *label;
  FillLimit limit;
  const char *message;
  size_t words;  // of 64 bytes each, after "--plugin" and the plug-in path
};

void PrintTo(const FillCase &c, std::ostream *os) { *os << c.label; }

// The temporary response file is written in blocks straight to its
// descriptor: a failure shows on the write that meets the limit, whether
// that comes while the files are expanded or with the last block, written
// at the end (1,100 words: one block of 64 KiB fits the limits below, the
// rest does not).
const FillCase fill_cases[] = {
    {.label = "size_limit_at_the_end",
     .limit = FillLimit::kFileSizeIgnoringSignal,
     .message = "Cannot write to temporary file ",
     .words = 1100},
    {.label = "size_limit_on_write",
     .limit = FillLimit::kFileSizeIgnoringSignal,
     .message = "Cannot write to temporary file ",
     .words = 24 * 1024},
    {.label = "ulimit_at_the_end",
     .limit = FillLimit::kFileSizeWithSignal,
     .message = "Cannot write to temporary file ",
     .words = 1100},
    {.label = "ulimit_on_write",
     .limit = FillLimit::kFileSizeWithSignal,
     .message = "Cannot write to temporary file ",
     .words = 24 * 1024},
    {.label = "full_disk_at_the_end",
     .limit = FillLimit::kFullFileSystem,
     .message = "Cannot write to temporary file ",
     .words = 1100},
    {.label = "full_disk_on_write",
     .limit = FillLimit::kFullFileSystem,
     .message = "Cannot write to temporary file ",
     .words = 24 * 1024},
};

// A tmpfs of 64 KiB mounted for the test's lifetime.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const fs::path &dir, const char *options = "size=64k,mode=1777") : dir_(dir) {
    fs::create_directories(dir);
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallTmpfs() {
    if (mounted_) umount(dir_.c_str());
  }
  SmallTmpfs(const SmallTmpfs &) = delete;
  SmallTmpfs &operator=(const SmallTmpfs &) = delete;
  bool mounted() const { return mounted_; }
  const std::string &error() const { return error_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string error_;
};

class DriverFill : public DriverTree, public testing::WithParamInterface<FillCase> {};

// Whatever stops the writing of the response file, the wrapper reports the
// file's name and exits with 1, and the file is gone.
TEST_P(DriverFill, ResponseFileThatCannotBeFilledIsReportedAndRemoved) {
  const FillCase &c = GetParam();
  const fs::path wrapper = standard_tree(vok_nm);
  const std::string word(63, 'w');
  std::string text;
  for (size_t i = 0; i < c.words; ++i) text += word + "\n";
  write_file(root_ / "opts", text);
  RunOptions options = base_options();
  fs::path temp = tmp_dir();
  std::optional<SmallTmpfs> tmpfs;
  if (c.limit == FillLimit::kFullFileSystem) {
    temp = root_ / "small";
    tmpfs.emplace(temp);
    if (!tmpfs->mounted()) GTEST_SKIP() << "cannot mount a small tmpfs: " << tmpfs->error();
    options.env["TMPDIR"] = temp.string();
  } else {
    // The limit holds for every file the wrapper writes, also the coverage
    // build's counters at exit, which take some KiB a source file.
    options.file_size_limit = 64 * 1024;
    options.ignore_file_size_signal = c.limit == FillLimit::kFileSizeIgnoringSignal;
  }

  const RunResult r = run(wrapper, {"@opts"}, options);

  ASSERT_TRUE(r.exited()) << "status " << r.status;
  EXPECT_EQ(r.code(), 1);
  ASSERT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_TRUE(names_temp_file_in(
      r.err.substr(std::strlen(c.message), r.err.size() - std::strlen(c.message) - 1), temp))
      << r.err;
  EXPECT_FALSE(tool_ran());
  EXPECT_TRUE(fs::is_empty(temp)) << "temporary file left behind";
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverFill, testing::ValuesIn(fill_cases),
                         [](const auto &info) { return std::string(info.param.label); });

// Without a file read there is no temporary file to make, so a temporary
// directory that cannot take one (a file system without a free inode)
// does not matter; with one read, it does.
TEST_F(DriverTree, NoResponseFileReadNeedsNoTemporaryFile) {
  const fs::path wrapper = standard_tree(vok_ar);
  const fs::path temp = root_ / "full";
  const SmallTmpfs tmpfs(temp, "size=64k,nr_inodes=1,mode=1777");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs: " << tmpfs.error();
  RunOptions options = base_options();
  options.env["TMPDIR"] = temp.string();
  write_file(root_ / "opts", "x.o");

  const RunResult direct = run(wrapper, {"@missing", "x.o"}, options);
  ASSERT_EQ(direct.code(), 0) << direct.err;
  EXPECT_EQ(recorded(), (Args{tool_entry() + "ar", "--plugin", plugin_entry() + "libzarn_plugin.so",
                              "-@missing", "x.o"}));

  fs::remove(log_path());
  const RunResult expanded = run(wrapper, {"@missing", "@" + (root_ / "opts").string()}, options);
  EXPECT_NE(expanded.status, 0);
  // Under an emulator the abort that follows adds a line of its own.
  const std::string message =
      "Cannot create temporary file in " + temp.string() + "/: No space left on device\n";
  EXPECT_EQ(expanded.err.substr(0, message.size()), message);
  EXPECT_FALSE(tool_ran());
}

// ---- Outcome of the run ------------------------------------------------------

TEST_F(DriverTree, ExitCodesArePassedOn) {
  const fs::path wrapper = standard_tree(vok_nm);
  for (int code : {0, 1, 2, 42, 255}) {
    RunOptions options = base_options();
    options.env["VOK_FAKE_EXIT"] = std::to_string(code);
    const RunResult r = run(wrapper, {"x.o"}, options);
    EXPECT_EQ(r.code(), code);
    EXPECT_EQ(r.err, "");
  }
}

struct SignalCase {
  int sig;
  bool interrupt;  // the wrapper ends by the same signal rather than with 1
};

void PrintTo(const SignalCase &c, std::ostream *os) { *os << strsignal(c.sig); }

class DriverSignal : public DriverTree, public testing::WithParamInterface<SignalCase> {};

// A tool ended by a signal is reported. An interrupt signal then ends the
// wrapper too, without a core file of its own, so that its caller sees the
// interruption; any other signal gives status 1.
TEST_P(DriverSignal, ToolEndedBySignalIsReportedAndInterruptsPassOn) {
  const auto [sig, interrupt] = GetParam();
  const fs::path wrapper = standard_tree(vok_ar);
  write_file(root_ / "opts", "x.o");
  RunOptions options = base_options();
  options.env["VOK_FAKE_SIGNAL"] = std::to_string(sig);

  for (const Args &args : {Args{"t", "lib.a"}, Args{"t", "@opts"}}) {
    const RunResult r = run(wrapper, args, options);
    EXPECT_EQ(wrapper_err(r), tool_entry() + "ar terminated with signal " + std::to_string(sig) + " [" +
                                  strsignal(sig) + "]\n");
    if (interrupt) {
      EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == sig) << "status " << r.status;
      EXPECT_FALSE(WIFSIGNALED(r.status) && WCOREDUMP(r.status)) << "the wrapper dumped core";
    } else {
      EXPECT_EQ(r.code(), 1);
    }
    EXPECT_TRUE(tmp_entries().empty()) << "temporary response file left behind";
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, DriverSignal,
                         testing::Values(SignalCase{SIGKILL, false}, SignalCase{SIGSEGV, false},
                                         SignalCase{SIGTERM, true}, SignalCase{SIGINT, true},
                                         SignalCase{SIGHUP, true}),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param.sig)); });

TEST_F(DriverTree, CoreDumpIsReportedWhenTheKernelDumpedCore) {
  const fs::path wrapper = standard_tree(vok_nm);
  const fs::path work = root_ / "work";
  fs::create_directories(work);
  RunOptions options = base_options();
  options.cwd = work;
  options.env["VOK_FAKE_SIGNAL"] = std::to_string(SIGQUIT);
  options.env["VOK_FAKE_CORE"] = "1";
  options.launch = false;

  // Whether a core is dumped depends on the machine; the fake tool run
  // directly under the same conditions tells.
  const RunResult direct = run(VOK_FAKE_TOOL, {}, options);
  ASSERT_TRUE(WIFSIGNALED(direct.status));
  const bool dumped = WCOREDUMP(direct.status);

  options.launch = true;
  const RunResult r = run(wrapper, {"x.o"}, options);
  EXPECT_EQ(wrapper_err(r), tool_entry() + "nm terminated with signal " + std::to_string(SIGQUIT) + " [" +
                                strsignal(SIGQUIT) + "]" + (dumped ? ", core dumped" : "") + "\n");
  // SIGQUIT is an interrupt: the wrapper ends by it, without a core of its own.
  EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGQUIT) << "status " << r.status;
  EXPECT_FALSE(WIFSIGNALED(r.status) && WCOREDUMP(r.status)) << "the wrapper dumped core";
}

struct StartFailureCase {
  const char *label;
  const char *content;
};

void PrintTo(const StartFailureCase &c, std::ostream *os) { *os << c.label; }

const StartFailureCase start_failure_cases[] = {
    {.label = "bad_executable_format",
     .content = "\x7f"
                "ELF garbage, not a program\n"},
    {.label = "missing_interpreter", .content = "#!/nonexistent/interpreter\necho should not run\n"},
};

class DriverStartFailure : public DriverTree, public testing::WithParamInterface<StartFailureCase> {};

TEST_P(DriverStartFailure, ReportsErrorRunningAndRemovesTheTemporaryFile) {
  if (!vok_test::spawn_reports_exec_failure()) GTEST_SKIP() << vok_test::kSpawnProbeSkip;
  put_plugin(plugin_dir());
  write_file(tool_dir() / "ranlib", GetParam().content, fs::perms::owner_all);
  const fs::path wrapper = install_wrapper(vok_ranlib);
  write_file(root_ / "opts", "lib.a");

  for (const Args &args : {Args{"lib.a"}, Args{"@opts"}}) {
    const RunResult r = run(wrapper, args);
    EXPECT_EQ(r.err, "Error running " + tool_entry() + "ranlib: posix_spawnp\n");
    EXPECT_EQ(r.code(), 1);
    EXPECT_TRUE(tmp_entries().empty()) << "temporary response file left behind";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverStartFailure, testing::ValuesIn(start_failure_cases),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(DriverTree, RelativeToolFromShortPrefixIsRunFromTheCurrentDirectory) {
  // "-Bx" finds ./xar; a PATH search for "xar" would find this impostor.
  const fs::path wrapper = install_wrapper(vok_ar);
  const fs::path work = root_ / "work";
  const fs::path impostor_dir = root_ / "impostor";
  fs::create_directories(work);
  write_file(work / "xlibzarn_plugin.so", "plug-in\n");
  fs::create_symlink(VOK_FAKE_TOOL, work / "xar");
  fs::create_directories(impostor_dir);
  write_file(impostor_dir / "xar", "#!/bin/sh\nexit 99\n", fs::perms::owner_all);
  RunOptions options = base_options();
  options.cwd = work;
  options.env["PATH"] = impostor_dir.string();

  const RunResult r = run(wrapper, {"-Bx", "t"}, options);

  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(recorded(), (Args{"xar", "--plugin", "xlibzarn_plugin.so", "-t"}));
}

TEST_F(DriverTree, StandardStreamsAndEnvironmentAreInherited) {
  const fs::path wrapper = standard_tree(vok_nm);
  write_file(root_ / "input", "line one\nline two\n");
  RunOptions options = base_options();
  options.input = root_ / "input";
  options.env["VOK_FAKE_ECHO"] = "from the environment";

  const RunResult r = run(wrapper, {"x.o"}, options);

  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.out, "line one\nline two\n");
  EXPECT_EQ(r.err, "from the environment\n");
}

// ---- Interrupts -------------------------------------------------------------

enum class SignalTarget { kProcessGroup, kWrapperAlone };
enum class ToolReaction { kDies, kCatches, kIgnores };

struct InterruptCase {
  const char *label;
  int sig;
  SignalTarget target;
  ToolReaction tool;
};

void PrintTo(const InterruptCase &c, std::ostream *os) { *os << c.label; }

const InterruptCase interrupt_cases[] = {
    {.label = "group_int_tool_dies",
     .sig = SIGINT,
     .target = SignalTarget::kProcessGroup,
     .tool = ToolReaction::kDies},
    {.label = "group_term_tool_dies",
     .sig = SIGTERM,
     .target = SignalTarget::kProcessGroup,
     .tool = ToolReaction::kDies},
    {.label = "group_hup_tool_dies",
     .sig = SIGHUP,
     .target = SignalTarget::kProcessGroup,
     .tool = ToolReaction::kDies},
    {.label = "group_quit_tool_dies",
     .sig = SIGQUIT,
     .target = SignalTarget::kProcessGroup,
     .tool = ToolReaction::kDies},
    {.label = "wrapper_int_tool_dies",
     .sig = SIGINT,
     .target = SignalTarget::kWrapperAlone,
     .tool = ToolReaction::kDies},
    {.label = "wrapper_term_tool_dies",
     .sig = SIGTERM,
     .target = SignalTarget::kWrapperAlone,
     .tool = ToolReaction::kDies},
    {.label = "wrapper_hup_tool_dies",
     .sig = SIGHUP,
     .target = SignalTarget::kWrapperAlone,
     .tool = ToolReaction::kDies},
    {.label = "wrapper_quit_tool_dies",
     .sig = SIGQUIT,
     .target = SignalTarget::kWrapperAlone,
     .tool = ToolReaction::kDies},
    {.label = "group_int_tool_catches",
     .sig = SIGINT,
     .target = SignalTarget::kProcessGroup,
     .tool = ToolReaction::kCatches},
    {.label = "wrapper_term_tool_catches",
     .sig = SIGTERM,
     .target = SignalTarget::kWrapperAlone,
     .tool = ToolReaction::kCatches},
    {.label = "group_term_tool_ignores",
     .sig = SIGTERM,
     .target = SignalTarget::kProcessGroup,
     .tool = ToolReaction::kIgnores},
    {.label = "wrapper_hup_tool_ignores",
     .sig = SIGHUP,
     .target = SignalTarget::kWrapperAlone,
     .tool = ToolReaction::kIgnores},
};

// The waiting fake tool's process id once it has written it, or -1 after
// 20 s.
pid_t wait_for_tool(const fs::path &marker) {
  for (int i = 0; i < 2000; ++i) {
    if (fs::exists(marker)) return static_cast<pid_t>(std::stol(read_file(marker)));
    usleep(10 * 1000);
  }
  return -1;
}

class DriverInterrupt : public DriverTree, public testing::WithParamInterface<InterruptCase> {};

// An interrupt while the tool runs, sent to the whole process group (a
// terminal, a build system) or to the wrapper alone, reaches the tool; the
// wrapper waits for it, removes the response file and ends as the tool
// ended: by the same signal, or with the tool's exit code when the tool
// caught or ignored the signal.
TEST_P(DriverInterrupt, ToolGetsTheSignalAndNothingIsLeftBehind) {
  const InterruptCase &c = GetParam();
  const fs::path wrapper = standard_tree(vok_ar);
  write_file(root_ / "opts", "x.o y.o");
  const fs::path marker = root_ / "tool.pid";
  RunOptions options = base_options();
  options.own_process_group = true;
  options.alarm_seconds = 60;
  options.env["VOK_FAKE_WAIT"] = marker.string();
  if (c.tool == ToolReaction::kCatches) options.env["VOK_FAKE_ON_SIGNAL"] = "catch";
  if (c.tool == ToolReaction::kIgnores) options.env["VOK_FAKE_ON_SIGNAL"] = "ignore";

  const Started started = start_program(scratch(), wrapper.string(), {"rcs", "lib.a", "@opts"}, options);
  ASSERT_GT(started.pid, 0);
  const pid_t tool = wait_for_tool(marker);
  ASSERT_GT(tool, 0) << "the tool did not start";
  ASSERT_EQ(tmp_entries().size(), 1u) << "the response file exists while the tool runs";
  ASSERT_EQ(kill(c.target == SignalTarget::kProcessGroup ? -started.pid : started.pid, c.sig), 0);
  if (c.tool == ToolReaction::kIgnores) write_file(marker.string() + ".go", "");
  const RunResult r = finish_program(started);

  const bool tool_alive = kill(tool, 0) == 0;
  if (tool_alive) kill(tool, SIGKILL);
  EXPECT_FALSE(tool_alive) << "the tool outlived the wrapper";
  EXPECT_TRUE(tmp_entries().empty()) << "temporary response file left behind";
  switch (c.tool) {
    case ToolReaction::kDies:
      EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == c.sig)
          << "status " << r.status << ": " << r.err;
      EXPECT_EQ(r.err.rfind(tool_entry() + "ar terminated with signal " + std::to_string(c.sig) + " [", 0),
                0u)
          << r.err;
      break;
    case ToolReaction::kCatches:
      EXPECT_EQ(r.code(), 7) << "status " << r.status << ": " << r.err;
      break;
    case ToolReaction::kIgnores:
      EXPECT_EQ(r.code(), 5) << "status " << r.status << ": " << r.err;
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverInterrupt, testing::ValuesIn(interrupt_cases),
                         [](const auto &info) { return std::string(info.param.label); });

// ---- Interrupts at every moment, and the wrapper's own failures -----------

// Replaces each "<name>" in text by its value.
std::string fill_in(std::string text, const std::map<std::string, std::string> &values) {
  for (const auto &[name, value] : values)
    for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
  return text;
}

// One step of the run made to go wrong by the preloaded fault library, or
// a signal raised in the wrapper at a chosen moment. The wrapper runs
// "rcs lib.a @opts", so it writes a temporary response file.
struct FaultCase {
  const char *label;
  const char *fault;                // VOK_FAULT
  const char *tool_mode = nullptr;  // VOK_FAKE_ON_SIGNAL; null: the tool exits at once
  bool tool_runs;
  int end_signal = 0;  // the wrapper ends by this signal, or else
  int exit_code = 0;   // exits with this code
  // The start of the wrapper's standard error: <tmp> stands for the
  // temporary directory, <tool> for the tool's path.
  const char *message = "";
  const char *tool_saw = nullptr;  // what a counting tool caught: "<signal> <times>"
  // opts holds this many words of ten bytes instead of "x.o y.o".
  size_t opts_words = 0;
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.label; }

const FaultCase fault_cases[] = {
    {.label = "interrupt_while_expanding",
     .fault = "signal-in-open:15",
     .tool_runs = false,
     .end_signal = SIGTERM},
    {.label = "interrupt_while_writing_the_response_file",
     .fault = "signal-in-write:2",
     .tool_runs = false,
     .end_signal = SIGINT},
    {.label = "interrupt_before_the_tool_id_is_known",
     .fault = "signal-after-spawn:15",
     .tool_mode = "count",
     .tool_runs = true,
     .exit_code = 7,
     .tool_saw = "15 1\n"},
    {.label = "temporary_file_cannot_be_created",
     .fault = "fail-mkostemps",
     .tool_runs = false,
     .end_signal = SIGABRT,
     .message = "Cannot create temporary file in <tmp>/: Permission denied\n"},
    {.label = "temporary_file_cannot_be_written",
     .fault = "fail-write",
     .tool_runs = false,
     .exit_code = 1,
     .message = "Cannot write to temporary file <tmp>/cc"},
    {.label = "status_cannot_be_read",
     .fault = "fail-wait",
     .tool_runs = true,
     .exit_code = 1,
     .message = "Error running <tool>: "},
    {.label = "tool_reported_stopped", .fault = "stopped-child", .tool_runs = true, .exit_code = 1},
    // 600 KB: the first read block (256 KiB) comes, the next read fails,
    // after blocks of the temporary file have been written.
    {.label = "read_error_after_the_first_block",
     .fault = "fail-read:<root>/opts",
     .tool_runs = false,
     .exit_code = 1,
     .message = "<wrapper>: error: cannot read @-file 'opts': Input/output error\n",
     .opts_words = 60000},
};

class DriverFault : public DriverTree, public testing::WithParamInterface<FaultCase> {};

// The faults come from a preloaded library, so the wrapper run is a
// dynamically linked one.
TEST_P(DriverFault, EndsAsItShouldAndLeavesNothingBehind) {
  const FaultCase &c = GetParam();
  const fs::path wrapper = standard_tree(vok_ar, Build::kDynamic);
  write_file(root_ / "opts", c.opts_words != 0 ? numbered_words("w", c.opts_words) : "x.o y.o");
  const fs::path marker = root_ / "tool.pid";
  RunOptions options = base_options();
  options.own_process_group = true;
  options.alarm_seconds = 60;
  options.env["VOK_FAULT"] = fill_in(c.fault, {{"<root>", root_.string()}});
  options.env["VOK_FAULT_WAIT"] = marker.string();
  options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  if (launcher_in_use())
    options.env["QEMU_SET_ENV"] = std::string("LD_PRELOAD=") + VOK_FAULTS;
  else
    options.env["LD_PRELOAD"] = VOK_FAULTS;
  if (c.tool_mode != nullptr) {
    options.env["VOK_FAKE_WAIT"] = marker.string();
    options.env["VOK_FAKE_ON_SIGNAL"] = c.tool_mode;
  }

  const RunResult r = run(wrapper, {"rcs", "lib.a", "@opts"}, options);

  EXPECT_EQ(tool_ran(), c.tool_runs) << r.err;
  EXPECT_TRUE(tmp_entries().empty()) << "temporary files left behind";
  if (c.end_signal != 0) {
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == c.end_signal)
        << "status " << r.status << ": " << r.err;
  } else {
    EXPECT_EQ(r.code(), c.exit_code) << "status " << r.status << ": " << r.err;
  }
  const std::string message = fill_in(
      c.message,
      {{"<tmp>", tmp_dir().string()}, {"<tool>", tool_entry() + "ar"}, {"<wrapper>", wrapper.string()}});
  if (message.empty()) {
    EXPECT_EQ(wrapper_err(r), "");
  } else {
    EXPECT_EQ(wrapper_err(r).rfind(message, 0), 0u) << wrapper_err(r);
  }
  if (c.tool_saw != nullptr) {
    EXPECT_EQ(read_file(marker.string() + ".signals"), c.tool_saw);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverFault, testing::ValuesIn(fault_cases),
                         [](const auto &info) { return std::string(info.param.label); });

// The interrupt key typed at the wrapper's terminal signals the whole
// foreground process group, the tool included, once: the wrapper must not
// pass it on a second time.
TEST_F(DriverTree, InterruptTypedAtTheTerminalReachesTheToolOnce) {
  const fs::path wrapper = standard_tree(vok_ar);
  write_file(root_ / "opts", "x.o");
  const fs::path marker = root_ / "tool.pid";
  RunOptions options = base_options();
  options.on_terminal = true;
  options.alarm_seconds = 60;
  options.env["VOK_FAKE_WAIT"] = marker.string();
  options.env["VOK_FAKE_ON_SIGNAL"] = "count";

  const Started started = start_program(scratch(), wrapper.string(), {"rcs", "lib.a", "@opts"}, options);
  ASSERT_GT(started.pid, 0);
  ASSERT_GE(started.terminal, 0);
  ASSERT_GT(wait_for_tool(marker), 0) << "the tool did not start";
  // The terminal's interrupt character, as typed.
  struct termios settings;
  ASSERT_EQ(tcgetattr(started.terminal, &settings), 0) << std::strerror(errno);
  const char interrupt_key = static_cast<char>(settings.c_cc[VINTR]);
  ASSERT_EQ(write(started.terminal, &interrupt_key, 1), 1) << std::strerror(errno);
  const RunResult r = finish_program(started);

  EXPECT_EQ(read_file(marker.string() + ".signals"), std::to_string(SIGINT) + " 1\n");
  EXPECT_EQ(r.code(), 7) << "status " << r.status << ": " << r.err;
  EXPECT_TRUE(tmp_entries().empty()) << "temporary response file left behind";
}

// A caller that blocks an interrupt passes the block on: the tool starts
// with it blocked, takes it when it unblocks it and ends by it; the wrapper
// then ends by the same signal, which it has had pending all along.
TEST_F(DriverTree, InterruptBlockedByTheCallerEndsToolAndWrapperOnceUnblocked) {
  const fs::path wrapper = standard_tree(vok_ar);
  write_file(root_ / "opts", "x.o");
  const fs::path marker = root_ / "tool.pid";
  RunOptions options = base_options();
  options.own_process_group = true;
  options.alarm_seconds = 60;
  options.blocked_signals = {SIGTERM};
  options.env["VOK_FAKE_WAIT"] = marker.string();
  options.env["VOK_FAKE_ON_SIGNAL"] = "unblock";

  const Started started = start_program(scratch(), wrapper.string(), {"rcs", "lib.a", "@opts"}, options);
  ASSERT_GT(started.pid, 0);
  ASSERT_GT(wait_for_tool(marker), 0) << "the tool did not start";
  ASSERT_EQ(kill(-started.pid, SIGTERM), 0);
  write_file(marker.string() + ".go", "");
  const RunResult r = finish_program(started);

  EXPECT_EQ(
      wrapper_err(r).rfind(tool_entry() + "ar terminated with signal " + std::to_string(SIGTERM) + " [", 0),
      0u)
      << r.err;
  EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGTERM) << "status " << r.status;
  EXPECT_TRUE(tmp_entries().empty()) << "temporary response file left behind";
}

// The wrapper ends by the tool's quit signal without a core of its own,
// also when its caller allows cores.
TEST_F(DriverTree, QuitWithTheCallersCoreLimitRaisedLeavesNoCoreOfTheWrapper) {
  const fs::path wrapper = standard_tree(vok_nm);
  const fs::path work = root_ / "work";
  fs::create_directories(work);
  RunOptions options = base_options();
  options.cwd = work;
  options.core_limit = RLIM_INFINITY;
  options.env["VOK_FAKE_SIGNAL"] = std::to_string(SIGQUIT);

  // Whether this machine dumps cores at all: the fake tool under the same
  // limit, directly.
  RunOptions direct = options;
  direct.launch = false;
  const RunResult control = run(VOK_FAKE_TOOL, {}, direct);
  ASSERT_TRUE(WIFSIGNALED(control.status) && WTERMSIG(control.status) == SIGQUIT) << control.status;
  if (!WCOREDUMP(control.status)) GTEST_SKIP() << "this machine dumps no core (see core_pattern)";
  fs::remove_all(work);
  fs::create_directories(work);

  const RunResult r = run(wrapper, {"x.o"}, options);
  EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGQUIT) << "status " << r.status;
  EXPECT_FALSE(WIFSIGNALED(r.status) && WCOREDUMP(r.status)) << "the wrapper dumped core";
  // An emulator writes the program's core into the working directory
  // instead; the tool's own core (it was allowed one) is named core*.
  for (const auto &entry : fs::directory_iterator(work))
    EXPECT_EQ(entry.path().filename().string().rfind("qemu_", 0), std::string::npos)
        << "core of the wrapper: " << entry.path();
}

struct DispositionCase {
  const char *label;
  std::vector<int> blocked;
  std::vector<int> ignored;
  bool file_size_limit;  // with SIGXFSZ ignored, as the runner sets it
};

void PrintTo(const DispositionCase &c, std::ostream *os) { *os << c.label; }

const DispositionCase disposition_cases[] = {
    {.label = "defaults", .blocked = {}, .ignored = {}, .file_size_limit = false},
    {.label = "interrupts_blocked",
     .blocked = {SIGINT, SIGTERM, SIGUSR1},
     .ignored = {},
     .file_size_limit = false},
    {.label = "interrupts_ignored",
     .blocked = {},
     .ignored = {SIGINT, SIGHUP, SIGQUIT},
     .file_size_limit = false},
    {.label = "mixed_and_size_signal_ignored",
     .blocked = {SIGQUIT, SIGUSR2},
     .ignored = {SIGTERM, SIGPIPE},
     .file_size_limit = true},
};

// The fake tool's signal report, reduced under an emulator to what a
// program started by the emulated wrapper can show at all: the emulator
// keeps the guest's ignored signals in tables of its own and hands the
// started program only those the guest set itself, which are the interrupt
// signals here.
std::string comparable_signal_report(const std::string &report) {
  if (!launcher_in_use()) return report;
  const size_t ignored_at = report.find("ignored:");
  if (ignored_at == std::string::npos) return report;
  std::string kept = report.substr(0, ignored_at) + "ignored:";
  std::istringstream numbers(report.substr(ignored_at + 8));
  for (int sig; numbers >> sig;)
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT) kept += " " + std::to_string(sig);
  return kept + "\n";
}

class DriverDisposition : public DriverTree, public testing::WithParamInterface<DispositionCase> {};

// The tool starts with the signal mask and dispositions of the wrapper's
// caller, with and without a response file, whatever the wrapper does with
// the signals meanwhile.
TEST_P(DriverDisposition, ToolStartsWithTheCallersSignalSettings) {
  const DispositionCase &c = GetParam();
  const fs::path wrapper = standard_tree(vok_nm);
  write_file(root_ / "opts", "x.o");
  const fs::path report = root_ / "signals";
  RunOptions options = base_options();
  options.blocked_signals = c.blocked;
  options.ignored_signals = c.ignored;
  if (c.file_size_limit) options.file_size_limit = 1 << 20;
  options.env["VOK_FAKE_SIGNALS"] = report.string();
  options.launch = false;

  ASSERT_EQ(run(VOK_FAKE_TOOL, {}, options).code(), 0);
  const std::string expected = comparable_signal_report(read_file(report));
  ASSERT_FALSE(expected.empty());
  options.launch = true;
  for (const Args &args : {Args{"x.o"}, Args{"@opts"}}) {
    fs::remove(report);
    const RunResult r = run(wrapper, args, options);
    ASSERT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(comparable_signal_report(read_file(report)), expected) << args[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverDisposition, testing::ValuesIn(disposition_cases),
                         [](const auto &info) { return std::string(info.param.label); });

// ---- Where others can write ---------------------------------------------------

constexpr uid_t kHostileUid = vok_test::kUnprivilegedUid;

class DriverHostile : public DriverTree {
 protected:
  void SetUp() override {
    DriverTree::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    // The second user must reach the shared directory, so the tree is open
    // to everyone for reading; the shared directory itself is writable by
    // all and has no sticky bit.
    chmod(root_.c_str(), 0755);
    fs::create_directories(shared());
    chmod(shared().c_str(), 0777);
    const vok_test::ChildResult probe = vok_test::run_in_child([this] {
      vok_test::become_unprivileged();
      _exit(access(shared().c_str(), W_OK | X_OK) == 0 ? 0 : 3);
    });
    if (!probe.exited(0)) GTEST_SKIP() << "the second user cannot reach " << shared();
  }
  fs::path shared() const { return root_ / "shared"; }
};

// A second user can neither rewrite, replace nor move the response file
// before the tool reads it: the tool reads the wrapper's own command line,
// and nothing is left in the shared directory afterwards.
TEST_F(DriverHostile, SecondUserCannotChangeWhatTheToolReads) {
  const fs::path wrapper = standard_tree(vok_nm);
  write_file(root_ / "opts", "x.o");
  RunOptions options = base_options();
  options.env["TMPDIR"] = shared().string();
  options.env["VOK_FAKE_ATTACK"] = std::to_string(kHostileUid);

  const RunResult r = run(wrapper, {"@opts"}, options);

  ASSERT_EQ(r.code(), 0) << r.err;
  const std::string attack = read_file(log_path().string() + ".attack");
  ASSERT_FALSE(attack.empty()) << "the second user did not try";
  EXPECT_EQ(attack.find("succeeded"), std::string::npos) << attack;
  EXPECT_EQ(split_response_text(recorded_response(1)),
            (Args{"--plugin", plugin_entry() + "libzarn_plugin.so", "x.o"}));
  EXPECT_TRUE(fs::is_empty(shared())) << "left in the shared directory";
}

// A second user who swaps the freshly made response file for a symbolic
// link cannot make the wrapper write through it: a file the wrapper's user
// owns stays as it was. The race is run by a preloaded library, so the
// wrapper run is a dynamically linked one.
TEST_F(DriverHostile, SecondUserCannotRedirectTheWriteThroughALink) {
  const fs::path wrapper = standard_tree(vok_nm, Build::kDynamic);
  write_file(root_ / "opts", "x.o");
  const fs::path victim = root_ / "precious";
  write_file(victim, "precious\n",
             fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  const fs::path race_log = root_ / "race.log";
  RunOptions options = base_options();
  options.env["TMPDIR"] = shared().string();
  options.env["VOK_RACE_UID"] = std::to_string(kHostileUid);
  options.env["VOK_RACE_VICTIM"] = victim.string();
  options.env["VOK_RACE_LOG"] = race_log.string();
  options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  const std::string preload = VOK_TEMP_RACE;
  if (launcher_in_use())
    options.env["QEMU_SET_ENV"] = "LD_PRELOAD=" + preload;
  else
    options.env["LD_PRELOAD"] = preload;

  const RunResult r = run(wrapper, {"@opts"}, options);

  const std::string race = read_file(race_log);
  ASSERT_FALSE(race.empty()) << "the race was not run";
  EXPECT_EQ(race.find("swapped"), std::string::npos) << race;
  EXPECT_EQ(read_file(victim), "precious\n");
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_TRUE(fs::is_empty(shared())) << "left in the shared directory";
}

// In a private or sticky temporary directory the response file is named as
// always, directly in it.
TEST_F(DriverTree, ResponseFileSitsDirectlyInAPrivateOrStickyDirectory) {
  const fs::path wrapper = standard_tree(vok_nm);
  write_file(root_ / "opts", "x.o");
  for (const mode_t mode : {0700, 01777}) {
    SCOPED_TRACE(mode);
    chmod(tmp_dir().c_str(), mode);
    const RunResult r = run(wrapper, {"@opts"});
    ASSERT_EQ(r.code(), 0) << r.err;
    const Args got = recorded();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(names_temp_file_in(got[1].substr(1), tmp_dir())) << got[1];
  }
}

// ---- Locating the installation ------------------------------------------------

// A first argument without "/" that PATH does not find says nothing about
// where the program lives: the wrapper's own file does, never the current
// directory, beside which anyone may have planted a plug-in and a tool.
TEST_F(DriverTree, BareNameNotInPathIsLocatedFromTheRunningProgram) {
  if (!can_set_argv0()) GTEST_SKIP() << "the launcher cannot set the program's first argument";
  const fs::path wrapper = standard_tree(vok_nm);
  const fs::path work = root_ / "planted/work";
  put_plugin(root_ / "planted/lib/vok" / triplet / release);
  put_fake_tool(root_ / "planted" / triplet / "bin", "nm");
  fs::create_directories(work);
  RunOptions options = base_options();
  options.cwd = work;
  options.argv0 = VOK_NM_NAME;

  const RunResult r = run(wrapper, {"x.o"}, options);

  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(recorded(), (Args{tool_entry() + "nm", "--plugin", plugin_entry() + "libzarn_plugin.so", "x.o"}));
}

// An installation path may hold ":" and spaces: the target-specific
// directories are never split.
TEST_F(DriverTree, InstallationPathWithColonsAndSpacesFindsItsPlugin) {
  for (const char *place : {"co:lon", "with space", "both: of them", ":"}) {
    SCOPED_TRACE(place);
    const fs::path top = root_ / place / "usr";
    const std::string root = (top / "bin").string() + "/../lib/vok/" + triplet + "/" + release + "/";
    put_plugin(top / "lib/vok" / triplet / release);
    put_fake_tool(top / triplet / "bin", "ranlib");
    const fs::path wrapper = install_wrapper(vok_ranlib, top / "bin");
    fs::remove(log_path());

    const RunResult r = run(wrapper, {"lib.a"});

    ASSERT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(recorded(), (Args{root + "../../../../" + triplet + "/bin/ranlib", "--plugin",
                                root + "libzarn_plugin.so", "lib.a"}));
  }
}

// ---- FIFOs ---------------------------------------------------------------------

// A FIFO is never expanded: "@fifo" stays as it is at once, even when the
// FIFO has no writer and opening it would block.
TEST_F(DriverTree, FifoWithoutWriterStaysAsItIs) {
  const fs::path wrapper = standard_tree(vok_nm);
  ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0600), 0) << std::strerror(errno);
  RunOptions options = base_options();
  options.alarm_seconds = 20;

  const RunResult r = run(wrapper, {"@fifo", "x.o"}, options);

  ASSERT_EQ(r.code(), 0) << "status " << r.status << ": " << r.err;
  EXPECT_EQ(recorded(),
            (Args{tool_entry() + "nm", "--plugin", plugin_entry() + "libzarn_plugin.so", "@fifo", "x.o"}));
  EXPECT_TRUE(tmp_entries().empty());
}

// ---- Descriptors: the wrapper's own, the caller's, and a limit -------------

// The arguments of an expansion that reads each response file whole and
// closes it before it scans the text: a name reaches the files there are
// and the descriptors the caller passed (inherited, by number), never a
// descriptor of the expansion's own. Names are taken from dir; with dash,
// ar's dash goes on the first argument.
Args expand_whole(const Args &args, const fs::path &dir, const std::map<int, fs::path> &inherited,
                  bool dash) {
  const auto input = [&](const std::string &name) -> std::optional<fs::path> {
    for (const std::string_view stem : {"/dev/fd/", "/proc/self/fd/"}) {
      if (name.rfind(stem, 0) != 0) continue;
      const auto given = inherited.find(std::stoi(name.substr(stem.size())));
      return given != inherited.end() ? std::optional(given->second) : std::nullopt;
    }
    const fs::path path = fs::path(name).is_absolute() ? fs::path(name) : dir / name;
    return fs::is_regular_file(path) ? std::optional(path) : std::nullopt;
  };
  Args out;
  const std::function<void(const Args &)> add = [&](const Args &from) {
    for (const std::string &arg : from) {
      const std::optional<fs::path> file = arg.rfind('@', 0) == 0 ? input(arg.substr(1)) : std::nullopt;
      if (file)
        add(split_response_text(read_file(*file)));
      else
        out.push_back(arg);
    }
  };
  add(args);
  if (dash && !out.empty() && out[0].rfind('-', 0) != 0) out[0] = "-" + out[0];
  return out;
}

// Compares long vectors by their sizes and their first difference only.
testing::AssertionResult same_arguments(const Args &got, const Args &want) {
  const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  if (g == got.end() && w == want.end()) return testing::AssertionSuccess();
  const auto at = static_cast<size_t>(g - got.begin());
  return testing::AssertionFailure() << got.size() << " arguments where " << want.size()
                                     << " were expected; the first difference at " << at << ": \""
                                     << (g != got.end() ? *g : "(none)") << "\" for \""
                                     << (w != want.end() ? *w : "(none)") << "\"";
}

struct OwnDescriptorCase {
  const char *label;
  const Wrapper *wrapper;
  // Words ahead of the names: with enough of them the temporary file exists,
  // with blocks already written to it, when the names are resolved.
  size_t words_before;
  bool caller_passes_3;  // descriptor 3 comes open from the caller, on a response file
};

void PrintTo(const OwnDescriptorCase &c, std::ostream *os) { *os << c.label; }

// 150,000 words of ten bytes: 1.5 MB, more than a write block (64 KiB) and
// a read block (256 KiB) of the expansion.
constexpr size_t kManyWords = 150000;

const OwnDescriptorCase own_descriptor_cases[] = {
    {.label = "ar_before_the_temporary_file",
     .wrapper = &vok_ar,
     .words_before = 0,
     .caller_passes_3 = false},
    {.label = "ar_after_blocks_were_written",
     .wrapper = &vok_ar,
     .words_before = kManyWords,
     .caller_passes_3 = false},
    {.label = "nm_before_the_temporary_file",
     .wrapper = &vok_nm,
     .words_before = 0,
     .caller_passes_3 = false},
    {.label = "nm_after_blocks_were_written",
     .wrapper = &vok_nm,
     .words_before = kManyWords,
     .caller_passes_3 = false},
    {.label = "ar_callers_descriptor_before", .wrapper = &vok_ar, .words_before = 0, .caller_passes_3 = true},
    {.label = "nm_callers_descriptor_after",
     .wrapper = &vok_nm,
     .words_before = kManyWords,
     .caller_passes_3 = true},
};

class DriverOwnDescriptor : public DriverTree, public testing::WithParamInterface<OwnDescriptorCase> {};

// A response file naming descriptors 3 to 5 as /dev/fd/N and
// /proc/self/fd/N. The wrapper starts with 0 to 2 open (and 3, when the
// caller passes it): any other of those numbers is one of its own (the
// temporary file, a response file being read) or none at all, and such a
// name stays as it is, as it would if the wrapper read each file whole
// before it looked at the names; the caller's descriptor is an input like
// any file.
TEST_P(DriverOwnDescriptor, NamesReachOnlyTheCallersDescriptors) {
  const OwnDescriptorCase &c = GetParam();
  const fs::path wrapper = standard_tree(*c.wrapper);
  std::string text = numbered_words("w", c.words_before);
  for (int n : {3, 4, 5})
    text += "@/dev/fd/" + std::to_string(n) + " @/proc/self/fd/" + std::to_string(n) + "\n";
  text += "z.o\n";
  write_file(root_ / "opts", text);
  write_file(root_ / "given", "given-1.o 'given 2.o'\n");
  std::map<int, fs::path> inherited;
  if (c.caller_passes_3) inherited[3] = root_ / "given";
  RunOptions options = base_options();
  options.descriptors = inherited;
  const Args args{"@opts", "last.o"};

  const RunResult r = run(wrapper, args, options);

  ASSERT_EQ(r.code(), 0) << "status " << r.status << ": " << r.err;
  const Args got = recorded();
  ASSERT_EQ(got.size(), 2u) << "expected the tool path and one @file";
  EXPECT_EQ(got[0], tool_entry() + c.wrapper->tool);
  EXPECT_TRUE(names_temp_file_in(got[1].substr(1), tmp_dir())) << got[1];
  const Args want = concat({"--plugin", plugin_entry() + "libzarn_plugin.so"},
                           expand_whole(args, root_, inherited, c.wrapper->dash_fixup));
  EXPECT_TRUE(same_arguments(split_response_text(recorded_response(1)), want));
  if (c.caller_passes_3) {
    const Args given{"given-1.o", "given 2.o"};
    EXPECT_NE(std::search(want.begin(), want.end(), given.begin(), given.end()), want.end())
        << "the caller's descriptor is expanded";
  }
  EXPECT_TRUE(tmp_entries().empty()) << "temporary response file left behind";
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverOwnDescriptor, testing::ValuesIn(own_descriptor_cases),
                         [](const auto &info) { return std::string(info.param.label); });

struct DescriptorLimitCase {
  const char *label;
  std::map<std::string, std::string> files;
  Args args;
  const char *first_file;  // the file the message names when none can be opened
  // Makes the whole case in the test (see ResponseCase::make).
  DescriptorLimitCase (*make)() = nullptr;
};

void PrintTo(const DescriptorLimitCase &c, std::ostream *os) { *os << c.label; }

// Five nested files of 360 KB, longer than a read block: each names the
// next first, then holds its words.
DescriptorLimitCase nested_chain_case() {
  DescriptorLimitCase c{
      .label = "five_nested_long_files", .files = {}, .args = {"@n1", "z.o"}, .first_file = "n1"};
  for (int k = 1; k <= 5; ++k) {
    const std::string stem = "n" + std::to_string(k) + "/";
    c.files["n" + std::to_string(k)] =
        (k < 5 ? "@n" + std::to_string(k + 1) + "\n" : std::string()) + numbered_words(stem, 30000);
  }
  return c;
}

const DescriptorLimitCase descriptor_limit_cases[] = {
    {.label = "file_naming_an_empty_one",
     .files = {{"a", "@b\n"}, {"b", ""}},
     .args = {"x.o", "@a", "y.o"},
     .first_file = "a"},
    {.label = "five_nested_long_files",
     .files = {},
     .args = {},
     .first_file = "n1",
     .make = nested_chain_case},
};

class DriverDescriptorLimit : public DriverTree, public testing::WithParamInterface<DescriptorLimitCase> {};

// However few descriptors the wrapper may hold, it expands what reading
// each file whole expands, as long as it can open one file at all: from a
// limit of 4 (the standard three and one) on. With only the standard three
// nothing can be read, and that is an error, not an argument left as it
// is. The fake tool copies the response file with one descriptor, so it
// runs under the same limits.
TEST_P(DriverDescriptorLimit, ExpandsAsReadingEachFileWholeDoes) {
  const DescriptorLimitCase c = GetParam().make != nullptr ? GetParam().make() : GetParam();
  constexpr Build build = Build::kOwn;
  const fs::path wrapper = standard_tree(vok_nm, build);
  for (const auto &[name, text] : c.files) write_file(root_ / name, text);
  const Args want =
      concat({"--plugin", plugin_entry() + "libzarn_plugin.so"}, expand_whole(c.args, root_, {}, false));
  // The dynamic loader needs a descriptor of its own to start a dynamically
  // linked wrapper at all, or the emulator, itself linked dynamically.
  const rlim_t lowest = is_static(build) && !launcher_in_use() ? 3 : 4;

  for (rlim_t limit = lowest; limit <= 10; ++limit) {
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
    fs::remove(log_path());
    fs::remove(log_path().string() + ".1");
    RunOptions options = base_options();
    options.descriptors = std::map<int, fs::path>{};
    options.open_files_limit = limit;

    const RunResult r = run(wrapper, c.args, options);

    EXPECT_TRUE(tmp_entries().empty()) << "temporary response file left behind";
    if (limit == 3) {
      EXPECT_EQ(r.err, wrapper.string() + ": error: cannot read @-file '" + c.first_file +
                           "': Too many open files\n");
      EXPECT_EQ(r.code(), 1) << "status " << r.status;
      EXPECT_FALSE(tool_ran());
      continue;
    }
    EXPECT_EQ(r.code(), 0) << "status " << r.status << ": " << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(recorded().size(), 2u) << "expected the tool path and one @file";
    EXPECT_TRUE(same_arguments(split_response_text(recorded_response(1)), want));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverDescriptorLimit, testing::ValuesIn(descriptor_limit_cases),
                         [](const auto &info) { return std::string(info.param.label); });

// ---- An interrupt while a long expansion runs --------------------------------

double seconds_since(const std::chrono::steady_clock::time_point &start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// An interrupt stops the expansion where it is: the wrapper ends by the
// signal soon after it, long before the whole file would have been
// expanded, the tool never starts and the temporary file is gone. The same
// expansion run to its end, first, tells how long the whole takes here.
TEST_F(DriverTree, InterruptStopsALongExpansionAtOnce) {
  const fs::path wrapper = standard_tree(vok_nm);
  const fs::path huge = root_ / "huge";
  {
    // 400 MiB (64 MiB under an emulator, which takes ten times as long a
    // byte): one block of words, written again and again.
    std::string block = numbered_words("w", (1u << 20) / 10);
    block.resize(1u << 20, '\n');
    std::ofstream out(huge, std::ios::binary);
    const int blocks = launcher_in_use() ? 64 : 400;
    for (int i = 0; i < blocks; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    out.close();
    ASSERT_FALSE(out.fail()) << huge;
  }

  RunOptions whole_options = base_options();
  whole_options.alarm_seconds = 120;
  whole_options.env["VOK_FAKE_LOG"] = std::nullopt;  // the tool only exits
  const auto whole_start = std::chrono::steady_clock::now();
  const RunResult whole = run(wrapper, {"@" + huge.string()}, whole_options);
  const double whole_time = seconds_since(whole_start);
  ASSERT_EQ(whole.code(), 0) << "status " << whole.status << ": " << whole.err;

  RunOptions options = base_options();
  options.alarm_seconds = 120;
  const Started started = start_program(scratch(), wrapper.string(), {"@" + huge.string()}, options);
  ASSERT_GT(started.pid, 0);
  for (int i = 0; i < 2000 && tmp_entries().empty(); ++i) usleep(1000);
  EXPECT_EQ(tmp_entries().size(), 1u) << "the temporary file exists while the expansion runs";
  ASSERT_EQ(kill(started.pid, SIGINT), 0) << std::strerror(errno);
  const auto signal_time = std::chrono::steady_clock::now();
  const RunResult r = finish_program(started);
  const double stop_time = seconds_since(signal_time);
  fs::remove(huge);

  EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGINT)
      << "status " << r.status << ": " << r.err;
  EXPECT_FALSE(tool_ran());
  EXPECT_TRUE(tmp_entries().empty()) << "temporary response file left behind";
  EXPECT_LT(stop_time, 2.0) << "the whole expansion takes " << whole_time << " s";
  EXPECT_LT(stop_time, whole_time / 4) << "the whole expansion takes " << whole_time << " s";
}

// ---- The programs themselves -------------------------------------------------

Args needed_libraries(const fs::path &scratch, const char *program) {
  RunOptions options;
  options.launch = false;
  const RunResult r = run_program(scratch, VOK_READELF, {"-d", program}, options);
  EXPECT_EQ(r.code(), 0) << r.err;
  Args needed;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    const size_t open = line.find('['), close = line.rfind(']');
    if (open != std::string::npos && close > open) needed.push_back(line.substr(open + 1, close - open - 1));
  }
  return needed;
}

// The program interpreter (dynamic loader) a program asks for; empty when it
// asks for none.
std::string program_interpreter(const fs::path &scratch, const char *program) {
  RunOptions options;
  options.launch = false;
  const RunResult r = run_program(scratch, VOK_READELF, {"-l", program}, options);
  EXPECT_EQ(r.code(), 0) << r.err;
  const std::string key = "[Requesting program interpreter: ";
  const size_t at = r.out.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  return r.out.substr(start, r.out.find(']', start) - start);
}

// The file names of glibc's dynamic loader: ld-linux<machine>.so.<n> on
// most machines, ld64.so.<n> on 64-bit IBM Z.
bool is_dynamic_loader(std::string_view name) {
  return name.rfind("ld-linux", 0) == 0 || name.rfind("ld64.so.", 0) == 0;
}

class DriverProgram : public DriverTree, public testing::WithParamInterface<const Wrapper *> {};

// Linked dynamically (the build's own wrappers, or in a build whose
// wrappers are static the copies the tests run in their place), a wrapper
// asks for the dynamic loader and libc alone.
TEST_P(DriverProgram, NeedsOnlyTheCLibraryAtRunTime) {
  if (!is_executable_file(VOK_READELF)) GTEST_SKIP() << "no readelf";
  const char *program = build_path(*GetParam(), Build::kDynamic);
  const std::string interpreter = program_interpreter(scratch(), program);
  EXPECT_TRUE(is_dynamic_loader(fs::path(interpreter).filename().string()))
      << GetParam()->name << " asks for the interpreter '" << interpreter << "'";
  const Args needed = needed_libraries(scratch(), program);
  EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end());
  for (const std::string &lib : needed) {
    if (lib == "libc.so.6" || is_dynamic_loader(lib)) continue;
    // Sanitizer builds also need the sanitizer runtimes (and what they
    // bring along); the C++ runtime never.
    const bool sanitizer_runtime = lib.rfind("libasan.so", 0) == 0 || lib.rfind("libubsan.so", 0) == 0 ||
                                   lib.rfind("liblsan.so", 0) == 0 || lib.rfind("libtsan.so", 0) == 0 ||
                                   lib == "libm.so.6" || lib == "libdl.so.2" || lib == "libpthread.so.0" ||
                                   lib == "librt.so.1";
    if (VOK_TEST_SANITIZED && sanitizer_runtime) continue;
    ADD_FAILURE() << GetParam()->name << " needs " << lib;
  }
}

TEST_P(DriverProgram, NeedsNothingAtRunTimeWhenStatic) {
  if (!is_executable_file(VOK_READELF)) GTEST_SKIP() << "no readelf";
  if (!VOK_TEST_STATIC_WRAPPERS)
    GTEST_SKIP() << "wrappers linked dynamically: NeedsOnlyTheCLibraryAtRunTime applies";
  // Fully static: no dynamic loader is started and no shared object loaded.
  EXPECT_EQ(program_interpreter(scratch(), GetParam()->built_path), "") << GetParam()->name;
  EXPECT_THAT(needed_libraries(scratch(), GetParam()->built_path), IsEmpty()) << GetParam()->name;
}

TEST_P(DriverProgram, HasNoStaticInitialisers) {
  if (!is_executable_file(VOK_NM_TOOL)) GTEST_SKIP() << "no nm";
  RunOptions options;
  options.launch = false;
  const RunResult r = run_program(scratch(), VOK_NM_TOOL, {GetParam()->built_path}, options);
  ASSERT_EQ(r.code(), 0) << r.err;
  // A symbol table to look at (not a stripped program).
  ASSERT_NE(r.out.find(" T main\n"), std::string::npos) << r.out;
  // The compilers name the functions that run a unit's dynamic
  // initialisation _GLOBAL__sub_I_<unit>; the sanitizers' own module
  // constructors are named differently.
  EXPECT_EQ(r.out.find("_GLOBAL__sub_I_"), std::string::npos) << GetParam()->name << " runs code before main";
}

INSTANTIATE_TEST_SUITE_P(Wrappers, DriverProgram, testing::ValuesIn(all_wrappers),
                         [](const auto &info) { return wrapper_param_name(*info.param); });

// ---- Installation and relocation -----------------------------------------

TEST_F(DriverTree, InstalledTreeStillWorksAfterBeingMoved) {
  RunOptions options;
  options.launch = false;
  options.env["DESTDIR"] = (root_ / "dest").string();
  RunResult r =
      run_program(scratch(), VOK_CMAKE_COMMAND,
                  {"--install", VOK_BUILD_DIR, "--component", "wrappers", "--prefix", "/opt/tc"}, options);
  ASSERT_EQ(r.code(), 0) << r.out << r.err;

  const fs::path prefix = root_ / "dest/opt/tc";
  for (const Wrapper *w : all_wrappers) {
    EXPECT_EQ(access((prefix / VOK_INSTALL_BINDIR / w->name).c_str(), X_OK), 0) << w->name;
    // Installed compressed; the text must survive decompression.
    const fs::path page = prefix / VOK_INSTALL_MANDIR / "man1" / (std::string(w->name) + ".1.gz");
    const RunResult unpacked = run_program(scratch(), VOK_GZIP_COMMAND, {"-dc", page.string()}, options);
    ASSERT_EQ(unpacked.code(), 0) << page << ": " << unpacked.err;
    const std::string &text = unpacked.out;
    std::string title = w->name;
    std::transform(title.begin(), title.end(), title.begin(),
                   [](unsigned char ch) { return std::toupper(ch); });
    EXPECT_EQ(text.find(".TH " + title + " 1"), text.find(".TH ")) << page;
    EXPECT_NE(text.find(".TH "), std::string::npos) << page;
    for (const char *topic : {"VOK_EXEC_PREFIX", "\\-B", "@", "EXIT STATUS"})
      EXPECT_NE(text.find(topic), std::string::npos) << page << " lacks " << topic;
    EXPECT_NE(text.find(".BR " + std::string(w->tool) + " (1)"), std::string::npos) << page;
    // SEE ALSO names the siblings by their installed names.
    for (const Wrapper *other : all_wrappers) {
      if (other == w) continue;
      EXPECT_NE(text.find(".BR " + std::string(other->name) + " (1)"), std::string::npos) << page;
    }
  }
  for (const auto &entry : fs::recursive_directory_iterator(root_ / "dest"))
    EXPECT_NE(entry.path().filename(), plugin_file) << "the test plug-in was installed";

  // Complete the tree, move it, and run the moved wrappers.
  put_plugin(prefix / "lib/vok" / triplet / release);
  for (const Wrapper *w : all_wrappers) put_fake_tool(prefix / triplet / "bin", w->tool);
  const fs::path moved = root_ / "moved/deeper/tc";
  fs::create_directories(moved.parent_path());
  fs::rename(prefix, moved);

  for (const Wrapper *w : all_wrappers) {
    const fs::path bin = moved / VOK_INSTALL_BINDIR;
    fs::remove(log_path());
    r = run(bin / w->name, {"x"});
    ASSERT_EQ(r.code(), 0) << w->name << ": " << r.err;
    const std::string root = bin.string() + "/../lib/vok/" + triplet + "/" + release + "/";
    EXPECT_EQ(recorded(), (Args{root + "../../../../" + triplet + "/bin/" + w->tool, "--plugin",
                                root + "libzarn_plugin.so", w->dash_fixup ? "-x" : "x"}));
  }
}

// ---- Staged trees: copies, hard links, sandboxes of links, stores ------------

// Where the tool must have come from and what it must have received in one
// run: the files (relative to the test's root) whose identity the tool's
// plug-in argument and the tool's own program file must have, and the
// directory their paths lie in, by text. Or, with error set, the message
// the wrapper ends with; then no tool runs.
struct Found {
  const char *plugin = nullptr;
  const char *tool = nullptr;
  const char *within = nullptr;
  const char *error = nullptr;
};

// One way of staging an installation, built by the case's stage function
// and started as it sets.
class Layout {
 public:
  Layout(fs::path root, const fs::path &empty) : path_var(empty.string()), root_(std::move(root)) {}

  const fs::path &root() const { return root_; }
  static fs::path wrapper_at(const fs::path &top) { return top / "usr/bin/" VOK_AR_NAME; }
  static fs::path plugin_at(const fs::path &top) {
    return top / "usr/lib/vok" / triplet / release / plugin_file;
  }
  static fs::path tool_at(const fs::path &top) { return top / "usr" / triplet / "bin/ar"; }

  // A tree of its own files under root/top: a copy of the wrapper, a
  // plug-in and a copy of the fake tool, each a file of its own.
  void copy_tree(const fs::path &top) {
    put_copy(VOK_AR_PATH, wrapper_at(top));
    put_plugin(plugin_at(top));
    put_copy(VOK_FAKE_TOOL, tool_at(top));
  }
  // Every file of root/from once more under root/top, as a hard link.
  void hard_link_tree(const fs::path &top, const fs::path &from) {
    for (auto at : {wrapper_at, plugin_at, tool_at}) {
      fs::create_directories((root_ / at(top)).parent_path());
      fs::create_hard_link(root_ / at(from), root_ / at(top));
    }
  }
  // Under root/top a link to each file of root/to at the same place, as a
  // sandbox of the declared inputs of a workspace; the tool only when
  // with_tool.
  void link_tree(const fs::path &top, const fs::path &to, bool with_tool = true) {
    for (auto at : {wrapper_at, plugin_at, tool_at}) {
      if (at == tool_at && !with_tool) continue;
      fs::create_directories((root_ / at(top)).parent_path());
      fs::create_symlink(root_ / at(to), root_ / at(top));
    }
  }
  // The files of a fresh tree moved into root/store under names of their
  // own, and under root/top a link to each, as a content-addressed input
  // tree.
  void store_tree(const fs::path &top, const fs::path &store) {
    copy_tree("stage-" + top.string());
    fs::create_directories(root_ / store);
    int digest = 0;
    for (auto at : {wrapper_at, plugin_at, tool_at}) {
      const fs::path stored = root_ / store / ("d0c5" + std::to_string(++digest));
      fs::rename(root_ / at("stage-" + top.string()), stored);
      fs::create_directories((root_ / at(top)).parent_path());
      fs::create_symlink(stored, root_ / at(top));
    }
  }
  // A plug-in and a tool beside a link to the wrapper: what the link's own
  // directory would give, <dir>/../lib/vok/... and <dir>/../<triplet>/bin/.
  void decoys_beside(const fs::path &bin) {
    const fs::path top = bin.parent_path();
    put_plugin(top / "lib/vok" / triplet / release / plugin_file);
    put_copy(VOK_FAKE_TOOL, top / triplet / "bin/ar");
  }

  // Starts the wrapper of the tree at root/top by its absolute path.
  void start_wrapper_of(const fs::path &top) { program = (root_ / wrapper_at(top)).string(); }

  // How the wrapper is started: the program (relative to cwd when not
  // absolute), the first argument when it differs, the directory, PATH.
  std::string program;
  std::optional<std::string> argv0;
  fs::path cwd;
  std::string path_var;

 private:
  void put_copy(const fs::path &from, const fs::path &to) {
    fs::create_directories((root_ / to).parent_path());
    fs::copy_file(from, root_ / to);
  }
  void put_plugin(const fs::path &at) {
    fs::create_directories((root_ / at).parent_path());
    write_file(root_ / at, "plug-in " + at.string() + "\n");
  }

  fs::path root_;
};

struct StagingCase {
  const char *label;
  void (*stage)(Layout &);
  bool needs_argv0 = false;  // the case chooses the wrapper's first argument
  Found resolved;            // by default
  Found as_given;            // with VOK_NO_CANONICAL_PREFIXES set
};

constexpr const char *kNoTool = "Cannot find binary 'ar'";

// The tree of the "inst" cases, reached through a link in other/bin/.
void stage_linked_install(Layout &l, bool relative_link) {
  l.copy_tree("inst");
  fs::create_directories(l.root() / "other/bin");
  const fs::path target =
      relative_link ? fs::path("../../inst/usr/bin/" VOK_AR_NAME) : l.root() / "inst/usr/bin/" VOK_AR_NAME;
  fs::create_symlink(target, l.root() / "other/bin/" VOK_AR_NAME);
  l.decoys_beside("other/bin");
  l.program = (l.root() / "other/bin/" VOK_AR_NAME).string();
}

const Found inst_files{
    .plugin = "inst/usr/lib/vok/" VOK_TEST_TRIPLET "/" VOK_TEST_RELEASE "/libzarn_plugin.so",
    .tool = "inst/usr/" VOK_TEST_TRIPLET "/bin/ar",
    .within = "inst"};
const Found decoy_files{.plugin = "other/lib/vok/" VOK_TEST_TRIPLET "/" VOK_TEST_RELEASE "/libzarn_plugin.so",
                        .tool = "other/" VOK_TEST_TRIPLET "/bin/ar",
                        .within = "other"};

// The files of the tree at top, found there.
#define TREE_FILES(top)                                                                       \
  Found {                                                                                     \
    .plugin = top "/usr/lib/vok/" VOK_TEST_TRIPLET "/" VOK_TEST_RELEASE "/libzarn_plugin.so", \
    .tool = top "/usr/" VOK_TEST_TRIPLET "/bin/ar", .within = top                             \
  }

const StagingCase staging_cases[] = {
    {.label = "copy",
     .stage =
         [](Layout &l) {
           l.copy_tree("tree");
           l.start_wrapper_of("tree");
         },
     .resolved = TREE_FILES("tree"),
     .as_given = TREE_FILES("tree")},
    {.label = "hard_links",
     .stage =
         [](Layout &l) {
           l.copy_tree("stage");
           l.hard_link_tree("tree", "stage");
           l.start_wrapper_of("tree");
         },
     .resolved = TREE_FILES("tree"),
     .as_given = TREE_FILES("tree")},
    {.label = "sandbox_of_links_to_a_workspace",
     .stage =
         [](Layout &l) {
           l.copy_tree("ws");
           l.link_tree("sb", "ws");
           l.start_wrapper_of("sb");
         },
     .resolved = TREE_FILES("ws"),
     .as_given = TREE_FILES("sb")},
    {.label = "sandbox_without_the_tool",
     .stage =
         [](Layout &l) {
           l.copy_tree("ws");
           l.link_tree("sb", "ws", false);
           l.start_wrapper_of("sb");
         },
     .resolved = TREE_FILES("ws"),
     .as_given = {.error = kNoTool}},
    {.label = "links_into_a_digest_store",
     .stage =
         [](Layout &l) {
           l.store_tree("exec", "store");
           l.start_wrapper_of("exec");
         },
     .resolved = TREE_FILES("exec"),
     .as_given = TREE_FILES("exec")},
    {.label = "usr_bin_alone_a_link_elsewhere",
     .stage =
         [](Layout &l) {
           l.copy_tree("tree");
           fs::create_directories(l.root() / "elsewhere");
           fs::rename(l.root() / "tree/usr/bin", l.root() / "elsewhere/bin");
           fs::create_directory_symlink(l.root() / "elsewhere/bin", l.root() / "tree/usr/bin");
           l.start_wrapper_of("tree");
         },
     .resolved = TREE_FILES("tree"),
     .as_given = TREE_FILES("tree")},
    {.label = "relative_first_argument_from_an_execroot",
     .stage =
         [](Layout &l) {
           l.copy_tree("execroot/external/tc");
           l.cwd = l.root() / "execroot";
           l.program = "external/tc/usr/bin/" VOK_AR_NAME;
         },
     .resolved = TREE_FILES("execroot/external/tc"),
     .as_given = TREE_FILES("execroot/external/tc")},
    {.label = "relative_first_argument_in_a_store_staged_root",
     .stage =
         [](Layout &l) {
           l.store_tree("exec", "store");
           l.cwd = l.root() / "exec";
           l.program = "usr/bin/" VOK_AR_NAME;
         },
     .resolved = TREE_FILES("exec"),
     .as_given = TREE_FILES("exec")},
    {.label = "installed_tree_through_an_absolute_link",
     .stage = [](Layout &l) { stage_linked_install(l, false); },
     .resolved = inst_files,
     .as_given = decoy_files},
    {.label = "installed_tree_through_a_relative_link",
     .stage = [](Layout &l) { stage_linked_install(l, true); },
     .resolved = inst_files,
     .as_given = decoy_files},
    {.label = "installed_tree_through_a_link_found_in_path",
     .stage =
         [](Layout &l) {
           stage_linked_install(l, false);
           l.argv0 = VOK_AR_NAME;
           l.path_var = (l.root() / "other/bin").string();
         },
     .needs_argv0 = true,
     .resolved = inst_files,
     .as_given = decoy_files},
};

#undef TREE_FILES

void PrintTo(const StagingCase &c, std::ostream *os) { *os << c.label; }

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId &) const = default;
};

std::ostream &operator<<(std::ostream &os, const FileId &id) { return os << id.dev << ":" << id.ino; }

// The identity of the file at path (links followed); 0:0 when there is none.
FileId file_id(const fs::path &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

// How VOK_NO_CANONICAL_PREFIXES is set: only a non-empty value counts.
enum class NoCanonical { kUnset, kEmpty, kSet };

class DriverStaging : public DriverTree,
                      public testing::WithParamInterface<std::tuple<StagingCase, NoCanonical>> {};

TEST_P(DriverStaging, PluginAndToolComeFromTheExpectedFiles) {
  const auto &[c, setting] = GetParam();
  const bool no_canonical = setting == NoCanonical::kSet;
  if (c.needs_argv0 && !can_set_argv0())
    GTEST_SKIP() << "the launcher cannot set the program's first argument";
  Layout layout(root_, empty_dir());
  layout.cwd = root_;
  c.stage(layout);
  const Found &expected = no_canonical ? c.as_given : c.resolved;

  RunOptions options = base_options();
  options.cwd = layout.cwd;
  options.argv0 = layout.argv0;
  options.env["PATH"] = layout.path_var;
  options.env["VOK_FAKE_SELF"] = (root_ / "self").string();
  options.env["VOK_NO_CANONICAL_PREFIXES"] = setting == NoCanonical::kSet ? std::optional<std::string>("1")
                                             : setting == NoCanonical::kEmpty ? std::optional<std::string>("")
                                                                              : std::nullopt;
  const RunResult r = run(layout.program, {"t", "x.a"}, options);

  if (expected.error != nullptr) {
    EXPECT_EQ(r.code(), 1) << r.err;
    EXPECT_NE(wrapper_err(r).find(expected.error), std::string::npos) << r.err;
    EXPECT_FALSE(tool_ran()) << "a tool ran: " << testing::PrintToString(recorded());
    return;
  }
  ASSERT_EQ(r.code(), 0) << r.err;
  const Args got = recorded();
  ASSERT_GE(got.size(), 3u) << testing::PrintToString(got);
  ASSERT_EQ(got[1], "--plugin");
  // The paths the tool was started by and received, seen from the
  // wrapper's working directory.
  const fs::path tool_path = layout.cwd / got[0];
  const fs::path plugin_path = layout.cwd / got[2];
  EXPECT_EQ(file_id(plugin_path), file_id(root_ / expected.plugin)) << got[2];
  EXPECT_EQ(file_id(tool_path), file_id(root_ / expected.tool)) << got[0];
  std::istringstream self(read_file(root_ / "self"));
  FileId ran;
  self >> ran.dev >> ran.ino;
  EXPECT_EQ(ran, file_id(root_ / expected.tool)) << "the tool that ran is another file";
  const std::string within = (root_ / expected.within).string() + "/";
  for (const fs::path &path : {plugin_path, tool_path})
    EXPECT_EQ(path.lexically_normal().string().rfind(within, 0), 0u) << path << " is not in " << within;
}

std::string staging_case_name(const testing::TestParamInfo<std::tuple<StagingCase, NoCanonical>> &info) {
  const NoCanonical setting = std::get<1>(info.param);
  return std::string(std::get<0>(info.param).label) + (setting == NoCanonical::kSet     ? "_no_canonical"
                                                       : setting == NoCanonical::kEmpty ? "_empty_setting"
                                                                                        : "");
}

INSTANTIATE_TEST_SUITE_P(Layouts, DriverStaging,
                         testing::Combine(testing::ValuesIn(staging_cases),
                                          testing::Values(NoCanonical::kUnset, NoCanonical::kEmpty,
                                                          NoCanonical::kSet)),
                         staging_case_name);

// ---- The real ar, nm and ranlib with the test plug-in ----------------------

class DriverRealTools : public DriverTree {
 protected:
  void SetUp() override {
    DriverTree::SetUp();
    for (const char *tool : {VOK_REAL_AR, VOK_REAL_NM, VOK_REAL_RANLIB})
      if (!is_executable_file(tool)) GTEST_SKIP() << "real tool not available: " << tool;
    fs::create_directories(plugin_dir());
    fs::copy_file(VOK_TEST_PLUGIN, plugin_dir() / plugin_file);
    fs::create_symlink(VOK_REAL_AR, tool_dir() / "ar");
    fs::create_symlink(VOK_REAL_NM, tool_dir() / "nm");
    fs::create_symlink(VOK_REAL_RANLIB, tool_dir() / "ranlib");
    for (const Wrapper *w : all_wrappers) install_wrapper(*w);
    std::string objects = VOK_SAMPLE_OBJECTS;
    for (size_t start = 0; start <= objects.size();) {
      size_t end = objects.find(':', start);
      if (end == std::string::npos) end = objects.size();
      if (end > start) objects_.emplace_back(objects.substr(start, end - start));
      start = end + 1;
    }
    ASSERT_EQ(objects_.size(), 2u) << VOK_SAMPLE_OBJECTS;
  }

  RunOptions options() const {
    RunOptions o = base_options();
    o.env["VOK_TEST_PLUGIN_LOG"] = plugin_log().string();
    return o;
  }
  fs::path plugin_log() const { return root_ / "plugin.log"; }
  RunResult run_wrapper(const Wrapper &w, const Args &args) {
    return run(bin_dir() / w.name, args, options());
  }
  // Lines of the plug-in log since the last call.
  Args take_plugin_log() {
    Args lines;
    std::istringstream in(read_file(plugin_log()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    fs::remove(plugin_log());
    return lines;
  }
  Args real_ar_members(const std::string &archive) {
    RunOptions o = base_options();
    o.launch = false;
    const RunResult r = run_program(scratch(), VOK_REAL_AR, {"t", (root_ / archive).string()}, o);
    EXPECT_EQ(r.code(), 0) << r.err;
    Args lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<fs::path> objects_;
};

TEST_F(DriverRealTools, ArchiveIsBuiltListedAndIndexedWithThePlugin) {
  fs::copy_file(objects_[0], root_ / "one.o");
  fs::copy_file(objects_[1], root_ / "two.o");

  RunResult r = run_wrapper(vok_ar, {"rcs", "libs.a", "one.o", "two.o"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_THAT(take_plugin_log(), AllOf(Not(IsEmpty()), Each(Eq("onload ar"))));
  EXPECT_EQ(real_ar_members("libs.a"), (Args{"one.o", "two.o"}));

  r = run_wrapper(vok_nm, {"libs.a"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_NE(r.out.find("T sample_one"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("T sample_two"), std::string::npos) << r.out;
  EXPECT_THAT(take_plugin_log(), AllOf(Not(IsEmpty()), Each(Eq("onload nm"))));

  // An archive without an index, made by the real ar directly, for ranlib.
  RunOptions direct = base_options();
  direct.launch = false;
  r = run_program(scratch(), VOK_REAL_AR, {"rcS", "bare.a", "one.o", "two.o"}, direct);
  ASSERT_EQ(r.code(), 0) << r.err;
  r = run_wrapper(vok_nm, {"--print-armap", "bare.a"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.out.find("Archive index:"), std::string::npos) << r.out;
  take_plugin_log();

  r = run_wrapper(vok_ranlib, {"bare.a"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_THAT(take_plugin_log(), AllOf(Not(IsEmpty()), Each(Eq("onload ranlib"))));

  r = run_wrapper(vok_nm, {"--print-armap", "bare.a"});
  ASSERT_EQ(r.code(), 0) << r.err;
  // Members in archive order; within a member the compiler's symbol order,
  // which differs between compilers.
  const size_t index = r.out.find("Archive index:\n");
  const size_t value = r.out.find("\nsample_one_value in one.o\n");
  const size_t one = r.out.find("\nsample_one in one.o\n");
  const size_t two = r.out.find("\nsample_two in two.o\n");
  ASSERT_NE(index, std::string::npos) << r.out;
  ASSERT_NE(value, std::string::npos) << r.out;
  ASSERT_NE(one, std::string::npos) << r.out;
  ASSERT_NE(two, std::string::npos) << r.out;
  EXPECT_LT(index, std::min(value, one)) << r.out;
  EXPECT_LT(std::max(value, one), two) << r.out;
}

TEST_F(DriverRealTools, RealToolReadsTheTemporaryResponseFile) {
  const Args names{"with space.o",  "single'quote.o", "double\"quote.o",
                   "back\\slash.o", "new\nline.o",    "tab\there.o"};
  for (size_t i = 0; i < names.size(); ++i) fs::copy_file(objects_[i % 2], root_ / names[i]);
  // The caller's own response file, quoted three ways.
  write_file(root_ / "members",
             "rcs odd.a\n"
             "with\\ space.o \"single'quote.o\" 'double\"quote.o'\n"
             "\"back\\\\slash.o\" 'new\nline.o' tab\\\there.o\n");

  RunResult r = run_wrapper(vok_ar, {"@members"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_THAT(take_plugin_log(), AllOf(Not(IsEmpty()), Each(Eq("onload ar"))));
  EXPECT_TRUE(tmp_entries().empty()) << "temporary response file left behind";

  // Listing with the real ar: every member name arrived intact. A name with
  // a line feed lists as two lines.
  Args expected;
  for (const auto &name : names) {
    std::istringstream in(name);
    for (std::string line; std::getline(in, line);) expected.push_back(line);
  }
  EXPECT_EQ(real_ar_members("odd.a"), expected);

  // And through the wrapper once more, also via a response file.
  write_file(root_ / "list", "--print-armap odd.a");
  r = run_wrapper(vok_nm, {"@list"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_NE(r.out.find("sample_two in tab\there.o"), std::string::npos) << r.out;
  EXPECT_THAT(take_plugin_log(), AllOf(Not(IsEmpty()), Each(Eq("onload nm"))));
}

// ---- The report channel of vok's own plug-in ---------------------------------

// A small ELF file with a note segment, made field by field: the word
// size, the byte order and what the note holds vary.
struct ElfLayout {
  int bits = 64;
  bool big_endian = false;
  std::string owner = "vok";  // the note's name, written with its NUL
  uint32_t type = 1;
  std::string desc = "rep1";
  bool gnu_note_first = false;     // an 8-aligned note segment before vok's
  bool shared_segment = false;     // vok's note after that one, in its 8-aligned segment
  bool not_a_note = false;         // vok's note in a loadable segment instead
  bool segment_past_end = false;   // the note segment runs past the file's end
  bool desc_past_segment = false;  // the note claims more than its segment holds
};

void put_field(std::string *out, uint64_t value, int size, bool big_endian) {
  for (int i = 0; i < size; ++i) {
    const int shift = 8 * (big_endian ? size - 1 - i : i);
    out->push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

std::string padded(std::string text, size_t alignment) {
  while (text.size() % alignment != 0) text.push_back('\0');
  return text;
}

std::string note_bytes(const std::string &owner, uint32_t type, const std::string &desc, uint32_t descsz,
                       size_t alignment, bool big_endian) {
  std::string note;
  put_field(&note, owner.size() + 1, 4, big_endian);
  put_field(&note, descsz, 4, big_endian);
  put_field(&note, type, 4, big_endian);
  return padded(padded(note + owner + std::string(1, '\0'), alignment) + desc, alignment);
}

std::string elf_file(const ElfLayout &e) {
  const bool be = e.big_endian;
  const int word = e.bits / 8;
  const uint64_t header_size = e.bits == 64 ? 64 : 52;
  const uint64_t ph_size = e.bits == 64 ? 56 : 32;
  const std::string gnu = note_bytes("GNU", 5, std::string(16, '\0'), 16, 8, be);
  const std::string vok =
      note_bytes(e.owner, e.type, e.desc, e.desc_past_segment ? 400 : static_cast<uint32_t>(e.desc.size()),
                 e.shared_segment ? 8 : 4, be);
  struct Segment {
    uint32_t type;
    uint64_t offset, size, align;
  };
  const uint64_t data_at = header_size + 2 * ph_size;
  const uint64_t vok_at = data_at + gnu.size();
  const Segment segments[2] = {e.gnu_note_first ? Segment{4, data_at, gnu.size(), 8} : Segment{1, 0, 0, 4096},
                               e.shared_segment ? Segment{4, data_at, gnu.size() + vok.size(), 8}
                                                : Segment{e.not_a_note ? 1u : 4u, vok_at,
                                                          vok.size() + (e.segment_past_end ? 64 : 0), 4}};
  std::string out = {
      '\x7f', 'E', 'L', 'F', static_cast<char>(e.bits == 64 ? 2 : 1), static_cast<char>(be ? 2 : 1), 1};
  out.resize(16, '\0');
  put_field(&out, 3, 2, be);                       // e_type: shared object
  put_field(&out, e.bits == 64 ? 62 : 40, 2, be);  // e_machine
  put_field(&out, 1, 4, be);                       // e_version
  put_field(&out, 0, word, be);                    // e_entry
  put_field(&out, header_size, word, be);          // e_phoff
  put_field(&out, 0, word, be);                    // e_shoff
  put_field(&out, 0, 4, be);                       // e_flags
  for (uint64_t v : {header_size, ph_size, uint64_t{2}, uint64_t{0}, uint64_t{0}, uint64_t{0}})
    put_field(&out, v, 2, be);  // e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx
  for (const Segment &s : segments) {
    put_field(&out, s.type, 4, be);
    if (e.bits == 64) put_field(&out, 4, 4, be);  // p_flags
    for (uint64_t v : {s.offset, uint64_t{0}, uint64_t{0}, s.size, s.size}) put_field(&out, v, word, be);
    if (e.bits == 32) put_field(&out, 4, 4, be);  // p_flags
    put_field(&out, s.align, word, be);
  }
  return out + gnu + vok;
}

enum class PluginFile {
  kText,          // the usual stand-in: a text file
  kReportPlugin,  // the test plug-in with vok's note
  kStandIn,       // the stand-in plug-in, an ELF file without the note
  kLlvmGold,      // a link to LLVM's plug-in
  kElf,           // elf_file(layout)
  kBytes,         // the bytes given
  kFifo,          // a FIFO without a writer
};

struct PluginKindCase {
  const char *label;
  PluginFile file;
  ElfLayout layout = {};
  std::string bytes = {};
  bool own = false;  // the channel is expected on
};

void PrintTo(const PluginKindCase &c, std::ostream *os) { *os << c.label; }

constexpr const char *kLlvm14Gold = "/usr/lib/llvm-14/lib/LLVMgold.so";

const PluginKindCase plugin_kind_cases[] = {
    {.label = "report_plugin", .file = PluginFile::kReportPlugin, .own = true},
    {.label = "elf64_little", .file = PluginFile::kElf, .layout = {}, .own = true},
    {.label = "elf64_big", .file = PluginFile::kElf, .layout = {.big_endian = true}, .own = true},
    {.label = "elf32_little", .file = PluginFile::kElf, .layout = {.bits = 32}, .own = true},
    {.label = "elf32_big", .file = PluginFile::kElf, .layout = {.bits = 32, .big_endian = true}, .own = true},
    {.label = "after_an_8_aligned_note",
     .file = PluginFile::kElf,
     .layout = {.gnu_note_first = true},
     .own = true},
    {.label = "after_an_8_aligned_note_elf32_big",
     .file = PluginFile::kElf,
     .layout = {.bits = 32, .big_endian = true, .gnu_note_first = true},
     .own = true},
    {.label = "in_one_8_aligned_segment_after_another_note",
     .file = PluginFile::kElf,
     .layout = {.shared_segment = true},
     .own = true},
    {.label = "in_one_8_aligned_segment_elf32_big",
     .file = PluginFile::kElf,
     .layout = {.bits = 32, .big_endian = true, .shared_segment = true},
     .own = true},
    {.label = "text_stand_in", .file = PluginFile::kText},
    {.label = "elf_stand_in_without_note", .file = PluginFile::kStandIn},
    {.label = "link_to_llvm_gold", .file = PluginFile::kLlvmGold},
    {.label = "other_owner", .file = PluginFile::kElf, .layout = {.owner = "vox"}},
    {.label = "owner_of_other_length", .file = PluginFile::kElf, .layout = {.owner = "vo"}},
    {.label = "other_type", .file = PluginFile::kElf, .layout = {.type = 2}},
    {.label = "other_descriptor", .file = PluginFile::kElf, .layout = {.desc = "rep2"}},
    {.label = "note_outside_a_note_segment", .file = PluginFile::kElf, .layout = {.not_a_note = true}},
    {.label = "note_segment_past_the_end", .file = PluginFile::kElf, .layout = {.segment_past_end = true}},
    {.label = "note_past_its_segment",
     .file = PluginFile::kElf,
     .layout = {.bits = 32, .big_endian = true, .desc_past_segment = true}},
    {.label = "empty_file", .file = PluginFile::kBytes, .bytes = ""},
    {.label = "magic_only",
     .file = PluginFile::kBytes,
     .bytes = "\x7f"
              "ELF"},
    {.label = "truncated_header", .file = PluginFile::kBytes, .bytes = elf_file({}).substr(0, 60)},
    {.label = "fifo", .file = PluginFile::kFifo},
};

// The descriptors the fake tool started with (number and what it is), and
// the value of VOK_PLUGIN_REPORT it saw.
struct ToolDescriptors {
  std::string report;
  std::map<int, std::string> fds;
};

ToolDescriptors read_tool_descriptors(const fs::path &file) {
  ToolDescriptors d;
  for (const std::string &line : text_lines(read_file(file))) {
    if (line.rfind("report ", 0) == 0) d.report = line.substr(7);
    if (line.rfind("fd ", 0) != 0) continue;
    const size_t space = line.find(' ', 3);
    d.fds[std::stoi(line.substr(3, space - 3))] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return d;
}

class DriverReportTree : public DriverTree {
 protected:
  fs::path fds_path() const { return root_ / "fds"; }
  // Puts the chosen plug-in file where the wrappers find it.
  void place_plugin(const PluginKindCase &c) {
    const fs::path at = plugin_dir() / plugin_file;
    switch (c.file) {
      case PluginFile::kText:
        return put_plugin(plugin_dir());
      case PluginFile::kReportPlugin:
        fs::copy_file(VOK_REPORT_PLUGIN, at);
        return;
      case PluginFile::kStandIn:
        fs::copy_file(VOK_TEST_PLUGIN, at);
        return;
      case PluginFile::kLlvmGold:
        fs::create_symlink(kLlvm14Gold, at);
        return;
      case PluginFile::kElf:
        return write_file(at, elf_file(c.layout));
      case PluginFile::kBytes:
        return write_file(at, c.bytes);
      case PluginFile::kFifo:
        ASSERT_EQ(mkfifo(at.c_str(), 0644), 0) << std::strerror(errno);
        return;
    }
  }
  RunOptions report_options() const {
    RunOptions options = base_options();
    options.env["VOK_FAKE_FDS"] = fds_path().string();
    return options;
  }
};

class DriverPluginKind : public DriverReportTree, public testing::WithParamInterface<PluginKindCase> {};

// Only a plug-in with vok's note gets the report file: one more descriptor,
// inherited, named in VOK_PLUGIN_REPORT. With any other the tool starts
// as it always has: no variable, no descriptor beyond the standard three.
TEST_P(DriverPluginKind, OnlyVoksOwnPluginGetsTheReportFile) {
  const PluginKindCase &c = GetParam();
  if (c.file == PluginFile::kLlvmGold && !fs::exists(kLlvm14Gold))
    GTEST_SKIP() << "no LLVM plug-in at " << kLlvm14Gold;
  place_plugin(c);
  put_fake_tool(tool_dir(), "nm");
  const fs::path wrapper = install_wrapper(vok_nm);

  RunResult r = run(wrapper, {"x.o"}, report_options());

  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.err, "");
  const ToolDescriptors d = read_tool_descriptors(fds_path());
  ASSERT_TRUE(d.fds.count(0) && d.fds.count(1) && d.fds.count(2)) << read_file(fds_path());
  if (c.own) {
    ASSERT_NE(d.report, "unset");
    const int fd = std::stoi(d.report);
    EXPECT_GE(fd, 3);
    ASSERT_TRUE(d.fds.count(fd)) << "VOK_PLUGIN_REPORT names a descriptor the tool lacks";
    EXPECT_EQ(d.fds.at(fd).rfind("/memfd:vok-plugin-report", 0), 0u) << d.fds.at(fd);
  } else {
    EXPECT_EQ(d.report, "unset");
  }
  // The tool has the descriptors it has when started directly, and the
  // report file alone besides. (Under an emulator it may inherit some of
  // the emulator's own.)
  RunOptions direct = report_options();
  direct.launch = false;
  direct.env["VOK_FAKE_FDS"] = (root_ / "direct-fds").string();
  ASSERT_EQ(run(VOK_FAKE_TOOL, {}, direct).code(), 0);
  std::set<int> expected;
  for (const auto &[fd, target] : read_tool_descriptors(root_ / "direct-fds").fds) expected.insert(fd);
  if (c.own) expected.insert(std::stoi(d.report));
  std::set<int> got;
  for (const auto &[fd, target] : d.fds) got.insert(fd);
  EXPECT_TRUE(launcher_in_use() || got == expected) << testing::PrintToString(expected) << " expected, got:\n"
                                                    << read_file(fds_path());
  for (const auto &[fd, target] : d.fds)
    EXPECT_TRUE(c.own || target.find("memfd:") == std::string::npos) << fd << " " << target;

  // The trace says which it was.
  RunOptions traced = report_options();
  traced.env["VOK_TRACE"] = "1";
  r = run(wrapper, {"x.o"}, traced);
  ASSERT_EQ(r.code(), 0) << r.err;
  const Args channel = lines_after(trace_lines(r.err, vok_nm.name),
                                   "plug-in " + trace_quoted(plugin_entry() + "libzarn_plugin.so") + ": ");
  ASSERT_EQ(channel.size(), 1u) << r.err;
  EXPECT_TRUE(channel[0].ends_with(c.own ? ", report channel on" : ", report channel off")) << channel[0];
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverPluginKind, testing::ValuesIn(plugin_kind_cases),
                         [](const auto &info) { return std::string(info.param.label); });

struct ReportCase {
  const char *label;
  const Wrapper *wrapper;
  Args args;
  std::optional<std::string> report;            // what the tool writes to the report file
  std::optional<int> exit_code = std::nullopt;  // of the tool
  int sig = 0;                                  // the tool ends by this signal
  int expect_code;                              // of the wrapper, when it exits
  bool expect_signal = false;                   // the wrapper ends by sig
};

void PrintTo(const ReportCase &c, std::ostream *os) { *os << c.label; }

const std::string kFailureLine =
    "libzarn_plugin.so: error: lib.a(x.o): LTO object that no plug-in read (LLVM bitcode from "
    "'LLVM19.1.7'); tried: llvm-14.so: Invalid bitcode\n";

const ReportCase report_cases[] = {
    {.label = "success_with_report",
     .wrapper = &vok_ar,
     .args = {"rcs", "lib.a", "x.o"},
     .report = kFailureLine,
     .exit_code = 0,
     .expect_code = 1},
    {.label = "failure_with_report",
     .wrapper = &vok_nm,
     .args = {"lib.a"},
     .report = kFailureLine,
     .exit_code = 2,
     .expect_code = 1},
    {.label = "two_lines_and_a_last_without_line_feed",
     .wrapper = &vok_ranlib,
     .args = {"lib.a"},
     .report = kFailureLine + kFailureLine + "cut off",
     .exit_code = 0,
     .expect_code = 1},
    {.label = "no_report_keeps_success",
     .wrapper = &vok_ar,
     .args = {"t", "lib.a"},
     .report = std::nullopt,
     .exit_code = 0,
     .expect_code = 0},
    {.label = "no_report_keeps_the_status",
     .wrapper = &vok_ranlib,
     .args = {"lib.a"},
     .report = std::nullopt,
     .exit_code = 2,
     .expect_code = 2},
    {.label = "killed_with_report",
     .wrapper = &vok_nm,
     .args = {"lib.a"},
     .report = kFailureLine,
     .sig = SIGKILL,
     .expect_code = 1},
    {.label = "interrupted_with_report",
     .wrapper = &vok_ar,
     .args = {"t", "lib.a"},
     .report = kFailureLine,
     .sig = SIGTERM,
     .expect_code = 0,
     .expect_signal = true},
    {.label = "response_file_with_report",
     .wrapper = &vok_ar,
     .args = {"@opts"},
     .report = kFailureLine,
     .exit_code = 0,
     .expect_code = 1},
    {.label = "response_file_without_report",
     .wrapper = &vok_nm,
     .args = {"@opts"},
     .report = std::nullopt,
     .exit_code = 3,
     .expect_code = 3},
};

class DriverReport : public DriverReportTree, public testing::WithParamInterface<ReportCase> {};

// Whatever the tool returned, a report that holds anything reaches standard
// error as it is, after the message of a signal, and makes the status 1;
// nothing is left in the temporary directory.
TEST_P(DriverReport, NonEmptyReportIsCopiedAndEndsWithStatusOne) {
  const ReportCase &c = GetParam();
  place_plugin({.label = "report", .file = PluginFile::kReportPlugin});
  put_fake_tool(tool_dir(), c.wrapper->tool);
  const fs::path wrapper = install_wrapper(*c.wrapper);
  write_file(root_ / "opts", "rcs lib.a x.o");
  RunOptions options = report_options();
  options.env["VOK_FAKE_REPORT"] = c.report;
  if (c.exit_code) options.env["VOK_FAKE_EXIT"] = std::to_string(*c.exit_code);
  if (c.sig != 0) options.env["VOK_FAKE_SIGNAL"] = std::to_string(c.sig);

  const RunResult r = run(wrapper, c.args, options);

  ASSERT_TRUE(tool_ran());
  const std::string signal_line = c.sig == 0 ? ""
                                             : tool_entry() + c.wrapper->tool + " terminated with signal " +
                                                   std::to_string(c.sig) + " [" + strsignal(c.sig) + "]\n";
  // Only a signal makes an emulator add a line of its own; the report
  // must arrive byte for byte, a last line without its line feed too.
  EXPECT_EQ(c.sig == 0 ? r.err : wrapper_err(r), signal_line + c.report.value_or(""));
  if (c.expect_signal)
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == c.sig) << "status " << r.status;
  else
    EXPECT_EQ(r.code(), c.expect_code);
  EXPECT_TRUE(tmp_entries().empty()) << "temporary file left behind";
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverReport, testing::ValuesIn(report_cases),
                         [](const auto &info) { return std::string(info.param.label); });

struct ReportFileCase {
  const char *label;
  int failing;               // ways of making the file that fail (no-report-file:<n>)
  const char *target;        // what the tool's descriptor shows, <tmp> for TMPDIR; null: none
  const char *message = "";  // the wrapper's own message
};

void PrintTo(const ReportFileCase &c, std::ostream *os) { *os << c.label; }

const ReportFileCase report_file_cases[] = {
    {.label = "anonymous_memory_file", .failing = 0, .target = "/memfd:vok-plugin-report (deleted)"},
    {.label = "unnamed_file_without_memfd", .failing = 1, .target = "<tmp>/#"},
    {.label = "removed_file_without_tmpfile", .failing = 2, .target = "<tmp>/vok-report"},
    {.label = "none_can_be_made",
     .failing = 3,
     .target = nullptr,
     .message = "<wrapper>: Cannot create the plug-in's report file: Permission denied\n"},
};

class DriverReportFile : public DriverReportTree, public testing::WithParamInterface<ReportFileCase> {};

// Where the system makes no anonymous memory file, the report file is an
// unnamed one in the temporary directory, or one removed as soon as it is
// made; nothing of it is left there. When none can be made, the tool does
// not start: its failures could not be told. The faults come from a
// preloaded library, so the wrapper run is a dynamically linked one.
TEST_P(DriverReportFile, MadeTheFirstWayThatWorks) {
  const ReportFileCase &c = GetParam();
  place_plugin({.label = "report", .file = PluginFile::kReportPlugin});
  put_fake_tool(tool_dir(), "nm");
  const fs::path wrapper = install_wrapper(vok_nm, Build::kDynamic);
  RunOptions options = report_options();
  options.env["VOK_FAKE_REPORT"] = kFailureLine;
  options.env["VOK_FAULT"] = "no-report-file:" + std::to_string(c.failing);
  options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  if (launcher_in_use())
    options.env["QEMU_SET_ENV"] = std::string("LD_PRELOAD=") + VOK_FAULTS;
  else
    options.env["LD_PRELOAD"] = VOK_FAULTS;

  const RunResult r = run(wrapper, {"x.o"}, options);

  EXPECT_EQ(r.code(), 1);
  EXPECT_TRUE(tmp_entries().empty()) << "temporary files left behind";
  if (c.target == nullptr) {
    EXPECT_FALSE(tool_ran());
    EXPECT_EQ(r.err, fill_in(c.message, {{"<wrapper>", wrapper.string()}}));
    return;
  }
  EXPECT_EQ(r.err, kFailureLine);
  const ToolDescriptors d = read_tool_descriptors(fds_path());
  ASSERT_TRUE(d.fds.count(std::stoi(d.report))) << read_file(fds_path());
  const std::string target = d.fds.at(std::stoi(d.report));
  EXPECT_EQ(target.rfind(fill_in(c.target, {{"<tmp>", tmp_dir().string()}}), 0), 0u) << target;
  EXPECT_TRUE(target.ends_with(" (deleted)")) << target;
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverReportFile, testing::ValuesIn(report_file_cases),
                         [](const auto &info) { return std::string(info.param.label); });

// A caller that closed standard input: the report file must not become the
// tool's standard input, which stays closed.
TEST_F(DriverReportTree, ReportFileStaysAboveTheStandardDescriptors) {
  place_plugin({.label = "report", .file = PluginFile::kReportPlugin});
  put_fake_tool(tool_dir(), "ar");
  const fs::path wrapper = install_wrapper(vok_ar);
  RunOptions options = report_options();
  options.env["VOK_FAKE_REPORT"] = kFailureLine;
  const std::string program = launcher_in_use() ? "exec " + std::string(VOK_TEST_LAUNCHER) + " " : "exec ";
  options.launch = false;

  const RunResult r = run("/bin/sh", {"-c", program + "\"$0\" t lib.a <&-", wrapper.string()}, options);

  EXPECT_EQ(r.code(), 1) << r.err;
  EXPECT_EQ(wrapper_err(r), kFailureLine);
  const ToolDescriptors d = read_tool_descriptors(fds_path());
  EXPECT_TRUE(launcher_in_use() || !d.fds.count(0)) << read_file(fds_path());
  EXPECT_GE(std::stoi(d.report), 3);
}

// The real ar, nm and ranlib load the test plug-in with vok's note, which
// reports a failure: the wrappers end with status 1 and the plug-in's
// lines, though the tools themselves succeed. Without a report they pass.
TEST_F(DriverRealTools, ReportOfThePluginLoadedByTheRealToolEndsWithStatusOne) {
  fs::remove(plugin_dir() / plugin_file);
  fs::copy_file(VOK_REPORT_PLUGIN, plugin_dir() / plugin_file);
  fs::copy_file(objects_[0], root_ / "one.o");
  write_file(root_ / "members", "one.o");
  const std::string line =
      "libzarn_plugin.so: error: one.o: LTO object that no plug-in read (test); tried: none";
  RunOptions reporting = options();
  reporting.env["VOK_TEST_REPORT_LINES"] = line;

  const struct {
    const Wrapper *wrapper;
    Args args;
  } runs[] = {{&vok_ar, {"rcs", "lib.a", "one.o"}},
              {&vok_ar, {"rcs", "lib2.a", "@members"}},
              {&vok_nm, {"lib.a"}},
              {&vok_ranlib, {"lib.a"}}};
  for (const auto &[w, args] : runs) {
    RunResult r = run(bin_dir() / w->name, args, options());
    EXPECT_EQ(r.code(), 0) << w->name << ": " << r.err;
    r = run(bin_dir() / w->name, args, reporting);
    EXPECT_EQ(r.code(), 1) << w->name;
    EXPECT_THAT(text_lines(r.err), AllOf(Not(IsEmpty()), Each(Eq(line)))) << w->name << ": " << r.err;
    EXPECT_TRUE(tmp_entries().empty()) << "temporary file left behind";
  }
  EXPECT_EQ(real_ar_members("lib.a"), (Args{"one.o"}));
}

// ---- VOK_TRACE ------------------------------------------------------------------

struct TraceListCase {
  const char *label;
  // Sets up the run: the wrapper started, its arguments, and the options.
  void (*stage)(const fs::path &root, fs::path *program, Args *args, RunOptions *o);
  // The location line and the directory lines expected, with {ROOT} for
  // the test's root, {BIN} for <root>/usr/bin, {T} for triplet/release.
  Args expected;
  bool needs_argv0 = false;  // the case chooses the wrapper's first argument
};

void PrintTo(const TraceListCase &c, std::ostream *os) { *os << c.label; }

class DriverTraceLists : public DriverTree, public testing::WithParamInterface<TraceListCase> {};

const std::string kTreeTool = "{BIN}/../lib/vok/{T}/../../../../" VOK_TEST_TRIPLET "/bin/";
const std::string kTreePlugin = "{BIN}/../lib/vok/{T}/";
const std::string kStdTool = VOK_TEST_STD_LIBEXEC_DIR "{T}/../../../../" VOK_TEST_TRIPLET "/bin/";
const std::string kStdPlugin = VOK_TEST_STD_LIBEXEC_DIR "{T}/";

std::string dir_line(const std::string &dir, const char *origin) {
  return "directory for the plug-in and the tool: \"" + dir + "\" (" + origin + ")";
}
std::string path_line(const std::string &dir, const char *origin) {
  return "directory for the tool: \"" + dir + "\" (" + origin + ")";
}

const TraceListCase trace_list_cases[] = {
    {.label = "installed_tree",
     .stage = [](const fs::path &, fs::path *, Args *, RunOptions *o) { o->env["PATH"] = "/p1:/p2/"; },
     .expected = {"location: \"{BIN}/" VOK_AR_NAME "\" (the first argument; a path, used as given)",
                  dir_line(kTreeTool, "relocated from the resolved location"),
                  dir_line(kTreePlugin, "relocated from the resolved location"), path_line("/p1/", "PATH"),
                  path_line("/p2/", "PATH")}},
    {.label = "prefix_option",
     .stage =
         [](const fs::path &, fs::path *, Args *args, RunOptions *o) {
           o->env["PATH"] = "";
           args->insert(args->begin(), "-B{ROOT}/b");
         },
     .expected = {"location: \"{BIN}/" VOK_AR_NAME "\" (the first argument; a path, used as given)",
                  dir_line("{ROOT}/b/", "-B"), dir_line(kTreeTool, "relocated from the resolved location"),
                  dir_line(kTreePlugin, "relocated from the resolved location"), path_line("{ROOT}/b/", "-B"),
                  path_line("./", "PATH")}},
    {.label = "exec_prefix",
     .stage =
         [](const fs::path &root, fs::path *program, Args *, RunOptions *o) {
           *program = VOK_AR_PATH;
           o->env["VOK_EXEC_PREFIX"] = (root / "usr/bin/").string();
           o->env["PATH"] = std::nullopt;
         },
     .expected = {"location: \"{BIN}/" VOK_AR_NAME
                  "\" (VOK_EXEC_PREFIX and the program name; a path, used as given)",
                  dir_line(kTreeTool, "relocated from the resolved location"),
                  dir_line(kTreePlugin, "relocated from the resolved location")}},
    {.label = "build_time_directories",
     .stage =
         [](const fs::path &, fs::path *, Args *, RunOptions *o) {
           o->env["VOK_EXEC_PREFIX"] = VOK_TEST_STD_BIN_DIR;
           o->env["PATH"] = "/p1";
         },
     .expected = {"location: \"" VOK_TEST_STD_BIN_DIR VOK_AR_NAME
                  "\" (VOK_EXEC_PREFIX and the program name; a path, "
                  "used as given)",
                  dir_line(kStdTool, "build-time directory"), dir_line(kStdPlugin, "build-time directory"),
                  path_line("/p1/", "PATH")}},
    {.label = "bare_name_found_in_path",
     .stage =
         [](const fs::path &root, fs::path *, Args *, RunOptions *o) {
           o->argv0 = VOK_AR_NAME;
           o->env["PATH"] = (root / "usr/bin").string();
         },
     .expected = {"location: \"{BIN}/" VOK_AR_NAME "\" (the first argument; a bare name, found in PATH)",
                  dir_line(kTreeTool, "relocated from the resolved location"),
                  dir_line(kTreePlugin, "relocated from the resolved location"), path_line("{BIN}/", "PATH")},
     .needs_argv0 = true},
    {.label = "link_to_an_installed_tree",
     .stage =
         [](const fs::path &root, fs::path *program, Args *, RunOptions *o) {
           fs::create_directories(root / "other/bin");
           fs::create_symlink(*program, root / "other/bin/" VOK_AR_NAME);
           *program = root / "other/bin/" VOK_AR_NAME;
           o->env["PATH"] = "/p1";
         },
     .expected = {"location: \"{ROOT}/other/bin/" VOK_AR_NAME
                  "\" (the first argument; a path, used as given)",
                  dir_line(kTreeTool, "relocated from the resolved location"),
                  dir_line(kTreePlugin, "relocated from the resolved location"),
                  dir_line("{ROOT}/other/" VOK_TEST_TRIPLET "/bin/", "relocated from the location as given"),
                  dir_line("{ROOT}/other/lib/vok/{T}/", "relocated from the location as given"),
                  path_line("/p1/", "PATH")}},
    {.label = "link_without_canonical_prefixes",
     .stage =
         [](const fs::path &root, fs::path *program, Args *, RunOptions *o) {
           fs::create_directories(root / "other/bin");
           fs::create_symlink(*program, root / "other/bin/" VOK_AR_NAME);
           *program = root / "other/bin/" VOK_AR_NAME;
           o->env["PATH"] = "/p1";
           o->env["VOK_NO_CANONICAL_PREFIXES"] = "1";
         },
     .expected = {"location: \"{ROOT}/other/bin/" VOK_AR_NAME
                  "\" (the first argument; a path, used as given)",
                  dir_line("{ROOT}/other/" VOK_TEST_TRIPLET "/bin/", "relocated from the location as given"),
                  dir_line("{ROOT}/other/lib/vok/{T}/", "relocated from the location as given"),
                  path_line("/p1/", "PATH")}},
};

std::string fill_trace(std::string text, const fs::path &root) {
  return fill_in(
      std::move(text),
      {{"{ROOT}", root.string()}, {"{BIN}", (root / "usr/bin").string()}, {"{T}", triplet + "/" + release}});
}

// Every directory of both lists, in search order, with where it came from;
// the location they were made from first.
TEST_P(DriverTraceLists, NamesEveryDirectoryWithItsOrigin) {
  const TraceListCase &c = GetParam();
  if (c.needs_argv0 && !can_set_argv0())
    GTEST_SKIP() << "the launcher cannot set the program's first argument";
  fs::path program = standard_tree(vok_ar);
  Args args{"t", "lib.a"};
  RunOptions options = base_options();
  options.env["VOK_TRACE"] = "yes";
  c.stage(root_, &program, &args, &options);
  for (std::string &arg : args) arg = fill_trace(arg, root_);

  const RunResult r = run(program, args, options);

  Args got;
  for (const std::string &line : trace_lines(r.err, vok_ar.name))
    if (line.rfind("location: ", 0) == 0 || line.rfind("directory for ", 0) == 0) got.push_back(line);
  Args expected;
  for (const std::string &line : c.expected) expected.push_back(fill_trace(line, root_));
  EXPECT_EQ(got, expected) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverTraceLists, testing::ValuesIn(trace_list_cases),
                         [](const auto &info) { return std::string(info.param.label); });

// The command is traced with each argument quoted, so that every byte can
// be read back; with a response file, its name and each of its lines, as
// the tool reads them.
TEST_F(DriverTree, TraceShowsTheCommandAndTheResponseFile) {
  const fs::path wrapper = standard_tree(vok_ar);
  const Args odd{"lib a.a", "q\"uote", "back\\slash", "new\nline", "tab\there", "\x01\x7f\x80\xff", ""};
  RunOptions options = base_options();
  options.env["VOK_TRACE"] = "1";
  options.env["VOK_FAKE_ECHO"] = "tool's own line";
  write_file(root_ / "input", "to the tool\n");
  options.input = root_ / "input";

  RunResult r = run(wrapper, concat({"rcs"}, odd), options);
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.out, "to the tool\n");
  std::string command;
  for (const std::string &arg : recorded()) command += (command.empty() ? "" : " ") + trace_quoted(arg);
  EXPECT_EQ(lines_after(trace_lines(r.err, vok_ar.name), "command: "), Args{command});
  EXPECT_EQ(lines_after(trace_lines(r.err, vok_ar.name), "response file"), Args{});
  EXPECT_EQ(without_trace(r.err, vok_ar.name), "tool's own line\n");

  std::string opts = "rcs";
  for (const std::string &arg : odd) opts += " '" + arg + "'";
  write_file(root_ / "opts", opts + "\n");
  r = run(wrapper, {"@opts", "last.o"}, options);
  ASSERT_EQ(r.code(), 0) << r.err;
  const Args got = recorded();
  ASSERT_EQ(got.size(), 2u);
  const Args trace = trace_lines(r.err, vok_ar.name);
  EXPECT_EQ(lines_after(trace, "command: "), Args{trace_quoted(got[0]) + " " + trace_quoted(got[1])});
  EXPECT_EQ(lines_after(trace, "response file: "), Args{trace_quoted(got[1].substr(1))});
  Args lines;
  for (const std::string &line : text_lines(recorded_response(1))) lines.push_back(trace_quoted(line));
  EXPECT_EQ(lines_after(trace, "response file line: "), lines);
  EXPECT_EQ(split_response_text(recorded_response(1)),
            concat({"--plugin", plugin_entry() + "libzarn_plugin.so", "-rcs"}, concat(odd, {"last.o"})));
}

// The report file in the trace: its descriptor, and what it held.
TEST_F(DriverReportTree, TraceNamesTheReportFileAndItsSize) {
  place_plugin({.label = "report", .file = PluginFile::kReportPlugin});
  put_fake_tool(tool_dir(), "nm");
  const fs::path wrapper = install_wrapper(vok_nm);
  RunOptions options = report_options();
  options.env["VOK_TRACE"] = "1";
  options.env["VOK_FAKE_REPORT"] = kFailureLine;

  const RunResult r = run(wrapper, {"x.o"}, options);

  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(without_trace(r.err, vok_nm.name), kFailureLine);
  const std::string fd = read_tool_descriptors(fds_path()).report;
  const Args trace = trace_lines(r.err, vok_nm.name);
  EXPECT_EQ(lines_after(trace, "report file: "),
            (Args{"descriptor " + fd + ", passed as VOK_PLUGIN_REPORT=" + fd,
                  std::to_string(kFailureLine.size()) + " bytes, status 1"}));
  EXPECT_EQ(lines_after(trace, "tool exited with status "), Args{"0"});
}

}  // namespace
