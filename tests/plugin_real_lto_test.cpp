// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// libzarn_plugin.so with LLVM's gold plug-ins of LLVM 14 and 19 as its real
// plug-ins (ctest label real-lto): bitcode objects of clang 14 and clang 19
// and the host compiler's -flto objects, made in the test, offered by the
// test as host (tests/plugin_host.h) and by real ar and ranlib through
// --plugin. A row is skipped with its reason when a plug-in or a compiler is
// missing and, for the tools, in a sanitizer build (they cannot load a
// sanitized module).
//
// The gold plug-ins and the tools are the machine's own in a native build.
// A cross build's plug-in is the host's code, which neither can load: its
// rows take both from VOK_TEST_LLVM_ROOT, a root of the host's Debian
// packages (tests/packaging/make-llvm-root.sh), under which the test itself
// runs (the emulated loader's root, tests/plugin.cmake) and the tools run
// through the emulator; its bitcode objects are made for the host
// (VOK_TEST_BITCODE_TARGET) and its plain objects for the tools' target.
// The host compiler's -flto objects are the build machine's in every build
// (there is no compiler for the host but clang): for a cross build's
// plug-in they are ELF objects of another machine, of the other byte order
// on s390x and the other class on armhf, which it must read by the
// object's own header.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "plugin_host.h"
#include "programs.h"
#include "testing.h"

namespace {

namespace fs = std::filesystem;
using vok_test::Entry;
using vok_test::EntryKind;

// The root the gold plug-ins and the tools come from: "" (the machine's
// own) in a native build.
constexpr const char *kRoot = VOK_TEST_LLVM_ROOT;
const std::string kGold14 = std::string(kRoot) + "/usr/lib/llvm-14/lib/LLVMgold.so";
const std::string kGold19 = std::string(kRoot) + "/usr/lib/llvm-19/lib/LLVMgold.so";
// clang's options for bitcode objects, for the build's host.
constexpr const char *kFullLto = VOK_TEST_BITCODE_TARGET " -flto";
constexpr const char *kThinLto = VOK_TEST_BITCODE_TARGET " -flto=thin";

bool usable(const std::string &path) { return path.starts_with('/') && access(path.c_str(), R_OK) == 0; }

class RealLto : public ::testing::Test {
 protected:
  void SetUp() override {
    if (VOK_TEST_CROSS && *kRoot == '\0')
      GTEST_SKIP() << "cross build without a root of the host's LLVM plug-ins: VOK_TEST_LLVM_ROOT is "
                      "empty or the emulator is no qemu-user (tests/packaging/make-llvm-root.sh makes one)";
    if (VOK_TEST_CROSS && !usable(std::string(kRoot) + "/vok-llvm-root.complete"))
      GTEST_SKIP() << "cross build: " << kRoot
                   << " is no complete root of the host's LLVM plug-ins; make it with "
                   << VOK_TEST_LLVM_ROOT_SCRIPT;
    for (const std::string &path : {kGold14, kGold19})
      if (!usable(path)) GTEST_SKIP() << "missing " << path;
    for (const char *path : {VOK_TEST_CLANG14, VOK_TEST_CLANG19, VOK_TEST_HOST_CC})
      if (!usable(path)) GTEST_SKIP() << "missing " << (*path != '\0' ? path : "a compiler");
    ASSERT_TRUE(host_.dir().made());
  }

  // Compiles "int <function>(void)" with compiler and options into dir/<name>.
  std::string compile(const char *compiler, const std::string &options, const std::string &name,
                      const std::string &function) {
    const std::string source = host_.dir().sub(name + ".c"), object = host_.dir().sub(name);
    EXPECT_TRUE(vok_test::write_file(source, "int " + function + "(void) { return 42; }\n"));
    const std::string command =
        std::string(compiler) + " " + options + " -O2 -c '" + source + "' -o '" + object + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return object;
  }

