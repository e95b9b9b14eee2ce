// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Black-box tests of vok-ar, vok-nm and vok-ranlib with a real
// link-time-optimisation plug-in: the archive check that the packaging
// checks run too (tests/packaging/check-lto-archive.sh: bitcode objects made
// by clang, archives made, indexed and listed through the wrappers, LTO
// links with gold), here on a tree staged from the build, and small CMake,
// Meson and make projects that name the wrappers as their archive tools.
//
// Each test stages a toolchain tree in a directory whose path holds a space:
//
//   <tool chain>/usr/bin/vok-ar, vok-nm, vok-ranlib                copies of the wrappers
//   <tool chain>/usr/lib/vok/<triplet>/<release>/libzarn_plugin.so  a copy of vok's plug-in
//   <tool chain>/usr/lib/vok/<triplet>/<release>/libzarn_plugin.d/llvm-<N>.so
//                       links to the machine's /usr/lib/llvm-<N>/lib/LLVMgold.so, those there are
//   <tool chain>/usr/<triplet>/bin/ar, nm, ranlib                   copies of the binutils
//
// (With VOK_TEST_LTO_PLAIN_PLUGIN set at configuration, that shared object is
// the tree's libzarn_plugin.so instead, with no libzarn_plugin.d/: the layout
// of a plain link to one LLVM gold plug-in.)
//
// The binutils are copied, not linked: where they are installed they load
// plug-ins from their own plug-in directory by themselves, which would hide a
// wrapper that passes none. Copied, they read no bitcode unless they are given
// the plug-in, which the archive check's control rows show.
//
// In a cross build the wrappers are the cross host's and run through
// VOK_TEST_LAUNCHER; the programs built here are the wrappers' target's and
// run through VOK_LTO_TARGET_RUN (the same emulator when the host is the
// target); clang, the binutils and the build systems are the build
// machine's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "programs.h"
#include "testing.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using vok_test::read_file;
using vok_test::RunOptions;
using vok_test::RunResult;

const std::string triplet = VOK_TEST_TRIPLET;
const std::string release = VOK_TEST_RELEASE;

std::string describe(const RunResult &r) {
  return "status " + std::to_string(r.status) + "\n" + r.out + r.err;
}

bool is_file(const char *path, int mode) { return path[0] == '/' && access(path, mode) == 0; }

// The machine's LLVM gold plug-ins, /usr/lib/llvm-<N>/lib/LLVMgold.so, by
// the name of their entry in the plug-in's configuration, llvm-<N>.so.
std::map<std::string, fs::path> llvm_gold_plugins() {
  std::map<std::string, fs::path> found;
  std::error_code ec;
  for (const fs::directory_entry &dir : fs::directory_iterator(VOK_LTO_LLVM_PARENT, ec)) {
    const std::string name = dir.path().filename().string();
    if (name.size() <= 5 || name.compare(0, 5, "llvm-") != 0 ||
        !std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const fs::path gold = dir.path() / "lib/LLVMgold.so";
    if (is_file(gold.c_str(), R_OK)) found.emplace(name + ".so", gold);
  }
  return found;
}

// The options that make clang compile and link for the build's target.
Args target_flags() {
  Args flags;
  if (*VOK_LTO_TARGET != '\0') flags.push_back(std::string("--target=") + VOK_LTO_TARGET);
  if (*VOK_LTO_SYSROOT != '\0') flags.push_back(std::string("--sysroot=") + VOK_LTO_SYSROOT);
  if (*VOK_LTO_GCC_TOOLCHAIN != '\0')
    flags.push_back(std::string("--gcc-toolchain=") + VOK_LTO_GCC_TOOLCHAIN);
  for (const std::string &flag : vok_test::split_words(VOK_LTO_ARCH_FLAGS)) flags.push_back(flag);
  return flags;
}
Args link_flags() { return vok_test::split_words(VOK_LTO_LINK_FLAGS); }

using vok_test::concat;

std::string words(const Args &args) {
  std::string out;
  for (const std::string &arg : args) out += (out.empty() ? "" : " ") + arg;
  return out;
}

// The lines of text that name a symbol as defined in the text section.
std::set<std::string> listed_functions(const std::string &listing) {
  std::set<std::string> names;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    const size_t mark = line.find(" T ");
    if (mark != std::string::npos) names.insert(line.substr(mark + 3));
  }
  return names;
}

