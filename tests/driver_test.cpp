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
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spawn_probe.h"
#include "testing.h"
#include "vok/argv/argv.h"

#ifndef VOK_TEST_LAUNCHER
#define VOK_TEST_LAUNCHER ""
#endif
#ifndef VOK_TEST_LAUNCHER_ARGV0
#define VOK_TEST_LAUNCHER_ARGV0 ""
#endif
#ifndef VOK_TEST_SANITIZED
#define VOK_TEST_SANITIZED 0
#endif
#ifndef VOK_TEST_STATIC_WRAPPERS
#define VOK_TEST_STATIC_WRAPPERS 0
#endif

extern "C" char **environ;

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
  const char *built_path;
  bool dash_fixup;
};

const Wrapper vok_ar{"vok-ar", "ar", VOK_AR_PATH, true};
const Wrapper vok_nm{"vok-nm", "nm", VOK_NM_PATH, false};
const Wrapper vok_ranlib{"vok-ranlib", "ranlib", VOK_RANLIB_PATH, false};
const Wrapper *const all_wrappers[] = {&vok_ar, &vok_nm, &vok_ranlib};

void PrintTo(const Wrapper *w, std::ostream *os) { *os << w->name; }

std::string wrapper_param_name(const Wrapper &w) {
  std::string name = w.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

Args split_words(std::string_view text) {
  Args words;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) words.push_back(word);
  return words;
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

Args concat(Args head, const Args &tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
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
  // Largest file the child may write, with SIGXFSZ ignored so that a write
  // beyond it fails (EFBIG) instead of ending the child; root is bound too.
  std::optional<rlim_t> file_size_limit;
};

bool launcher_in_use() { return *VOK_TEST_LAUNCHER != '\0'; }

// Whether a test can choose the wrapper's first argument freely.
bool can_set_argv0() { return !launcher_in_use() || *VOK_TEST_LAUNCHER_ARGV0 != '\0'; }

// Starts program with args, waits, and returns its status and output.
RunResult run_program(const fs::path &scratch, const std::string &program, const Args &args,
                      const RunOptions &options) {
  static int serial = 0;
  const int id = ++serial;
  const fs::path out_path = scratch / ("out." + std::to_string(id));
  const fs::path err_path = scratch / ("err." + std::to_string(id));

  Args command;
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
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(201);
    const int in = open(input.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(202);
    if (options.file_size_limit) {
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(205);
    }
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(203);
    char **argv = options.empty_argv && !launched ? empty_argv : argv_ptrs.data();
    // execvpe searches the test's own PATH for a bare launcher name and
    // hands the child its own environment.
    execvpe(exec_path.c_str(), argv, env_ptrs.data());
    _exit(204);
  }
  RunResult result;
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return result;
  }
  while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  fs::remove(out_path);
  fs::remove(err_path);
  return result;
}

