// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// What both @file expansions share about response files: their two fatal
// messages and how a file's size is found. Internal to the library; C++
// only.
#ifndef VOK_ARGV_FILES_H
#define VOK_ARGV_FILES_H

#include <cstdio>

namespace vok::argv_files {

// Each is printed with the program's name for %s before fatal_exit(1).
inline constexpr const char *kDirectoryMessage = "%s: error: @-file refers to a directory\n";
inline constexpr const char *kTooManyMessage = "%s: error: too many @-files encountered\n";

// The size of the open file found by seeking to its end, with the file
// sought back to its start; -1 when a step fails (the file then stays as
// it is, not read).
inline long seek_size(FILE *file) {
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) return -1;
  return size;
}

}  // namespace vok::argv_files

#endif  // VOK_ARGV_FILES_H