// One staged toolchain tree and a work directory per test.
class LtoTree : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.made());
    if (!is_file(VOK_LTO_CC, X_OK))
      GTEST_SKIP() << "no clang to make bitcode objects: '" << VOK_LTO_CC << "'";
    if (!is_file(VOK_LTO_PLUGIN, R_OK))
      GTEST_SKIP() << "no plug-in at '" << VOK_LTO_PLUGIN << "' (" << VOK_LTO_PLUGIN_ORIGIN << ")";
    for (const char *tool : {VOK_REAL_AR, VOK_REAL_NM, VOK_REAL_RANLIB, VOK_OBJDUMP})
      if (!is_file(tool, X_OK)) GTEST_SKIP() << "binutils program not available: '" << tool << "'";
    root_ = fs::path(tmp_.path());
    for (const fs::path &dir :
         {bin_dir(), plugin_dir(), tool_dir(), work(), wrapper_tmp(), host_tmp(), scratch()})
      fs::create_directories(dir);
    // Under the build's names (VOK_PROGRAM_PREFIX in front of vok-ar, ...).
    for (const char *wrapper : {VOK_AR_PATH, VOK_NM_PATH, VOK_RANLIB_PATH})
      fs::copy_file(wrapper, bin_dir() / fs::path(wrapper).filename());
    fs::copy_file(VOK_LTO_PLUGIN, plugin_dir() / "libzarn_plugin.so");
    if (VOK_LTO_PLUGIN_CONFIGURED) {
      fs::create_directory(plugin_dir() / "libzarn_plugin.d");
      for (const auto &[entry, gold] : llvm_gold_plugins())
        fs::create_symlink(gold, plugin_dir() / "libzarn_plugin.d" / entry);
    }
    fs::copy_file(fs::canonical(VOK_REAL_AR), tool_dir() / "ar");
    fs::copy_file(fs::canonical(VOK_REAL_NM), tool_dir() / "nm");
    fs::copy_file(fs::canonical(VOK_REAL_RANLIB), tool_dir() / "ranlib");
  }

  fs::path stage() const { return root_ / "tool chain"; }
  fs::path bin_dir() const { return stage() / "usr/bin"; }
  fs::path plugin_dir() const { return stage() / "usr/lib/vok" / triplet / release; }
  fs::path tool_dir() const { return stage() / "usr" / triplet / "bin"; }
  fs::path work() const { return root_ / "work"; }
  fs::path wrapper_tmp() const { return root_ / "tmp"; }
  fs::path host_tmp() const { return root_ / "host-tmp"; }
  fs::path scratch() const { return root_ / "scratch"; }

  // A program of the build machine (clang, binutils, build systems), by
  // default with a TMPDIR that no check looks at.
  RunResult host(const std::string &program, const Args &args, const fs::path &cwd = {},
                 const std::map<std::string, std::optional<std::string>> &env = {}) {
    RunOptions options;
    options.launch = false;
    options.cwd = cwd.empty() ? work() : cwd;
    options.env = env;
    options.env.emplace("TMPDIR", host_tmp().string());
    return vok_test::run_program(scratch(), program, args, options);
  }
  // A program built for the target.
  // Runs a program of the wrappers' target, through VOK_LTO_TARGET_RUN.
  RunResult target(const fs::path &program) {
    RunOptions options;
    options.launch = false;
    options.cwd = work();
    const Args run = vok_test::split_words(VOK_LTO_TARGET_RUN);
    if (run.empty()) return vok_test::run_program(scratch(), program.string(), {}, options);
    return vok_test::run_program(scratch(), run[0], concat(Args(run.begin() + 1, run.end()), {program.string()}),
                                 options);
  }

  // The names in an archive's symbol index as stored, read by the archive
  // check's own reader rather than by a tool, which might rebuild the index
  // from the members it can read.
  std::set<std::string> archive_index(const fs::path &archive) {
    const RunResult r = host("bash", {VOK_LTO_ARCHIVE_CHECK, "--index", archive.string()});
    EXPECT_EQ(r.code(), 0) << describe(r);
    std::set<std::string> names;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) names.insert(line);
    return names;
  }

  std::vector<std::string> leftovers() const { return vok_test::directory_entries(wrapper_tmp()); }

  vok_test::TempDir tmp_{"vok-lto"};
  fs::path root_;
};

