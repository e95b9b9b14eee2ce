// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Argument vectors: splitting text with the response-file quoting rules,
// writing vectors back in the same format, copying, counting and freeing.
#include "vok/argv/argv.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "vok/support/char_rules.h"
#include "vok/support/support.h"

namespace {

using vok::argv_internal::slot_bytes;
using namespace vok::argv_internal;

// A heap copy of the n bytes at bytes with a NUL after them: what
// must_strdup would make of them, without measuring them again.
char *copy_out(const char *bytes, size_t n) {
  char *copy = static_cast<char *>(must_malloc(n + 1));
  std::memcpy(copy, bytes, n);
  copy[n] = '\0';
  return copy;
}

}  // namespace

extern "C" ArgVector argv_split(const char *text) {
  if (text == nullptr) return nullptr;

  // Every argument is collected into this one buffer from its start; none
  // can be longer than the text.
  const size_t length = std::strlen(text);
  char *scratch = static_cast<char *>(must_malloc(length + 1));
  ArgVector vector = nullptr;
  size_t count = 0;
  size_t capacity = 0;

  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *const end = p + length;
  for (;;) {
    p = skip_space(p);
    // Growing before every argument keeps slot[count] and slot[count + 1]
    // in the array whenever an argument is stored.
    if (capacity == 0 || count >= capacity - 1) {
      if (vector == nullptr) {
        capacity = ARGV_INITIAL_SLOTS;
        vector = static_cast<ArgVector>(must_malloc(slot_bytes(capacity)));
      } else {
        capacity *= 2;
        vector = static_cast<ArgVector>(must_realloc(vector, slot_bytes(capacity)));
      }
      vector[count] = nullptr;
    }
    if (*p != '\0') {
      const unsigned char *const start = p;
      char *collected = scratch;
      p = collect_argument(p, end, scratch, &collected);
      // Every quote and escape drops at least one byte, so an argument as
      // long as its text is that text: copying it from there leaves alone
      // the scratch bytes just stored, which reading back at once is slow.
      const auto n = static_cast<size_t>(collected - scratch);
      const char *bytes =
          n == static_cast<size_t>(p - start) ? reinterpret_cast<const char *>(start) : scratch;
      vector[count++] = copy_out(bytes, n);
    }
    vector[count] = nullptr;
    p = skip_space(p);
    if (*p == '\0') break;
  }

  std::free(scratch);
  return vector;
}

namespace {

// An argument is escaped into a buffer on the stack in pieces of this many
// bytes, each put with one fwrite: three bytes for each byte at most, and
// the line feed after the last piece.
constexpr size_t kPiece = 256;

// Writes one argument and its line feed; false at the first failing call.
bool write_argument(const unsigned char *arg, FILE *stream) {
  const size_t n = std::strlen(reinterpret_cast<const char *>(arg));
  char escaped[piece_room(kPiece)];
  for (size_t done = 0;;) {
    const size_t take = std::min(kPiece, n - done);
    const bool last = done + take == n;
    const char *end = write_piece(escaped, arg + done, take, false, done == 0, last);
    const auto size = static_cast<size_t>(end - escaped);
    if (std::fwrite(escaped, 1, size, stream) != size) return false;
    done += take;
    if (last) return true;
  }
}

}  // namespace

extern "C" int argv_write(char *const *vector, FILE *stream) {
  // A null vector is misuse; like a null stream it writes nothing and fails.
  if (stream == nullptr || vector == nullptr) return 1;

  for (; *vector != nullptr; ++vector) {
    if (!write_argument(reinterpret_cast<const unsigned char *>(*vector), stream)) return 1;
  }
  return 0;
}

extern "C" ArgVector argv_dup(char *const *vector) {
  if (vector == nullptr) return nullptr;
  const size_t count = static_cast<size_t>(argv_count(vector));
  ArgVector copy = static_cast<ArgVector>(must_malloc(slot_bytes(count + 1)));
  for (size_t i = 0; i < count; ++i) copy[i] = must_strdup(vector[i]);
  copy[count] = nullptr;
  return copy;
}

extern "C" int argv_count(char *const *vector) {
  if (vector == nullptr) return 0;
  int count = 0;
  while (vector[count] != nullptr) ++count;
  return count;
}

extern "C" void argv_free(ArgVector vector) {
  if (vector == nullptr) return;
  for (char **p = vector; *p != nullptr; ++p) std::free(*p);
  std::free(vector);
}
