// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Expansion of @file arguments: each one whose file can be read is replaced,
// in place, by the arguments the file holds, which are examined in turn.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "vok/argv/argv.h"
#include "vok/support/support.h"

namespace {

using vok::argv_internal::slot_bytes;

// The size of the open file found by seeking to its end, with the file
// sought back to its start; -1 when a step fails (the file then stays as
// it is, not read).
long seek_size(FILE *file) {
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) return -1;
  return size;
}

// The whole text of the response file name, NUL-terminated, or null when it
// cannot be examined, opened, sought or read, or names a FIFO (the argument
// then stays as it is). A directory ends the program: reading one would fail
// later with a far less helpful message.
char *read_response_file(const char *name, const char *program) {
  struct stat status;
  if (stat(name, &status) != 0) return nullptr;
  if (S_ISDIR(status.st_mode)) {
    std::fprintf(stderr, vok::argv_internal::kDirectoryMessage, program);
    fatal_exit(1);
  }
  // A FIFO's size cannot be found once it is open, so it is never expanded;
  // opening one that has no writer would block for good.
  if (S_ISFIFO(status.st_mode)) return nullptr;

  FILE *file = std::fopen(name, "r");
  if (file == nullptr) return nullptr;

  char *text = nullptr;
  const long size = seek_size(file);
  if (size >= 0) {
    // One allocation and one read: at most the size found by seeking. A
    // short read without an error (a file that shrank) keeps what came.
    const size_t wanted = static_cast<size_t>(size);
    char *buffer = static_cast<char *>(must_malloc(wanted + 1));
    const size_t got = std::fread(buffer, 1, wanted, file);
    if (got < wanted && std::ferror(file)) {
      std::free(buffer);
    } else {
      buffer[got] = '\0';
      text = buffer;
    }
  }
  std::fclose(file);
  return text;
}

}  // namespace

extern "C" void argv_expand_files(int *count, ArgVector *vector) {
  if (*count < 2) return;

  // Until the first file is read the current vector is the caller's, which
  // may be the process's own argument vector: it is only ever read.
  char **const entry = *vector;
  int budget = ARGV_FILE_LIMIT;

  int i = 1;
  while (i < *count) {
    const char *arg = (*vector)[i];
    if (arg[0] != '@') {
      ++i;
      continue;
    }

    if (--budget == 0) {
      std::fprintf(stderr, vok::argv_internal::kTooManyMessage, (*vector)[0]);
      fatal_exit(1);
    }

    char *text = read_response_file(arg + 1, (*vector)[0]);
    if (text == nullptr) {
      ++i;
      continue;
    }

    ArgVector inserted = argv_split(text);
    const int n = argv_count(inserted);

    if (*vector == entry) *vector = argv_dup(entry);
    std::free((*vector)[i]);

    const size_t old_count = static_cast<size_t>(*count);
    const size_t at = static_cast<size_t>(i);
    const size_t added = static_cast<size_t>(n);
    char **slots = static_cast<char **>(must_realloc(*vector, slot_bytes(old_count + added + 1)));
    // The following arguments and the terminating null move up (or down,
    // for an empty file) to make room; the new strings change owner.
    std::memmove(slots + at + added, slots + at + 1, slot_bytes(old_count - at));
    std::memcpy(slots + at, inserted, slot_bytes(added));
    *vector = slots;
    *count += n - 1;

    std::free(inserted);
    std::free(text);
    // i stays: the next pass examines the first argument from the file.
  }
}