// ---- Archives of bitcode members ---------------------------------------------

// What the machine lacks for rows of the archive check: a newer clang, its
// gold plug-in (its LTO link loads it), the host C compiler. Empty: nothing.
std::string missing_for_all_rows() {
  if (!is_file(VOK_LTO_NEW_CC, X_OK)) return std::string("no newer clang: '") + VOK_LTO_NEW_CC + "'";
  std::error_code ec;
  const fs::path gold = fs::canonical(VOK_LTO_NEW_CC, ec).parent_path() / "../lib/LLVMgold.so";
  if (!is_file(gold.c_str(), R_OK)) return "no gold plug-in of " VOK_LTO_NEW_CC " at " + gold.string();
  if (!is_file(VOK_LTO_GCC, X_OK)) return std::string("no host C compiler: '") + VOK_LTO_GCC + "'";
  return {};
}

// The check's rows on the staged tree with the build's target: the wrappers
// through the launcher, clang's target options and link options of the
// build, the programs run as the build's programs run. Where the machine
// has both clangs, the newer one's gold plug-in and the host C compiler,
// every row runs; otherwise the rows the check skipped make this test
// skipped, with their reasons.
TEST_F(LtoTree, ArchiveCheckPassesOnTheStagedTree) {
  const RunResult r = host(
      "bash", concat({VOK_LTO_ARCHIVE_CHECK, stage().string()}, vok_test::split_words(VOK_TEST_LAUNCHER)), {},
      {{"VOK_LTO_TRIPLET", triplet},
       {"VOK_LTO_PROGRAM_PREFIX", VOK_PROGRAM_PREFIX},
       {"VOK_LTO_CC", VOK_LTO_CC},
       {"VOK_LTO_NEW_CC", VOK_LTO_NEW_CC},
       {"VOK_LTO_GCC", VOK_LTO_GCC},
       {"VOK_LTO_CFLAGS", words(target_flags())},
       {"VOK_LTO_LDFLAGS", VOK_LTO_LINK_FLAGS},
       {"VOK_LTO_RUN", VOK_LTO_TARGET_RUN},
       {"VOK_LTO_OBJDUMP", VOK_OBJDUMP},
       {"VOK_LTO_NO_CONTROL", std::nullopt}});
  EXPECT_EQ(r.code(), 0) << describe(r);

  std::string skipped;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (line.compare(0, 6, "skip  ") == 0) skipped += line + "\n";
  if (skipped.empty()) return;
  const std::string missing = missing_for_all_rows();
  if (missing.empty()) {
    ADD_FAILURE() << "rows skipped on a machine with all they need:\n" << skipped;
  } else {
    GTEST_SKIP() << missing << "; the check skipped:\n" << skipped;
  }
}

// ---- Build systems that name the wrappers --------------------------------------

// A project of many sources: a static library of kParts functions and a
// program that calls them all.
constexpr int kParts = 300;
constexpr std::string_view parts_output = "sum 44850\n";  // 0 + 1 + ... + 299

std::string part_name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "f_%03d", i);
  return name;
}

// What a build system gets to know: where the project is and the tools it
// is to use.
struct Project {
  fs::path dir;  // the project's own directory; its path holds a space
  fs::path ar, nm, ranlib;
  std::string cc;
  Args target;    // clang's options for the target (empty on the host)
  Args link;      // options of the LTO link
  Args emulator;  // what runs a target program (empty on the host)
};

