// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Tests of the argument vectors: splitting, writing, copying, counting and
// freeing, and the expansion of @file arguments.
#include "vok/argv/argv.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing.h"
#include "vok/argv/tuning.h"
#include "vok/support/support.h"

// ---- Injected read and write faults ------------------------------------------
//
// fread, read and write are wrapped at link time (tests/argv.cmake). While
// armed, the reads of one chosen file are counted, and fail from the n-th
// call on as an I/O error would: fread's through a stream whose descriptor
// is replaced by one of a directory, so that the C library's own read fails
// and sets the error indicator; read's with EIO. While armed, the writes to
// one chosen file are cut short and interrupted in turns.
namespace read_faults {
bool armed = false;
dev_t device = 0;
ino_t inode = 0;
int calls = 0;
int fail_from = 0;  // 0: count only
size_t bytes = 0;   // read so far
}  // namespace read_faults

namespace write_faults {
bool armed = false;
dev_t device = 0;
ino_t inode = 0;
int calls = 0;
}  // namespace write_faults

namespace {

bool is_file(int fd, dev_t device, ino_t inode) {
  struct stat status;
  return fstat(fd, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

// Whether this read of fd is to fail; counts it when it reads the chosen file.
bool read_fails(int fd) {
  if (!read_faults::armed || !is_file(fd, read_faults::device, read_faults::inode)) return false;
  return ++read_faults::calls >= read_faults::fail_from && read_faults::fail_from > 0;
}

}  // namespace

extern "C" size_t __real_fread(void *buffer, size_t size, size_t count, FILE *stream);
extern "C" size_t __wrap_fread(void *buffer, size_t size, size_t count, FILE *stream) {
  if (read_fails(fileno(stream))) {
    const int directory = open("/", O_RDONLY | O_DIRECTORY);
    dup2(directory, fileno(stream));
    close(directory);
  }
  return __real_fread(buffer, size, count, stream);
}

extern "C" ssize_t __real_read(int fd, void *buffer, size_t size);
extern "C" ssize_t __wrap_read(int fd, void *buffer, size_t size) {
  if (read_fails(fd)) {
    errno = EIO;
    return -1;
  }
  const ssize_t got = __real_read(fd, buffer, size);
  if (got > 0 && read_faults::armed && is_file(fd, read_faults::device, read_faults::inode))
    read_faults::bytes += static_cast<size_t>(got);
  return got;
}

// Every other write to the chosen file is interrupted before it writes;
// the others write at most 3 bytes.
extern "C" ssize_t __real_write(int fd, const void *buffer, size_t size);
extern "C" ssize_t __wrap_write(int fd, const void *buffer, size_t size) {
  if (write_faults::armed && is_file(fd, write_faults::device, write_faults::inode)) {
    if (++write_faults::calls % 2 == 1) {
      errno = EINTR;
      return -1;
    }
    size = std::min<size_t>(size, 3);
  }
  return __real_write(fd, buffer, size);
}

namespace {

using Args = std::vector<std::string>;

// Arms the read failure for the file at path from its fail_from-th fread
// or read on (0: the reads are only counted), for as long as the object
// lives.
class FailingReads {
 public:
  FailingReads(const std::string &path, int fail_from) {
    struct stat status;
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    read_faults::device = status.st_dev;
    read_faults::inode = status.st_ino;
    read_faults::calls = 0;
    read_faults::bytes = 0;
    read_faults::fail_from = fail_from;
    read_faults::armed = true;
  }
  ~FailingReads() { read_faults::armed = false; }
  FailingReads(const FailingReads &) = delete;
  FailingReads &operator=(const FailingReads &) = delete;
};

Args to_args(char *const *vector) {
  Args out;
  for (; *vector != nullptr; ++vector) out.emplace_back(*vector);
  return out;
}

// A vector made by the library, released with argv_free.
struct Owned {
  ArgVector v;
  explicit Owned(ArgVector vector) : v(vector) {}
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
  ~Owned() { argv_free(v); }
};

// A writable vector of copies of args, backed by the test (not the heap
// functions the library frees with).
class Entry {
 public:
  explicit Entry(const Args &args) : strings_(args) {
    for (auto &s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  char **data() { return pointers_.data(); }
  int count() const { return static_cast<int>(strings_.size()); }

 private:
  std::vector<std::string> strings_;
  std::vector<char *> pointers_;
};

std::string quoted(const std::string &s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

std::string describe(const Args &args) {
  std::string out = "{";
  for (size_t i = 0; i < args.size(); ++i) out += (i ? ", \"" : "\"") + quoted(args[i]) + "\"";
  return out + "}";
}

// What argv_write puts on a stream, or nullopt when it returned 1.
std::optional<std::string> written(const Args &args) {
  Entry entry(args);
  char *buf = nullptr;
  size_t len = 0;
  FILE *stream = open_memstream(&buf, &len);
  EXPECT_NE(stream, nullptr);
  const int result = argv_write(entry.data(), stream);
  std::fclose(stream);
  std::string out(buf, len);
  std::free(buf);
  if (result != 0) return std::nullopt;
  return out;
}

size_t slots_of(const void *array) { return malloc_usable_size(const_cast<void *>(array)) / sizeof(char *); }

// ---- Splitting -----------------------------------------------------------

struct SplitCase {
  const char *name;
  std::string text;
  Args expected;
};

class SplitTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTable, GivesTheArguments) {
  const SplitCase &c = GetParam();
  Owned result(argv_split(c.text.c_str()));
  ASSERT_NE(result.v, nullptr);
  EXPECT_EQ(to_args(result.v), c.expected) << "text \"" << quoted(c.text) << "\"";
  EXPECT_EQ(argv_count(result.v), static_cast<int>(c.expected.size()));
}

const SplitCase split_cases[] = {
    {"Empty", "", {}},
    {"OnlyWhitespace", " \t\n\v\f\r ", {}},
    {"RunsOfSpaces", "  a  b  ", {"a", "b"}},
    {"EmptySingleQuotes", "''", {""}},
    {"EmptyDoubleQuotes", "\"\"", {""}},
    {"WordAndEmpty", "a ''", {"a", ""}},
    {"DoubleQuotedMiddle", "a\"b c\"d", {"ab cd"}},
    {"SingleQuotedMiddle", "a'b c'd", {"ab cd"}},
    {"EscapedSpace", "a\\ b", {"a b"}},
    {"LineContinuation", "a\\\nb", {"ab"}},
    {"ContinuationThenSpace", "x\\\n y", {"x", "y"}},
    {"DoubleEscapesDollar", "\"a\\$b\"", {"a$b"}},
    {"DoubleEscapesBacktick", "\"a\\`b\"", {"a`b"}},
    {"DoubleEscapesQuote", "\"a\\\"b\"", {"a\"b"}},
    {"DoubleEscapesBackslash", "\"a\\\\b\"", {"a\\b"}},
    {"DoubleKeepsOtherBackslash", "\"a\\qb\"", {"a\\qb"}},
    {"DoubleContinuation", "\"a\\\nb\"", {"ab"}},
    // Only $ ` " \ LF and the end escape inside double quotes; before
    // anything else, whitespace and the single quote included, the
    // backslash is kept.
    {"DoubleKeepsBackslashBeforeSpace", "\"a\\ b\"", {"a\\ b"}},
    {"DoubleKeepsBackslashBeforeTab", "\"a\\\tb\"", {"a\\\tb"}},
    {"DoubleKeepsBackslashBeforeApostrophe", "\"a\\'b\"", {"a\\'b"}},
    {"DoubleKeepsBackslashBeforeHighByte", "\"a\\\xff\"", {"a\\\xff"}},
    // An escape returns to the state it came from: still inside the double
    // quotes (the space is kept), or outside them (the space splits).
    {"DoubleEscapeStaysInDouble", "\"a\\\"b c\"", {"a\"b c"}},
    {"DoubleContinuationStaysInDouble", "\"a\\\n b\"", {"a b"}},
    {"DoubleEscapedBackslashThenClose", "\"a\\\\\" b", {"a\\", "b"}},
    {"PlainEscapeStaysInPlain", "a\\\"b c", {"a\"b", "c"}},
    {"LoneContinuation", "\\\n", {""}},
    {"DoubleKeepsWhitespace", "\"a \t\nb\"", {"a \t\nb"}},
    {"SingleKeepsBackslash", "'a\\b'", {"a\\b"}},
    {"SingleKeepsTrailingBackslash", "'a\\", {"a\\"}},
    {"SingleKeepsLineFeed", "'a\nb'", {"a\nb"}},
    {"ApostropheInDouble", "\"it's\"", {"it's"}},
    {"DoubleQuotesInSingle", "'say \"x\"'", {"say \"x\""}},
    {"TrailingBackslash", "a\\", {"a"}},
    {"TrailingBackslashInDouble", "\"a\\", {"a"}},
    {"LoneBackslash", "\\", {""}},
    {"UnclosedSingle", "'abc", {"abc"}},
    {"UnclosedDouble", "\"abc", {"abc"}},
    {"CarriageReturn", "a\rb", {"a", "b"}},
    {"VerticalTab", "a\vb", {"a", "b"}},
    {"FormFeed", "a\fb", {"a", "b"}},
    {"Tab", "a\tb", {"a", "b"}},
    {"HighBytes", "\x80\xff q", {"\x80\xff", "q"}},
    {"EscapedHighByte", "\\\xff", {"\xff"}},
    {"ControlBytesArePlain", "\x01\x1f\x7f", {"\x01\x1f\x7f"}},
    {"NoCommentsOrVariables", "#x $HOME `y`", {"#x", "$HOME", "`y`"}},
    {"QuotesJoinOneArgument", "'a'\"b\"\\c", {"abc"}},
    {"EmptyQuotesBetweenWords", "a '' \"\" b", {"a", "", "", "b"}},
};

INSTANTIATE_TEST_SUITE_P(Argv, SplitTable, ::testing::ValuesIn(split_cases),
                         [](const ::testing::TestParamInfo<SplitCase> &info) { return info.param.name; });

TEST(ArgvSplit, NullTextGivesNull) { EXPECT_EQ(argv_split(nullptr), nullptr); }

TEST(ArgvSplit, LeavesTheTextUnchanged) {
  const char text[] = "a\\ b 'c d' \"e\\\"f\"";
  std::string before(text);
  Owned result(argv_split(text));
  EXPECT_EQ(std::string(text), before);
  EXPECT_EQ(to_args(result.v), (Args{"a b", "c d", "e\"f"}));
}

// The array starts at 8 slots and doubles before the argument that would
// leave fewer than two free slots: 7 arguments fit in 8, the 8th makes 16,
// the 16th makes 32.
TEST(ArgvSplit, SlotsGrowByDoublingFromEight) {
  struct {
    int arguments;
    size_t slots;
  } const cases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 16}, {15, 16}, {16, 32}, {20, 32}, {31, 32}, {32, 64}};
  for (const auto &c : cases) {
    std::string text;
    for (int i = 0; i < c.arguments; ++i) text += "a" + std::to_string(i) + " ";
    Owned result(argv_split(text.c_str()));
    ASSERT_NE(result.v, nullptr);
    EXPECT_EQ(argv_count(result.v), c.arguments);
    EXPECT_EQ(result.v[c.arguments], nullptr);
    // The usable size is at least what was asked for and, for these sizes,
    // less than twice that; any other slot count lands outside the range.
    EXPECT_GE(slots_of(result.v), c.slots) << c.arguments << " arguments";
    EXPECT_LT(slots_of(result.v), 2 * c.slots) << c.arguments << " arguments";
  }
}

TEST(ArgvSplit, LongArgumentsAndManyOfThem) {
  std::string big(200000, 'x');
  big[1234] = 'y';
  std::string text = "  " + big + "\n'" + big + " z'\n";
  for (int i = 0; i < 5000; ++i) text += "w" + std::to_string(i) + "\t";
  Owned result(argv_split(text.c_str()));
  ASSERT_EQ(argv_count(result.v), 5002);
  EXPECT_EQ(std::string(result.v[0]), big);
  EXPECT_EQ(std::string(result.v[1]), big + " z");
  EXPECT_STREQ(result.v[5001], "w4999");
  // Each string is copied at its exact length, not at the scratch size.
  EXPECT_LT(malloc_usable_size(result.v[2]), 64u);
}

// The splitter reads ordinary bytes several at a time, so a byte with a
// meaning must be found wherever it falls in such a group, and near the end
// of the text too. Each piece stands between a run of k and a run of m
// ordinary bytes, for every k and m up to 20, outside quotes or inside
// double quotes.
TEST(ArgvSplit, SpecialBytesAtEveryOffset) {
  const struct {
    const char *name;
    bool in_double;    // the runs and the piece inside double quotes
    std::string text;  // the piece between the runs
    std::string kept;  // what it adds to the argument
    bool splits;       // whether it ends the argument instead
  } pieces[] = {
      {"space", false, " ", "", true},
      {"tab and line feed", false, "\t\n", "", true},
      {"escaped space", false, "\\ ", " ", false},
      {"line continuation", false, "\\\n", "", false},
      {"single quotes", false, "'x \"y'", "x \"y", false},
      {"double quotes", false, "\"x \\\"y\\q'\"", "x \"y\\q'", false},
      {"control bytes", false, "\x01\x1f\x7f", "\x01\x1f\x7f", false},
      {"high bytes", false, "\x80\xdc\xff", "\x80\xdc\xff", false},
      {"unclosed double quote", false, "\"x y", "x y", false},
      {"unclosed single quote", false, "'x y", "x y", false},
      {"escaped quote in double", true, "\\\"", "\"", false},
      {"escaped backslash in double", true, "\\\\", "\\", false},
      {"kept backslash in double", true, "\\q", "\\q", false},
      {"whitespace and apostrophe in double", true, " \t\n'", " \t\n'", false},
      {"continuation in double", true, "\\\n", "", false},
      {"closed and reopened", true, "\"\"", "", false},
  };
  for (const auto &piece : pieces) {
    for (size_t k = 0; k <= 20; ++k) {
      for (size_t m = 0; m <= 20; ++m) {
        const std::string before(k, 'a'), after(m, 'b');
        const std::string quote = piece.in_double ? "\"" : "";
        Args expected;
        if (!piece.splits) {
          expected.push_back(before + piece.kept + after);
        } else {
          if (k != 0) expected.push_back(before);
          if (m != 0) expected.push_back(after);
        }
        Owned result(argv_split((quote + before + piece.text + after + quote).c_str()));
        ASSERT_EQ(to_args(result.v), expected) << piece.name << ", " << k << " + " << m << " ordinary bytes";
      }
    }
  }
}

// ---- Writing -------------------------------------------------------------

struct WriteCase {
  const char *name;
  Args args;
  std::string bytes;
};

TEST(ArgvWrite, WritesTheExactBytes) {
  const WriteCase cases[] = {
      {"example", {"a b", "", "it's"}, "a\\ b\n\"\"\nit\\'s\n"},
      {"empty vector", {}, ""},
      {"escaped bytes", {"\t\v\f\r \"'\\"}, "\\\t\\\v\\\f\\\r\\ \\\"\\'\\\\\n"},
      {"unescaped bytes", {"$`#@\x01\x7f\x80\xff"}, "$`#@\x01\x7f\x80\xff\n"},
      {"line feed inside", {"lf\nx"}, "lf'\n'x\n"},
      {"only line feeds", {"\n", "\n\n"}, "'\n'\n'\n''\n'\n"},
      // The escaped piece fills the writer's stack buffer to its last byte.
      {"one piece of line feeds",
       {std::string(256, '\n')},
       [] {
         std::string text;
         for (int i = 0; i < 256; ++i) text += "'\n'";
         return text + "\n";
       }()},
      {"a piece and a byte of line feeds",
       {std::string(257, '\n')},
       [] {
         std::string text;
         for (int i = 0; i < 257; ++i) text += "'\n'";
         return text + "\n";
       }()},
      {"empty arguments", {"", ""}, "\"\"\n\"\"\n"},
  };
  for (const WriteCase &c : cases) {
    EXPECT_EQ(written(c.args), std::optional<std::string>(c.bytes)) << c.name;
  }
}

TEST(ArgvWrite, NullStreamFailsWithoutReadingTheVector) {
  // Reading this vector would crash.
  char *bogus[] = {reinterpret_cast<char *>(std::uintptr_t{16}), nullptr};
  EXPECT_EQ(argv_write(bogus, nullptr), 1);
}

TEST(ArgvWrite, NullVectorFailsWithoutWriting) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *stream = open_memstream(&buf, &len);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(argv_write(nullptr, stream), 1);
  std::fclose(stream);
  EXPECT_EQ(len, 0u);
  std::free(buf);
}

// An unbuffered stream that takes `budget` bytes and then fails every
// write, recording what it took and whether anything came after the
// failure.
struct FailingSink {
  size_t budget;
  std::string accepted;
  bool failed = false;
  int calls_after_failure = 0;

  static ssize_t write(void *cookie, const char *buf, size_t size) {
    auto *self = static_cast<FailingSink *>(cookie);
    if (self->failed) {
      ++self->calls_after_failure;
      errno = EIO;
      return 0;
    }
    size_t take = std::min(size, self->budget - self->accepted.size());
    self->accepted.append(buf, take);
    if (take < size) {
      self->failed = true;
      errno = EIO;
    }
    return static_cast<ssize_t>(take);
  }
};

TEST(ArgvWrite, StopsAtTheFirstFailingOutputCall) {
  // Covers an escaped byte (two calls), the empty argument's quotes (one
  // call of two bytes) and a line feed inside an argument (three calls).
  const Args args = {"a b", "", "it's", "l\nf"};
  const std::string full = "a\\ b\n\"\"\nit\\'s\nl'\n'f\n";
  ASSERT_EQ(written(args), std::optional<std::string>(full));

  for (size_t budget = 0; budget <= full.size(); ++budget) {
    SCOPED_TRACE("failing after " + std::to_string(budget) + " bytes");
    FailingSink sink{budget, {}};
    cookie_io_functions_t functions{};
    functions.write = &FailingSink::write;
    FILE *stream = fopencookie(&sink, "w", functions);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(setvbuf(stream, nullptr, _IONBF, 0), 0);

    Entry entry(args);
    const int result = argv_write(entry.data(), stream);
    const FailingSink seen = sink;
    std::fclose(stream);

    EXPECT_EQ(result, budget < full.size() ? 1 : 0);
    EXPECT_EQ(seen.accepted, full.substr(0, budget));
    EXPECT_EQ(seen.calls_after_failure, 0);
  }
}

// ---- argv_write against a reference writer on failing streams -------------
//
// The library's writer must give every stream what the plain writer below
// gives it: the same bytes, a failure seen (by the writer's result or by
// closing the stream) at the same point, and no write call after the first
// that failed. How the calls cut the text is the writer's own business.
// Compared on streams that take N bytes and then fail, for every stdio
// buffer size from 0 (unbuffered) to 4,096 bytes.

using Writer = int (*)(char *const *, FILE *);

bool escaped_when_written(unsigned char c) {
  return c != '\0' && std::strchr(" \t\n\v\f\r\"'\\", c) != nullptr;
}

// The format put byte by byte with fputc. The reference checks every call;
// with check_backslash false it is one of the wrong writers below, which
// goes on after a backslash that could not be put.
template <bool check_backslash = true>
int plain_write(char *const *vector, FILE *stream) {
  if (stream == nullptr || vector == nullptr) return 1;
  for (; *vector != nullptr; ++vector) {
    const auto *arg = reinterpret_cast<const unsigned char *>(*vector);
    for (const unsigned char *p = arg; *p != '\0'; ++p) {
      if (*p == '\n') {
        if (std::fputc('\'', stream) == EOF || std::fputc('\n', stream) == EOF ||
            std::fputc('\'', stream) == EOF)
          return 1;
        continue;
      }
      if (escaped_when_written(*p) && std::fputc('\\', stream) == EOF && check_backslash) return 1;
      if (std::fputc(*p, stream) == EOF) return 1;
    }
    if (*arg == '\0' && std::fputs("\"\"", stream) == EOF) return 1;
    if (std::fputc('\n', stream) == EOF) return 1;
  }
  return 0;
}

constexpr Writer reference_write = plain_write<>;

// A write function for fopencookie that takes `budget` bytes in all and
// then fails; it logs the bytes offered by every call.
struct BudgetSink {
  size_t budget;
  std::string taken;
  std::vector<std::string> calls;

  static ssize_t write(void *cookie, const char *buf, size_t size) {
    auto *self = static_cast<BudgetSink *>(cookie);
    self->calls.emplace_back(buf, size);
    const size_t take = std::min(size, self->budget - self->taken.size());
    self->taken.append(buf, take);
    if (take < size) errno = ENOSPC;
    return static_cast<ssize_t>(take);
  }
};

// Everything a stream and its caller can see of one write.
struct Outcome {
  int result = -1;            // the writer's
  size_t calls_in_write = 0;  // write calls made before the writer returned
  bool error_flag = false;    // ferror just after
  int close_result = -1;      // fclose, which flushes what is left
  std::string taken;
  std::vector<std::string> calls;  // every write call, the closing flush's included
  size_t calls_after_failure = 0;  // write calls after the first short one, before the writer returned
  bool failure_seen() const { return result != 0 || close_result != 0; }
  bool operator==(const Outcome &other) const {
    return failure_seen() == other.failure_seen() && taken == other.taken &&
           calls_after_failure == other.calls_after_failure;
  }
};

Outcome write_through(Writer writer, char *const *vector, size_t buffer_size, size_t budget) {
  BudgetSink sink{budget, {}, {}};
  std::vector<char> buffer(std::max<size_t>(buffer_size, 1));
  cookie_io_functions_t functions{};
  functions.write = &BudgetSink::write;
  Outcome out;
  FILE *stream = fopencookie(&sink, "w", functions);
  if (stream == nullptr) {
    ADD_FAILURE() << "fopencookie: " << std::strerror(errno);
    return out;
  }
  const int set = buffer_size == 0 ? setvbuf(stream, nullptr, _IONBF, 0)
                                   : setvbuf(stream, buffer.data(), _IOFBF, buffer_size);
  EXPECT_EQ(set, 0) << "setvbuf " << buffer_size;
  out.result = writer(vector, stream);
  out.calls_in_write = sink.calls.size();
  bool failed = false;
  for (size_t i = 0, offered = 0; i < out.calls_in_write; ++i) {
    if (failed) ++out.calls_after_failure;
    offered += sink.calls[i].size();
    failed = failed || offered > budget;
  }
  out.error_flag = std::ferror(stream) != 0;
  out.close_result = std::fclose(stream);
  out.taken = std::move(sink.taken);
  out.calls = std::move(sink.calls);
  return out;
}

// A vector of every kind of argument (escaped bytes, empty ones, line feeds,
// bytes above 0x7f), repeated until its text is longer than the largest
// buffer, so that every buffer size is flushed at least once while writing.
Args awkward_vector(size_t min_text) {
  const Args kinds = {"plain/path.o", "a b",         "",         "it's",     "l\nf", "\n",
                      "\"q\"",        "back\\slash", "\t\v\f\r", "\x80\xff", "$`@",  "x"};
  Args args;
  size_t text = 0;
  for (size_t i = 0; text < min_text; ++i) {
    std::string arg = kinds[i % kinds.size()];
    if (i % 5 == 0) arg += std::to_string(i);
    for (unsigned char c : arg) text += c == '\n' ? 3 : escaped_when_written(c) ? 2 : 1;
    text += arg.empty() ? 3 : 1;
    args.push_back(std::move(arg));
  }
  return args;
}

// The budgets tried with a buffer of the given size: nothing, one byte, the
// edges of the first two flushes, a byte short of the whole text and the
// whole text (which succeeds), and one more spread by the size.
std::vector<size_t> budgets_for(size_t buffer_size, size_t text) {
  const size_t b = buffer_size;
  std::vector<size_t> budgets = {0,        1,    b == 0 ? 2 : b - 1,          b, b + 1, 2 * b + 1,
                                 text - 1, text, (b * 7919 + 13) % (text + 1)};
  std::sort(budgets.begin(), budgets.end());
  budgets.erase(std::unique(budgets.begin(), budgets.end()), budgets.end());
  budgets.erase(std::remove_if(budgets.begin(), budgets.end(), [&](size_t n) { return n > text; }),
                budgets.end());
  return budgets;
}

constexpr size_t kLargestBuffer = 4096;

// The first buffer size and budget in [first, last] at which writer and
// the reference differ, described; nullopt when they never do.
std::optional<std::string> first_difference(Writer writer, size_t first, size_t last) {
  const Args args = awkward_vector(kLargestBuffer + 512);
  Entry entry(args);
  const Outcome full = write_through(reference_write, entry.data(), kLargestBuffer, SIZE_MAX);
  if (full.result != 0 || full.close_result != 0) return "the reference text could not be written";
  for (size_t size = first; size <= last; ++size) {
    for (size_t budget : budgets_for(size, full.taken.size())) {
      const Outcome want = write_through(reference_write, entry.data(), size, budget);
      const Outcome got = write_through(writer, entry.data(), size, budget);
      if (got == want) continue;
      const auto call =
          std::mismatch(got.calls.begin(), got.calls.end(), want.calls.begin(), want.calls.end());
      return "buffer " + std::to_string(size) + ", budget " + std::to_string(budget) + ": result " +
             std::to_string(got.result) + " (reference " + std::to_string(want.result) + "), " +
             std::to_string(got.calls_in_write) + " write calls before returning (" +
             std::to_string(want.calls_in_write) + "), " + std::to_string(got.calls.size()) + " in all (" +
             std::to_string(want.calls.size()) + "), first different call #" +
             std::to_string(call.first - got.calls.begin()) + ", " + std::to_string(got.taken.size()) +
             " bytes taken (" + std::to_string(want.taken.size()) + "), error flag " +
             std::to_string(got.error_flag) + " (" + std::to_string(want.error_flag) + "), close " +
             std::to_string(got.close_result) + " (" + std::to_string(want.close_result) + "), " +
             std::to_string(got.calls_after_failure) + " calls after the failure (" +
             std::to_string(want.calls_after_failure) + ")";
    }
  }
  return std::nullopt;
}

struct BufferSizes {
  size_t first, last;
};

class ArgvWriteDifferential : public ::testing::TestWithParam<BufferSizes> {};

TEST_P(ArgvWriteDifferential, MatchesTheReferenceWriter) {
  const BufferSizes sizes = GetParam();
  const std::optional<std::string> difference = first_difference(argv_write, sizes.first, sizes.last);
  EXPECT_FALSE(difference.has_value()) << *difference;
}

// Every size from 0 to kLargestBuffer, in slices that run in parallel.
INSTANTIATE_TEST_SUITE_P(Argv, ArgvWriteDifferential,
                         ::testing::Values(BufferSizes{0, 511}, BufferSizes{512, 1023},
                                           BufferSizes{1024, 1535}, BufferSizes{1536, 2047},
                                           BufferSizes{2048, 2559}, BufferSizes{2560, 3071},
                                           BufferSizes{3072, 3583}, BufferSizes{3584, kLargestBuffer}),
                         [](const ::testing::TestParamInfo<BufferSizes> &info) {
                           return "buffers_" + std::to_string(info.param.first) + "_to_" +
                                  std::to_string(info.param.last);
                         });

// Writers that are wrong in ways a stream can see (with plain_write<false>),
// and must be told apart from the reference by the comparison above.
int write_checking_only_at_the_end(char *const *vector, FILE *stream) {
  for (; *vector != nullptr; ++vector) {
    for (const char *p = *vector; *p != '\0'; ++p) {
      if (*p == '\n') {
        std::fputs("'\n'", stream);
        continue;
      }
      if (escaped_when_written(static_cast<unsigned char>(*p))) std::fputc('\\', stream);
      std::fputc(*p, stream);
    }
    if (**vector == '\0') std::fputs("\"\"", stream);
    std::fputc('\n', stream);
  }
  return std::ferror(stream) ? 1 : 0;
}

TEST(ArgvWriteDifferentialCheck, TellsWrongWritersApart) {
  const struct {
    const char *name;
    Writer writer;
  } cases[] = {
      {"ignores a failing backslash", plain_write<false>},
      {"checks the stream only at the end", write_checking_only_at_the_end},
  };
  EXPECT_FALSE(first_difference(reference_write, 0, 64).has_value()) << "the reference differs from itself";
  for (const auto &c : cases) {
    EXPECT_TRUE(first_difference(c.writer, 0, 64).has_value()) << c.name;
  }
}

// ---- Round trip ------------------------------------------------------------

void expect_round_trip(const Args &args) {
  std::optional<std::string> text = written(args);
  ASSERT_TRUE(text.has_value()) << describe(args);
  Owned back(argv_split(text->c_str()));
  ASSERT_NE(back.v, nullptr);
  EXPECT_EQ(to_args(back.v), args) << "written as \"" << quoted(*text) << "\"";
}

TEST(ArgvRoundTrip, EveryByteValueComesBack) {
  Args singles;
  std::string all;
  for (int c = 1; c < 256; ++c) {
    singles.emplace_back(1, static_cast<char>(c));
    all += static_cast<char>(c);
    expect_round_trip({std::string(1, static_cast<char>(c))});
    expect_round_trip({"x" + std::string(2, static_cast<char>(c)) + "y"});
  }
  expect_round_trip(singles);
  expect_round_trip({all, all});
}

TEST(ArgvRoundTrip, EmptyAndAwkwardArgumentsComeBack) {
  const Args cases[] = {
      {},
      {""},
      {"", "", ""},
      {"a", "", "b", ""},
      {"\n"},
      {"\n\n", "\n"},
      {"lf\nx"},
      {"'\n'", "\"\n\"", "\\\n", "\n\\"},
      {"'", "\"", "\\", "''", "\"\"", "\\\\", "'\"\\"},
      {"a\\", "\\\n", "x\r\n"},
      {" leading", "trailing ", " \t\v\f\r\n "},
      {"@file", "-rcs", "$HOME", "`x`"},
  };
  for (const Args &args : cases) expect_round_trip(args);
}

TEST(ArgvRoundTrip, LongArgumentsComeBack) {
  std::string cycle;
  for (int i = 0; i < 300000; ++i) cycle += static_cast<char>(1 + i % 255);
  expect_round_trip({cycle, std::string(100000, '\n'), std::string(100000, ' '), ""});
}

TEST(ArgvRoundTrip, RandomVectorsComeBack) {
  std::mt19937 random(20240601);
  // Mostly the bytes that the format treats specially.
  const std::string special = " \t\n\v\f\r'\"\\$`@";
  for (int round = 0; round < 500; ++round) {
    Args args(random() % 12);
    for (auto &arg : args) {
      size_t length = random() % 24;
      for (size_t i = 0; i < length; ++i) {
        arg += random() % 2 ? special[random() % special.size()] : static_cast<char>(1 + random() % 255);
      }
    }
    expect_round_trip(args);
  }
}

// ---- Copy, count, free -----------------------------------------------------

TEST(ArgvDup, CopiesDeeplyAtTheExactSize) {
  EXPECT_EQ(argv_dup(nullptr), nullptr);

  char *empty[] = {nullptr};
  Owned none(argv_dup(empty));
  ASSERT_NE(none.v, nullptr);
  EXPECT_EQ(none.v[0], nullptr);
  EXPECT_NE(none.v, empty);

  Entry source({"one", "", "three"});
  Owned copy(argv_dup(source.data()));
  ASSERT_EQ(argv_count(copy.v), 3);
  EXPECT_EQ(copy.v[3], nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_NE(copy.v[i], source.data()[i]);
  copy.v[0][0] = 'X';
  EXPECT_STREQ(source.data()[0], "one");
  EXPECT_EQ(to_args(copy.v), (Args{"Xne", "", "three"}));
  // count + 1 slots in one block (allowing for the allocator's rounding).
  EXPECT_GE(slots_of(copy.v), 4u);
  EXPECT_LT(slots_of(copy.v), 7u);
}

TEST(ArgvCount, CountsUpToTheFirstNull) {
  EXPECT_EQ(argv_count(nullptr), 0);
  char a[] = "a", b[] = "b", c[] = "c";
  char *three[] = {a, b, c, nullptr};
  EXPECT_EQ(argv_count(three), 3);
  char *cut[] = {a, nullptr, c, nullptr};
  EXPECT_EQ(argv_count(cut), 1);
}

TEST(ArgvFree, ReleasesEveryStringAndIgnoresNull) {
  argv_free(nullptr);
  // Under the leak checker a string left behind fails this test.
  ArgVector v = argv_split("a b c d e f g h i j");
  ASSERT_EQ(argv_count(v), 10);
  argv_free(v);
}

std::string run_output(const std::string &command) {
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = pclose(pipe);
  if (status != 0) out += "\n[exit status " + std::to_string(status) + "]";
  return out;
}

// ---- @file expansion -------------------------------------------------------
//
// Two paths expand @file arguments: argv_expand_files builds the expanded
// vector, which argv_write then writes; argv_expand_write writes the same
// text in one pass. Every expansion below runs through both, and the one
// pass must give exactly the reference's bytes and ending.

using vok::argv_tuning::Blocks;

// The block sizes the one pass runs with: the default, and sizes that put
// block boundaries, output calls and the open-file limit everywhere in the
// small files of these tests.
constexpr Blocks kBlockSets[] = {
    vok::argv_tuning::kDefaultBlocks,
    {.read = 1, .write = 1},
    {.read = 7, .write = 5},
};

std::string describe(const Blocks &blocks) {
  return "read " + std::to_string(blocks.read) + ", write " + std::to_string(blocks.write);
}

// Hands argv_expand_write a fresh temporary file, and the same file again
// when it asks again; counts both kinds of calls.
struct OutputFile {
  std::string name;
  int made = 0;
  int reopened = 0;
  static int open(void *context) {
    auto *self = static_cast<OutputFile *>(context);
    if (self->made == 0) {
      ++self->made;
      char name[] = "/tmp/argv_test_outXXXXXX";
      const int fd = mkostemp(name, O_CLOEXEC);
      if (fd < 0) std::abort();
      self->name = name;
      return fd;
    }
    ++self->reopened;
    return ::open(self->name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  ArgvOutput output() { return {.open = open, .stop = nullptr, .context = this}; }
  // The file's whole text, and the file removed.
  std::string take() {
    if (made == 0) return "";
    std::string text = vok_test::read_file(name);
    std::remove(name.c_str());
    return text;
  }
};

// What the one pass gave: its result, how often it asked for the stream,
// and the stream's whole text.
struct Written {
  int result = -1;
  int opened = 0;
  std::string text;
  bool operator==(const Written &) const = default;
};

std::string describe(const Written &w) {
  return "result " + std::to_string(w.result) + ", opened " + std::to_string(w.opened) + ", text \"" +
         quoted(w.text) + "\"";
}

// The driver's use: options in front, ar's key letters dashed.
const Args kDriverHead = {"--plugin", "/usr/lib/vok/lib plug.so"};

Written expand_written(const Args &args, const Blocks &blocks, int flags = 0, const Args &head = {}) {
  Entry entry(args);
  Entry head_entry(head);
  OutputFile file;
  Written w;
  w.result = vok::argv_tuning::expand_write(entry.data(), head.empty() ? nullptr : head_entry.data(), flags,
                                            file.output(), blocks);
  w.opened = file.made + file.reopened;
  w.text = file.take();
  return w;
}

// What the one pass must give where argv_expand_files left args (changed:
// whether it read a file), with head in front and, with ARGV_DASH_FIRST,
// the first argument dashed as the driver does.
Written reference_written(bool changed, const Args &args, int flags, const Args &head) {
  if (!changed) return {.result = ARGV_NOTHING_READ, .opened = 0, .text = ""};
  Args out = head;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    if (i == 1 && (flags & ARGV_DASH_FIRST) != 0 && (arg.empty() || arg[0] != '-')) arg = "-" + arg;
    out.push_back(arg);
  }
  const std::optional<std::string> text = written(out);
  return {.result = ARGV_WRITTEN, .opened = 1, .text = text.value_or("(argv_write failed)")};
}

// Runs the one pass on args with every block set, plain and as the driver
// uses it, and checks it against the reference's outcome.
void expect_one_pass_matches(const Args &args, bool changed, const Args &expanded) {
  for (const Blocks &blocks : kBlockSets) {
    for (const int flags : {0, static_cast<int>(ARGV_DASH_FIRST)}) {
      const Args &head = flags != 0 ? kDriverHead : Args{};
      const Written want = reference_written(changed, expanded, flags, head);
      const Written got = expand_written(args, blocks, flags, head);
      EXPECT_TRUE(got == want) << describe(args) << " with " << describe(blocks) << ", flags " << flags
                               << ":\n  got  " << describe(got) << "\n  want " << describe(want);
    }
  }
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.made()); }
  void TearDown() override {
    if (!old_cwd_.empty()) std::filesystem::current_path(old_cwd_);
  }

  std::string path(const std::string &name) const { return dir_.sub(name); }
  std::string at(const std::string &name) const { return "@" + path(name); }

  void write_file(const std::string &name, const std::string &content) const {
    ASSERT_TRUE(vok_test::write_file(path(name), content));
  }

  void enter_dir() {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }

  struct Result {
    bool changed;
    int count;
    Args args;
  };

  // Expands a copy of args and checks that the entry vector and its strings
  // are unchanged afterwards; frees the result.
  static Result expand(const Args &args) {
    Entry entry(args);
    char **entry_vector = entry.data();
    std::vector<char *> pointers(entry_vector, entry_vector + args.size() + 1);
    int count = entry.count();
    ArgVector vector = entry_vector;
    argv_expand_files(&count, &vector);

    EXPECT_EQ(to_args(entry_vector), args) << "entry vector changed";
    EXPECT_EQ(std::vector<char *>(entry_vector, entry_vector + args.size() + 1), pointers);

    Result result{vector != entry_vector, count, to_args(vector)};
    EXPECT_EQ(argv_count(vector), count);
    if (result.changed) argv_free(vector);
    expect_one_pass_matches(args, result.changed, result.args);
    return result;
  }

  // Both paths end the program on args with status 1 and message: the
  // reference, then the one pass with every block set.
  static void expect_both_paths_exit(const Args &args, const char *message) {
    EXPECT_EXIT(expand(args), ::testing::ExitedWithCode(1), message);
    for (const Blocks &blocks : kBlockSets) {
      EXPECT_EXIT(expand_written(args, blocks, ARGV_DASH_FIRST, kDriverHead), ::testing::ExitedWithCode(1),
                  message)
          << describe(blocks);
    }
  }

  vok_test::TempDir dir_{"argv_test"};
  std::filesystem::path old_cwd_;
};

using ArgvExpand = TempDirTest;
using ArgvExpandDeathTest = TempDirTest;
using ArgvWriteTool = TempDirTest;

TEST_F(ArgvExpand, ReplacesTheArgumentByTheFileContents) {
  write_file("f", "x y");
  Result r = expand({"prog", "a", at("f"), "b"});
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.count, 5);
  EXPECT_EQ(r.args, (Args{"prog", "a", "x", "y", "b"}));
  // A first argument from the file that has its dash already.
  write_file("dashed", "-t x");
  EXPECT_EQ(expand({"prog", at("dashed")}).args, (Args{"prog", "-t", "x"}));
}

TEST_F(ArgvExpand, ExpandsNestedFilesInPlace) {
  write_file("g", "p q");
  write_file("f", "x " + at("g") + " y");
  write_file("h", at("f") + "\n" + at("g"));
  EXPECT_EQ(expand({"prog", "a", at("f"), "b"}).args, (Args{"prog", "a", "x", "p", "q", "y", "b"}));
  EXPECT_EQ(expand({"prog", at("h"), at("g")}).args, (Args{"prog", "x", "p", "q", "y", "p", "q", "p", "q"}));
  // An @ argument is one whose first collected byte is "@", however it is
  // quoted or escaped.
  write_file("quoted",
             "'" + at("g") + "' \"" + at("g") + "\" \\" + at("g") + " ''" + at("g") + " '@'" + path("g"));
  EXPECT_EQ(expand({"prog", at("quoted")}).args,
            (Args{"prog", "p", "q", "p", "q", "p", "q", "p", "q", "p", "q"}));
  // The first and the last argument, and a file holding many arguments.
  std::string many;
  Args expected = {"prog"};
  for (int i = 0; i < 100; ++i) {
    many += "m" + std::to_string(i) + "\n";
    expected.push_back("m" + std::to_string(i));
  }
  write_file("many", many);
  expected.push_back("end");
  EXPECT_EQ(expand({"prog", at("many"), "end"}).args, expected);
}

TEST_F(ArgvExpand, ReadsTheResponseFileFormat) {
  const Args tricky = {"a b", "", "it's", "l\nf", "\\", "\"q\"", "\t", "@not-a-file", "\xff"};
  std::optional<std::string> text = written(tricky);
  ASSERT_TRUE(text.has_value());
  write_file("f", *text);
  Args expected = {"prog"};
  expected.insert(expected.end(), tricky.begin(), tricky.end());
  EXPECT_EQ(expand({"prog", at("f")}).args, expected);
}

// Every text of the splitting table as a file's contents, alone, between
// other arguments and, with a word glued to its end, as the text's last
// argument: every rule of the format, read from a file by both paths.
TEST_F(ArgvExpand, ReadsEveryTextOfTheSplittingTable) {
  for (const SplitCase &c : split_cases) {
    SCOPED_TRACE(c.name);
    write_file("f", c.text);
    Args expected = {"prog", "a"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    expected.push_back("z");
    EXPECT_EQ(expand({"prog", "a", at("f"), "z"}).args, expected);
    write_file("g", "x " + c.text + "\\ \"q \"w");
    expand({"prog", at("g")});
    // The file's first argument first: the one the dash fix-up applies to.
    expand({"prog", at("f"), "-z"});
  }
}

TEST_F(ArgvExpand, FileWithNoArgumentsDisappears) {
  write_file("empty", "");
  write_file("blank", " \t\n\r\n");
  for (const char *name : {"empty", "blank"}) {
    Result r = expand({"prog", "a", at(name), "b"});
    EXPECT_TRUE(r.changed) << name;
    EXPECT_EQ(r.count, 3) << name;
    EXPECT_EQ(r.args, (Args{"prog", "a", "b"})) << name;
  }
  // The argument after an emptied one is examined too.
  write_file("f", "x");
  EXPECT_EQ(expand({"prog", at("empty"), at("f")}).args, (Args{"prog", "x"}));
  EXPECT_EQ(expand({"prog", at("empty")}).args, (Args{"prog"}));
  // An empty first argument, which the dash fix-up makes "-".
  EXPECT_EQ(expand({"prog", "", at("empty")}).args, (Args{"prog", ""}));
}

TEST_F(ArgvExpand, CountBelowTwoChangesNothing) {
  write_file("f", "x y");
  const std::string name = at("f");
  Entry one({name});
  int count = 1;
  ArgVector vector = one.data();
  argv_expand_files(&count, &vector);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(vector, one.data());

  count = 0;
  argv_expand_files(&count, &vector);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(vector, one.data());
  EXPECT_EQ(to_args(one.data()), (Args{name}));
}

// An argument whose file cannot be examined, opened, sought or read stays
// as it is; when nothing else was expanded the vector is the entry vector.
TEST_F(ArgvExpand, UnreadableNamesStayAsTheyAre) {
  // A FIFO: opening it for reading does not block while this descriptor
  // holds it open for writing too, and seeking it fails.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0) << std::strerror(errno);
  int fifo = open(path("fifo").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fifo, 0) << std::strerror(errno);
  ASSERT_EQ(write(fifo, "x y", 3), 3);

  // A socket cannot be opened, not even by root. Bound by a relative name
  // so that the directory's length does not matter.
  enter_dir();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "sock");
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << std::strerror(errno);

  ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);

