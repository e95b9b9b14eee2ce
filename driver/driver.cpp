// Entry point of vok-ar, vok-nm and vok-ranlib: finds the plug-in and the
// wrapped tool, then runs the tool with "--plugin" and the plug-in's path in
// front of the caller's arguments and exits with the tool's status.
//
// The same source is compiled once per wrapper; the personality and the
// install layout arrive as compile definitions (see driver/CMakeLists.txt).
// All state is plain process-wide data that needs no constructor, so nothing
// runs before main. Nothing allocated here is ever freed: the process is
// short-lived, and every string and vector stays reachable from the state
// below until it exits.
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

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
// The same text in all three builds.
constexpr const char *usage_line = "Usage: vok-ar [-B prefix] ar arguments ...\n";

static_assert(std::string_view(std_bin_dir).ends_with('/'), "VOK_STD_BIN_DIR must end in /");
static_assert(std::string_view(std_exec_dir).ends_with('/'), "VOK_STD_EXEC_DIR must end in /");
static_assert(std::string_view(std_libexec_dir).ends_with('/'), "VOK_STD_LIBEXEC_DIR must end in /");

// Buffer size for writing the temporary response file.
constexpr size_t response_buffer_size = 1 << 20;

// The child's argument vector holds char pointers; keep the option text in
// writable storage rather than casting a literal's constness away.
char plugin_option[] = "--plugin";

// Run-time state, set once during start-up.
const char *self_path;       // the path the roots are computed from
const char *exec_root;       // relocated std_exec_dir, or the constant
const char *libexec_base;    // relocated std_libexec_dir, or the constant
const char *libexec_root;    // libexec_base + "<triplet>/<release>/"
const char *tool_dir_entry;  // the first target-specific directory
const char *prefix_option;   // the -B prefix as searched, or null
// Target-specific directories (plug-in and tool) and the PATH directories
// (tool only). Zero-filled lists are valid empty lists.
SearchList tool_dirs;
SearchList path_dirs;
int arg_count;  // the argument vector after -B and @file handling
char **arg_vector;
const char *undashed_key;  // ar's first argument before the dash was added
const char *plugin_path;   // results of the lookups
char *tool_path;
const char *response_file;  // temporary response file, or null
char **direct_argv;         // tool path, "--plugin", plug-in path, arguments
char **tool_argv;           // the child's argument vector: direct_argv, or
                            // tool path and "@" + response_file
const char *run_name;
char *response_buffer;  // stdio buffer of the response file's stream

[[noreturn]] void fail_usage() {
  std::fputs(usage_line, stderr);
  fatal_exit(1);
}

// The name the messages give the program: the first argument as it stands
// after -B removal. That slot can be the terminator (an empty vector, or one
// whose only element was a joined -B option); fall back to the build's name
// instead of handing a null pointer to printf.
const char *invoked_name(char **argv) { return argv[0] != nullptr ? argv[0] : program_name; }

// Removes slot index from the vector of *argc strings; the terminator moves
// along with the rest.
void remove_arg(int *argc, char **argv, int index) {
  std::memmove(&argv[index], &argv[index + 1], sizeof(char *) * static_cast<size_t>(*argc - index));
  --*argc;
}

// Honours the first argument that starts with "-B" (slot 0 included): it is
// removed, with its separate value when it has none joined, and its prefix
// goes in front of both lists. Later -B options reach the tool untouched.
void take_prefix_option(int *argc, char **argv) {
  for (int i = 0; i < *argc; ++i) {
    char *arg = argv[i];
    if (arg[0] != '-' || arg[1] != 'B') continue;
    remove_arg(argc, argv, i);
    const char *prefix = arg + 2;
    if (*prefix == '\0') {
      if (i >= *argc) fail_usage();
      prefix = argv[i];
      remove_arg(argc, argv, i);
    }
    // A one-character prefix is used as given, like an empty one.
    const size_t length = std::strlen(prefix);
    prefix_option = length >= 2 && prefix[length - 1] != '/' ? strings_join(prefix, "/", nullptr) : prefix;
    search_list_prepend(&path_dirs, prefix_option);
    search_list_prepend(&tool_dirs, prefix_option);
    return;
  }
}

// Fills tool_dirs (relative to where the program is installed) and path_dirs.
void build_search_lists() {
  exec_root = relocated_prefix(self_path, std_bin_dir, std_exec_dir);
  if (exec_root == nullptr) exec_root = std_exec_dir;
  // The same directory relocates to the same root: when the two build-time
  // roots are one (the default layout), the first result serves both and
  // the program's path is resolved once instead of twice.
  if constexpr (std::string_view(std_exec_dir) == std::string_view(std_libexec_dir)) {
    libexec_base = exec_root;
  } else {
    libexec_base = relocated_prefix(self_path, std_bin_dir, std_libexec_dir);
    if (libexec_base == nullptr) libexec_base = std_libexec_dir;
  }

  tool_dir_entry = strings_join(exec_root, target_triplet, "/", target_release, "/", tool_dir_base,
                                target_triplet, "/", "bin", nullptr);
  search_list_from_string(tool_dir_entry, &tool_dirs);
  libexec_root = strings_join(libexec_base, target_triplet, "/", target_release, "/", nullptr);
  search_list_from_string(libexec_root, &tool_dirs);

  search_list_from_env("PATH", &path_dirs);
}

