// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Tests of the runtime start-up object: its constructor and destructor in a
// shared runtime loaded with dlopen and in a static link, the argument store,
// what a shared runtime exports, the object's symbol table and sections, and
// its installation.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing.h"

// Checks the start-up object in three forms: inside a shared library loaded into this process,
// inside a spawned static program, and as a bare relocatable file read through readelf. In the
// first two, a fixture publishes a log path and option values in the environment, the runtime
// appends the name of each routine it enters, and the test compares the log's lines with the
// expected order. The environment therefore has to be set before the load or the spawn. The object
// tests share one parsed copy of readelf's output, built once for the suite, and the last test
// runs an install into a temporary prefix.
extern char **environ;

namespace {

using vok_test::read_file;

using Lines = std::vector<std::string>;

// The two sequences differ only in _tamreli_set_fpu, which belongs third, after both routines that
// may change the option. Comparing whole vectors checks order, repeats and extra calls at once.
const Lines kInitCalls = {"_tamreli_init_variables", "_tamreli_init_units", "_tamreli_init_compile_options"};
const Lines kInitCallsWithFpu = {"_tamreli_init_variables", "_tamreli_init_units", "_tamreli_set_fpu",
                                 "_tamreli_init_compile_options"};

// The left operand is taken by value, so appending to it leaves constants such as kInitCalls
// unchanged and lets several sequences be chained.
Lines operator+(Lines a, const Lines &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A log that does not exist yet gives an empty vector, because the stream fails to open and the
// first getline stops the loop. That is how "no calls so far" reads.
Lines read_lines(const std::string &path) {
  Lines lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs argv as a child with the current environment; returns its wait status.
int run_child(const std::vector<std::string> &args) {
  // The pointers borrow the strings in args, which outlive the call. posix_spawn needs the
  // trailing null, and it does not search PATH, so the first element must be a path to the
  // program; args must not be empty.
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns the error number instead of setting errno. On Linux the -1 returned here
  // does not satisfy WIFEXITED, so callers that check it stop as well.
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << args[0] << ": " << std::strerror(rc);
    return -1;
  }
  int status = 0;
  // If the wait fails, status may still be 0, which looks like a clean exit; the failure recorded
  // here is what makes the test fail.
  if (waitpid(pid, &status, 0) != pid) ADD_FAILURE() << "waitpid: " << std::strerror(errno);
  return status;
}

// The command that runs a program of the build: through the emulator named at
// configuration time ("|"-separated) in a cross build, directly otherwise.
std::vector<std::string> target_command(const std::string &program) {
  std::vector<std::string> command;
  std::string emulator = RTSTART_EMULATOR;
  // With "emu|-x" the first pass finds the bar at 3, pushes "emu" and moves start to 4; the second
  // finds no bar, uses the length 6, pushes "-x" and sets start to 7, which ends the loop. An
  // empty setting must skip the loop, or an empty word would become the program to run.
  for (size_t start = 0; !emulator.empty() && start <= emulator.size();) {
    size_t bar = emulator.find('|', start);
    if (bar == std::string::npos) bar = emulator.size();
    command.push_back(emulator.substr(start, bar - start));
    start = bar + 1;
  }
  command.push_back(program);
  return command;
}

// A per-test temporary directory that holds the call log; the log path is
// published to the test runtime through RTSTART_TEST_LOG.
class CallLog : public ::testing::Test {
 protected:
  // The environment is process-wide, so FPU values inherited from the caller's shell are removed
  // here; otherwise they would alter the expected sequence. The log file itself appears only when
  // the runtime records its first call.
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    log_ = dir_.sub("calls");
    ASSERT_EQ(setenv("RTSTART_TEST_LOG", log_.c_str(), 1), 0);
    unsetenv("RTSTART_TEST_FPU_BY_VARIABLES");
    unsetenv("RTSTART_TEST_FPU_BY_UNITS");
  }
  void TearDown() override {
    unsetenv("RTSTART_TEST_LOG");
    unsetenv("RTSTART_TEST_FPU_BY_VARIABLES");
    unsetenv("RTSTART_TEST_FPU_BY_UNITS");
  }
  // Null leaves a variable unset, so the runtime routine does not touch the option, whereas "0"
  // makes it store zero. Call this before load() or run_child(), since the constructor's routines
  // read the variables while it runs.
  static void set_fpu_env(const char *by_variables, const char *by_units) {
    if (by_variables) setenv("RTSTART_TEST_FPU_BY_VARIABLES", by_variables, 1);
    if (by_units) setenv("RTSTART_TEST_FPU_BY_UNITS", by_units, 1);
  }
  Lines calls() const { return read_lines(log_); }

  vok_test::TempDir dir_{"rtstart"};
  std::string log_;
};

// ---- Shared runtime loaded with dlopen -------------------------------------

class RtstartShared : public CallLog {
 protected:
  // The library is closed while the log variable is still set, so destructor calls still reach the
  // log. A null handle means that the load failed or unload() already closed it.
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
    CallLog::TearDown();
  }
  // RTLD_NOW resolves function references during the load, so an undefined routine fails here and
  // not at its first call. A failed assertion returns from this helper only, not from its caller.
  void load() {
    handle_ = dlopen(RTSTART_TEST_RUNTIME, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  // Closes the library and checks that it really left the process, so its
  // destructors ran and a later load starts from fresh state.
  void unload() {
    ASSERT_EQ(dlclose(handle_), 0) << dlerror();
    // Cleared before the probe below, so that TearDown does not close the handle a second time if
    // the final assertion fails.
    handle_ = nullptr;
    // RTLD_NOLOAD returns a handle only if the library is still resident, and that handle adds a
    // reference. It is released before the assertion, which would otherwise return with the
    // reference still held.
    void *again = dlopen(RTSTART_TEST_RUNTIME, RTLD_NOW | RTLD_NOLOAD);
    if (again != nullptr) dlclose(again);
    ASSERT_EQ(again, nullptr) << "the test runtime stayed loaded after dlclose";
  }
  template <typename F>
  F entry(const char *name) {
    void *sym = dlsym(handle_, name);
    // A fatal assertion cannot be used in a function that returns a value, so a missing name is
    // recorded here and comes back as null; callers assert on the result before calling it.
    EXPECT_NE(sym, nullptr) << name << ": " << dlerror();
    return reinterpret_cast<F>(sym);
  }

  void *handle_ = nullptr;
};

// One option scenario, used by both the shared and the static suites. The label becomes part of
// the test name, so it must be unique within its table and hold only characters that gtest accepts
// there.
struct FpuCase {
  const char *label;
  const char *by_variables;  // what _tamreli_init_variables stores in fpu_setup (null: nothing)
  const char *by_units;      // what _tamreli_init_units stores in fpu_setup (null: nothing)
  bool fpu;                  // _tamreli_set_fpu expected
};

// The option starts at 0 in a fresh load, and the units routine runs after the variables routine,
// so its value wins: "1" then "0" leaves 0 and no FPU call, "0" then "7" leaves 7 and a call. "-1"
// passes through strtoull as all ones and is cut to 32 bits, which again gives -1.
const FpuCase kFpuCases[] = {
    {"Off", nullptr, nullptr, false},
    {"SetByInitVariables", "1", nullptr, true},
    {"SetByInitUnits", nullptr, "1", true},
    // Only a read after step 2 sees the value that init_units leaves behind.
    {"SetByVariablesClearedByUnits", "1", "0", false},
    {"ClearedByVariablesSetByUnits", "0", "7", true},
    // The whole 32-bit field is the truth value, not its low byte or sign.
    {"Bit8Only", nullptr, "0x100", true},
    {"TopBitOnly", nullptr, "0x80000000", true},
    {"Negative", "-1", nullptr, true},
};

// gtest finds this by argument-dependent lookup. Without it the parameter would be printed as raw
// bytes, including pointer values that can change from run to run.
void PrintTo(const FpuCase &c, std::ostream *os) { *os << c.label; }

class RtstartSharedFpu : public RtstartShared, public ::testing::WithParamInterface<FpuCase> {};

TEST_P(RtstartSharedFpu, ConstructorRunsInitSequenceAndDestructorClosesUnits) {
  const FpuCase &c = GetParam();
  set_fpu_env(c.by_variables, c.by_units);
  const Lines &init = c.fpu ? kInitCallsWithFpu : kInitCalls;

  ASSERT_EQ(calls(), Lines{}) << "calls before the load";
  load();
  EXPECT_EQ(calls(), init) << "constructor at dlopen";

  // Nothing runs between load and unload on its own.
  auto set = entry<void (*)(int, char **)>("_tamrel_set_args");
  ASSERT_NE(set, nullptr);
  char *args[] = {const_cast<char *>("prog"), nullptr};
  set(1, args);
  EXPECT_EQ(calls(), init);

  unload();
  EXPECT_EQ(calls(), init + Lines{"_tamreli_close_units"}) << "destructor at dlclose";
}

INSTANTIATE_TEST_SUITE_P(Cases, RtstartSharedFpu, ::testing::ValuesIn(kFpuCases),
                         [](const ::testing::TestParamInfo<FpuCase> &info) { return info.param.label; });

// The check inside unload() gives this test its meaning: if the library stayed resident, the
// second dlopen would merely add a reference and the constructor would not run again.
TEST_F(RtstartShared, EachLoadRunsTheConstructorOnceAndEachUnloadTheDestructorOnce) {
  load();
  unload();
  load();
  unload();
  EXPECT_EQ(calls(), kInitCalls + Lines{"_tamreli_close_units"} + kInitCalls + Lines{"_tamreli_close_units"});
}

// True when name resolves through handle to a definition inside the test
// runtime itself (not in one of its dependencies such as libc).
bool defined_in_runtime(void *handle, const char *name) {
  void *sym = dlsym(handle, name);
  if (sym == nullptr) return false;
  Dl_info info{};
  void *marker = dlsym(handle, "_tamrel_set_args");
  Dl_info marker_info{};
  // When the origin cannot be established the answer is true, so that the checks expecting a name
  // to be absent fail visibly instead of passing without evidence. Otherwise two symbols belong to
  // the same library when their load base addresses match.
  if (marker == nullptr || dladdr(sym, &info) == 0 || dladdr(marker, &marker_info) == 0) return true;
  return info.dli_fbase == marker_info.dli_fbase;
}

TEST_F(RtstartShared, ExportsOnlyTheExternalSetter) {
  load();
  void *exported = dlsym(handle_, "_tamrel_set_args");
  ASSERT_NE(exported, nullptr) << dlerror();
  EXPECT_TRUE(defined_in_runtime(handle_, "_tamrel_set_args"));

  const char *internal[] = {"_tamreli_set_args",
                            "_tamreli_get_args",
                            "_tamreli_stupid_function_name_for_static_linking",
                            "_tamreli_init_variables",
                            "_tamreli_init_units",
                            "_tamreli_set_fpu",
                            "_tamreli_init_compile_options",
                            "_tamreli_close_units",
                            "_tamreli_options"};
  // These prefixed names must not resolve at all. Names as common as "init" may legitimately come
  // from a dependency, because dlsym on a handle also searches those, so the loop after this one
  // compares the defining library instead.
  for (const char *name : internal) EXPECT_EQ(dlsym(handle_, name), nullptr) << name << " is exported";
  for (const char *name : {"init", "cleanup", "argc_save", "argv_save"})
    EXPECT_FALSE(defined_in_runtime(handle_, name)) << name << " is exported";
}

// ---- The argument store ------------------------------------------------------

class RtstartArgs : public RtstartShared {
 protected:
  using Setter = void (*)(int, char **);
  void SetUp() override {
    RtstartShared::SetUp();
    // The wrapper stops SetUp when load() fails; otherwise the lookups below would run with a null
    // handle.
    ASSERT_NO_FATAL_FAILURE(load());
    exported_ = entry<Setter>("_tamrel_set_args");
    internal_ = entry<Setter>("rt_test_internal_set_args");
    get_ = entry<void (*)(int *, char ***)>("rt_test_get_args");
    ASSERT_TRUE(exported_ && internal_ && get_);
  }
  std::pair<int, char **> get() const {
    // Values that a getter which writes nothing would leave behind.
    int argc = -12345;
    char **argv = reinterpret_cast<char **>(static_cast<uintptr_t>(0x5a5a5a50));
    get_(&argc, &argv);
    return {argc, argv};
  }

  Setter exported_ = nullptr;
  Setter internal_ = nullptr;
  void (*get_)(int *, char ***) = nullptr;
};

TEST_F(RtstartArgs, ZeroAndNullBeforeAnySet) {
  EXPECT_EQ(get(), std::make_pair(0, static_cast<char **>(nullptr)));
  // Reading does not change them.
  EXPECT_EQ(get(), std::make_pair(0, static_cast<char **>(nullptr)));
}

TEST_F(RtstartArgs, TheTwoSetterNamesAreOneFunction) {
  auto internal_address = entry<Setter (*)()>("rt_test_internal_setter");
  ASSERT_NE(internal_address, nullptr);
  // Storing through one name and reading the value back would also work with a forwarding wrapper.
  // Equal addresses, one taken inside the library and one from dlsym, show that there is a single
  // function.
  EXPECT_EQ(internal_address(), exported_);
}

// The four combinations of names show that a value set through one name is replaced through the
// other, so both write the same storage.
struct SetterCase {
  const char *label;
  bool first_internal;   // first set through _tamreli_set_args
  bool second_internal;  // second set through _tamreli_set_args
};

void PrintTo(const SetterCase &c, std::ostream *os) { *os << c.label; }

class RtstartArgsSetters : public RtstartArgs, public ::testing::WithParamInterface<SetterCase> {};

TEST_P(RtstartArgsSetters, EachSetReplacesBothValues) {
  const SetterCase &c = GetParam();
  char *first[] = {const_cast<char *>("prog"), const_cast<char *>("-x"), nullptr};
  char *second[] = {const_cast<char *>("other"), nullptr};

  (c.first_internal ? internal_ : exported_)(2, first);
  EXPECT_EQ(get(), std::make_pair(2, static_cast<char **>(first)));

  (c.second_internal ? internal_ : exported_)(1, second);
  EXPECT_EQ(get(), std::make_pair(1, static_cast<char **>(second)));

  // Both fields are replaced even by values that look like "nothing" ...
  (c.first_internal ? internal_ : exported_)(0, nullptr);
  EXPECT_EQ(get(), std::make_pair(0, static_cast<char **>(nullptr)));

  // ... and the vector is kept as a bare pointer: never read, never copied,
  // so even a pointer to nothing readable comes back unchanged.
  char **opaque = reinterpret_cast<char **>(static_cast<uintptr_t>(0x10));
  (c.second_internal ? internal_ : exported_)(-3, opaque);
  // The count of -3 also comes back as given, so the setter neither clamps nor rejects negative
  // values.
  EXPECT_EQ(get(), std::make_pair(-3, opaque));

  // No runtime routine ran because of the stores.
  EXPECT_EQ(calls(), kInitCalls);
}

const SetterCase kSetterCases[] = {
    {"ExportedThenExported", false, false},
    {"ExportedThenInternal", false, true},
    {"InternalThenExported", true, false},
    {"InternalThenInternal", true, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, RtstartArgsSetters, ::testing::ValuesIn(kSetterCases),
                         [](const ::testing::TestParamInfo<SetterCase> &info) { return info.param.label; });

TEST_F(RtstartArgs, AFreshLoadStartsFromZeroAndNull) {
  char *args[] = {const_cast<char *>("prog"), nullptr};
  // Non-zero values are stored first, so that anything surviving the reload would show up in the
  // final comparison.
  exported_(1, args);
  unload();
  load();
  // Unloading invalidates all three function pointers. Only the getter is looked up again, so
  // exported_ and internal_ must not be called past this point.
  get_ = entry<void (*)(int *, char ***)>("rt_test_get_args");
  ASSERT_NE(get_, nullptr);
  EXPECT_EQ(get(), std::make_pair(0, static_cast<char **>(nullptr)));
}

// ---- Static link ---------------------------------------------------------------

class RtstartStatic : public CallLog, public ::testing::WithParamInterface<FpuCase> {};

TEST_P(RtstartStatic, ConstructorRunsBeforeMainAndDestructorAtExit) {
  const FpuCase &c = GetParam();
  set_fpu_env(c.by_variables, c.by_units);
  // The child inherits the log path and option values through environ, and run_child waits for it,
  // so the log is complete when it is read. An exit status from 2 to 5 tells which step of the
  // program's own logging failed: variable unset, open, write or close.
  int status = run_child(target_command(RTSTART_STATIC_PROGRAM));
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const Lines expected = (c.fpu ? kInitCallsWithFpu : kInitCalls) + Lines{"main", "_tamreli_close_units"};
  EXPECT_EQ(calls(), expected);
}

// Covers the sequence with and without the FPU step; the finer cases of the option's value run
// through the shared library alone.
const FpuCase kStaticCases[] = {
    {"Off", nullptr, nullptr, false},
    {"SetByInitUnits", nullptr, "1", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, RtstartStatic, ::testing::ValuesIn(kStaticCases),
                         [](const ::testing::TestParamInfo<FpuCase> &info) { return info.param.label; });

// ---- The object's symbol table and sections -------------------------------------

struct Symbol {
  uint64_t value = 0;
  uint64_t size = 0;
  // ndx stays text because readelf prints words such as UND there as well as section numbers.
  std::string type, bind, vis, ndx, name;
};

struct Section {
  unsigned index = 0;
  std::string name;
  uint64_t size = 0;
};

struct Reloc {
  uint64_t offset = 0;
  std::string type;
  std::string symbol;  // a section's name for a section symbol
  int64_t addend = 0;  // RELA only
};

// The object as readelf shows it.
struct ElfObject {
  // The lookups below return pointers into these vectors, so the vectors must not change while a
  // result is in use. Parsing finishes before the first lookup.
  bool elf64 = false;
  bool little_endian = true;
  bool arm = false;      // 32-bit ARM: Thumb bit in function addresses
  bool aarch64 = false;  // 64-bit ARM
  std::vector<Symbol> symbols;
  std::vector<Section> sections;
  std::map<std::string, std::vector<Reloc>> relocs;  // by relocation section name

  const Section *section(const std::string &name) const {
    for (const auto &s : sections)
      if (s.name == name) return &s;
    return nullptr;
  }
  const Section *section(unsigned index) const {
    for (const auto &s : sections)
      if (s.index == index) return &s;
    return nullptr;
  }
  std::vector<const Symbol *> named(const std::string &name) const {
    std::vector<const Symbol *> found;
    for (const auto &s : symbols)
      if (s.name == name) found.push_back(&s);
    return found;
  }
  unsigned pointer_size() const { return elf64 ? 8 : 4; }
};

std::optional<std::string> readelf(const std::string &options, std::string *error) {
  // -W keeps each record on one line, which the line-by-line patterns in parse_object depend on.
  // The options are left unquoted so that they can hold several words, as in "-x .init_array", and
  // stderr is merged in so that readelf's own message reaches the error text.
  std::string command =
      std::string("'") + RTSTART_READELF + "' -W " + options + " '" + RTSTART_OBJECT + "' 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *error = "popen: " + std::string(std::strerror(errno));
    return std::nullopt;
  }
  std::string out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  int status = pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = command + " failed:\n" + out;
    return std::nullopt;
  }
  return out;
}

bool parse_object(ElfObject *elf, std::string *error) {
  // Each step runs only if the one before it succeeded, so testing the last result covers all
  // four, and the error text is that of the first failure. Nothing is written to elf until all
  // four outputs are there.
  auto header = readelf("-h", error);
  auto sections = header ? readelf("-S", error) : std::nullopt;
  auto symbols = sections ? readelf("-s", error) : std::nullopt;
  auto relocs = symbols ? readelf("-r", error) : std::nullopt;
  if (!relocs) return false;

  elf->elf64 = header->find("ELF64") != std::string::npos;
  elf->little_endian = header->find("little endian") != std::string::npos;
  elf->arm = std::regex_search(*header, std::regex(R"(Machine:\s+ARM\s*\n)"));
  elf->aarch64 = std::regex_search(*header, std::regex(R"(Machine:\s+AArch64\s*\n)"));

  static const std::regex section_line(
      R"(^\s*\[\s*(\d+)\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)\s)");
  std::istringstream in(*sections);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    // Section 0 has no name, so its columns shift left and the pattern would take its type word as
    // the name; it has to be dropped by index.
    if (!std::regex_search(line, m, section_line) || m[1] == "0") continue;
    elf->sections.push_back({static_cast<unsigned>(std::stoul(m[1])), m[2], std::stoull(m[3], nullptr, 16)});
  }

  // "Num: Value Size Type Bind Vis Ndx [Name]"
  static const std::regex symbol_line(
      R"(^\s*\d+:\s+([0-9a-f]+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)(?:\s+(\S+))?\s*$)");
  in = std::istringstream(*symbols);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, symbol_line)) continue;
    Symbol s;
    s.value = std::stoull(m[1], nullptr, 16);
    // readelf prints ordinary sizes in decimal and large ones with a 0x prefix. Base 0 accepts
    // both: "24" gives 24 and "0x186a0" gives 100000. The value column is plain hexadecimal
    // without a prefix.
    s.size = std::stoull(m[2], nullptr, 0);
    s.type = m[3];
    s.bind = m[4];
    s.vis = m[5];
    s.ndx = m[6];
    // The name column is optional in the pattern. A symbol without one gets an empty string, which
    // HasNoOtherSymbols skips.
    s.name = m[7];
    elf->symbols.push_back(s);
  }

  // "Relocation section '<name>' at offset ... contains N entries:", a column
  // header, then "Offset Info Type SymValue SymName [+ Addend]" lines.
  static const std::regex reloc_head(R"(^Relocation section '([^']+)')");
  static const std::regex reloc_line(
      R"(^\s*([0-9a-f]+)\s+[0-9a-f]+\s+(\S+)\s+[0-9a-f]+\s+(\S+)(?:\s+([+-])\s+([0-9a-f]+))?\s*$)");
  in = std::istringstream(*relocs);
  std::vector<Reloc> *current = nullptr;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, reloc_head)) {
      // Map elements do not move when others are inserted, so the pointer stays valid. Lines that
      // come before the first heading have no list to go to and are ignored.
      current = &elf->relocs[m[1]];
    } else if (current != nullptr && std::regex_search(line, m, reloc_line)) {
      Reloc r;
      r.offset = std::stoull(m[1], nullptr, 16);
      r.type = m[2];
      r.symbol = m[3];
      // A line ending in ".text + 30" gives the symbol ".text" and the addend 0x30, that is 48; "-
      // 4" gives -4. REL entries print no addend, so it stays 0 and check_array reads it from the
      // section's bytes.
      if (m[4].matched) {
        r.addend = static_cast<int64_t>(std::stoull(m[5], nullptr, 16));
        if (m[4] == "-") r.addend = -r.addend;
      }
      current->push_back(r);
    }
  }
  return true;
}