  const Args names = {at("missing"),      "@", at("fifo"), at("sock"), "@sock", at("dangling"),
                      at("missing/below")};
  for (const std::string &name : names) {
    Result r = expand({"prog", name, "b"});
    EXPECT_FALSE(r.changed) << name;
    EXPECT_EQ(r.count, 3) << name;
    EXPECT_EQ(r.args, (Args{"prog", name, "b"})) << name;
  }

  // Beside a file that is read they stay in the new vector.
  write_file("f", "x");
  Args all = {"prog"};
  all.insert(all.end(), names.begin(), names.end());
  all.push_back(at("f"));
  Args expected(all.begin(), all.end() - 1);
  expected.push_back("x");
  Result r = expand(all);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.args, expected);

  // The FIFO was not read.
  char buf[4];
  EXPECT_EQ(read(fifo, buf, sizeof buf), 3);
  close(fifo);
  close(sock);
}

// A FIFO is never opened: without a writer, opening it would block for
// good. The expansion runs in a child that an alarm ends if it does block.
TEST_F(ArgvExpand, FifoWithoutWriterStaysAtOnce) {
  ASSERT_EQ(mkfifo(path("lonely").c_str(), 0600), 0) << std::strerror(errno);
  const vok_test::ChildResult r = vok_test::run_in_child([this] {
    alarm(10);
    Result expanded = expand({"prog", at("lonely"), "b"});
    _exit(!HasFailure() && !expanded.changed && expanded.args == Args{"prog", at("lonely"), "b"} ? 0 : 1);
  });
  EXPECT_TRUE(r.exited(0)) << "status " << r.status << (r.killed_by(SIGALRM) ? ": blocked on the FIFO" : "");
}

