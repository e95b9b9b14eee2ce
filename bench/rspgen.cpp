// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The response-file generator. The mix of argument forms is fixed by the
// kind table below; every argument carries its index so that no two of a
// set are equal and the text does not compress into a few repeated lines.
#include "rspgen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

std::size_t size_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

bool make_dir(const std::string &path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

// Name of the k-th file of the deep or many set: dir/sub/0000.rsp.
std::string numbered(const std::string &dir, const char *sub, std::size_t k) {
  char name[32];
  std::snprintf(name, sizeof name, "/%s/%04zu.rsp", sub, k);
  return dir + name;
}

// Seeds of the sets' texts, apart from big's 1, 2 and 3; one per file (two
// for a file of the chain, one for each side of its @ argument).
constexpr unsigned kHugeSeed = 4;
constexpr unsigned kSmallSeed = 7;
constexpr unsigned kDeepSeed = 10000;
constexpr unsigned kManySeed = 20000;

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

std::vector<Set> describe_sets(const std::string &dir) {
  std::vector<Set> sets(5);
  sets[0].name = "big";
  sets[0].files = {dir + "/big.rsp", dir + "/nested.rsp"};
  sets[0].args = kTotalArgs;
  sets[1].name = "huge";
  sets[1].files = {dir + "/huge.rsp"};
  sets[1].args = kHugeArgs;
  sets[2].name = "deep";
  for (std::size_t k = 0; k < kDeepFiles; ++k) sets[2].files.push_back(numbered(dir, "deep", k));
  sets[2].args = kDeepFiles * kChainArgs;
  sets[3].name = "many";
  sets[3].files.push_back(dir + "/many.rsp");
  for (std::size_t k = 0; k < kManyFiles; ++k) sets[3].files.push_back(numbered(dir, "many", k));
  sets[3].args = kManyFiles * kChainArgs;
  sets[4].name = "small";
  sets[4].files = {dir + "/small.rsp"};
  sets[4].args = kSmallArgs;
  for (Set &set : sets)
    for (const std::string &file : set.files) set.bytes += size_of(file);
  return sets;
}

bool write_sets(const std::string &dir, std::vector<Set> *out) {
  Files big;
  if (!write_files(dir, &big)) return false;
  std::vector<Set> sets = describe_sets(dir);
  if (!write_file(sets[1].files[0], make_text(kHugeArgs, kHugeSeed, 0))) return false;

  // The chain: each file's @ argument between its two halves, so that the
  // rest of every file is read after all the files it leads to.
  if (!make_dir(dir + "/deep")) return false;
  const std::vector<std::string> &chain = sets[2].files;
  const std::size_t half = kChainArgs / 2;
  for (std::size_t k = 0; k < kDeepFiles; ++k) {
    const unsigned seed = kDeepSeed + 2 * static_cast<unsigned>(k);
    const std::size_t first = k * kChainArgs;
    std::string text;
    if (k + 1 < kDeepFiles) {
      text = make_text(half, seed, first) + "@" + chain[k + 1] + "\n" +
             make_text(kChainArgs - half, seed + 1, first + half);
    } else {
      text = make_text(kChainArgs, seed, first);
    }
    if (!write_file(chain[k], text)) return false;
  }

  if (!make_dir(dir + "/many")) return false;
  const std::vector<std::string> &many = sets[3].files;
  std::string list;
  for (std::size_t k = 1; k < many.size(); ++k) {
    list += "@" + many[k] + "\n";
    const unsigned seed = kManySeed + static_cast<unsigned>(k);
    if (!write_file(many[k], make_text(kChainArgs, seed, (k - 1) * kChainArgs))) return false;
  }
  if (!write_file(many[0], list)) return false;

  if (!write_file(sets[4].files[0], make_text(kSmallArgs, kSmallSeed, 0))) return false;

  *out = describe_sets(dir);
  return true;
}

bool write_empty(const std::string &dir, Set *out) {
  Set set;
  set.name = "empty";
  set.files = {dir + "/empty.rsp"};
  if (!write_file(set.files[0], std::string())) return false;
  *out = set;
  return true;
}

bool make_sparse(const std::string &dir, Set *out, std::string *why) {
  Set set;
  set.name = "sparse";
  set.files = {dir + "/sparse.rsp"};
  const std::string &path = set.files[0];
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    *why = std::string("cannot create it: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (ftruncate(fd, static_cast<off_t>(kSparseBytes)) != 0) {
    *why = std::string("ftruncate to 1 TiB failed: ") + std::strerror(errno);
  } else if (fstat(fd, &st) != 0) {
    *why = std::string("fstat failed: ") + std::strerror(errno);
  } else if (static_cast<std::uint64_t>(st.st_size) != kSparseBytes) {
    *why = "ftruncate left it " + std::to_string(st.st_size) + " bytes long";
  } else if (static_cast<std::uint64_t>(st.st_blocks) * 512 > kSparseMostAllocated) {
    *why = "the filesystem allocated " + std::to_string(static_cast<std::uint64_t>(st.st_blocks) * 512) +
           " bytes for it (not sparse)";
  } else {
    close(fd);
    set.bytes = static_cast<std::size_t>(st.st_size);
    *out = set;
    return true;
  }
  close(fd);
  unlink(path.c_str());
  return false;
}

}  // namespace rspgen
