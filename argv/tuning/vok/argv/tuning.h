// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The block sizes of argv_expand_write, for the tests and the fuzzer, which
// need block boundaries everywhere in small files. Part of the library's
// interface inside this build only, never installed; C++ only.
#ifndef VOK_ARGV_TUNING_H
#define VOK_ARGV_TUNING_H

#include <cstddef>

#include "vok/argv/argv.h"

namespace vok::argv_tuning {

struct Blocks {
  size_t read;   // bytes read from a file at once; a larger file is read in turns
  size_t write;  // bytes gathered before one output call, at the most
};

// The output block starts at kFirstWrite bytes (or write, if smaller),
// below the allocator's threshold for mapping a block of its own, so that a
// small expansion costs no extra system calls; a large one, which has
// filled it once, goes on in blocks of write bytes, each write call of
// which costs the kernel about as much as a small one.
inline constexpr size_t kFirstWrite = 64 << 10;
inline constexpr Blocks kDefaultBlocks{.read = 256 << 10, .write = 256 << 10};

// argv_expand_write with the given sizes (each at least 1).
int expand_write(char *const *vector, char *const *head, int flags, const ArgvOutput &output,
                 const Blocks &blocks);

}  // namespace vok::argv_tuning

#endif  // VOK_ARGV_TUNING_H