// A file that can be seen but not read stays as it is. Run as an ordinary
// user in a child: root reads the file whatever its mode.
TEST_F(ArgvExpand, PermissionDeniedStaysAsItIs) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  write_file("locked", "x y");
  ASSERT_EQ(chmod(path("locked").c_str(), 0), 0);
  const vok_test::ChildResult r = vok_test::run_in_child([this] {
    vok_test::become_unprivileged();
    struct stat st;
    // Seen but not readable, so that the open is what fails.
    if (stat(path("locked").c_str(), &st) != 0 || access(path("locked").c_str(), R_OK) == 0)
      _exit(vok_test::kCannotRun);
    Result expanded = expand({"prog", at("locked")});
    _exit(!HasFailure() && !expanded.changed && expanded.args == Args{"prog", at("locked")} ? 0 : 1);
  });
  if (r.exited(vok_test::kCannotRun))
    GTEST_SKIP() << "cannot make the file visible but unreadable to this user";
  EXPECT_TRUE(r.exited(0)) << "status " << r.status << "; " << r.err;
}

TEST_F(ArgvExpand, MissingNameInsideAFileStays) {
  write_file("f", "a @x b");
  Result r = expand({"prog", at("f")});
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.args, (Args{"prog", "a", "@x", "b"}));
}

