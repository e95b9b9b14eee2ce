// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// bench_rspgen DIR: writes DIR/big.rsp and DIR/nested.rsp and prints
// "main_bytes nested_bytes args".
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "rspgen.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_rspgen DIR\n");
    return 2;
  }
  rspgen::Files files;
  if (!rspgen::write_files(argv[1], &files)) {
    std::fprintf(stderr, "bench_rspgen: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::printf("%zu %zu %zu\n", files.main_bytes, files.nested_bytes, files.args);
  return 0;
}