// The bytes of a section as stored in the object (relocations not applied).
std::vector<uint8_t> section_bytes(const std::string &name, std::string *error) {
  std::vector<uint8_t> bytes;
  auto dump = readelf("-x " + name, error);
  if (!dump) return bytes;
  // "  0x00000000 00000000 11223344 ...   ascii"
  static const std::regex row(R"(^\s+0x[0-9a-f]+\s+((?:[0-9a-f]{2,8}\s)+))");
  std::istringstream in(*dump);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    // The dump shows bytes in storage order, so "11223344" becomes 0x11, 0x22, 0x33, 0x44 whatever
    // the target's byte order; the caller applies endianness. If readelf fails or no row matches,
    // the result is empty, which check_array catches by its length.
    std::istringstream words(m[1].str());
    for (std::string word; words >> word;)
      for (size_t i = 0; i + 1 < word.size(); i += 2)
        bytes.push_back(std::stoul(word.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

class RtstartObject : public ::testing::Test {
 protected:
  // Runs once for the suite, where a failure could not be tied to a single test. The outcome is
  // kept in the static members, and SetUp then either skips each test, when readelf is missing, or
  // fails it with the parse error.
  static void SetUpTestSuite() {
    if (std::strlen(RTSTART_READELF) == 0 || access(RTSTART_READELF, X_OK) != 0) {
      skip_reason_ = "no readelf for the target was found when the build was configured";
      return;
    }
    elf_ = new ElfObject;
    if (!parse_object(elf_, &error_)) {
      delete elf_;
      elf_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete elf_;
    elf_ = nullptr;
  }
  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_NE(elf_, nullptr) << error_;
  }

  // The one function an initialisation or finalisation array's only entry
  // points to, found through the array's relocation.
  void check_array(const std::string &array, const std::string &function) {
    const ElfObject &elf = *elf_;
    for (const auto &s : elf.sections) {
      // A priority puts the entry in a numbered array section instead.
      EXPECT_NE(s.name.rfind(array + ".", 0), 0u) << "prioritised array section " << s.name;
      EXPECT_NE(s.name, ".ctors") << "constructor in the legacy section";
      EXPECT_NE(s.name, ".dtors") << "destructor in the legacy section";
    }
    const Section *sec = elf.section(array);
    ASSERT_NE(sec, nullptr) << "no " << array << " section";
    EXPECT_EQ(sec->size, elf.pointer_size()) << array << " must hold exactly one entry";

    const std::vector<Reloc> *relocs = nullptr;
    // Whether relocations carry explicit addends depends on the target, so both section name
    // prefixes are tried.
    for (const char *prefix : {".rela", ".rel"}) {
      auto it = elf.relocs.find(prefix + array);
      if (it != elf.relocs.end()) relocs = &it->second;
    }
    ASSERT_NE(relocs, nullptr) << "no relocation section for " << array;
    ASSERT_EQ(relocs->size(), 1u) << array;
    const Reloc &r = relocs->front();
    EXPECT_EQ(r.offset, 0u);

    // Where the entry points: a section plus an offset, or a named symbol.
    uint64_t target = 0;
    std::string target_ndx;
    // For the symbol ".text" with addend 0x30, where .text is section 1, this sets target_ndx to
    // "1" and leaves target at 0; the addend then makes it 0x30. For a named symbol, the symbol's
    // own section and value are the starting point.
    if (const Section *base = elf.section(r.symbol)) {
      target_ndx = std::to_string(base->index);
    } else {
      auto found = elf.named(r.symbol);
      ASSERT_EQ(found.size(), 1u) << "relocation against unknown symbol " << r.symbol;
      target_ndx = found.front()->ndx;
      target = found.front()->value;
    }
    if (elf.relocs.count(".rela" + array)) {
      target += static_cast<uint64_t>(r.addend);
    } else {
      // REL: the addend sits in the array's own bytes.
      std::string error;
      std::vector<uint8_t> bytes = section_bytes(array, &error);
      ASSERT_EQ(bytes.size(), elf.pointer_size()) << error;
      uint64_t addend = 0;
      for (unsigned i = 0; i < bytes.size(); ++i) {
        // The little-endian bytes 30 00 00 00 get shifts 0, 8, 16 and 24 and give 0x30. The
        // big-endian bytes 00 00 00 30 get shifts 24, 16, 8 and 0 and give the same value.
        unsigned shift = 8 * (elf.little_endian ? i : bytes.size() - 1 - i);
        addend |= static_cast<uint64_t>(bytes[i]) << shift;
      }
      target += addend;
    }

    // On ARM the low bit of a function address only marks Thumb code.
    uint64_t mask = elf.arm ? ~uint64_t{1} : ~uint64_t{0};
    // Every function symbol at the target is collected, so a second name for the same address
    // would fail the comparison too. Section and offset must both match, because offsets in a
    // relocatable object restart at 0 in each section.
    std::vector<std::string> pointed;
    for (const auto &s : elf.symbols)
      if (s.type == "FUNC" && s.ndx == target_ndx && (s.value & mask) == (target & mask))
        pointed.push_back(s.name);
    EXPECT_EQ(pointed, std::vector<std::string>{function})
        << array << " entry at " << r.symbol << " + " << target;
  }

  static ElfObject *elf_;
  static std::string error_;
  static std::string skip_reason_;
};

ElfObject *RtstartObject::elf_ = nullptr;
std::string RtstartObject::error_;
std::string RtstartObject::skip_reason_;

// For names that the object merely refers to, the type is NOTYPE even when they are functions,
// since the definition lies elsewhere; the hidden visibility still shows, as it comes from the
// declaration.
struct ExpectedSymbol {
  const char *name;
  const char *type;
  const char *bind;
  const char *vis;
  bool defined;
};

// Everything the object defines or refers to.
const ExpectedSymbol kSymbols[] = {
    {"_tamrel_set_args", "FUNC", "GLOBAL", "DEFAULT", true},
    {"_tamreli_set_args", "FUNC", "GLOBAL", "HIDDEN", true},
    {"_tamreli_get_args", "FUNC", "GLOBAL", "HIDDEN", true},
    {"_tamreli_stupid_function_name_for_static_linking", "FUNC", "GLOBAL", "HIDDEN", true},
    {"init", "FUNC", "LOCAL", "DEFAULT", true},
    {"cleanup", "FUNC", "LOCAL", "DEFAULT", true},
    {"argc_save", "OBJECT", "LOCAL", "DEFAULT", true},
    {"argv_save", "OBJECT", "LOCAL", "DEFAULT", true},
    {"_tamreli_init_variables", "NOTYPE", "GLOBAL", "HIDDEN", false},
    {"_tamreli_init_units", "NOTYPE", "GLOBAL", "HIDDEN", false},
    {"_tamreli_set_fpu", "NOTYPE", "GLOBAL", "HIDDEN", false},
    {"_tamreli_init_compile_options", "NOTYPE", "GLOBAL", "HIDDEN", false},
    {"_tamreli_close_units", "NOTYPE", "GLOBAL", "HIDDEN", false},
    {"_tamreli_options", "NOTYPE", "GLOBAL", "HIDDEN", false},
};

TEST_F(RtstartObject, EachSymbolHasItsBindingVisibilityAndPlainName) {
  for (const auto &want : kSymbols) {
    auto found = elf_->named(want.name);
    // Exactly one entry is required, so a missing or mangled name fails here, as does a repeated
    // one.
    ASSERT_EQ(found.size(), 1u) << want.name;
    const Symbol &s = *found.front();
    EXPECT_EQ(s.type, want.type) << want.name;
    EXPECT_EQ(s.bind, want.bind) << want.name;
    EXPECT_EQ(s.vis, want.vis) << want.name;
    EXPECT_EQ(s.ndx != "UND", want.defined) << want.name << " in section " << s.ndx;
  }
}

// Together with the previous test this makes kSymbols an exact list: a helper function or variable
// added to the object needs a row there if it leaves a named symbol.
TEST_F(RtstartObject, HasNoOtherSymbols) {
  for (const auto &s : elf_->symbols) {
    if (s.name.empty() || s.type == "FILE" || s.type == "SECTION") continue;
    // ARM mapping symbols ($a, $t, $d; $x, $d on 64-bit ARM) mark code and
    // data, they name nothing.
    if ((elf_->arm || elf_->aarch64) && s.name[0] == '$') continue;
    EXPECT_NE(s.name.rfind("_Z", 0), 0u) << "mangled name " << s.name;
    bool expected = false;
    for (const auto &want : kSymbols) expected = expected || s.name == want.name;
    EXPECT_TRUE(expected) << "unexpected symbol " << s.name << " (" << s.bind << " " << s.ndx << ")";
  }
}

TEST_F(RtstartObject, InternalSetterIsAnAliasOfTheExportedOne) {
  auto exported = elf_->named("_tamrel_set_args");
  auto internal = elf_->named("_tamreli_set_args");
  ASSERT_EQ(exported.size(), 1u);
  ASSERT_EQ(internal.size(), 1u);
  // Values are offsets within a section, so equal values mean the same place only if the section
  // index matches too.
  EXPECT_EQ(internal.front()->ndx, exported.front()->ndx);
  EXPECT_EQ(internal.front()->value, exported.front()->value);
  EXPECT_EQ(internal.front()->size, exported.front()->size);
}

TEST_F(RtstartObject, SavedArgumentsAreZeroInitialisedStorage) {
  for (const char *name : {"argc_save", "argv_save"}) {
    auto found = elf_->named(name);
    ASSERT_EQ(found.size(), 1u) << name;
    const Section *sec = elf_->section(static_cast<unsigned>(std::stoul(found.front()->ndx)));
    ASSERT_NE(sec, nullptr) << name;
    // Matching the prefix accepts both ".bss" and a per-variable section such as ".bss.argc_save".
    EXPECT_EQ(sec->name.rfind(".bss", 0), 0u) << name << " lies in " << sec->name;
  }
  EXPECT_EQ(elf_->named("argc_save").front()->size, 4u);
  EXPECT_EQ(elf_->named("argv_save").front()->size, elf_->pointer_size());
}

TEST_F(RtstartObject, InitArrayHoldsOnlyInit) { check_array(".init_array", "init"); }

TEST_F(RtstartObject, FiniArrayHoldsOnlyCleanup) { check_array(".fini_array", "cleanup"); }

// ---- Installation --------------------------------------------------------------------

TEST(RtstartInstall, InstallsTheObjectAsRtstartOInTheLibraryDirectory) {
  std::string libdir = RTSTART_INSTALL_LIBDIR;
  // An absolute library directory is not placed under the prefix, so running the install would
  // write outside the temporary directory.
  if (!libdir.empty() && libdir[0] == '/') GTEST_SKIP() << "library directory " << libdir << " is absolute";
  vok_test::TempDir prefix_dir("rtstart-install");
  ASSERT_TRUE(prefix_dir.made());
  const std::string &prefix = prefix_dir.path();

  // The component option limits the install to this object, and the prefix given here overrides
  // the configured one. The command copies what has already been built, so the build must have
  // finished.
  int status = run_child(
      {RTSTART_CMAKE, "--install", RTSTART_BINARY_DIR, "--component", "rtstart", "--prefix", prefix});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "cmake --install: wait status " << status;

  std::string installed = prefix + "/" + libdir + "/rtstart.o";
  struct stat st {};
  ASSERT_EQ(stat(installed.c_str(), &st), 0) << installed << ": " << std::strerror(errno);
  std::string built = read_file(RTSTART_OBJECT);
  // Without this check, two empty reads would compare as equal.
  ASSERT_FALSE(built.empty());
  // The comparison is made inside EXPECT_TRUE so that a mismatch prints the two paths and not the
  // binary contents.
  EXPECT_TRUE(read_file(installed) == built) << installed << " differs from " << RTSTART_OBJECT;
}

}  // namespace