TEST_F(ArgvExpand, RelativeNamesAreTakenFromTheCurrentDirectory) {
  write_file("rel", "r1 r2");
  enter_dir();
  EXPECT_EQ(expand({"prog", "@rel", "@./rel"}).args, (Args{"prog", "r1", "r2", "r1", "r2"}));
}

TEST_F(ArgvExpand, OnlyTheTextBeforeANulCounts) {
  write_file("nul", std::string("x y\0z w", 7));
  EXPECT_EQ(expand({"prog", at("nul"), "end"}).args, (Args{"prog", "x", "y", "end"}));
  write_file("lead", std::string("\0z w", 4));
  Result r = expand({"prog", at("lead"), "end"});
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.args, (Args{"prog", "end"}));
}

// The size comes from seeking to the end, so a file that reports 0 there
// gives no argument even though reading it would give bytes.
TEST_F(ArgvExpand, SizeBySeekingIsAllThatIsRead) {
  const char *name = "/proc/sys/kernel/ostype";
  FILE *probe = std::fopen(name, "r");
  if (probe == nullptr) GTEST_SKIP() << name << " cannot be opened here";
  const bool seeks_to_zero = std::fseek(probe, 0, SEEK_END) == 0 && std::ftell(probe) == 0;
  std::rewind(probe);
  char buf[16];
  const size_t got = std::fread(buf, 1, sizeof buf, probe);
  std::fclose(probe);
  if (!seeks_to_zero || got == 0) GTEST_SKIP() << name << " does not have a seek size of 0 with content here";

  Result r = expand({"prog", std::string("@") + name, "end"});
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.args, (Args{"prog", "end"}));
}

