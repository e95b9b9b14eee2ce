/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
// Generator of the large response file that the benchmarks read: a fixed,
// reproducible mix of plain, backslash-escaped, double-quoted, single-quoted
// and empty arguments, one of which names a second (nested) response file.
#ifndef VOK_BENCH_RSPGEN_H
#define VOK_BENCH_RSPGEN_H

#include <cstddef>
#include <string>

namespace rspgen {

// Arguments of the expanded command line: the main file holds
// kTotalArgs - kNestedArgs arguments and, in their middle, one @ argument
// naming the nested file, which holds kNestedArgs.
inline constexpr std::size_t kTotalArgs = 200000;
inline constexpr std::size_t kNestedArgs = 1000;

struct Files {
  std::string main_path;    // dir + "/big.rsp"
  std::string nested_path;  // dir + "/nested.rsp", named absolutely from big.rsp
  std::size_t main_bytes = 0;
  std::size_t nested_bytes = 0;
  std::size_t args = 0;  // arguments after full expansion
};

// Text of count arguments numbered from first_index, drawn from the
// pseudo-random sequence that starts at seed.
std::string make_text(std::size_t count, unsigned seed, std::size_t first_index);

// Writes both files into dir (which must exist). Returns false on an I/O
// error, with errno set.
bool write_files(const std::string &dir, Files *out);

}  // namespace rspgen

#endif  // VOK_BENCH_RSPGEN_H