struct Command {
  std::string program;
  Args args;
  std::map<std::string, std::optional<std::string>> env = {};
};

// A list of values as Meson writes it: ['a', 'b'].
std::string meson_list(const Args &values) {
  std::string out = "[";
  for (const std::string &value : values) out += (out.size() > 1 ? ", '" : "'") + value + "'";
  return out + "]";
}

// Each project builds build/prog, build/libparts.a and the listing of the
// library by the nm it was given, build/symbols.txt.
std::vector<Command> write_cmake_project(const Project &p) {
  std::string lists =
      "cmake_minimum_required(VERSION 3.25)\n"
      "project(lto_parts LANGUAGES C)\n"
      "file(GLOB part_sources CONFIGURE_DEPENDS src/f_*.c)\n"
      "add_library(parts STATIC ${part_sources})\n"
      "add_executable(prog src/main.c)\n"
      "target_link_libraries(prog PRIVATE parts)\n"
      "set_target_properties(parts prog PROPERTIES INTERPROCEDURAL_OPTIMIZATION ON)\n"
      "add_custom_command(OUTPUT symbols.txt COMMAND ${CMAKE_NM} $<TARGET_FILE:parts> > symbols.txt\n"
      "                   DEPENDS parts VERBATIM)\n"
      "add_custom_target(symbols ALL DEPENDS symbols.txt)\n";
  EXPECT_TRUE(vok_test::write_file((p.dir / "CMakeLists.txt").string(), lists));

  std::string toolchain;
  if (!p.target.empty()) {
    toolchain += "set(CMAKE_SYSTEM_NAME Linux)\nset(CMAKE_SYSTEM_PROCESSOR " VOK_LTO_SYSTEM_PROCESSOR ")\n";
    toolchain += "set(CMAKE_C_COMPILER_TARGET " VOK_LTO_TARGET ")\n";
    toolchain += "set(CMAKE_SYSROOT " VOK_LTO_SYSROOT ")\n";
    toolchain += "set(CMAKE_C_COMPILER_EXTERNAL_TOOLCHAIN " VOK_LTO_GCC_TOOLCHAIN ")\n";
    toolchain += "set(CMAKE_C_FLAGS_INIT \"" VOK_LTO_ARCH_FLAGS "\")\n";
    std::string emulator;
    for (const std::string &word : p.emulator) emulator += (emulator.empty() ? "" : ";") + word;
    toolchain += "set(CMAKE_CROSSCOMPILING_EMULATOR \"" + emulator + "\")\n";
  }
  toolchain += "set(CMAKE_C_COMPILER \"" + p.cc + "\")\n";
  toolchain += "set(CMAKE_EXE_LINKER_FLAGS_INIT \"" VOK_LTO_LINK_FLAGS "\")\n";
  for (const auto &[variable, tool] : {std::pair{"CMAKE_AR", p.ar},
                                       {"CMAKE_RANLIB", p.ranlib},
                                       {"CMAKE_NM", p.nm},
                                       {"CMAKE_C_COMPILER_AR", p.ar},
                                       {"CMAKE_C_COMPILER_RANLIB", p.ranlib}})
    toolchain += std::string("set(") + variable + " \"" + tool.string() + "\" CACHE FILEPATH \"\")\n";
  EXPECT_TRUE(vok_test::write_file((p.dir / "toolchain.cmake").string(), toolchain));

  const std::string build = (p.dir / "build").string();
  return {{VOK_CMAKE_COMMAND,
           {"-S", p.dir.string(), "-B", build, "-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" VOK_NINJA,
            "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_TOOLCHAIN_FILE=" + (p.dir / "toolchain.cmake").string(),
            "-DCMAKE_NINJA_FORCE_RESPONSE_FILE=ON"}},
          {VOK_CMAKE_COMMAND, {"--build", build}}};
}

