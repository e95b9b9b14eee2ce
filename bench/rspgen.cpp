// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The response-file generator. The mix of argument forms is fixed by the
// kind table below; every argument carries its index so that no two are
// equal and the text does not compress into a few repeated lines.
#include "rspgen.h"

#include <cstdint>
#include <cstdio>

namespace rspgen {
namespace {

struct Rng {
  std::uint64_t state;
  std::uint32_t next() {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::uint32_t>(state >> 33);
  }
};

const char *const kWords[] = {"src", "lib", "objects", "module", "part", "build", "release", "x86", "arm"};
constexpr unsigned kWordCount = sizeof kWords / sizeof kWords[0];

void append_words(std::string &s, Rng &rng, unsigned n, const char *sep) {
  for (unsigned i = 0; i < n; ++i) {
    if (i) s += sep;
    s += kWords[rng.next() % kWordCount];
  }
}

// One argument as it appears in the file. Kinds, per 20 draws:
// 10 plain paths, 4 with backslash-escaped blanks and quotes, 3 double-quoted
// with blanks and backslash escapes, 2 single-quoted with double quotes and
// backslashes inside, 1 empty ("" or '').
void append_arg(std::string &s, Rng &rng, std::size_t index) {
  char num[24];
  std::snprintf(num, sizeof num, "%06zu", index);
  unsigned kind = rng.next() % 20;
  if (kind < 10) {
    s += "obj/";
    append_words(s, rng, 4 + rng.next() % 5, "/");
    s += "/file_";
    s += num;
    s += ".o";
  } else if (kind < 14) {
    append_words(s, rng, 3 + rng.next() % 4, "\\ ");
    s += "/it\\'s\\ \\\"q\\\"\\ ";
    s += num;
    s += ".o";
  } else if (kind < 17) {
    s += '"';
    append_words(s, rng, 3 + rng.next() % 5, " ");
    s += " \\\"quoted\\\" \\\\back\\$ ";
    s += num;
    s += '"';
  } else if (kind < 19) {
    s += '\'';
    append_words(s, rng, 3 + rng.next() % 4, " ");
    s += " say \"x\" \\n ";
    s += num;
    s += '\'';
  } else {
    s += (index & 1) ? "\"\"" : "''";
  }
}

void append_separator(std::string &s, Rng &rng) {
  unsigned r = rng.next() % 20;
  s += r < 16 ? "\n" : r < 19 ? " " : "\t";
}

bool write_file(const std::string &path, const std::string &text) {
  std::FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

std::string make_text(std::size_t count, unsigned seed, std::size_t first_index) {
  Rng rng{seed};
  std::string s;
  s.reserve(count * 56);
  for (std::size_t i = 0; i < count; ++i) {
    append_arg(s, rng, first_index + i);
    append_separator(s, rng);
  }
  return s;
}

bool write_files(const std::string &dir, Files *out) {
  Files f;
  f.main_path = dir + "/big.rsp";
  f.nested_path = dir + "/nested.rsp";
  std::size_t outer = kTotalArgs - kNestedArgs;
  std::string nested = make_text(kNestedArgs, 2, outer);
  std::string first = make_text(outer / 2, 1, 0);
  std::string second = make_text(outer - outer / 2, 3, outer / 2);
  std::string main_text = first + "@" + f.nested_path + "\n" + second;
  if (!write_file(f.main_path, main_text) || !write_file(f.nested_path, nested)) return false;
  f.main_bytes = main_text.size();
  f.nested_bytes = nested.size();
  f.args = kTotalArgs;
  *out = f;
  return true;
}

}  // namespace rspgen
