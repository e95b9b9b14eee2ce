// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Guarded allocation and the orderly fatal exit.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vok/support/support.h"

extern "C" char **environ;

extern "C" {
const char *alloc_program_name = "";
void *alloc_start_break = nullptr;
exit_hook_fn exit_hook = nullptr;
}

extern "C" void fatal_exit(int status) {
  if (exit_hook != nullptr) exit_hook();
  std::exit(status);
}

extern "C" void alloc_failed(size_t size) {
  const auto current = reinterpret_cast<std::uintptr_t>(sbrk(0));
  // Without a recorded start break the total is counted from the address of
  // environ, which lies in the data segment just below the heap. The
  // addresses are subtracted as integers: they belong to different objects.
  const auto base = alloc_start_break != nullptr ? reinterpret_cast<std::uintptr_t>(alloc_start_break)
                                                 : reinterpret_cast<std::uintptr_t>(&environ);
  const auto total = static_cast<unsigned long>(current - base);
  const char *separator = *alloc_program_name != '\0' ? ": " : "";
  std::fprintf(stderr, "\n%s%sout of memory allocating %lu bytes after a total of %lu bytes\n",
               alloc_program_name, separator, static_cast<unsigned long>(size), total);
  fatal_exit(1);
}

extern "C" void set_alloc_program_name(const char *name) {
  alloc_program_name = name;
  if (alloc_start_break == nullptr) alloc_start_break = sbrk(0);
}

extern "C" void *must_malloc(size_t size) {
  if (size == 0) size = 1;
  void *block = std::malloc(size);
  if (block == nullptr) alloc_failed(size);
  return block;
}

extern "C" void *must_calloc(size_t count, size_t size) {
  if (count == 0 || size == 0) count = size = 1;
  void *block = std::calloc(count, size);
  if (block == nullptr) alloc_failed(count * size);
  return block;
}

extern "C" void *must_realloc(void *block, size_t size) {
  if (size == 0) size = 1;
  void *result = block == nullptr ? std::malloc(size) : std::realloc(block, size);
  if (result == nullptr) alloc_failed(size);
  return result;
}

extern "C" char *must_strdup(const char *text) {
  size_t n = std::strlen(text) + 1;
  char *copy = static_cast<char *>(must_malloc(n));
  std::memcpy(copy, text, n);
  return copy;
}
