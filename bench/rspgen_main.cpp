// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// bench_rspgen DIR: writes the response-file sets into DIR and prints, for
// each set, a line "set NAME ARGS BYTES FILES" followed by its FILES paths,
// one per line, the one named on the command line first: the five sets of
// arguments, then the empty file and the sparse one. Where the sparse file
// cannot be made, its lines are one "unmade sparse REASON" instead.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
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
  rspgen::Set empty;
  if (!rspgen::write_empty(argv[1], &empty)) {
    std::fprintf(stderr, "bench_rspgen: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  sets.push_back(empty);
  rspgen::Set sparse;
  std::string why;
  const bool have_sparse = rspgen::make_sparse(argv[1], &sparse, &why);
  if (have_sparse) sets.push_back(sparse);
  for (const rspgen::Set &set : sets) {
    std::printf("set %s %zu %zu %zu\n", set.name.c_str(), set.args, set.bytes, set.files.size());
    for (const std::string &file : set.files) std::printf("%s\n", file.c_str());
  }
  if (!have_sparse) std::printf("unmade sparse %s\n", why.c_str());
  return 0;
}