// How the C library's streams see a file, as the expansion opens, seeks
// and reads it: whether it opens, whether seeking to its end and back works
// and the size that gives, and what reading it to the end gives. Only for
// files whose open and read do not block.
struct StreamView {
  bool opens = false;
  bool seeks = false;
  long size = -1;
  bool read_fails = false;
  std::string text;
};

StreamView view_through_streams(const std::string &name) {
  StreamView view;
  FILE *file = std::fopen(name.c_str(), "r");
  if (file == nullptr) return view;
  view.opens = true;
  if (std::fseek(file, 0, SEEK_END) == 0 && (view.size = std::ftell(file)) >= 0 &&
      std::fseek(file, 0, SEEK_SET) == 0) {
    view.seeks = true;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) view.text.append(buf, n);
    view.read_fails = std::ferror(file) != 0;
  }
  std::fclose(file);
  return view;
}

// A sysfs attribute says a page by seeking to its end but reads as a few
// bytes: the read stops at the end of what there is, and that is expanded.
TEST_F(ArgvExpand, SizeBySeekingAboveWhatReadingGivesExpandsWhatCame) {
  const char *const candidates[] = {"/sys/devices/system/cpu/possible", "/sys/class/net/lo/mtu",
                                    "/sys/kernel/mm/transparent_hugepage/enabled"};
  const char *chosen = nullptr;
  StreamView view;
  for (const char *name : candidates) {
    view = view_through_streams(name);
    // Plain words only, so that the expected arguments are the words.
    if (view.seeks && !view.read_fails && !view.text.empty() &&
        view.size > static_cast<long>(view.text.size()) &&
        view.text.find_first_of("'\"\\") == std::string::npos) {
      chosen = name;
      break;
    }
  }
  if (chosen == nullptr) GTEST_SKIP() << "no file here reads shorter than its size by seeking";

  Args expected = {"prog"};
  std::istringstream words(view.text);
  for (std::string word; words >> word;) expected.push_back(word);
  expected.push_back("end");
  ASSERT_GT(expected.size(), 2u) << chosen;
  Result r = expand({"prog", std::string("@") + chosen, "end"});
  EXPECT_TRUE(r.changed) << chosen;
  EXPECT_EQ(r.args, expected) << chosen << " reports " << view.size << " bytes by seeking, reads as \""
                              << quoted(std::as_const(view.text)) << "\"";
}