std::vector<Command> write_meson_project(const Project &p) {
  std::string sources;
  for (int i = 0; i < kParts; ++i) sources += "  'src/" + part_name(i) + ".c',\n";
  const std::string build_file =
      "project('lto_parts', 'c')\n"
      "parts = static_library('parts', [\n" +
      sources +
      "])\n"
      "executable('prog', 'src/main.c', link_with: parts)\n"
      "nm = find_program('nm')\n"
      "custom_target('symbols', input: parts, output: 'symbols.txt', command: [nm, '@INPUT@'],\n"
      "              capture: true, build_by_default: true)\n";
  EXPECT_TRUE(vok_test::write_file((p.dir / "meson.build").string(), build_file));

  std::string machine = "[binaries]\nc = '" + p.cc + "'\nar = '" + p.ar.string() + "'\nnm = '" +
                        p.nm.string() + "'\nranlib = '" + p.ranlib.string() + "'\n";
  if (!p.emulator.empty()) machine += "exe_wrapper = " + meson_list(p.emulator) + "\n";
  machine += "\n[built-in options]\nc_args = " + meson_list(p.target) +
             "\nc_link_args = " + meson_list(concat(p.target, p.link)) + "\n";
  if (!p.target.empty())
    machine += "\n[host_machine]\nsystem = 'linux'\ncpu_family = 'arm'\ncpu = 'armv7'\nendian = 'little'\n";
  EXPECT_TRUE(vok_test::write_file((p.dir / "machine.ini").string(), machine));

  // A threshold of 0 makes every command that can take a response file
  // take one, the archiver's included.
  return {{VOK_MESON,
           {"setup", p.target.empty() ? "--native-file" : "--cross-file", "machine.ini",
            "-Dbuildtype=release", "-Db_lto=true", "build"},
           {{"MESON_RSP_THRESHOLD", "0"}}},
          {VOK_NINJA, {"-C", "build"}}};
}

std::vector<Command> write_make_project(const Project &p) {
  const std::string makefile =
      "PARTS := $(sort $(wildcard src/f_*.c))\n"
      "OBJS := $(PARTS:src/%.c=build/%.o)\n"
      "ARFLAGS = cr\n"
      "all: build/prog build/symbols.txt\n"
      "build/%.o: src/%.c\n"
      "\t@mkdir -p build\n"
      "\t$(CC) $(CFLAGS) -c $< -o $@\n"
      "build/libparts.a: $(OBJS)\n"
      "\trm -f $@\n"
      "\t$(AR) $(ARFLAGS) $@ $(OBJS)\n"
      "\t$(RANLIB) $@\n"
      "build/prog: build/main.o build/libparts.a\n"
      "\t$(CC) $(CFLAGS) $(LDFLAGS) -o $@ build/main.o build/libparts.a\n"
      "build/symbols.txt: build/libparts.a\n"
      "\t$(NM) build/libparts.a > $@\n";
  EXPECT_TRUE(vok_test::write_file((p.dir / "Makefile").string(), makefile));

  // The tools' paths hold a space: quoted for the shell that runs the
  // recipes, as with any such path.
  auto quoted = [](const fs::path &tool) { return "\"" + tool.string() + "\""; };
  std::string cflags = "-O2 -flto";
  for (const std::string &flag : p.target) cflags += " " + flag;
  std::string ldflags;
  for (const std::string &flag : p.link) ldflags += (ldflags.empty() ? "" : " ") + flag;
  return {{VOK_MAKE,
           {"-j2", "CC=" + p.cc, "CFLAGS=" + cflags, "LDFLAGS=" + ldflags, "AR=" + quoted(p.ar),
            "RANLIB=" + quoted(p.ranlib), "NM=" + quoted(p.nm)}}};
}

struct BuildCase {
  const char *label;
  const char *needs;  // the build system's own program
  std::vector<Command> (*write)(const Project &);
};

void PrintTo(const BuildCase &c, std::ostream *os) { *os << c.label; }

