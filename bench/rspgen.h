/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
// Generator of the response files that the benchmarks read: a fixed,
// reproducible mix of plain, backslash-escaped, double-quoted, single-quoted
// and empty arguments, in five sets of files; and two files without any
// argument, an empty one and a 1 TiB sparse one.
#ifndef VOK_BENCH_RSPGEN_H
#define VOK_BENCH_RSPGEN_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rspgen {

// Arguments of the expanded command line of the big set: the main file
// holds kTotalArgs - kNestedArgs arguments and, in their middle, one @
// argument naming the nested file, which holds kNestedArgs.
inline constexpr std::size_t kTotalArgs = 200000;
inline constexpr std::size_t kNestedArgs = 1000;

// The huge set: one file of this many arguments.
inline constexpr std::size_t kHugeArgs = 1000000;

// The deep set: a chain of kDeepFiles files, each holding kChainArgs
// arguments and, in their middle, one @ argument naming the next; the last
// holds only arguments.
inline constexpr std::size_t kDeepFiles = 1000;

// The many set: one list file of @ arguments naming kManyFiles files of
// kChainArgs arguments each. The list and the files are 1,999 @ arguments,
// the most that one expansion examines without stopping.
inline constexpr std::size_t kManyFiles = 1998;

inline constexpr std::size_t kChainArgs = 4;

// The small set: one file of this many arguments.
inline constexpr std::size_t kSmallArgs = 10;

// The sparse set: one file of kSparseBytes NUL bytes, made with ftruncate.
// The text of a response file ends at its first NUL, so it holds no
// argument, like the empty set's file of no bytes. It counts as sparse
// when the filesystem allocated at most kSparseMostAllocated bytes for it.
inline constexpr std::uint64_t kSparseBytes = std::uint64_t{1} << 40;
inline constexpr std::uint64_t kSparseMostAllocated = std::uint64_t{1} << 20;

struct Files {
  std::string main_path;    // dir + "/big.rsp"
  std::string nested_path;  // dir + "/nested.rsp", named absolutely from big.rsp
  std::size_t main_bytes = 0;
  std::size_t nested_bytes = 0;
  std::size_t args = 0;  // arguments after full expansion
};

// One set of response files, named on a command line as "@" + files[0].
struct Set {
  std::string name;                // "big", "huge", "deep", "many", "small", "empty" or "sparse"
  std::vector<std::string> files;  // every file of the set, the named one first
  std::size_t bytes = 0;           // of all its files together
  std::size_t args = 0;            // arguments after full expansion
};

// Text of count arguments numbered from first_index, drawn from the
// pseudo-random sequence that starts at seed.
std::string make_text(std::size_t count, unsigned seed, std::size_t first_index);

// Writes big.rsp and nested.rsp into dir (which must exist). Returns false
// on an I/O error, with errno set.
bool write_files(const std::string &dir, Files *out);

// The sets as write_sets makes them in dir (paths, argument counts; the
// sizes are those of the files as they are now, 0 when missing), in the
// order big, huge, deep, many, small.
std::vector<Set> describe_sets(const std::string &dir);

// Writes every set into dir (which must exist; the deep and many sets go
// to its subdirectories deep/ and many/, made here): big.rsp and
// nested.rsp, huge.rsp, deep/0000.rsp.., many.rsp and many/0000.rsp..,
// small.rsp. Returns false on an I/O error, with errno set.
bool write_sets(const std::string &dir, std::vector<Set> *out);

// Writes dir/empty.rsp, a file of no bytes, and describes it as the set
// "empty". Returns false on an I/O error, with errno set.
bool write_empty(const std::string &dir, Set *out);

// Makes dir/sparse.rsp, kSparseBytes long and all NUL, with ftruncate, and
// describes it as the set "sparse". Returns false when the filesystem does
// not allow it (the file cannot be created or extended, or more than
// kSparseMostAllocated bytes of it were allocated), with *why saying so;
// the file is then removed.
bool make_sparse(const std::string &dir, Set *out, std::string *why);

}  // namespace rspgen

#endif  // VOK_BENCH_RSPGEN_H
