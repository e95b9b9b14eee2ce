// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Joining null-terminated lists of strings. Every join measures the list in a
// first pass and copies it in a second, so it makes exactly one allocation.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "vok/support/support.h"

extern "C" {
char *strings_join_buffer = nullptr;
}

namespace {

size_t list_length(const char *first, va_list args) {
  size_t total = 0;
  for (const char *s = first; s != nullptr; s = va_arg(args, const char *)) total += std::strlen(s);
  return total;
}

char *list_copy(char *dest, const char *first, va_list args) {
  char *end = dest;
  for (const char *s = first; s != nullptr; s = va_arg(args, const char *)) {
    size_t n = std::strlen(s);
    std::memcpy(end, s, n);
    end += n;
  }
  *end = '\0';
  return dest;
}

char *join_fresh(const char *first, va_list args) {
  va_list measure;
  va_copy(measure, args);
  size_t total = list_length(first, measure);
  va_end(measure);
  char *result = static_cast<char *>(must_malloc(total + 1));
  return list_copy(result, first, args);
}

}  // namespace

extern "C" char *strings_join(const char *first, ...) {
  va_list args;
  va_start(args, first);
  char *result = join_fresh(first, args);
  va_end(args);
  return result;
}

extern "C" char *strings_rejoin(char *old, const char *first, ...) {
  va_list args;
  va_start(args, first);
  char *result = join_fresh(first, args);
  va_end(args);
  // Freed only now: old may be one of the strings just copied.
  std::free(old);
  return result;
}

extern "C" size_t strings_join_length(const char *first, ...) {
  va_list args;
  va_start(args, first);
  size_t total = list_length(first, args);
  va_end(args);
  return total;
}

extern "C" char *strings_join_into(char *dest, const char *first, ...) {
  va_list args;
  va_start(args, first);
  list_copy(dest, first, args);
  va_end(args);
  return dest;
}

extern "C" char *strings_join_shared(const char *first, ...) {
  va_list args;
  va_start(args, first);
  list_copy(strings_join_buffer, first, args);
  va_end(args);
  return strings_join_buffer;
}
