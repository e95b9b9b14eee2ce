// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Entry point of vok-ar, vok-nm and vok-ranlib: finds the plug-in and the
// wrapped tool, then runs the tool with "--plugin" and the plug-in's path in
// front of the caller's arguments and exits with the tool's status.
//
// The same source is compiled once per wrapper; the personality and the
// install layout arrive as compile definitions (see driver/CMakeLists.txt).
// main reads as the run's steps: locate the installation, look up the
// plug-in and the tool, expand response files, assemble the tool's command
// line, run it, report. With VOK_TRACE set, each step also says on
// standard error what it found and why (trace.h). With vok's own plug-in
// the tool also receives a report file, which the plug-in fills with its
// failures; a run whose report holds anything ends with status 1 and the
// report on standard error, whatever the tool returned. The steps pass what they find as parameters and
// results; everything they allocate is kept in one constant-initialised
// record, so nothing runs before main and every block stays reachable until
// the process exits. Nothing is freed: the process is short-lived.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "interrupts.h"
#include "plugin_note.h"
#include "report_file.h"
#include "trace.h"
#include "vok/argv/argv.h"
#include "vok/pex/pex.h"
#include "vok/search/search.h"
#include "vok/support/support.h"

#if !defined(VOK_PROGRAM_NAME) || !defined(VOK_TOOL_NAME) || !defined(VOK_DASH_FIXUP)
#error "each wrapper build defines VOK_PROGRAM_NAME, VOK_TOOL_NAME and VOK_DASH_FIXUP"
#endif
#if !defined(VOK_STD_BIN_DIR) || !defined(VOK_STD_EXEC_DIR) || !defined(VOK_STD_LIBEXEC_DIR) || \
    !defined(VOK_TARGET_TRIPLET) || !defined(VOK_TARGET_RELEASE)
#error "the install layout comes from VOK_STD_*_DIR, VOK_TARGET_TRIPLET and VOK_TARGET_RELEASE"
#endif

