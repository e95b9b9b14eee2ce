// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// How libzarn_plugin.so hands objects to the real plug-ins, without a
// compiler: the test is the host (tests/plugin_host.h) and the real
// plug-ins are copies of the stand-in (tests/helpers/zarn_plugin.c) under
// the names of the configuration, which claim, refuse or pass over an
// object as markers in it tell them. Bitcode objects are crafted streams
// with a chosen producer (tests/plugin_testing.h). Checked: the order in
// which the plug-ins are asked, the hand-over after a refusal, loading only
// when needed, dangling and broken entries, the failure line on the
// channel or on standard error, and the trace lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "plugin_host.h"
#include "plugin_testing.h"
#include "testing.h"

namespace {

using vok_test::Entry;
using vok_test::EntryKind;
using vok_test::Offer;

// Failure lines start with this text. The archive and channel tests build their expected output
// from it, while the rows of kCases spell the whole line out.
constexpr const char *kFail = "libzarn_plugin.so: error: ";

std::string bitcode(const std::string &producer, const std::string &markers) {
  return vok_test::make_bitcode(producer) + markers;
}

// An empty .text next to a filled .gnu.lto_ section is what the failure line calls "another
// compiler's LTO data and no code". Both sections matter: plain() below differs by having code and
// no LTO section, and it is not treated as an LTO object.
std::string foreign_lto(const std::string &markers) {
  return vok_test::make_elf(true, false, {{".text", 0x6, 0}, {".gnu.lto_.symtab.0", 0, 16}}) + markers;
}

// The counterpart of foreign_lto(): code but no LTO data. Nobody claiming such an object is an
// ordinary result, reported with status 0 and no failure line.
std::string plain(const std::string &markers) {
  return vok_test::make_elf(true, false, {{".text", 0x6, 32}}) + markers;
}

// One row of the table: a configuration, one object, and the four records expected from offering
// it. The texts are compared whole, so an extra symbol, message or error line fails the row just
// as a missing one does.
struct DispatchCase {
  // Becomes the last part of the test's name, so it must be unique in the table and use only
  // letters, digits and underscores, as googletest requires.
  const char *name;
  // The order here is just the order in which files are created, not the order of asking:
  // others_after_llvm_in_name_order lists b-other.so before a-other.so and expects a-other.so to
  // be asked first.
  std::vector<Entry> entries;
  std::string object;   // the one file offered, named o.o
  // Names separated by single spaces, as asked() joins them; "" means that no copy got a claim
  // call.
  const char *asked;    // the stand-in copies asked, in order
  // Counted from the copies' own onload records, so an entry that cannot be loaded does not count:
  // dangling_entry_skipped_and_named has two entries and expects 1.
  int loaded;           // how many of them were loaded
  // Symbol lines come before the "claimed" line because the host logs them during the claim call
  // and the result after it. In this table status 3 goes together with a non-empty failure, and
  // status 0 with an empty one.
  const char *host;     // what the host saw (host.log)
  const char *failure;  // the failure line on standard error ("" none); <dir> is the test's directory
};

// Must stay above kCases, whose rows copy it: both are initialised at run time, in the order they
// are defined in this file.
const std::vector<Entry> kLlvm14_19_20 = {{"llvm-14.so"}, {"llvm-19.so"}, {"llvm-20.so"}};

// Expected order for bitcode: versions from the producer's upwards, oldest first, then lower ones,
// newest first, then other names alphabetically. Producer 17 with 14, 15 and 19 installed gives
// 19, 15, 14; with 14, 19 and 20, a refusal by 19 leads to 20. An unreadable producer gives 20,
// 19, 14. Objects that are not LLVM bitcode go to the other names alone. Each copy claims with a
// symbol of its own, such as f19 or f20, so the host log shows who took the object, and markers
// for copies that should not be asked expose a wrong order.
const DispatchCase kCases[] = {
    {.name = "bitcode_goes_to_oldest_not_older",
     .entries = kLlvm14_19_20,
     .object = bitcode("LLVM17.0.6", "zarn-claim:llvm-19.so=f19;zarn-claim:llvm-20.so=f20;"),
     .asked = "llvm-19.so",
     .loaded = 1,
     .host = "symbol f19\no.o claimed 1 status 0\n",
     .failure = ""},
    {.name = "same_version_first",
     .entries = kLlvm14_19_20,
     .object = bitcode("LLVM14.0.6", "zarn-claim:llvm-14.so=f14;zarn-claim:llvm-19.so=f19;"),
     .asked = "llvm-14.so",
     .loaded = 1,
     .host = "symbol f14\no.o claimed 1 status 0\n",
     .failure = ""},
    {.name = "refusal_hands_over_to_the_next_newer",
     .entries = kLlvm14_19_20,
     .object = bitcode("LLVM17.0.6", "zarn-error:llvm-19.so;zarn-claim:llvm-20.so=f20;"),
     .asked = "llvm-19.so llvm-20.so",
     .loaded = 2,
     .host = "symbol f20\no.o claimed 1 status 0\n",
     .failure = ""},
    {.name = "older_ones_newest_first_after_newer",
     .entries = {{"llvm-14.so"}, {"llvm-15.so"}, {"llvm-19.so"}},
     .object = bitcode("LLVM17.0.6", "zarn-claim:llvm-14.so=f14;"),
     .asked = "llvm-19.so llvm-15.so llvm-14.so",
     .loaded = 3,
     .host = "symbol f14\no.o claimed 1 status 0\n",
     .failure = ""},
    {.name = "unreadable_producer_newest_first",
     .entries = kLlvm14_19_20,
     .object = std::string("BC\xC0\xDE", 4) + std::string(40, '\xff') + "zarn-claim:llvm-14.so=f14;",
     .asked = "llvm-20.so llvm-19.so llvm-14.so",
     .loaded = 3,
     .host = "symbol f14\no.o claimed 1 status 0\n",
     .failure = ""},
    {.name = "others_after_llvm_in_name_order",
     .entries = {{"llvm-19.so"}, {"b-other.so"}, {"a-other.so"}},
     .object = bitcode("LLVM19.1.7", "zarn-claim:b-other.so=fb;"),
     .asked = "llvm-19.so a-other.so b-other.so",
     .loaded = 3,
     .host = "symbol fb\no.o claimed 1 status 0\n",
     .failure = ""},
    {.name = "foreign_lto_goes_to_others_only",
     .entries = {{"llvm-19.so"}, {"other.so"}},
     .object = foreign_lto("zarn-claim:other.so=fo;zarn-claim:llvm-19.so=f19;"),
     .asked = "other.so",
     .loaded = 1,
     .host = "symbol fo\no.o claimed 1 status 0\n",
     .failure = ""},
    {.name = "not_lto_loads_no_llvm_plugin",
     .entries = {{"llvm-14.so"}, {"llvm-19.so"}},
     .object = plain("zarn-claim:llvm-19.so=f19;"),
     .asked = "",
     .loaded = 0,
     .host = "o.o claimed 0 status 0\n",
     .failure = ""},
    {.name = "not_lto_offered_to_others",
     .entries = {{"llvm-19.so"}, {"other.so"}},
     .object = plain("zarn-claim:other.so=fo;"),
     .asked = "other.so",
     .loaded = 1,
     .host = "symbol fo\no.o claimed 1 status 0\n",
     .failure = ""},
    {.name = "not_lto_nobody_takes_is_no_failure",
     .entries = {{"other.so"}},
     .object = plain(""),
     .asked = "other.so",
     .loaded = 1,
     .host = "o.o claimed 0 status 0\n",
     .failure = ""},
    {.name = "nobody_reads_bitcode",
     .entries = {{"llvm-14.so"}},
     .object = bitcode("LLVM19.1.7", "zarn-error:llvm-14.so;"),
     .asked = "llvm-14.so",
     .loaded = 1,
     .host = "o.o claimed 0 status 3\n",
     .failure = "libzarn_plugin.so: error: <dir>/o.o: LTO object that no plug-in read (LLVM bitcode from "
                "'LLVM19.1.7'); tried: llvm-14.so: llvm-14.so refuses the object\n"},
    {.name = "not_claimed_without_message",
     .entries = {{"llvm-19.so"}},
     .object = bitcode("LLVM19.1.7", ""),
     .asked = "llvm-19.so",
     .loaded = 1,
     .host = "o.o claimed 0 status 3\n",
     .failure = "libzarn_plugin.so: error: <dir>/o.o: LTO object that no plug-in read (LLVM bitcode from "
                "'LLVM19.1.7'); tried: llvm-19.so: not claimed\n"},
    {.name = "no_configuration_at_all",
     .entries = {},
     .object = bitcode("LLVM19.1.7", ""),
     .asked = "",
     .loaded = 0,
     .host = "o.o claimed 0 status 3\n",
     .failure = "libzarn_plugin.so: error: <dir>/o.o: LTO object that no plug-in read (LLVM bitcode from "
                "'LLVM19.1.7'); tried: none\n"},
    {.name = "foreign_lto_nobody_reads",
     .entries = {{"llvm-19.so"}},
     .object = foreign_lto("zarn-claim:llvm-19.so=f19;"),
     .asked = "",
     .loaded = 0,
     .host = "o.o claimed 0 status 3\n",
     .failure = "libzarn_plugin.so: error: <dir>/o.o: LTO object that no plug-in read (object with another "
                "compiler's LTO data and no code); tried: none\n"},
    {.name = "damaged_bitcode_named_unreadable",
     .entries = {{"llvm-19.so"}},
     .object = std::string("BC\xC0\xDE", 4) + "zarn-error:llvm-19.so;",
     .asked = "llvm-19.so",
     .loaded = 1,
     .host = "o.o claimed 0 status 3\n",
     .failure =
         "libzarn_plugin.so: error: <dir>/o.o: LTO object that no plug-in read (LLVM bitcode, producer "
         "unreadable); tried: llvm-19.so: llvm-19.so refuses the object\n"},
    {.name = "dangling_entry_skipped_and_named",
     .entries = {{"llvm-19.so", EntryKind::dangling}, {"llvm-14.so"}},
     .object = bitcode("LLVM19.1.7", "zarn-claim:llvm-14.so=f14;"),
     .asked = "llvm-14.so",
     .loaded = 1,
     .host = "symbol f14\no.o claimed 1 status 0\n",
     .failure = ""},
    {.name = "dangling_and_refusing_in_the_failure_line",
     .entries = {{"llvm-19.so", EntryKind::dangling}, {"llvm-14.so"}},
     .object = bitcode("LLVM19.1.7", "zarn-error:llvm-14.so;"),
     .asked = "llvm-14.so",
     .loaded = 1,
     .host = "o.o claimed 0 status 3\n",
     .failure =
         "libzarn_plugin.so: error: <dir>/o.o: LTO object that no plug-in read (LLVM bitcode from "
         "'LLVM19.1.7'); tried: llvm-19.so: <dir>/libzarn_plugin.d/llvm-19.so: cannot open shared object "
         "file: No such file or directory, llvm-14.so: llvm-14.so refuses the object\n"},
    {.name = "garbage_entry_skipped",
     .entries = {{"llvm-19.so", EntryKind::garbage}, {"llvm-20.so"}},
     .object = bitcode("LLVM19.1.7", "zarn-claim:llvm-20.so=f20;"),
     .asked = "llvm-20.so",
     .loaded = 1,
     .host = "symbol f20\no.o claimed 1 status 0\n",
     .failure = ""},
    {.name = "hidden_entries_ignored",
     .entries = {{".llvm-19.so"}, {".other.so"}},
     .object = bitcode("LLVM19.1.7", "zarn-claim:.llvm-19.so=f19;zarn-claim:.other.so=fo;"),
     .asked = "",
     .loaded = 0,
     .host = "o.o claimed 0 status 3\n",
     .failure = "libzarn_plugin.so: error: <dir>/o.o: LTO object that no plug-in read (LLVM bitcode from "
                "'LLVM19.1.7'); tried: none\n"},
    {.name = "near_miss_names_are_other_plugins",
     .entries = {{"llvm-19"}, {"llvm-x.so"}},
     .object = bitcode("LLVM19.1.7", "zarn-claim:llvm-x.so=fx;"),
     .asked = "llvm-19 llvm-x.so",
     .loaded = 2,
     .host = "symbol fx\no.o claimed 1 status 0\n",
     .failure = ""},
};

// Cases print as their names (in test listings too).
void PrintTo(const DispatchCase &c, std::ostream *out) { *out << c.name; }

// Holds no state: each test body makes its own PluginHost, and with it its own directory, so rows
// cannot see each other's files.
class Dispatch : public ::testing::TestWithParam<DispatchCase> {};

// Counts the lines that begin with prefix; a match further inside a line does not count. For
// "onload a\nonload b\n" the scan starts lines at 0 and 9, finds both, then reaches 18, the size,
// and returns 2. Empty text gives 0.
size_t count_lines(const std::string &text, const std::string &prefix) {
  size_t count = 0;
  for (size_t at = 0; at < text.size();) {
    // compare() shortens the range at the end of the text, so a last line shorter than the prefix
    // is simply unequal.
    if (text.compare(at, prefix.size(), prefix) == 0) ++count;
    const size_t end = text.find('\n', at);
    // A last line without a newline has been counted by now. Going on would add 1 to npos, which
    // wraps to 0 and would start the scan again from the top without end.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return count;
}

vok_test::PluginHost make_host() { return vok_test::PluginHost(VOK_PLUGIN_PATH, VOK_STANDIN_PLUGIN); }

// Stages the row's configuration, offers o.o in a child process, then compares four independent
// records: the copies' claim log, their onload log, the host's log and the child's standard error.
TEST_P(Dispatch, AsksThePluginsInOrderAndReportsWhatNobodyRead) {
  const DispatchCase &c = GetParam();
  vok_test::PluginHost host = make_host();
  // The remaining steps build their paths from this directory, so the test stops here if it could
  // not be made.
  ASSERT_TRUE(host.dir().made());
  ASSERT_TRUE(host.stage(c.entries));
  ASSERT_TRUE(vok_test::write_file(host.dir().sub("o.o"), c.object));
  // Both logs lie beside libzarn_plugin.d, not in it, so they cannot be taken for configuration
  // entries.
  const std::string claims = host.dir().sub("claims.log"), onloads = host.dir().sub("onloads.log");
  // The two empty values unset their variables in the child. A trace setting or report descriptor
  // inherited from the caller would otherwise add lines to standard error or take the failure line
  // away from it.
  const vok_test::ChildResult result =
      host.run({{host.dir().sub("o.o")}}, {{"VOK_TEST_PLUGIN_CLAIMS", claims},
                                           {"VOK_TEST_PLUGIN_LOG", onloads},
                                           {"VOK_TRACE", ""},
                                           {"VOK_PLUGIN_REPORT", ""}});
  // The child exits with 0 only after the last file; 90 to 94 each mark a host step that failed,
  // for example 91 for dlopen and 93 for onload. The logs are complete only after a 0, so this
  // comes before the comparisons.
  ASSERT_TRUE(result.exited(0)) << result.status << "\n" << result.err;
  // asked() picks out the claim lines, so the other records in the same log, such as the tags
  // line, do not disturb the comparison.
  EXPECT_EQ(vok_test::asked(vok_test::read_file(claims)), c.asked);
  EXPECT_EQ(count_lines(vok_test::read_file(onloads), "onload "), static_cast<size_t>(c.loaded));
  EXPECT_EQ(host.host_log(), c.host);
  // The directory's path is known only at run time, so rows write <dir> and it is filled in here.
  // A row with an empty failure demands an empty standard error.
  EXPECT_EQ(result.err, vok_test::replace_all(c.failure, "<dir>", host.dir().path()));
}

// The lambda replaces googletest's numeric suffixes with the row names, so a single row can be
// picked by a readable filter.
INSTANTIATE_TEST_SUITE_P(Cases, Dispatch, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A plug-in is loaded once, however many objects it is offered, and the
// host's repeated onload calls register the claim hook each time.
TEST(DispatchLoading, LoadsEachPluginOnceAcrossObjects) {
  // The host opens and closes libzarn_plugin.so once per object, all in one child process. Four
  // objects therefore mean four rounds of dlopen, onload and dlclose, and the real plug-ins must
  // still be loaded just once.
  vok_test::PluginHost host = make_host();
  ASSERT_TRUE(host.stage({{"llvm-19.so"}, {"other.so"}}));
  for (const char *name : {"a.o", "b.o", "c.o"})
    ASSERT_TRUE(
        vok_test::write_file(host.dir().sub(name), bitcode("LLVM19.1.7", "zarn-claim:llvm-19.so=f;")));
  // Without markers and without LTO data, this object goes past llvm-19.so to other.so, which does
  // not take it.
  ASSERT_TRUE(vok_test::write_file(host.dir().sub("p.o"), plain("")));
  const std::string claims = host.dir().sub("claims.log"), onloads = host.dir().sub("onloads.log");
  // The plain object comes second, so llvm-19.so is used both before and after another plug-in
  // gets loaded.
  const auto result = host.run(
      {{host.dir().sub("a.o")}, {host.dir().sub("p.o")}, {host.dir().sub("b.o")}, {host.dir().sub("c.o")}},
      {{"VOK_TEST_PLUGIN_CLAIMS", claims}, {"VOK_TEST_PLUGIN_LOG", onloads}});
  ASSERT_TRUE(result.exited(0)) << result.err;
  // One name per object in the order offered: a.o, p.o, b.o, c.o. The repeated llvm-19.so shows
  // that it is asked again each time although it is loaded once.
  EXPECT_EQ(vok_test::asked(vok_test::read_file(claims)), "llvm-19.so other.so llvm-19.so llvm-19.so");
  EXPECT_EQ(count_lines(vok_test::read_file(onloads), "onload "), 2u);
  EXPECT_EQ(host.host_log(),
            "symbol f\na.o claimed 1 status 0\np.o claimed 0 status 0\nsymbol f\nb.o claimed 1 status 0\n"
            "symbol f\nc.o claimed 1 status 0\n");
}

// A real plug-in gets the host's vector with the registration of its claim
// hook and the message call replaced, and without the entries through which
// it could register hooks with the host directly (the new-input hook, and
// tags this plug-in does not know, such as a later claim-hook form).
TEST(DispatchLoading, RealPluginsGetTheHostVectorWithoutDirectHooks) {
  vok_test::PluginHost host = make_host();
  // Must be set before run(), which builds the vector from it. The four tags follow the host's own
  // four entries, each with a function that fails.
  host.extra_tags = {VOK_LDPT_REGISTER_NEW_INPUT_HOOK, VOK_LDPT_GET_VIEW, 35, VOK_LDPT_ADD_SYMBOLS_V2};
  ASSERT_TRUE(host.stage({{"llvm-19.so"}}));
  ASSERT_TRUE(vok_test::write_file(host.dir().sub("a.o"), bitcode("LLVM19.1.7", "zarn-error:llvm-19.so;")));
  const std::string claims = host.dir().sub("claims.log");
  const auto result = host.run({{host.dir().sub("a.o")}}, {{"VOK_TEST_PLUGIN_CLAIMS", claims}});
  ASSERT_TRUE(result.exited(0)) << result.err;
  // The host's order is kept: its four fixed entries, then the two extra tags that are passed on.
  // The replaced claim registration and message call keep their tags and places, so only the
  // new-input hook and 35 disappear from the list.
  const std::string tags = std::to_string(VOK_LDPT_MESSAGE) + " " + std::to_string(VOK_LDPT_API_VERSION) +
                           " " + std::to_string(VOK_LDPT_REGISTER_CLAIM_FILE_HOOK) + " " +
                           std::to_string(VOK_LDPT_ADD_SYMBOLS) + " " + std::to_string(VOK_LDPT_GET_VIEW) +
                           " " + std::to_string(VOK_LDPT_ADD_SYMBOLS_V2);
  EXPECT_EQ(vok_test::read_file(claims),
            "tags llvm-19.so " + tags + "\nclaim llvm-19.so " + host.dir().sub("a.o") + " 0\n");
  // The refusal's error message was recorded, not passed to the host.
  EXPECT_EQ(host.host_log(), "a.o claimed 0 status 3\n");
}

// The host's cleanup call reaches the real plug-ins that were loaded, and
// only those.
TEST(DispatchLoading, CleanupIsForwardedToTheLoadedPlugins) {
  vok_test::PluginHost host = make_host();
  // Adds the registration entry just before the terminating one, and makes the host call the
  // registered hook after the last file.
  host.offer_cleanup = true;
  // Three entries but one load: llvm-19.so matches the producer and claims at once, so the other
  // two are not reached and must not show up in the cleanup lines.
  ASSERT_TRUE(host.stage({{"llvm-14.so"}, {"llvm-19.so"}, {"other.so"}}));
  ASSERT_TRUE(vok_test::write_file(host.dir().sub("a.o"), bitcode("LLVM19.1.7", "zarn-claim:llvm-19.so=f;")));
  const std::string claims = host.dir().sub("claims.log");
  const auto result = host.run({{host.dir().sub("a.o")}}, {{"VOK_TEST_PLUGIN_CLAIMS", claims}});
  ASSERT_TRUE(result.exited(0)) << result.err;
  const std::string log = vok_test::read_file(claims);
  // Drops the tags line in front of the first claim. If there were no claim line, npos + 1 wraps
  // to 0 and the whole log is compared, so the test fails with the full text on display.
  EXPECT_EQ(log.substr(log.find("\nclaim ") + 1),
            "claim llvm-19.so " + host.dir().sub("a.o") + " 0\ncleanup llvm-19.so\n");
  // The host calls the hook after it has closed the plug-in for the last time, so the hook has to
  // remain callable beyond that dlclose.
  EXPECT_EQ(host.host_log(), "symbol f\na.o claimed 1 status 0\ncleanup status 0\n");
}

// ---- Archive members --------------------------------------------------------------

TEST(DispatchNames, ArchiveMembersAreNamedArchiveOfMember) {
  vok_test::PluginHost host = make_host();
  // An empty configuration makes each object fail with "tried: none", which brings its name out in
  // a failure line.
  ASSERT_TRUE(host.stage({}));
  // Filled by make_archive() with the position of each member's contents, which is what the host
  // passes as the object's offset.
  std::vector<uint64_t> at;
  const std::string member = bitcode("LLVM19.1.7", "");
  // The third object lies inside a member, where no member header is: it
  // is named by its offset.
  ASSERT_TRUE(vok_test::write_file(
      host.dir().sub("lib.a"),
      vok_test::make_archive({{"a.o", member}, {"verylongmembername_b.o", member}, {"c.o", "pad." + member}},
                             &at)));
  const std::string lib = host.dir().sub("lib.a");
  // The size has to be given: the default of -1 would stretch each object to the end of the
  // archive. It also fits the third object, where the offset skips the four bytes of "pad." and
  // exactly the bitcode remains.
  const int64_t size = static_cast<int64_t>(member.size());
  // The labels are needed because all three offers share the base name lib.a and would look the
  // same in host.log.
  const auto result = host.run({{lib, static_cast<int64_t>(at[0]), size, "a"},
                                {lib, static_cast<int64_t>(at[1]), size, "b"},
                                {lib, static_cast<int64_t>(at[2]) + 4, size, "c"}});
  ASSERT_TRUE(result.exited(0)) << result.err;
  const std::string tail =
      ": LTO object that no plug-in read (LLVM bitcode from 'LLVM19.1.7'); tried: none\n";
  // The long member name has 22 characters, more than the 16 of an ar header's name field, so it
  // must be found through the archive's long-name form. The number after @ counts from the start
  // of the archive, not of the member.
  EXPECT_EQ(result.err, std::string(kFail) + lib + "(a.o)" + tail + kFail + lib + "(verylongmembername_b.o)" +
                            tail + kFail + lib + "(@" + std::to_string(at[2] + 4) + ")" + tail);
  EXPECT_EQ(host.host_log(), "a claimed 0 status 3\nb claimed 0 status 3\nc claimed 0 status 3\n");
}

// ---- The failure channel ------------------------------------------------------------

struct ChannelCase {
  const char *name;
  const char *report;  // VOK_PLUGIN_REPORT: "<w>" a writable descriptor, "<r>" a read-only one, or as is
  bool to_channel;     // the lines go to the descriptor, nothing to standard error
};

// Only the first row reaches the descriptor; the others must fall back to standard error. The
// "<w>x" row names a descriptor that is really open and writable, so it fails if the number is
// accepted without looking at what follows it. The "63" row relies on that descriptor not being
// open in the child.
const ChannelCase kChannelCases[] = {
    {.name = "writable_descriptor", .report = "<w>", .to_channel = true},
    {.name = "read_only_descriptor", .report = "<r>", .to_channel = false},
    {.name = "closed_descriptor", .report = "63", .to_channel = false},
    {.name = "not_a_number", .report = "five", .to_channel = false},
    {.name = "number_with_tail", .report = "<w>x", .to_channel = false},
    {.name = "unset", .report = "", .to_channel = false},
};

// Cases print as their names (in test listings too).
void PrintTo(const ChannelCase &c, std::ostream *out) { *out << c.name; }

class Channel : public ::testing::TestWithParam<ChannelCase> {};

// Two failing objects with a plain one between them: the two lines must arrive together, in order,
// at one place, and the plain object must add nothing.
TEST_P(Channel, FailureLinesGoToTheNamedDescriptorElseToStandardError) {
  const ChannelCase &c = GetParam();
  vok_test::PluginHost host = make_host();
  ASSERT_TRUE(host.stage({{"llvm-14.so"}}));
  ASSERT_TRUE(vok_test::write_file(host.dir().sub("a.o"), bitcode("LLVM19.1.7", "zarn-error:llvm-14.so;")));
  ASSERT_TRUE(vok_test::write_file(host.dir().sub("g.o"), foreign_lto("")));
  ASSERT_TRUE(vok_test::write_file(host.dir().sub("p.o"), plain("")));
  const std::string channel = host.dir().sub("channel");
  // Created empty beforehand because the child opens it without O_CREAT, and because the fallback
  // rows expect to read back an empty file.
  ASSERT_TRUE(vok_test::write_file(channel, ""));
  const std::string report = c.report;
  // The callback runs in the child after the listed variables are set and before the plug-in is
  // loaded. VOK_PLUGIN_REPORT is not in the list because its value may be a descriptor number that
  // exists only once the child has opened the file.
  const auto result =
      host.run({{host.dir().sub("a.o")}, {host.dir().sub("p.o")}, {host.dir().sub("g.o")}},
               {{"VOK_TEST_PLUGIN_CLAIMS", host.dir().sub("claims.log")}, {"VOK_TRACE", ""}}, [&] {
                 // In the child: the descriptor, then the variable naming it.
                 const bool writable = report.rfind("<w>", 0) == 0, readable = report.rfind("<r>", 0) == 0;
                 // Rows without a placeholder, such as "63" and "five", are used unchanged.
                 std::string value = report;
                 if (writable || readable) {
                   // The descriptor stays open on purpose, since the plug-in is to write to it
                   // later in this process. O_APPEND puts each line at the end of the file.
                   const int fd = open(channel.c_str(), writable ? O_WRONLY | O_APPEND : O_RDONLY);
                   // A code outside the host's own 90 to 94, so this failure can be told from
                   // theirs.
                   if (fd < 0) _exit(95);
                   // Cuts off the three characters of the placeholder and keeps the rest. If
                   // open() returns 5, "<w>" becomes "5" and "<w>x" becomes "5x".
                   value = std::to_string(fd) + report.substr(3);
                 }
                 // Unsetting differs from setting an empty value, and it also removes a value
                 // inherited from the caller.
                 if (value.empty())
                   unsetenv("VOK_PLUGIN_REPORT");
                 else
                   setenv("VOK_PLUGIN_REPORT", value.c_str(), 1);
               });
  ASSERT_TRUE(result.exited(0)) << result.err;
  // One line each for a.o and g.o in the order offered. The foreign object says "tried: none"
  // although llvm-14.so is installed, because LLVM plug-ins are not asked about it.
  const std::string lines =
      std::string(kFail) + host.dir().sub("a.o") +
      ": LTO object that no plug-in read (LLVM bitcode from 'LLVM19.1.7'); tried: llvm-14.so: "
      "llvm-14.so refuses the object\n" +
      kFail + host.dir().sub("g.o") +
      ": LTO object that no plug-in read (object with another compiler's LTO data and no "
      "code); tried: none\n";
  // Both places are checked in each row, so a line written to both, or to neither, is caught.
  EXPECT_EQ(vok_test::read_file(channel), c.to_channel ? lines : "");
  EXPECT_EQ(result.err, c.to_channel ? "" : lines);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, Channel, ::testing::ValuesIn(kChannelCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Trace ------------------------------------------------------------------------

TEST(DispatchTrace, OneLinePerObjectAndRefusalWhenSet) {
  // The empty value makes run() unset the variable, so the second round shows that the same
  // objects leave standard error empty without tracing.
  for (const char *trace : {"1", ""}) {
    SCOPED_TRACE(std::string("VOK_TRACE=") + trace);
    // Each round needs a new host: stage() copies without overwriting and would fail in a
    // directory that already holds libzarn_plugin.so.
    vok_test::PluginHost host = make_host();
    ASSERT_TRUE(host.stage({{"llvm-14.so"}, {"llvm-19.so"}}));
    ASSERT_TRUE(vok_test::write_file(
        host.dir().sub("a.o"), bitcode("LLVM14.0.6", "zarn-error:llvm-14.so;zarn-claim:llvm-19.so=f;")));
    ASSERT_TRUE(vok_test::write_file(host.dir().sub("p.o"), plain("")));
    const auto result =
        host.run({{host.dir().sub("a.o")}, {host.dir().sub("p.o")}},
                 {{"VOK_TEST_PLUGIN_CLAIMS", host.dir().sub("claims.log")}, {"VOK_TRACE", trace}});
    ASSERT_TRUE(result.exited(0)) << result.err;
    const std::string prefix = "libzarn_plugin.so: trace: ";
    // Three lines for two objects: a.o gets one for the refusal and one for the plug-in that read
    // it, p.o gets one. No failure line is due, because a.o was claimed in the end and p.o holds
    // no LTO data. The entry is a plain copy, so the path in brackets is the entry's own.
    const std::string expected =
        *trace == '\0'
            ? ""
            : prefix + host.dir().sub("a.o") + ": llvm-14.so refused: llvm-14.so refuses the object\n" +
                  prefix + host.dir().sub("a.o") + ": read by llvm-19.so (" + host.config("llvm-19.so") +
                  ")\n" + prefix + host.dir().sub("p.o") + ": not an LTO object\n";
    EXPECT_EQ(result.err, expected);
  }
}

// The trace names the file a link in the configuration resolves to.
TEST(DispatchTrace, ReadByNamesTheResolvedPath) {
  vok_test::PluginHost host = make_host();
  // Makes libzarn_plugin.d without entries; the link below can only be created once that directory
  // exists.
  ASSERT_TRUE(host.stage({}));
  std::error_code ec;
  // The copy lies outside the configuration directory, so it is reachable only through the link.
  // The error_code form reports a failure through ec instead of throwing.
  std::filesystem::copy_file(VOK_STANDIN_PLUGIN, host.dir().sub("real-19.so"), ec);
  ASSERT_FALSE(ec);
  std::filesystem::create_symlink(host.dir().sub("real-19.so"), host.config("llvm-19.so"), ec);
  ASSERT_FALSE(ec);
  ASSERT_TRUE(vok_test::write_file(host.dir().sub("a.o"), bitcode("LLVM19.1.7", "zarn-claim:llvm-19.so=f;")));
  // The value "yes" turns tracing on just as "1" does in the test above.
  const auto result =
      host.run({{host.dir().sub("a.o")}},
               {{"VOK_TEST_PLUGIN_CLAIMS", host.dir().sub("claims.log")}, {"VOK_TRACE", "yes"}});
  ASSERT_TRUE(result.exited(0)) << result.err;
  // The line carries both names: the entry as configured, then in brackets the file behind the
  // link.
  EXPECT_EQ(result.err, "libzarn_plugin.so: trace: " + host.dir().sub("a.o") + ": read by llvm-19.so (" +
                            host.dir().sub("real-19.so") + ")\n");
}

}  // namespace