bool is_executable_file(const char *path) { return path[0] == '/' && access(path, X_OK) == 0; }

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

  fs::path install_wrapper(const Wrapper &w, const fs::path &dir) {
    fs::create_directories(dir);
    const fs::path target = dir / w.name;
    fs::copy_file(w.built_path, target, fs::copy_options::overwrite_existing);
    return target;
  }
  fs::path install_wrapper(const Wrapper &w) { return install_wrapper(w, bin_dir()); }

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
  fs::path standard_tree(const Wrapper &w) {
    put_plugin(plugin_dir());
    put_fake_tool(tool_dir(), w.tool);
    return install_wrapper(w);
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
  std::vector<std::string> tmp_entries() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(tmp_dir())) names.push_back(entry.path().string());
    return names;
  }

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
    {"standard_layout", kPluginDir, kToolDir, 0, 0, kPluginDir, kToolDir},
    {"tool_dir_searched_first", kToolDir | kPluginDir, kToolDir | kPluginDir, 0, 0, kToolDir, kToolDir},
    {"tool_in_plugin_dir", kPluginDir, kPluginDir, 0, 0, kPluginDir, kPluginDir},
    {"tool_from_second_path_dir", kPluginDir, kPathSecond, 0, 0, kPluginDir, kPathSecond},
    {"path_dirs_in_order", kPluginDir, kPathFirst | kPathSecond, 0, 0, kPluginDir, kPathFirst},
    {"tool_dirs_before_path", kPluginDir, kPluginDir | kPathFirst, 0, 0, kPluginDir, kPluginDir},
    {"directory_named_like_tool_skipped", kPluginDir, kPluginDir, kToolDir, 0, kPluginDir, kPluginDir},
    {"directory_skipped_in_path_too", kPluginDir, kPathSecond, kToolDir | kPathFirst, 0, kPluginDir,
     kPathSecond},
    {"non_executable_tool_skipped", kPluginDir, kPathFirst, 0, kToolDir, kPluginDir, kPathFirst},
    {"plugin_never_from_path", kPathFirst, kToolDir, 0, 0, kNowhere, kNowhere},
    {"only_plugin_message_when_both_missing", kNowhere, kNowhere, 0, 0, kNowhere, kNowhere},
    {"tool_missing", kPluginDir, kNowhere, kPluginDir, kToolDir, kPluginDir, kNowhere},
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

  RunResult r = run("./bin/vok-nm", {"x.o"}, options);
  EXPECT_EQ(r.err, "./bin/vok-nm: Cannot find plugin 'libzarn_plugin.so'\n");
  EXPECT_EQ(r.code(), 1);

  put_plugin(plugin_dir());
  r = run("./bin/vok-nm", {"x.o"}, options);
  EXPECT_EQ(r.err, "./bin/vok-nm: Cannot find binary 'nm'\n");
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
    {"joined_gets_slash", {"-B{B}", "x"}, "../bdir/", "{B}/ranlib", {"x"}},
    {"joined_with_slash_unchanged", {"-B{B}/", "x"}, "../bdir/", "{B}/ranlib", {"x"}},
    {"separate", {"-B", "{B}", "x"}, "../bdir/", "{B}/ranlib", {"x"}},
    {"joined_in_the_middle", {"x", "-B{B}", "y"}, "../bdir/", "{B}/ranlib", {"x", "y"}},
    {"separate_at_the_end", {"x", "-B", "{B}"}, "../bdir/", "{B}/ranlib", {"x"}},
    {"second_option_passed_on",
     {"-B{B}", "x", "-B/elsewhere", "-B"},
     "../bdir/",
     "{B}/ranlib",
     {"x", "-B/elsewhere", "-B"}},
    {"separate_value_taken_even_with_dash", {"-B", "-dash", "x"}, "-dash/", "-dash/ranlib", {"x"}},
    // One character: used as given, so the files are "xranlib" and
    // "xlibzarn_plugin.so" in the current directory.
    {"one_character_unchanged", {"-Bx", "y"}, "x", "xranlib", {"y"}},
    {"empty_prefix_unchanged", {"-B", "", "y"}, "", "ranlib", {"y"}},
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

  EXPECT_EQ(r.err, "vok-ranlib: Cannot find plugin 'libzarn_plugin.so'\n");
  EXPECT_EQ(r.code(), 1);
}

TEST_F(DriverTree, EmptyArgumentVectorRunsTheToolWithThePluginOnly) {
  if (launcher_in_use()) GTEST_SKIP() << "the launcher always passes a first argument";
  standard_tree(vok_ar);
  RunOptions options = base_options();
  options.empty_argv = true;
  options.env["VOK_EXEC_PREFIX"] = bin_dir().string() + "/";

  const RunResult r = run(bin_dir() / "vok-ar", {}, options);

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
    {"ar_key_letters_get_dash", &vok_ar, {"rcs", "lib.a", "x.o"}, {"-rcs", "lib.a", "x.o"}},
    {"ar_dashed_key_unchanged", &vok_ar, {"-t", "lib.a"}, {"-t", "lib.a"}},
    {"ar_only_first_argument", &vok_ar, {"--plugin", "t", "x"}, {"--plugin", "t", "x"}},
    {"ar_missing_response_file_literal", &vok_ar, {"@missing", "x"}, {"-@missing", "x"}},
    {"ar_empty_first_argument", &vok_ar, {"", "x"}, {"-", "x"}},
    {"nm_unchanged", &vok_nm, {"x.o", "-A"}, {"x.o", "-A"}},
    {"nm_missing_response_file_literal", &vok_nm, {"@missing"}, {"@missing"}},
    {"ranlib_unchanged", &vok_ranlib, {"lib.a"}, {"lib.a"}},
    {"bytes_kept",
     &vok_nm,
     {"a b", "it's", "\"q\"", "back\\slash", "new\nline", "", "\x80\xff"},
     {"a b", "it's", "\"q\"", "back\\slash", "new\nline", "", "\x80\xff"}},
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
};

void PrintTo(const ResponseCase &c, std::ostream *os) { *os << c.label; }

const ResponseCase response_cases[] = {
    {"ar_key_from_file_gets_dash",
     &vok_ar,
     {{"opts", "rcs lib.a x.o\n"}},
     {"@opts"},
     {"-rcs", "lib.a", "x.o"}},
    {"awkward_arguments",
     &vok_nm,
     {{"opts", "'a b' \"it's\" back\\\\slash \"say \\\"x\\\"\" '' 'new\nline' tab\\\tx\n"}},
     {"-A", "@opts", "z"},
     {"-A", "a b", "it's", "back\\slash", "say \"x\"", "", "new\nline", "tab\tx", "z"}},
    {"nested_files",
     &vok_ranlib,
     {{"one", "x @two y"}, {"two", "p q"}},
     {"@one", "b"},
     {"x", "p", "q", "y", "b"}},
    {"empty_file_still_counts", &vok_nm, {{"nothing", ""}}, {"a", "@nothing"}, {"a"}},
    {"missing_file_inside_stays", &vok_ranlib, {{"one", "@missing"}}, {"@one"}, {"@missing"}},
};