namespace {

using namespace vok::driver;

// Personality of this build.
constexpr const char *program_name = VOK_PROGRAM_NAME;
constexpr const char *tool_name = VOK_TOOL_NAME;
constexpr bool dash_fixup = VOK_DASH_FIXUP != 0;

// Install layout shared by the three builds.
constexpr const char *std_bin_dir = VOK_STD_BIN_DIR;
constexpr const char *std_exec_dir = VOK_STD_EXEC_DIR;
constexpr const char *std_libexec_dir = VOK_STD_LIBEXEC_DIR;
constexpr const char *target_triplet = VOK_TARGET_TRIPLET;
constexpr const char *target_release = VOK_TARGET_RELEASE;
// From <exec_root>/<triplet>/<release>/ four levels up to the root that holds
// <triplet>/bin/, the directory of the target's own tools.
constexpr const char *tool_dir_base = "../../../../";
constexpr const char *plugin_file = "libzarn_plugin.so";

constexpr const char *exec_prefix_variable = "VOK_EXEC_PREFIX";
// Set to a non-empty value: the installation is located from the program's
// path as given only, never through the links it passes.
constexpr const char *no_canonical_variable = "VOK_NO_CANONICAL_PREFIXES";
// The same text in all three builds.
constexpr const char *usage_line = "Usage: vok-ar [-B prefix] ar arguments ...\n";
// Where Linux shows the running program's own file.
constexpr const char *self_executable = "/proc/self/exe";

static_assert(std::string_view(std_bin_dir).ends_with('/'), "VOK_STD_BIN_DIR must end in /");
// The traced lookup walks the lists for a name without "/", as the
// search library does for such a name.
static_assert(std::string_view(tool_name).find('/') == std::string_view::npos, "a tool name holds no /");
static_assert(std::string_view(plugin_file).find('/') == std::string_view::npos, "a file name holds no /");
static_assert(std::string_view(std_exec_dir).ends_with('/'), "VOK_STD_EXEC_DIR must end in /");
static_assert(std::string_view(std_libexec_dir).ends_with('/'), "VOK_STD_LIBEXEC_DIR must end in /");

// The child's argument vector holds char pointers; keep the option text in
// writable storage rather than casting a literal's constness away.
char plugin_option[] = "--plugin";

// The argument count and vector, edited by the -B handling and replaced by
// the response-file expansion.
struct Arguments {
  int count;
  char **vector;
};

// How the tool's run went: a start or wait failure, or the wait status.
struct Outcome {
  const char *error;  // constant message, or null when status holds
  int status;
};

// The two roots the installation is found under, and the two
// target-specific search directories made from them.
struct Roots {
  const char *exec_root;     // relocated std_exec_dir, or the constant
  const char *libexec_root;  // relocated std_libexec_dir, or the constant
  bool exec_relocated;       // exec_root is not the constant
  bool libexec_relocated;    // libexec_root is not the constant
  char *tool_dir_entry;      // <exec_root>/<triplet>/<release>/../../../../<triplet>/bin/
  char *plugin_dir_entry;    // <libexec_root>/<triplet>/<release>/
};

// Where each directory of the plug-in and tool list came from, in list
// order, for the trace: -B, then two from the resolved location, then two
// from the location as given.
constexpr int kMaxToolDirs = 5;
struct Origins {
  const char *labels[kMaxToolDirs];
  int count;
};

// Everything the run allocates, kept reachable until exit.
struct Run {
  Trace trace;
  const char *own_name;     // the name the program goes by, or null
  const char *name_source;  // where own_name came from, for the trace
  const char *self_path;    // the path the roots are computed from, or null
  const char *located_by;   // how self_path was found, for the trace
  Origins origins;          // of tool_dirs
  Roots roots;            // from self_path with its links resolved
  Roots given;            // from self_path as given
  SearchList tool_dirs;   // plug-in and tool
  SearchList path_dirs;   // tool only
  Arguments args;
  const char *prefix_option;  // the -B prefix as searched, or null
  const char *plugin_path;
  char *tool_path;
  const char *undashed_key;            // ar's first argument before the dash was added
  char **direct_argv;                  // tool path, "--plugin", plug-in path, arguments
  char *response_file;                 // temporary response file, or null
  struct sigaction size_limit_action;  // the caller's SIGXFSZ action meanwhile
  char **tool_argv;                    // direct_argv, or tool path and "@" + file
  const char *run_name;                // the caller name given to the pipeline
  bool own_plugin;                     // the plug-in carries vok's note
  int report_fd = -1;                  // vok's plug-in's report file, or -1
};

constinit Run run{};

[[noreturn]] void fail_usage() {
  std::fputs(usage_line, stderr);
  fatal_exit(1);
}

// The name the messages give the program: the first argument as it stands
// after -B removal. That slot can be the terminator (an empty vector, or one
// whose only element was a joined -B option); fall back to the build's name
// instead of handing a null pointer to printf.
const char *invoked_name(char **argv) { return argv[0] != nullptr ? argv[0] : program_name; }

// The running program's own file with every link resolved, or null.
const char *running_executable() {
  char resolved[PATH_MAX];
  if (realpath(self_executable, resolved) == nullptr) return nullptr;
  return must_strdup(resolved);
}

// The program's own name: its first argument, or VOK_EXEC_PREFIX
// immediately followed by the build's name (no "/" inserted). Null for an
// empty argument vector. Which one it is goes to source.
const char *own_name(const char *first_arg, const char **source) {
  const char *exec_prefix = std::getenv(exec_prefix_variable);
  *source = exec_prefix != nullptr ? "VOK_EXEC_PREFIX and the program name"
            : first_arg != nullptr    ? "the first argument"
                                      : "no first argument";
  return exec_prefix != nullptr ? strings_join(exec_prefix, program_name, nullptr) : first_arg;
}

// The path the installation is located from. A name without "/" is looked
// up in PATH; one that is not found there (or no name at all) must not be
// taken relative to the current directory, which anyone may have chosen:
// the running program's own file stands in, and failing that nothing (the
// build-time directories). A path with "/", also a relative one, is the
// caller's explicit choice and is used as given. How the path was found
// goes to how.
const char *locate_self(const char *name, const char **how) {
  *how = "a path, used as given";
  if (name != nullptr && std::strchr(name, '/') != nullptr) return name;
  *how = "a bare name, found in PATH";
  if (name != nullptr)
    if (char *found = search_path_program(std::getenv("PATH"), name)) return found;
  *how = "no path: the running program's file";
  return running_executable();
}

// The relocated form of the build-time directory dir, or dir itself; with
// resolve_links, the links in self_path are resolved first.
const char *relocated_root(const char *self_path, const char *dir, bool resolve_links) {
  const char *root = relocated_prefix_core(self_path, std_bin_dir, dir, resolve_links ? 1 : 0);
  return root != nullptr ? root : dir;
}

// The roots and the two target-specific directories under them, as found
// from self_path with its links resolved or as given.
Roots locate_roots(const char *self_path, bool resolve_links) {
  Roots roots{};
  roots.exec_root = relocated_root(self_path, std_exec_dir, resolve_links);
  roots.exec_relocated = roots.exec_root != std_exec_dir;
  // The same directory relocates to the same root: when the two build-time
  // roots are one (the default layout), the first result serves both and
  // the program's path is resolved once instead of twice.
  roots.libexec_root = roots.exec_root;
  if constexpr (std::string_view(std_exec_dir) != std::string_view(std_libexec_dir))
    roots.libexec_root = relocated_root(self_path, std_libexec_dir, resolve_links);
  roots.libexec_relocated = roots.libexec_root != std_libexec_dir;
  roots.tool_dir_entry = strings_join(roots.exec_root, target_triplet, "/", target_release, "/",
                                      tool_dir_base, target_triplet, "/", "bin/", nullptr);
  roots.plugin_dir_entry =
      strings_join(roots.libexec_root, target_triplet, "/", target_release, "/", nullptr);
  return roots;
}

// Where a target directory came from: relocated from the program's
// location (resolved or as given), or the build-time directory itself.
const char *origin_label(bool relocated, bool resolved) {
  if (relocated)
    return resolved ? "relocated from the resolved location" : "relocated from the location as given";
  return resolved ? "build-time directory" : "build-time directory, from the location as given";
}

void add_tool_dir(Run *r, const char *dir, const char *origin) {
  search_list_append(&r->tool_dirs, dir);
  r->origins.labels[r->origins.count++] = origin;
}

// Fills tool_dirs and path_dirs. The directories of the resolved location
// come first, as they always have; those of the path as given follow where
// they differ, with every "name/.." removed by text, so that a tree staged
// as links (into a store, or into a workspace) is searched where it stands:
// a run which finds its files today finds the same ones, and one that
// misses them through a link finds them beside the link. With no_canonical
// the resolved location is not used at all. Each directory is one entry:
// an installation path may hold ":" like any other byte.
void build_search_lists(Run *r, bool no_canonical) {
  r->given = locate_roots(r->self_path, false);
  char *given_dirs[] = {path_lexical(r->given.tool_dir_entry), path_lexical(r->given.plugin_dir_entry)};
  const char *given_origins[] = {
      origin_label(r->given.exec_relocated, false), origin_label(r->given.libexec_relocated, false)};
  // The resolved directories, reduced the same way for the comparison.
  char *resolved_dirs[2] = {};
  if (!no_canonical) {
    r->roots = locate_roots(r->self_path, true);
    add_tool_dir(r, r->roots.tool_dir_entry, origin_label(r->roots.exec_relocated, true));
    add_tool_dir(r, r->roots.plugin_dir_entry, origin_label(r->roots.libexec_relocated, true));
    resolved_dirs[0] = path_lexical(r->roots.tool_dir_entry);
    resolved_dirs[1] = path_lexical(r->roots.plugin_dir_entry);
  }
  for (int i = 0; i < 2; ++i) {
    char *dir = given_dirs[i];
    const bool known =
        std::any_of(std::begin(resolved_dirs), std::end(resolved_dirs),
                    [dir](const char *known) { return known != nullptr && std::strcmp(known, dir) == 0; });
    if (!known) add_tool_dir(r, dir, given_origins[i]);
  }
  // The list keeps copies.
  for (char *dir : given_dirs) std::free(dir);
  for (char *dir : resolved_dirs) std::free(dir);
  search_list_from_env("PATH", &r->path_dirs);
}

bool no_canonical_prefixes() {
  const char *value = std::getenv(no_canonical_variable);
  return value != nullptr && *value != '\0';
}

// Removes slot index from the arguments; the terminator moves along.
void remove_arg(Arguments *args, int index) {
  std::memmove(&args->vector[index], &args->vector[index + 1],
               sizeof(char *) * static_cast<size_t>(args->count - index));
  --args->count;
}

// Honours the first argument that starts with "-B" (slot 0 included): it is
// removed, with its separate value when it has none joined, and its prefix
// goes in front of both lists. Later -B options reach the tool untouched.
// Returns the prefix as searched, or null when there was no option.
const char *take_prefix_option(Arguments *args, SearchList *tool_dirs, SearchList *path_dirs) {
  for (int i = 0; i < args->count; ++i) {
    char *arg = args->vector[i];
    if (arg[0] != '-' || arg[1] != 'B') continue;
    remove_arg(args, i);
    const char *prefix = arg + 2;
    if (*prefix == '\0') {
      if (i >= args->count) fail_usage();
      prefix = args->vector[i];
      remove_arg(args, i);
    }
    // A one-character prefix is used as given, like an empty one.
    const size_t length = std::strlen(prefix);
    if (length >= 2 && prefix[length - 1] != '/') prefix = strings_join(prefix, "/", nullptr);
    search_list_prepend(path_dirs, prefix);
    search_list_prepend(tool_dirs, prefix);
    return prefix;
  }
  return nullptr;
}

// The lookup of the search library, or with the trace on the same walk
// told candidate by candidate.
char *find_in(const Trace &t, const char *what, const SearchList *list, const char *name, int mode) {
  return t.on ? trace_find(t, what, list, name, mode) : search_list_find(list, name, mode);
}

const char *find_plugin(const Trace &t, const SearchList *tool_dirs, char **argv) {
  const char *found = find_in(t, "plug-in", tool_dirs, plugin_file, R_OK);
  if (found == nullptr) {
    std::fprintf(stderr, "%s: Cannot find plugin '%s'\n", invoked_name(argv), plugin_file);
    fatal_exit(1);
  }
  return found;
}

char *find_tool(const Trace &t, const SearchList *tool_dirs, const SearchList *path_dirs, char **argv) {
  char *found = find_in(t, "tool", tool_dirs, tool_name, X_OK);
  if (found == nullptr) found = find_in(t, "tool", path_dirs, tool_name, X_OK);
  if (found == nullptr) {
    std::fprintf(stderr, "%s: Cannot find binary '%s'\n", invoked_name(argv), tool_name);
    fatal_exit(1);
  }
  return found;
}

// ar takes its key letters with or without a dash; the plug-in option in
// front of them forces the dashed form. Returns the key as it was when a
// dash was added, else null.
const char *add_key_dash(Arguments *args) {
  if (!dash_fixup || args->count < 2 || args->vector[1][0] == '-') return nullptr;
  const char *key = args->vector[1];
  args->vector[1] = strings_join("-", key, nullptr);
  return key;
}

// Tool path, "--plugin", plug-in path, then the arguments after the first.
char **assemble(char *tool_path, const char *plugin_path, const Arguments &args) {
  const size_t user_args = args.count > 1 ? static_cast<size_t>(args.count - 1) : 0;
  auto direct = static_cast<char **>(must_calloc(user_args + 4, sizeof(char *)));
  direct[0] = tool_path;
  direct[1] = plugin_option;
  direct[2] = const_cast<char *>(plugin_path);
  for (size_t i = 0; i < user_args; ++i) direct[3 + i] = args.vector[1 + i];
  return direct;
}

// Whether an argument after the program name is an @ argument: only then
// can a response file be read.
bool names_response_files(const Arguments &args) {
  for (int i = 1; i < args.count; ++i)
    if (args.vector[i][0] == '@') return true;
  return false;
}

// From the moment the temporary response file exists, every ending of the
// wrapper through fatal_exit removes it (the run's own end removes it
// itself).
void remove_response_file() {
  if (run.response_file != nullptr) temp_file_remove(run.response_file);
}

// Stops with status 1 after a message naming the response file, which the
// exit hook removes.
[[noreturn]] void fail_response_file(const char *format) {
  std::fprintf(stderr, format, run.response_file);
  fatal_exit(1);
}

// Makes the temporary response file once the expansion has read a file,
// and gives the descriptor its exclusive creation returned; -1 with errno
// when it cannot be made.
int create_response_file(Run *r) {
  const int fd = temp_file_open(nullptr, "", &r->response_file);
  if (fd < 0) return -1;
  exit_hook = remove_response_file;
  // Beyond a file size limit a write fails instead of ending the process,
  // so the file can still be removed. The tool gets the caller's setting.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &r->size_limit_action);
  return fd;
}

// The descriptor the expansion writes to: the new temporary response file
// at first, the same file again after the expansion gave its descriptor
// back. That file is opened by name, never through a link, and the
// expansion checks that it is the one made: the file is ours alone, in a
// directory where no one else can rename or remove it, so anything else
// there is an attack.
int open_response_file(void *context) {
  Run *r = static_cast<Run *>(context);
  if (r->response_file == nullptr) return create_response_file(r);
  return open(r->response_file, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
}

int interrupted(void *) { return interrupts_caught() != 0 ? 1 : 0; }

// Writes "--plugin", the plug-in's path and the arguments after the first,
// with every @file expanded, into a temporary response file, in one pass.
// Returns the tool's vector in its short form (tool path, "@file"), or
// null when no response file was read or an interrupt stopped the
// expansion.
char **through_response_file(Run *r) {
  char *head[] = {plugin_option, const_cast<char *>(r->plugin_path), nullptr};
  const ArgvOutput output{.open = open_response_file, .stop = interrupted, .context = r};
  switch (argv_expand_write(r->args.vector, head, dash_fixup ? ARGV_DASH_FIRST : 0, &output)) {
    case ARGV_NOTHING_READ:
    case ARGV_INTERRUPTED:
      return nullptr;
    case ARGV_OPEN_FAILED:
      if (r->response_file == nullptr) temp_file_create_failed(temp_dir());
      fail_response_file("Cannot open temporary file %s\n");
    case ARGV_WRITE_FAILED:
      fail_response_file("Cannot write to temporary file %s\n");
    case ARGV_CLOSE_FAILED:
      fail_response_file("Cannot close temporary file %s\n");
    default:
      break;
  }
  sigaction(SIGXFSZ, &r->size_limit_action, nullptr);
  auto short_form = static_cast<char **>(must_calloc(3, sizeof(char *)));
  short_form[0] = r->tool_path;
  short_form[1] = strings_join("@", r->response_file, nullptr);
  return short_form;
}

// Passes interrupts caught from now on (and one caught already) to the
// started tool.
void forward_interrupts(pid_t tool, void *) { interrupts_forward_to(tool); }

// Starts the tool as the single, final stage of a pipeline and waits for
// it; interrupts caught meanwhile are passed on to it.
Outcome run_tool(char *tool_path, char **tool_argv, const char *run_name) {
  // The tool was found as a path; a path without "/" (from an empty or
  // one-character -B prefix) names a file in the current directory, which a
  // PATH search would miss or, worse, replace by another program.
  const int stage_flags = PEX_FINAL_STAGE | (std::strchr(tool_path, '/') != nullptr ? PEX_PATH_SEARCH : 0);
  Outcome outcome{nullptr, 0};
  int error_number = 0;
  outcome.error = pex_run_notified(stage_flags, tool_path, tool_argv, run_name, nullptr, nullptr,
                                   forward_interrupts, nullptr, &outcome.status, &error_number);
  return outcome;
}

// Exit code for the outcome of the run; reports starts that failed and
// signals on standard error.
int report(const Outcome &outcome, const char *tool_path) {
  if (outcome.error != nullptr) {
    std::fprintf(stderr, "Error running %s: %s\n", tool_path, outcome.error);
    return 1;
  }
  const int status = outcome.status;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (!WIFSIGNALED(status)) return 1;  // stopped or otherwise not an end
  const int signal_number = WTERMSIG(status);
  std::fprintf(stderr, "%s terminated with signal %d [%s]%s\n", tool_path, signal_number,
               strsignal(signal_number), WCOREDUMP(status) ? ", core dumped" : "");
  return 1;
}

// The trace of where the installation was located from and of every
// directory of both lists, with where it came from.
void trace_search_lists(const Run &r) {
  const Trace &t = r.trace;
  if (!t.on) return;
  const char *how = strings_join(" (", r.name_source, "; ", r.located_by, ")", nullptr);
  if (r.self_path != nullptr) trace_say(t, "location: ", r.self_path, how);
  if (r.self_path == nullptr) trace_say(t, "location: none, so the build-time directories", nullptr, how);
  int i = 0;
  for (const SearchEntry *e = r.tool_dirs.entries; e != nullptr; e = e->next, ++i)
    trace_say(t, "directory for the plug-in and the tool: ", e->prefix,
              strings_join(" (", r.origins.labels[i], ")", nullptr));
  i = 0;
  for (const SearchEntry *e = r.path_dirs.entries; e != nullptr; e = e->next, ++i)
    trace_say(t, "directory for the tool: ", e->prefix,
              i == 0 && r.prefix_option != nullptr ? " (-B)" : " (PATH)");
}

// The -B prefix stands in front of the other directories.
void add_prefix_origin(Origins *origins) {
  std::memmove(&origins->labels[1], &origins->labels[0], sizeof(char *) * static_cast<size_t>(origins->count));
  origins->labels[0] = "-B";
  ++origins->count;
}

// Whether the plug-in found is vok's own, which reports its failures
// through the report file.
bool is_own_plugin(const Trace &t, const char *plugin_path) {
  const PluginKind kind = classify_plugin_file(plugin_path);
  trace_say(t, "plug-in ", plugin_path,
            strings_join(": ", plugin_kind_text(kind),
                         kind == PluginKind::kOwn ? ", report channel on" : ", report channel off", nullptr));
  return kind == PluginKind::kOwn;
}

// With vok's own plug-in: the report file, left open for the tool and
// named in its environment. -1 with any other plug-in, when nothing
// changes. A report file that cannot be made ends the run before the tool
// starts, since a failure of the plug-in could not be told then.
int open_report_channel(const Trace &t, bool own_plugin, char **argv) {
  if (!own_plugin) return -1;
  const int fd = report_file_create(temp_dir());
  if (fd < 0) {
    std::fprintf(stderr, "%s: Cannot create the plug-in's report file: %s\n", invoked_name(argv),
                 std::strerror(errno));
    fatal_exit(1);
  }
  char number[16];
  std::snprintf(number, sizeof number, "%d", fd);
  setenv(kReportVariable, number, 1);
  trace_say(t, strings_join("report file: descriptor ", number, ", passed as ", kReportVariable, "=", number,
                            nullptr));
  return fd;
}

// Copies a report that holds anything to standard error, after any
// message of the tool's end; whether there was one.
bool copy_report(const Trace &t, int fd) {
  if (fd < 0) return false;
  const long copied = report_file_copy(fd, STDERR_FILENO);
  if (copied < 0) std::fprintf(stderr, "Cannot read the plug-in's report file: %s\n", std::strerror(errno));
  char number[32];
  std::snprintf(number, sizeof number, "%ld", copied);
  trace_say(t, copied == 0 ? "report file: empty" : strings_join("report file: ", number, " bytes, status 1", nullptr));
  return copied != 0;
}

void trace_outcome(const Trace &t, const Outcome &outcome) {
  if (!t.on) return;
  char text[64];
  if (outcome.error != nullptr)
    std::snprintf(text, sizeof text, "tool not started");
  else if (WIFEXITED(outcome.status))
    std::snprintf(text, sizeof text, "tool exited with status %d", WEXITSTATUS(outcome.status));
  else if (WIFSIGNALED(outcome.status))
    std::snprintf(text, sizeof text, "tool ended by signal %d", WTERMSIG(outcome.status));
  else
    std::snprintf(text, sizeof text, "tool stopped or otherwise not ended");
  trace_say(t, text);
}

// The signal the wrapper must end by so that its caller sees an
// interruption: the tool's own end by an interrupt signal. 0 when the exit
// code stands, also when the tool caught or ignored the signal and exited.
int interrupt_to_pass_on(const Outcome &outcome) {
  if (outcome.error != nullptr || !WIFSIGNALED(outcome.status)) return 0;
  return is_interrupt(WTERMSIG(outcome.status)) ? WTERMSIG(outcome.status) : 0;
}

}  // namespace

int main(int argc, char **argv) {
  run.trace = trace_from_environment(program_name);

  // Locate: where the program lives decides where the plug-in and the tool
  // live.
  run.own_name = own_name(argv[0], &run.name_source);
  run.self_path = locate_self(run.own_name, &run.located_by);
  build_search_lists(&run, no_canonical_prefixes());
  run.args = {argc, argv};
  run.prefix_option = take_prefix_option(&run.args, &run.tool_dirs, &run.path_dirs);
  if (run.prefix_option != nullptr) add_prefix_origin(&run.origins);
  trace_search_lists(run);

  // Look up.
  run.plugin_path = find_plugin(run.trace, &run.tool_dirs, run.args.vector);
  run.tool_path = find_tool(run.trace, &run.tool_dirs, &run.path_dirs, run.args.vector);
  run.own_plugin = is_own_plugin(run.trace, run.plugin_path);

  // Expand and assemble. From here on an interrupt lets the wrapper clean
  // up first. When a response file is read, the whole command line goes on
  // through one of our own, so that it cannot grow too long; otherwise the
  // arguments go to the tool directly.
  interrupts_catch();
  if (names_response_files(run.args)) run.tool_argv = through_response_file(&run);
  if (run.tool_argv != nullptr) {
    trace_say(run.trace, "response file: ", run.response_file);
    trace_file_lines(run.trace, "response file line: ", run.response_file);
  }
  if (run.tool_argv == nullptr) {
    run.undashed_key = add_key_dash(&run.args);
    run.direct_argv = assemble(run.tool_path, run.plugin_path, run.args);
    run.tool_argv = run.direct_argv;
  }

  // Run, unless an interrupt came first: then the tool never starts.
  const int early_interrupt = interrupts_caught();
  int code = 1;
  int pass_on = early_interrupt;
  if (early_interrupt == 0) {
    run.report_fd = open_report_channel(run.trace, run.own_plugin, run.args.vector);
    run.run_name = strings_join("vok-", run.tool_path, nullptr);
    trace_words(run.trace, "command: ", run.tool_argv);
    const Outcome outcome = run_tool(run.tool_path, run.tool_argv, run.run_name);
    trace_outcome(run.trace, outcome);
    code = report(outcome, run.tool_path);
    if (copy_report(run.trace, run.report_fd)) code = 1;
    pass_on = interrupt_to_pass_on(outcome);
  }

  // Report: nothing is left behind, and an interrupted tool interrupts the
  // wrapper too, also after a report of the plug-in (a status that is not
  // success either way).
  if (run.response_file != nullptr) temp_file_remove(run.response_file);
  if (pass_on != 0) end_by_signal(pass_on);
  return code;
}