  static std::vector<Entry> gold(bool with14, bool with19) {
    std::vector<Entry> entries;
    if (with14) entries.push_back({"llvm-14.so", EntryKind::real, kGold14});
    if (with19) entries.push_back({"llvm-19.so", EntryKind::real, kGold19});
    return entries;
  }

  vok_test::PluginHost host_{VOK_PLUGIN_PATH, ""};
};

// ---- The test as host ------------------------------------------------------------

TEST_F(RealLto, EachVersionIsReadByItsOwnPlugin) {
  ASSERT_TRUE(host_.stage(gold(true, true)));
  const std::string a14 = compile(VOK_TEST_CLANG14, kFullLto, "a14.o", "fa14");
  const std::string b19 = compile(VOK_TEST_CLANG19, kFullLto, "b19.o", "fb19");
  const std::string t19 = compile(VOK_TEST_CLANG19, kThinLto, "t19.o", "ft19");
  const auto result = host_.run({{a14}, {b19}, {t19}}, {{"VOK_TRACE", "1"}});
  ASSERT_TRUE(result.exited(0)) << result.err;
  const std::string log = host_.host_log();
  for (const char *line : {"symbol fa14\n", "a14.o claimed 1 status 0\n", "symbol fb19\n",
                           "b19.o claimed 1 status 0\n", "symbol ft19\n", "t19.o claimed 1 status 0\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
  EXPECT_NE(result.err.find(a14 + ": read by llvm-14.so (" + kGold14 + ")\n"), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find(b19 + ": read by llvm-19.so (" + kGold19 + ")\n"), std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("error"), std::string::npos) << result.err;
}

struct Unread {
  const char *name;
  const char *compiler;
  const char *options;
  bool damage;  // keep only the first 400 bytes
  bool with14, with19;
  std::vector<std::string> parts;  // in the failure line, in this order
};

// Cases print as their names (in test listings too).
void PrintTo(const Unread &c, std::ostream *out) { *out << c.name; }

class RealLtoUnread : public RealLto, public ::testing::WithParamInterface<Unread> {};

TEST_P(RealLtoUnread, EndsInTheFailureLine) {
  const Unread &c = GetParam();
  ASSERT_TRUE(host_.stage(gold(c.with14, c.with19)));
  const std::string object = compile(c.compiler, c.options, "x.o", "fx");
  if (c.damage) fs::resize_file(object, 400);
  const auto result = host_.run({{object}}, {{"VOK_PLUGIN_REPORT", ""}, {"VOK_TRACE", ""}});
  ASSERT_TRUE(result.exited(0)) << result.err;
  EXPECT_EQ(host_.host_log(), "x.o claimed 0 status 3\n");
  const std::string head = "libzarn_plugin.so: error: " + object + ": LTO object that no plug-in read (";
  ASSERT_EQ(result.err.rfind(head, 0), 0u) << result.err;
  size_t at = head.size();
  for (const std::string &part : c.parts) {
    const size_t found = result.err.find(part, at);
    EXPECT_NE(found, std::string::npos) << "\"" << part << "\" after offset " << at << " in " << result.err;
    if (found != std::string::npos) at = found + part.size();
  }
  EXPECT_EQ(result.err.back(), '\n');
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
}

const Unread kUnread[] = {
    {.name = "clang19_with_only_llvm14",
     .compiler = VOK_TEST_CLANG19,
     .options = kFullLto,
     .damage = false,
     .with14 = true,
     .with19 = false,
     .parts = {"LLVM bitcode from 'LLVM19.", "'); tried: llvm-14.so: ", "Producer: 'LLVM19.",
               "Reader: 'LLVM 14."}},
    {.name = "damaged_clang19",
     .compiler = VOK_TEST_CLANG19,
     .options = kFullLto,
     .damage = true,
     .with14 = true,
     .with19 = true,
     .parts = {"LLVM bitcode from 'LLVM19.", "'); tried: llvm-19.so: ", ", llvm-14.so: "}},
    {.name = "host_compiler_lto",
     .compiler = VOK_TEST_HOST_CC,
     .options = "-flto",
     .damage = false,
     .with14 = true,
     .with19 = true,
     .parts = {"object with another compiler's LTO data and no code); tried: none"}},
};

INSTANTIATE_TEST_SUITE_P(Objects, RealLtoUnread, ::testing::ValuesIn(kUnread),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Real ar and ranlib ----------------------------------------------------------

// The names in an archive's symbol index (the GNU "/" member: a big-endian
// count, that many offsets, then the names).
std::set<std::string> index_names(const std::string &archive) {
  std::set<std::string> names;
  if (archive.compare(0, 8, "!<arch>\n") != 0 || archive.size() < 68 || archive.compare(8, 2, "/ ") != 0)
    return names;
  const size_t size = std::strtoul(archive.substr(56, 10).c_str(), nullptr, 10);
  const std::string table = archive.substr(68, size);
  if (table.size() < 4) return names;
  const uint32_t count = (uint32_t{static_cast<unsigned char>(table[0])} << 24) |
                         (uint32_t{static_cast<unsigned char>(table[1])} << 16) |
                         (uint32_t{static_cast<unsigned char>(table[2])} << 8) |
                         static_cast<unsigned char>(table[3]);
  size_t at = 4 + 4 * size_t{count};
  for (uint32_t i = 0; i < count && at < table.size(); ++i) {
    const size_t end = table.find('\0', at);
    names.insert(table.substr(at, end - at));
    at = end == std::string::npos ? table.size() : end + 1;
  }
  return names;
}

class RealLtoTools : public RealLto {
 protected:
  void SetUp() override {
    RealLto::SetUp();
    if (IsSkipped()) return;
    if (VOK_TEST_SANITIZED)
      GTEST_SKIP() << "sanitizer build: the machine's ar cannot load a sanitized module";
    if (VOK_TEST_CROSS) {
      for (const char *tool : {"/tools/ar", "/tools/ranlib", "/tools/triplet"})
        if (!usable(kRoot + std::string(tool))) GTEST_SKIP() << "no " << kRoot << tool;
      if (!usable(VOK_TEST_EMULATOR)) GTEST_SKIP() << "no emulator for the root's tools";
      tools_target_ = vok_test::read_file(kRoot + std::string("/tools/triplet"));
      if (!tools_target_.empty() && tools_target_.back() == '\n') tools_target_.pop_back();
      ASSERT_FALSE(tools_target_.empty()) << kRoot << "/tools/triplet is empty";
    } else {
      for (const char *tool : {VOK_REAL_AR, VOK_REAL_RANLIB})
        if (!usable(tool)) GTEST_SKIP() << "no ar or ranlib found";
    }
  }

  // The command that runs a tool: the machine's in a native build, the
  // root's under the emulator in a cross build.
  static std::string tool(const char *native, const char *name) {
    if (!VOK_TEST_CROSS) return native;
    return std::string("'") + VOK_TEST_EMULATOR + "' -L '" + kRoot + "' '" + kRoot + "/tools/" + name + "'";
  }
  static std::string ar() { return tool(VOK_REAL_AR, "ar"); }
  static std::string ranlib() { return tool(VOK_REAL_RANLIB, "ranlib"); }

  // An object with plain code that the tools index by its symbols: the host
  // compiler's in a native build, clang's for the tools' target in a cross
  // build.
  std::string plain(const std::string &name, const std::string &function) {
    if (!VOK_TEST_CROSS) return compile(VOK_TEST_HOST_CC, "", name, function);
    return compile(VOK_TEST_CLANG14, "--target=" + tools_target_, name, function);
  }

  // Runs a shell command line with the channel descriptor 5 open on
  // dir/channel for appending and VOK_PLUGIN_REPORT=5 in the environment.
  vok_test::RunResult shell(const std::string &line) {
    vok_test::RunOptions options;
    options.launch = false;
    options.env["VOK_TRACE"] = std::nullopt;
    return vok_test::run_program(
        host_.dir().path(), "/bin/sh",
        {"-c", "exec 5>>'" + host_.dir().sub("channel") + "'; export VOK_PLUGIN_REPORT=5; " + line}, options);
  }
  std::string plugin() const { return host_.dir().sub("libzarn_plugin.so"); }

  std::string tools_target_;
};

TEST_F(RealLtoTools, MixedArchiveHasEveryFunctionInItsIndex) {
  ASSERT_TRUE(host_.stage(gold(true, true)));
  const std::string a14 = compile(VOK_TEST_CLANG14, kFullLto, "a14.o", "fa14");
  const std::string t14 = compile(VOK_TEST_CLANG14, kThinLto, "t14.o", "ft14");
  const std::string b19 = compile(VOK_TEST_CLANG19, kFullLto, "b19.o", "fb19");
  const std::string s = plain("s.o", "fs");
  const std::string lib = host_.dir().sub("lib.a");
  auto r = shell(ar() + " rcs --plugin '" + plugin() + "' '" + lib + "' '" + a14 + "' '" + t14 + "' '" + b19 +
                 "' '" + s + "'");
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(index_names(vok_test::read_file(lib)), (std::set<std::string>{"fa14", "ft14", "fb19", "fs"}));
  // The index made again by ranlib from an archive without one.
  const std::string bare = host_.dir().sub("bare.a");
  r = shell(ar() + " rcS --plugin '" + plugin() + "' '" + bare + "' '" + a14 + "' '" + b19 + "' '" + s +
            "' && " + ranlib() + " --plugin '" + plugin() + "' '" + bare + "'");
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(index_names(vok_test::read_file(bare)), (std::set<std::string>{"fa14", "fb19", "fs"}));
  EXPECT_EQ(vok_test::read_file(host_.dir().sub("channel")), "");
}

TEST_F(RealLtoTools, UnreadObjectsReachTheChannelWhateverArReturns) {
  ASSERT_TRUE(host_.stage(gold(true, false)));
  const std::string b19 = compile(VOK_TEST_CLANG19, kFullLto, "b19.o", "fb19");
  const std::string g = compile(VOK_TEST_HOST_CC, "-flto", "g.o", "fg");
  const std::string s = plain("s.o", "fs");
  const std::string lib = host_.dir().sub("lib.a");
  auto r = shell(ar() + " rcs --plugin '" + plugin() + "' '" + lib + "' '" + b19 + "' '" + g + "' '" + s +
                 "' && " + ranlib() + " --plugin '" + plugin() + "' '" + lib + "'");
  EXPECT_EQ(r.code(), 0) << "ar ignores the plug-in's failures; the channel carries them\n" << r.err;
  // What nobody read is missing from the index (bfd indexes the host
  // compiler's object by its plain symbols, a marker alone).
  const std::set<std::string> index = index_names(vok_test::read_file(lib));
  EXPECT_EQ(index.count("fs"), 1u);
  EXPECT_EQ(index.count("fb19") + index.count("fg"), 0u);
  const std::string channel = vok_test::read_file(host_.dir().sub("channel"));
  const std::string tail = ": LTO object that no plug-in read (LLVM bitcode from 'LLVM19.";
  const std::string gcc_tail =
      ": LTO object that no plug-in read (object with another compiler's LTO data and "
      "no code); tried: none\n";
  // ar reads the files themselves, ranlib the members.
  EXPECT_EQ(channel.find("libzarn_plugin.so: error: " + b19 + tail), 0u) << channel;
  for (const std::string &line :
       {"libzarn_plugin.so: error: " + g + gcc_tail, "libzarn_plugin.so: error: " + lib + "(b19.o)" + tail,
        "libzarn_plugin.so: error: " + lib + "(g.o)" + gcc_tail})
    EXPECT_NE(channel.find("\n" + line), std::string::npos) << line << "in\n" << channel;
  EXPECT_EQ(std::count(channel.begin(), channel.end(), '\n'), 4) << channel;
  EXPECT_EQ(r.err.find("libzarn_plugin.so"), std::string::npos) << r.err;
}

}  // namespace