// The descriptors open in this process.
std::set<int> open_fds() {
  std::set<int> fds;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    ADD_FAILURE() << "/proc/self/fd: " << std::strerror(errno);
    return fds;
  }
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != dirfd(dir)) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

// How the descriptors open now differ from before: "" when they do not,
// else how many were left open and closed, with the first few of each.
std::string fd_change(const std::set<int> &before) {
  const std::set<int> now = open_fds();
  const auto missing_from = [](const std::set<int> &from, const std::set<int> &in, const char *what) {
    std::vector<int> fds;
    for (int fd : from)
      if (in.count(fd) == 0) fds.push_back(fd);
    if (fds.empty()) return std::string();
    std::string text = std::to_string(fds.size()) + " " + what + " (";
    for (size_t i = 0; i < fds.size() && i < 5; ++i) text += (i ? " " : "") + std::to_string(fds[i]);
    return text + (fds.size() > 5 ? " ...); " : "); ");
  };
  return missing_from(now, before, "left open") + missing_from(before, now, "closed");
}

// Every way an @ argument can go, each expanded many times and then all of
// them together: the descriptors open afterwards are the ones open before,
// whether the file was read, could not be examined, was never opened, could
// be opened but not sought or not read, or named further files. (A directory
// ends the program; a file that cannot be opened for permissions behaves
// like the socket, whose open fails for root too.)
TEST_F(ArgvExpand, NoDescriptorStaysOpenForAnyFile) {
  // A character device that opens but cannot be sought, a sysfs attribute
  // that can be sought but whose read fails.
  const std::string unseekable = "/dev/ptmx";
  const std::string unreadable = "/sys/class/net/lo/speed";
  const StreamView unseekable_view = view_through_streams(unseekable);
  const StreamView unreadable_view = view_through_streams(unreadable);
  const bool have_unseekable = unseekable_view.opens && !unseekable_view.seeks;
  const bool have_unreadable =
      unreadable_view.seeks && unreadable_view.size > 0 && unreadable_view.read_fails;

  write_file("f", "x y");
  write_file("empty", "");
  ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  // Held open for reading and writing, so that not even an expansion that
  // wrongly opened the FIFO could block on it.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0) << std::strerror(errno);
  const int fifo = open(path("fifo").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fifo, 0) << std::strerror(errno);
  enter_dir();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "sock");
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << std::strerror(errno);

  struct Kind {
    const char *label;
    std::string arg;
    Args expansion;
    bool available = true;
  };
  std::vector<Kind> kinds = {
      {.label = "read", .arg = at("f"), .expansion = {"x", "y"}},
      {.label = "read_empty", .arg = at("empty"), .expansion = {}},
      {.label = "missing", .arg = at("missing"), .expansion = {at("missing")}},
      {.label = "dangling_link", .arg = at("dangling"), .expansion = {at("dangling")}},
      {.label = "fifo_never_opened", .arg = at("fifo"), .expansion = {at("fifo")}},
      {.label = "open_fails", .arg = "@sock", .expansion = {"@sock"}},
      {.label = "seek_fails",
       .arg = "@" + unseekable,
       .expansion = {"@" + unseekable},
       .available = have_unseekable},
      {.label = "read_fails",
       .arg = "@" + unreadable,
       .expansion = {"@" + unreadable},
       .available = have_unreadable},
  };
  // Files naming every other kind, two levels deep.
  std::string inner_text = "i";
  Args inner_expansion = {"i"};
  for (const Kind &kind : kinds) {
    if (!kind.available) continue;
    inner_text += " " + kind.arg;
    inner_expansion.insert(inner_expansion.end(), kind.expansion.begin(), kind.expansion.end());
  }
  write_file("inner", inner_text);
  write_file("outer", at("inner") + " o " + at("inner"));
  Args outer_expansion = inner_expansion;
  outer_expansion.push_back("o");
  outer_expansion.insert(outer_expansion.end(), inner_expansion.begin(), inner_expansion.end());
  kinds.push_back({.label = "nested", .arg = at("outer"), .expansion = outer_expansion});

  constexpr int kRounds = 100;
  Args all = {"prog"};
  Args all_expected = {"prog"};
  std::string missing_kinds;
  for (const Kind &kind : kinds) {
    if (!kind.available) {
      missing_kinds += std::string(" ") + kind.label;
      continue;
    }
    Args args = {"prog", kind.arg, "end"};
    Args expected = {"prog"};
    expected.insert(expected.end(), kind.expansion.begin(), kind.expansion.end());
    expected.push_back("end");
    const std::set<int> before = open_fds();
    for (int round = 0; round < kRounds; ++round) {
      Result r = expand(args);
      if (round == 0) {
        EXPECT_EQ(r.args, expected) << kind.label;
      }
    }
    EXPECT_EQ(fd_change(before), "") << kind.label;
    all.push_back(kind.arg);
    all_expected.insert(all_expected.end(), kind.expansion.begin(), kind.expansion.end());
  }
  const std::set<int> before = open_fds();
  for (int round = 0; round < kRounds; ++round) {
    Result r = expand(all);
    if (round == 0) {
      EXPECT_EQ(r.args, all_expected) << "all kinds together";
    }
  }
  EXPECT_EQ(fd_change(before), "") << "all kinds together";
  close(fifo);
  close(sock);
  if (!missing_kinds.empty()) GTEST_SKIP() << "not available here, the other kinds passed:" << missing_kinds;
}

TEST_F(ArgvExpand, StackEntryVectorIsNeverWrittenOrFreed) {
  write_file("f", "x @" + path("g") + " y");
  write_file("g", "");
  char prog[] = "prog";
  char a[] = "a";
  char b[] = "b";
  std::string name = at("f");
  std::vector<char> storage(name.begin(), name.end());
  storage.push_back('\0');
  char at_f[256];
  ASSERT_LT(storage.size(), sizeof at_f);
  std::memcpy(at_f, storage.data(), storage.size());
  char *args[] = {prog, a, at_f, b, nullptr};
  char *const copy[] = {prog, a, at_f, b, nullptr};

  int count = 4;
  ArgVector vector = args;
  argv_expand_files(&count, &vector);
  ASSERT_NE(vector, args);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(to_args(vector), (Args{"prog", "a", "x", "y", "b"}));
  // The new vector owns copies, not the caller's strings.
  for (int i = 0; i < count; ++i) {
    for (char *p : copy) EXPECT_NE(vector[i], p);
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(args[i], copy[i]);
  EXPECT_STREQ(prog, "prog");
  EXPECT_STREQ(a, "a");
  EXPECT_STREQ(b, "b");
  EXPECT_EQ(std::string(at_f), name);
  argv_free(vector);

  // The entry vector still works for another call.
  count = 4;
  vector = args;
  argv_expand_files(&count, &vector);
  EXPECT_EQ(to_args(vector), (Args{"prog", "a", "x", "y", "b"}));
  argv_free(vector);
}

TEST_F(ArgvExpand, BudgetAllowsNineteenNinetyNine) {
  Args args = {"prog"};
  for (int i = 0; i < ARGV_FILE_LIMIT - 1; ++i) args.push_back(at("missing" + std::to_string(i)));
  Result r = expand(args);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.args, args);

  // Arguments from files count too: 1997 on the command line, the file and
  // the one it names make 1999.
  write_file("f", at("missing"));
  Args mixed(args.begin(), args.end() - 2);
  mixed.push_back(at("f"));
  Args expected(args.begin(), args.end() - 2);
  expected.push_back(at("missing"));
  r = expand(mixed);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.args, expected);
}

// The 1999th @ argument is the last one examined: it still expands, on the
// command line and inside a file; one more ends the program.
TEST_F(ArgvExpandDeathTest, LastAllowedAtArgumentStillExpands) {
  write_file("f", "x y");
  write_file("g", "p " + at("f"));
  Args last = {"prog"};
  for (int i = 0; i < ARGV_FILE_LIMIT - 2; ++i) last.push_back(at("missing" + std::to_string(i)));
  Args expected = last;
  last.push_back(at("f"));
  expected.insert(expected.end(), {"x", "y"});
  Result r = expand(last);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.args, expected);

  // The last one named inside a file: g is the 1998th, f the 1999th.
  Args inside(last.begin(), last.end() - 2);
  inside.push_back(at("g"));
  Args inside_expected(inside.begin(), inside.end() - 1);
  inside_expected.insert(inside_expected.end(), {"p", "x", "y"});
  r = expand(inside);
  EXPECT_EQ(r.args, inside_expected);

  const char *message = "^prog: error: too many @-files encountered\n$";
  Args one_more = last;
  one_more.push_back(at("f"));
  expect_both_paths_exit(one_more, message);
  Args one_more_inside = inside;
  one_more_inside.push_back(at("missing"));
  expect_both_paths_exit(one_more_inside, message);
}

TEST_F(ArgvExpandDeathTest, DirectoryEndsTheProgram) {
  ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
  ASSERT_EQ(symlink(path("dir").c_str(), path("link").c_str()), 0);
  write_file("f", "x " + at("link") + " y");
  write_file("g", "x y z " + at("f"));
  const char *message = "^prog: error: @-file refers to a directory\n$";
  expect_both_paths_exit((Args{"prog", "a", at("dir")}), message);
  expect_both_paths_exit((Args{"prog", at("link"), "b"}), message);
  expect_both_paths_exit((Args{"prog", at("f")}), message);
  expect_both_paths_exit((Args{"prog", "a", at("g"), "b"}), message);
}

TEST_F(ArgvExpandDeathTest, RunningOutOfBudgetEndsTheProgram) {
  const char *message = "^prog: error: too many @-files encountered\n$";
  write_file("self", at("self"));
  expect_both_paths_exit((Args{"prog", at("self")}), message);
  // A file that names itself after text longer than the read blocks.
  write_file("long-self", std::string(300, 'x') + " " + at("long-self") + " y");
  expect_both_paths_exit((Args{"prog", at("long-self")}), message);

  Args args = {"prog"};
  for (int i = 0; i < ARGV_FILE_LIMIT; ++i) args.push_back(at("missing" + std::to_string(i)));
  expect_both_paths_exit(args, message);

  write_file("f", at("missing"));
  args.resize(ARGV_FILE_LIMIT - 1);
  args.push_back(at("f"));
  expect_both_paths_exit(args, message);
}