class DriverResponse : public DriverTree, public testing::WithParamInterface<ResponseCase> {};

TEST_P(DriverResponse, WholeCommandLineGoesThroughATemporaryFile) {
  const ResponseCase &c = GetParam();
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

// The temporary response file is written through a large buffer: a command
// line that fits in it fails only when the stream is closed, a longer one
// already while it is written. Either way the wrapper stops with the file's
// name and leaves the file on disk.
TEST_F(DriverTree, ResponseFileThatCannotBeFilledEndsTheWrapper) {
  const fs::path wrapper = standard_tree(vok_nm);
  const std::string word(63, 'w');
  const struct {
    const char *message;
    size_t words;  // of 64 bytes each, after "--plugin" and the plug-in path
  } cases[] = {{"Cannot close temporary file ", 256}, {"Cannot write to temporary file ", 24 * 1024}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    std::string text;
    for (size_t i = 0; i < c.words; ++i) text += word + "\n";
    write_file(root_ / "opts", text);
    RunOptions options = base_options();
    options.file_size_limit = 4096;

    const RunResult r = run(wrapper, {"@opts"}, options);

    const std::vector<std::string> left = tmp_entries();
    ASSERT_EQ(left.size(), 1u) << "the temporary file is left on disk";
    EXPECT_EQ(r.err, c.message + left[0] + "\n");
    EXPECT_EQ(r.code(), 1);
    EXPECT_FALSE(tool_ran());
    fs::remove(left[0]);
  }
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

class DriverSignal : public DriverTree, public testing::WithParamInterface<int> {};

TEST_P(DriverSignal, ToolEndedBySignalGivesMessageAndStatusOne) {
  const int sig = GetParam();
  const fs::path wrapper = standard_tree(vok_ar);
  write_file(root_ / "opts", "x.o");
  RunOptions options = base_options();
  options.env["VOK_FAKE_SIGNAL"] = std::to_string(sig);

  for (const Args &args : {Args{"t", "lib.a"}, Args{"t", "@opts"}}) {
    const RunResult r = run(wrapper, args, options);
    EXPECT_EQ(r.err, tool_entry() + "ar terminated with signal " + std::to_string(sig) + " [" +
                         strsignal(sig) + "]\n");
    EXPECT_EQ(r.code(), 1);
    EXPECT_TRUE(tmp_entries().empty()) << "temporary response file left behind";
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, DriverSignal, testing::Values(SIGKILL, SIGTERM));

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
  EXPECT_EQ(r.err, tool_entry() + "nm terminated with signal " + std::to_string(SIGQUIT) + " [" +
                       strsignal(SIGQUIT) + "]" + (dumped ? ", core dumped" : "") + "\n");
  EXPECT_EQ(r.code(), 1);
}

struct StartFailureCase {
  const char *label;
  const char *content;
};

void PrintTo(const StartFailureCase &c, std::ostream *os) { *os << c.label; }

const StartFailureCase start_failure_cases[] = {
    {"bad_executable_format",
     "\x7f"
     "ELF garbage, not a program\n"},
    {"missing_interpreter", "#!/nonexistent/interpreter\necho should not run\n"},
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

class DriverProgram : public DriverTree, public testing::WithParamInterface<const Wrapper *> {};

TEST_P(DriverProgram, NeedsOnlyTheCLibraryAtRunTime) {
  if (!is_executable_file(VOK_READELF)) GTEST_SKIP() << "no readelf";
  if (VOK_TEST_STATIC_WRAPPERS)
    GTEST_SKIP() << "wrappers linked statically: NeedsNothingAtRunTimeWhenStatic applies";
  const std::string interpreter = program_interpreter(scratch(), GetParam()->built_path);
  EXPECT_EQ(fs::path(interpreter).filename().string().rfind("ld-linux", 0), 0u)
      << GetParam()->name << " asks for the interpreter '" << interpreter << "'";
  const Args needed = needed_libraries(scratch(), GetParam()->built_path);
  EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end());
  for (const std::string &lib : needed) {
    if (lib == "libc.so.6" || lib.rfind("ld-linux", 0) == 0) continue;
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
    const fs::path page = prefix / VOK_INSTALL_MANDIR / "man1" / (std::string(w->name) + ".1");
    const std::string text = read_file(page);
    std::string title = w->name;
    std::transform(title.begin(), title.end(), title.begin(),
                   [](unsigned char ch) { return std::toupper(ch); });
    EXPECT_EQ(text.find(".TH " + title + " 1"), text.find(".TH ")) << page;
    EXPECT_NE(text.find(".TH "), std::string::npos) << page;
    for (const char *topic : {"VOK_EXEC_PREFIX", "\\-B", "@", "EXIT STATUS"})
      EXPECT_NE(text.find(topic), std::string::npos) << page << " lacks " << topic;
    EXPECT_NE(text.find(".BR " + std::string(w->tool) + " (1)"), std::string::npos) << page;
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

}  // namespace