const BuildCase build_cases[] = {
    {.label = "cmake_ninja_forced_response_files", .needs = VOK_NINJA, .write = write_cmake_project},
    {.label = "meson", .needs = VOK_MESON, .write = write_meson_project},
    {.label = "make_with_tool_variables", .needs = VOK_MAKE, .write = write_make_project},
};

class LtoBuild : public LtoTree, public testing::WithParamInterface<BuildCase> {
 protected:
  // The wrappers as a build system starts them: directly, or in a cross
  // build through a small script that puts the launcher in front (the
  // machine cannot start the target's programs by itself).
  fs::path tool_for_build(const std::string &name) {
    if (!vok_test::launcher_in_use()) return bin_dir() / name;
    const fs::path script = stage() / "launch" / name;
    fs::create_directories(script.parent_path());
    std::string text = "#!/bin/sh\nexec";
    for (const std::string &word : vok_test::split_words(VOK_TEST_LAUNCHER)) text += " '" + word + "'";
    text += " '" + (bin_dir() / name).string() + "' \"$@\"\n";
    EXPECT_TRUE(vok_test::write_file(script.string(), text));
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  Project project() {
    Project p{.dir = root_ / "my project",
              .ar = tool_for_build(fs::path(VOK_AR_PATH).filename()),
              .nm = tool_for_build(fs::path(VOK_NM_PATH).filename()),
              .ranlib = tool_for_build(fs::path(VOK_RANLIB_PATH).filename()),
              .cc = VOK_LTO_CC,
              .target = target_flags(),
              .link = link_flags(),
              .emulator = vok_test::split_words(VOK_LTO_TARGET_RUN)};
    fs::create_directories(p.dir / "src");
    std::string header, calls;
    for (int i = 0; i < kParts; ++i) {
      const std::string name = part_name(i);
      header += "int " + name + "(int);\n";
      calls += "  s = " + name + "(s);\n";
      EXPECT_TRUE(vok_test::write_file(
          (p.dir / "src" / (name + ".c")).string(),
          "#include \"parts.h\"\nint " + name + "(int x) { return x + " + std::to_string(i) + "; }\n"));
    }
    EXPECT_TRUE(vok_test::write_file((p.dir / "src/parts.h").string(), header));
    EXPECT_TRUE(
        vok_test::write_file((p.dir / "src/main.c").string(),
                             "#include <stdio.h>\n#include \"parts.h\"\n"
                             "int main(int argc, char **argv) {\n  (void)argv;\n  int s = argc - 1;\n" +
                                 calls + "  printf(\"sum %d\\n\", s);\n  return 0;\n}\n"));
    return p;
  }
};

TEST_P(LtoBuild, ProjectBuildsWithTheWrappersAndRuns) {
  const BuildCase &c = GetParam();
  if (!is_file(c.needs, X_OK)) GTEST_SKIP() << "build system program not available: '" << c.needs << "'";
  const Project p = project();
  for (Command &command : c.write(p)) {
    command.env["TMPDIR"] = wrapper_tmp().string();
    const RunResult r = host(command.program, command.args, p.dir, command.env);
    ASSERT_EQ(r.code(), 0) << command.program << "\n" << describe(r);
  }

  const RunResult run = target(p.dir / "build/prog");
  EXPECT_EQ(run.code(), 0) << describe(run);
  EXPECT_EQ(run.out, parts_output);

  std::set<std::string> expected;
  for (int i = 0; i < kParts; ++i) expected.insert(part_name(i));
  const std::set<std::string> index = archive_index(p.dir / "build/libparts.a");
  EXPECT_TRUE(std::includes(index.begin(), index.end(), expected.begin(), expected.end()))
      << index.size() << " names in the index";
  EXPECT_EQ(listed_functions(read_file((p.dir / "build/symbols.txt").string())), expected);
  EXPECT_THAT(leftovers(), testing::IsEmpty()) << "temporary files left behind";
}

INSTANTIATE_TEST_SUITE_P(Systems, LtoBuild, testing::ValuesIn(build_cases),
                         [](const testing::TestParamInfo<BuildCase> &info) {
                           return std::string(info.param.label);
                         });

}  // namespace