// The wrapped tools, not argv_split, read the response files that the
// wrappers write: the machine's ar must get back every member name written
// with argv_write, whitespace, quotes, backslashes and line feeds included.
TEST_F(ArgvWriteTool, ArReadsTheWrittenNames) {
  if (std::system("command -v ar >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ar on PATH";
  const Args names = {"a b.o", "it's.o", "q\"x.o", "bs\\x.o", "t\tb.o",     "l\nf.o",
                      "\n",    "cr\r.o", "$v`.o",  "e\\\n.o", "\xc3\xa9.o", "v\vf\f.o"};
  enter_dir();
  for (const std::string &name : names) write_file(name, "x");
  FILE *rsp = std::fopen("rsp", "w");
  ASSERT_NE(rsp, nullptr);
  Entry entry(names);
  ASSERT_EQ(argv_write(entry.data(), rsp), 0);
  ASSERT_EQ(std::fclose(rsp), 0);

  ASSERT_EQ(run_output("ar rc lib.a @rsp 2>&1"), "");
  std::string expected;
  for (const std::string &name : names) expected += name + "\n";
  EXPECT_EQ(run_output("ar t lib.a"), expected);
}

}  // namespace

namespace {

// ---- The one pass on its own ---------------------------------------------------

using ArgvExpandWrite = TempDirTest;
using ArgvExpandWriteDeathTest = TempDirTest;

// Block boundaries at every offset of a text that holds every kind of
// argument, one longer than any block, and nested files.
TEST_F(ArgvExpandWrite, BlockBoundariesMayFallAnywhere) {
  Args inner = awkward_vector(600);
  inner.push_back(std::string(700, 'L') + "'quoted part' \"and\\ more\"");
  write_file("inner", written(inner).value_or(""));
  Args outer = awkward_vector(900);
  outer.insert(outer.begin() + 5, at("inner"));
  outer.push_back(at("missing"));
  outer.push_back("'" + at("inner") + "'");
  write_file("outer", written(outer).value_or("") + "tail\\");

  const Args args = {"prog", "first", at("outer"), "mid", at("inner")};
  Result reference = expand(args);
  ASSERT_TRUE(reference.changed);
  for (size_t read = 1; read <= 48; ++read) {
    for (const size_t write : {size_t{1}, size_t{8}, size_t{4096}}) {
      const Blocks blocks{.read = read, .write = write};
      const Written want = reference_written(true, reference.args, ARGV_DASH_FIRST, kDriverHead);
      const Written got = expand_written(args, blocks, ARGV_DASH_FIRST, kDriverHead);
      ASSERT_TRUE(got == want) << describe(blocks) << ":\n  got  " << describe(got) << "\n  want "
                               << describe(want);
    }
  }
}

// Nested files longer than a block that end while their parents are still
// being read: A0 names A1 and F1 before its words, A1 names A2, and so on
// down each chain. Every argument must arrive, in order.
TEST_F(ArgvExpandWrite, NestedFilesEndingWhileOthersAreOpen) {
  struct Case {
    const char *name;
    int chain;    // files A0 .. A<chain - 1>
    int sibling;  // files F1 .. F<sibling>
    int words;    // plain words after the @ arguments of each file
    Blocks blocks;
  };
  const Case cases[] = {
      {.name = "default_blocks",
       .chain = 11,
       .sibling = 5,
       .words = 40000,
       .blocks = vok::argv_tuning::kDefaultBlocks},
      {.name = "small_blocks", .chain = 7, .sibling = 3, .words = 20, .blocks = {.read = 4, .write = 64}},
      {.name = "two_open", .chain = 9, .sibling = 4, .words = 30, .blocks = {.read = 5, .write = 3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto chain_file = [&](const std::string &stem, int k, int last) {
      std::string text;
      if (k + 1 <= last) text += at(stem + std::to_string(k + 1)) + "\n";
      if (stem == "A" && k == 0) text += at("F1") + "\n";
      for (int w = 0; w < c.words; ++w) text += stem + std::to_string(k) + "w" + std::to_string(w) + "\n";
      write_file(stem + std::to_string(k), text);
    };
    for (int k = 0; k < c.chain; ++k) chain_file("A", k, c.chain - 1);
    for (int k = 1; k <= c.sibling; ++k) chain_file("F", k, c.sibling);

    const Args args = {"prog", at("A0"), "end"};
    Entry entry(args);
    int count = entry.count();
    ArgVector vector = entry.data();
    argv_expand_files(&count, &vector);
    ASSERT_NE(vector, entry.data());
    const Args expanded = to_args(vector);
    argv_free(vector);
    ASSERT_EQ(expanded.size(), static_cast<size_t>((c.chain + c.sibling) * c.words + 2));
    ASSERT_EQ(expanded[1], "A" + std::to_string(c.chain - 1) + "w0");
    for (const int flags : {0, static_cast<int>(ARGV_DASH_FIRST)}) {
      const Args &head = flags != 0 ? kDriverHead : Args{};
      const Written want = reference_written(true, expanded, flags, head);
      const Written got = expand_written(args, c.blocks, flags, head);
      EXPECT_TRUE(got == want) << describe(c.blocks) << ", flags " << flags << ": got result " << got.result
                               << ", " << got.text.size() << " bytes; want " << want.text.size();
    }
  }
}

// Arguments at the edges of the output's pieces: one made only of bytes
// that must be escaped, with one-byte blocks and the dash; a first
// argument that fills the buffer exactly with its dash and line feed, and
// one a byte longer.
TEST_F(ArgvExpandWrite, ArgumentsAtTheEdgesOfTheOutputBuffer) {
  write_file("lf", "'" + std::string(13, '\n') + "' \"\\ \\ '\"");
  // The smallest buffer, 16 bytes, takes 14 plain bytes with dash and line feed.
  write_file("fills", std::string(14, 'p') + " q");
  write_file("over", std::string(15, 'p') + " q");
  write_file("dashed", "-" + std::string(14, 'p') + " q");
  const Blocks tiny{.read = 1, .write = 1};
  for (const char *name : {"lf", "fills", "over", "dashed"}) {
    SCOPED_TRACE(name);
    const Args args = {"prog", at(name), "z"};
    const Result r = expand(args);
    ASSERT_TRUE(r.changed);
    for (const Blocks &blocks : {tiny, Blocks{.read = 64, .write = 16}, Blocks{.read = 3, .write = 17}}) {
      const Written want = reference_written(true, r.args, ARGV_DASH_FIRST, {});
      const Written got = expand_written(args, blocks, ARGV_DASH_FIRST, {});
      EXPECT_TRUE(got == want) << describe(blocks) << ":\n  got  " << describe(got) << "\n  want "
                               << describe(want);
    }
  }
}

// The text ends at the first NUL: not a byte after the block that holds it
// is read, so a sparse tail of any size costs nothing; nor is a byte read of
// a long file that starts with a hole, which reads as NUL bytes.
TEST_F(ArgvExpandWrite, ReadingStopsAtTheFirstNul) {
  // 64 GiB, or 1 GiB where a file offset has 32 bits.
  off_t tail = off_t{1} << 30;
  if constexpr (sizeof(off_t) >= 8) tail = static_cast<off_t>(int64_t{1} << 36);
  write_file("sparse", std::string("x 'y z'\0w v", 11));
  write_file("hole", "");
  for (const char *name : {"sparse", "hole"}) {
    ASSERT_EQ(truncate(path(name).c_str(), tail), 0) << std::strerror(errno);
    struct stat status;
    ASSERT_EQ(stat(path(name).c_str(), &status), 0);
    if (status.st_blocks > 1024) GTEST_SKIP() << "this file system made the file dense";
  }

  const struct {
    const char *file;
    Blocks blocks;
    int reads;  // read calls of the file
    Args expanded;
  } cases[] = {
      {.file = "sparse",
       .blocks = vok::argv_tuning::kDefaultBlocks,
       .reads = 1,
       .expanded = {"prog", "a", "x", "y z", "b"}},
      {.file = "sparse",
       .blocks = {.read = 4, .write = 5},
       .reads = 3,
       .expanded = {"prog", "a", "x", "y z", "b"}},
      {.file = "hole",
       .blocks = vok::argv_tuning::kDefaultBlocks,
       .reads = 0,
       .expanded = {"prog", "a", "b"}},
      {.file = "hole", .blocks = {.read = 4, .write = 5}, .reads = 0, .expanded = {"prog", "a", "b"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const Args args = {"prog", "a", at(c.file), "b"};
    const Written want = reference_written(true, c.expanded, 0, {});
    Written got;
    size_t bytes = 0;
    int calls = 0;
    {
      const FailingReads count(path(c.file), 0);
      got = expand_written(args, c.blocks);
      bytes = read_faults::bytes;
      calls = read_faults::calls;
    }
    EXPECT_TRUE(got == want) << describe(c.blocks) << ":\n  got  " << describe(got) << "\n  want "
                             << describe(want);
    EXPECT_EQ(calls, c.reads) << describe(c.blocks);
    EXPECT_LE(bytes, static_cast<size_t>(c.reads) * c.blocks.read) << describe(c.blocks);
  }
}

// An output descriptor that takes a few bytes at a time, and is
// interrupted before every other write, still gets the whole text.
TEST_F(ArgvExpandWrite, ShortAndInterruptedWritesGoOn) {
  Args inner = awkward_vector(3000);
  write_file("inner", written(inner).value_or(""));
  Args outer = awkward_vector(5000);
  outer.insert(outer.begin() + 7, at("inner"));
  write_file("outer", written(outer).value_or(""));
  const Args args = {"prog", "k", at("outer"), "end"};
  const Result r = expand(args);
  ASSERT_TRUE(r.changed);

  struct Flaky {
    OutputFile file;
    static int open(void *context) {
      auto *self = static_cast<Flaky *>(context);
      const int fd = OutputFile::open(&self->file);
      struct stat status;
      if (fd >= 0 && fstat(fd, &status) == 0) {
        write_faults::device = status.st_dev;
        write_faults::inode = status.st_ino;
        write_faults::armed = true;
      }
      return fd;
    }
  };
  for (const Blocks &blocks : {vok::argv_tuning::kDefaultBlocks, Blocks{.read = 9, .write = 20}}) {
    Flaky flaky;
    write_faults::calls = 0;
    Entry entry(args);
    Entry head(kDriverHead);
    const ArgvOutput output{.open = Flaky::open, .stop = nullptr, .context = &flaky};
    const int result =
        vok::argv_tuning::expand_write(entry.data(), head.data(), ARGV_DASH_FIRST, output, blocks);
    write_faults::armed = false;
    const std::string text = flaky.file.take();
    const Written want = reference_written(true, r.args, ARGV_DASH_FIRST, kDriverHead);
    EXPECT_EQ(result, ARGV_WRITTEN) << describe(blocks);
    EXPECT_EQ(text, want.text) << describe(blocks);
    EXPECT_GT(write_faults::calls, 2 * static_cast<int>(want.text.size() / 3) - 2) << describe(blocks);
  }
}

TEST_F(ArgvExpandWrite, HeadIsWrittenAsItStands) {
  write_file("f", "x y");
  const Args head = {"@" + path("f"), "a b", "", "-k"};
  Entry args({"prog", "k", at("f")});
  Entry head_entry(head);
  OutputFile file;
  const ArgvOutput output = file.output();
  ASSERT_EQ(argv_expand_write(args.data(), head_entry.data(), ARGV_DASH_FIRST, &output), ARGV_WRITTEN);
  Args expected = head;
  expected.insert(expected.end(), {"-k", "x", "y"});
  EXPECT_EQ(file.take(), written(expected).value_or("(argv_write failed)"));
}

// A file whose first block was read but whose later reading fails ends the
// program, naming the file and the error, wherever it stands; one whose
// first read fails stays as it is, as a file that the reference, which
// reads each file with one call, cannot read.
TEST_F(ArgvExpandWriteDeathTest, FileFailingPartWayEndsTheProgram) {
  // Short relative names, so that the first block of 16 bytes holds whole
  // arguments, one of them an @ argument.
  enter_dir();
  write_file("small", "s1 's 2'");
  std::string padding;
  // Longer than the reference's stream buffer, which its seek back to the
  // start fills, so that its read call reads from the file too.
  for (int i = 0; i < 1000; ++i) padding += " pad" + std::to_string(i);
  write_file("big", "@small" + padding);
  write_file("holder", "h1 @big h2");

  const struct {
    const char *name;
    Args args;
    Blocks blocks;
  } cases[] = {
      {.name = "alone", .args = {"prog", "@big"}, .blocks = {.read = 16, .write = 1 << 16}},
      {.name = "after_the_output_went_out",
       .args = {"prog", "@small", "@big", "z"},
       .blocks = {.read = 16, .write = 1}},
      {.name = "nested", .args = {"prog", "@holder", "@small"}, .blocks = {.read = 16, .write = 1 << 16}},
      {.name = "nested_in_single_bytes", .args = {"prog", "@holder"}, .blocks = {.read = 1, .write = 1}},
  };
  for (const auto &c : cases) {
    EXPECT_EXIT(
        {
          const FailingReads fail("big", 2);
          expand_written(c.args, c.blocks, ARGV_DASH_FIRST, kDriverHead);
        },
        ::testing::ExitedWithCode(1), "^prog: error: cannot read @-file 'big': Input/output error\n$")
        << c.name;
  }

  // The first read failing: the file stays, on both paths.
  const Args args = {"prog", "@holder", "@big"};
  const Args expected = {"prog", "h1", "@big", "h2", "@big"};
  Written got;
  Args reference;
  {
    const FailingReads fail("big", 1);
    got = expand_written(args, {.read = 16, .write = 1}, 0, {});
    Entry entry(args);
    int count = entry.count();
    ArgVector vector = entry.data();
    argv_expand_files(&count, &vector);
    reference = to_args(vector);
    argv_free(vector);
  }
  EXPECT_EQ(reference, expected);
  const Written want = reference_written(true, expected, 0, {});
  EXPECT_TRUE(got == want) << "\n  got  " << describe(got) << "\n  want " << describe(want);
}

// Hands out a descriptor whose every write fails.
int full_device(void *) { return open("/dev/full", O_WRONLY | O_CLOEXEC); }
constexpr ArgvOutput kFullOutput{.open = full_device, .stop = nullptr, .context = nullptr};

// A name that reaches the output's own descriptor (/proc/self/fd/N,
// /dev/fd/N) stays as it is, as if that descriptor were not open: the
// expansion gives it back and opens the output again, which must then be
// the same file.
TEST_F(ArgvExpandWrite, NamesOfTheOutputsDescriptorStay) {
  std::string words;
  for (int i = 0; i < 40; ++i) words += "w" + std::to_string(i) + " ";
  write_file("first", words);
  // The file named next is written once the output exists, with its number.
  struct Naming {
    std::string later;
    bool other_file_later;
    OutputFile file;
    std::string numbers;
    static int open(void *context) {
      auto *self = static_cast<Naming *>(context);
      if (self->file.made > 0 && self->other_file_later) {
        ++self->file.reopened;
        char name[] = "/tmp/argv_test_otherXXXXXX";
        const int fd = mkostemp(name, O_CLOEXEC);
        unlink(name);
        return fd;
      }
      const int fd = OutputFile::open(&self->file);
      if (self->file.reopened == 0) {
        const std::string n = std::to_string(fd);
        self->numbers = n;
        if (!vok_test::write_file(self->later, "@/proc/self/fd/" + n + " @/dev/fd/" + n + " tail"))
          std::abort();
      }
      return fd;
    }
  };
  for (const bool other_file_later : {false, true}) {
    SCOPED_TRACE(other_file_later ? "another file the second time" : "the same file again");
    write_file("later", "");
    Naming naming{.later = path("later"), .other_file_later = other_file_later, .file = {}, .numbers = {}};
    Entry args({"prog", at("first"), at("later"), "end"});
    const ArgvOutput output{.open = Naming::open, .stop = nullptr, .context = &naming};
    const int result =
        vok::argv_tuning::expand_write(args.data(), nullptr, 0, output, Blocks{.read = 64, .write = 16});
    const int result_errno = errno;
    const std::string text = naming.file.take();
    EXPECT_GE(naming.file.reopened, 1);
    if (other_file_later) {
      EXPECT_EQ(result, ARGV_OPEN_FAILED);
      EXPECT_EQ(result_errno, EEXIST);
      continue;
    }
    Owned first(argv_split(words.c_str()));
    Args expected = to_args(first.v);
    expected.insert(expected.end(),
                    {"@/proc/self/fd/" + naming.numbers, "@/dev/fd/" + naming.numbers, "tail", "end"});
    EXPECT_EQ(result, ARGV_WRITTEN);
    EXPECT_EQ(text, written(expected).value_or("(argv_write failed)"));
  }
}

// An output that cannot be opened or written is reported with its error;
// one that runs out of descriptors gets one of the expansion's back.
TEST_F(ArgvExpandWrite, FailingOutputIsReported) {
  write_file("f", "x y");
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "word" + std::to_string(i) + " ";
  write_file("long", long_text);
  // The output's open fails with error for its first `failures` calls.
  struct Refusing {
    int error;
    int failures;
    OutputFile file;
    static int open(void *context) {
      auto *self = static_cast<Refusing *>(context);
      if (self->failures > 0) {
        --self->failures;
        errno = self->error;
        return -1;
      }
      return OutputFile::open(&self->file);
    }
  };
  const struct {
    const char *name;
    Args args;
    int error;
    int failures;
    Blocks blocks;
    int result;
    int result_errno;
  } cases[] = {
      {.name = "refused",
       .args = {"prog", at("f"), "z"},
       .error = EACCES,
       .failures = 1,
       .blocks = {.read = 64, .write = 16},
       .result = ARGV_OPEN_FAILED,
       .result_errno = EACCES},
      {.name = "no_descriptor_and_none_to_give_back",
       .args = {"prog", at("f"), "z"},
       .error = EMFILE,
       .failures = 1000,
       .blocks = {.read = 64, .write = 16},
       .result = ARGV_OPEN_FAILED,
       .result_errno = EMFILE},
      {.name = "no_descriptor_until_the_file_gives_its_own_back",
       .args = {"prog", at("long"), "z"},
       .error = EMFILE,
       .failures = 1,
       .blocks = {.read = 64, .write = 16},
       .result = ARGV_WRITTEN,
       .result_errno = 0},
      {.name = "none_in_the_whole_system_either",
       .args = {"prog", at("long"), "z"},
       .error = ENFILE,
       .failures = 1,
       .blocks = {.read = 64, .write = 16},
       .result = ARGV_WRITTEN,
       .result_errno = 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Refusing refusing{.error = c.error, .failures = c.failures, .file = {}};
    Entry args(c.args);
    const ArgvOutput output{.open = Refusing::open, .stop = nullptr, .context = &refusing};
    const int result = vok::argv_tuning::expand_write(args.data(), nullptr, 0, output, c.blocks);
    const int result_errno = errno;
    EXPECT_EQ(result, c.result);
    if (c.result_errno != 0) {
      EXPECT_EQ(result_errno, c.result_errno);
    }
    const std::string text = refusing.file.take();
    if (c.result == ARGV_WRITTEN) {
      Owned words(argv_split(long_text.c_str()));
      Args expected = to_args(words.v);
      expected.push_back("z");
      EXPECT_EQ(text, written(expected).value_or("(argv_write failed)"));
    }
  }
  for (const Blocks &blocks : kBlockSets) {
    Entry args({"prog", at("f"), "z"});
    EXPECT_EQ(vok::argv_tuning::expand_write(args.data(), nullptr, 0, kFullOutput, blocks), ARGV_WRITE_FAILED)
        << describe(blocks);
    EXPECT_EQ(errno, ENOSPC) << describe(blocks);
  }
}

// After the output failed the files are still examined, so a directory
// named later ends the program as in the reference, which expands first.
TEST_F(ArgvExpandWriteDeathTest, DirectoryAfterFailingOutputStillEndsTheProgram) {
  ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
  write_file("f", "x y");
  Entry args({"prog", at("f"), at("dir")});
  for (const Blocks &blocks : kBlockSets) {
    EXPECT_EXIT(vok::argv_tuning::expand_write(args.data(), nullptr, 0, kFullOutput, blocks),
                ::testing::ExitedWithCode(1), "^prog: error: @-file refers to a directory\n$")
        << describe(blocks);
  }
}

}  // namespace