// Writes everything of direct_argv after the tool path into the response
// file and returns the child's vector in its short form: tool path, "@file".
char **through_response_file() {
  FILE *stream = std::fopen(response_file, "w");
  if (stream == nullptr) {
    std::fprintf(stderr, "Cannot open temporary file %s\n", response_file);
    fatal_exit(1);
  }
  // argv_write puts one byte at a time; a buffer much larger than the
  // stream's default (one file-system block) turns the thousands of write
  // calls of a long command line into a few. The buffer lives as long as
  // the process, like everything else here. Should setvbuf refuse, the
  // default buffer still works.
  response_buffer = static_cast<char *>(must_malloc(response_buffer_size));
  std::setvbuf(stream, response_buffer, _IOFBF, response_buffer_size);
  if (argv_write(direct_argv + 1, stream) != 0) {
    std::fprintf(stderr, "Cannot write to temporary file %s\n", response_file);
    fatal_exit(1);
  }
  if (std::fclose(stream) != 0) {
    std::fprintf(stderr, "Cannot close temporary file %s\n", response_file);
    fatal_exit(1);
  }
  auto short_form = static_cast<char **>(must_calloc(3, sizeof(char *)));
  short_form[0] = direct_argv[0];
  short_form[1] = strings_join("@", response_file, nullptr);
  return short_form;
}

// Exit code for the outcome of the run; reports starts that failed and
// signals on standard error.
int exit_code_for(const char *run_error, int status) {
  if (run_error != nullptr) {
    std::fprintf(stderr, "Error running %s: %s\n", tool_path, run_error);
    return 1;
  }
  const int signal_number = status & 0x7f;
  if (signal_number == 0) return (status >> 8) & 0xff;
  if (signal_number == 0x7f) return 1;  // stopped or otherwise not an end
  std::fprintf(stderr, "%s terminated with signal %d [%s]%s\n", tool_path, signal_number,
               strsignal(signal_number), (status & 0x80) != 0 ? ", core dumped" : "");
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  // Where the program lives decides where the plug-in and the tool live.
  self_path = argv[0];
  if (const char *exec_prefix = std::getenv(exec_prefix_variable); exec_prefix != nullptr)
    self_path = strings_join(exec_prefix, program_name, nullptr);
  build_search_lists();
  arg_count = argc;
  arg_vector = argv;
  take_prefix_option(&arg_count, arg_vector);

  plugin_path = search_list_find(&tool_dirs, plugin_file, R_OK);
  if (plugin_path == nullptr) {
    std::fprintf(stderr, "%s: Cannot find plugin '%s'\n", invoked_name(arg_vector), plugin_file);
    fatal_exit(1);
  }
  tool_path = search_list_find(&tool_dirs, tool_name, X_OK);
  if (tool_path == nullptr) tool_path = search_list_find(&path_dirs, tool_name, X_OK);
  if (tool_path == nullptr) {
    std::fprintf(stderr, "%s: Cannot find binary '%s'\n", invoked_name(arg_vector), tool_name);
    fatal_exit(1);
  }

  // A vector that changed means a response file was read: pass the whole
  // command line on through one of our own, so that it cannot grow too long.
  char **const entry_vector = arg_vector;
  argv_expand_files(&arg_count, &arg_vector);
  if (arg_vector != entry_vector) response_file = temp_file_make("");

  // ar takes its key letters with or without a dash; the plug-in option in
  // front of them forces the dashed form.
  if (dash_fixup && arg_count >= 2 && arg_vector[1][0] != '-') {
    undashed_key = arg_vector[1];
    arg_vector[1] = strings_join("-", undashed_key, nullptr);
  }

  const size_t user_args = arg_count > 1 ? static_cast<size_t>(arg_count - 1) : 0;
  direct_argv = static_cast<char **>(must_calloc(user_args + 4, sizeof(char *)));
  direct_argv[0] = tool_path;
  direct_argv[1] = plugin_option;
  direct_argv[2] = const_cast<char *>(plugin_path);
  for (size_t i = 0; i < user_args; ++i) direct_argv[3 + i] = arg_vector[1 + i];
  tool_argv = response_file != nullptr ? through_response_file() : direct_argv;

  // The tool was found as a path; a path without "/" (from an empty or
  // one-character -B prefix) names a file in the current directory, which a
  // PATH search would miss or, worse, replace by another program.
  const int stage_flags = PEX_FINAL_STAGE | (std::strchr(tool_path, '/') != nullptr ? PEX_PATH_SEARCH : 0);
  run_name = strings_join("vok-", tool_path, nullptr);
  int status = 0;
  int error_number = 0;
  const char *run_error =
      pex_run_once(stage_flags, tool_path, tool_argv, run_name, nullptr, nullptr, &status, &error_number);
  const int code = exit_code_for(run_error, status);

  if (response_file != nullptr) unlink(response_file);
  return code;
}
