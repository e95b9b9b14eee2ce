// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// bench_rspgen DIR: writes the response-file sets into DIR and prints, for
// each set, a line "set NAME ARGS BYTES FILES" followed by its FILES paths,
// one per line, the one named on the command line first.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "rspgen.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_rspgen DIR\n");
    return 2;
  }
  std::vector<rspgen::Set> sets;
  if (!rspgen::write_sets(argv[1], &sets)) {
    std::fprintf(stderr, "bench_rspgen: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  for (const rspgen::Set &set : sets) {
    std::printf("set %s %zu %zu %zu\n", set.name.c_str(), set.args, set.bytes, set.files.size());
    for (const std::string &file : set.files) std::printf("%s\n", file.c_str());
  }
  return 0;
}
