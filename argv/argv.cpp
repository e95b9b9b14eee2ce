// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Argument vectors: splitting text with the response-file quoting rules,
// writing vectors back in the same format, copying, counting and freeing.
#include "vok/argv/argv.h"

#include <stdio_ext.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scan.h"
#include "slots.h"
#include "vok/support/char_rules.h"
#include "vok/support/support.h"

namespace {

using vok::argv_slots::slot_bytes;
using namespace vok::argv_scan;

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

// Holds the stream's lock for as long as the object lives. Taking it once
// for the whole vector lets every byte go out through putc_unlocked: the
// same one output call per byte that the stream sees, without locking and
// unlocking the stream ten million times for a large response file.
class StreamLock {
 public:
  explicit StreamLock(FILE *stream) : stream_(stream) { flockfile(stream_); }
  ~StreamLock() { funlockfile(stream_); }
  StreamLock(const StreamLock &) = delete;
  StreamLock &operator=(const StreamLock &) = delete;

 private:
  FILE *stream_;
};

inline bool put(unsigned char c, FILE *stream) { return putc_unlocked(c, stream) != EOF; }

// Puts the bytes from first to last exactly as putc_unlocked would put each
// in turn: the bytes that fit the room left in a buffer that holds some
// already go in with one fwrite_unlocked, which only stores them there (a run holds no
// line feed, so not even a line-buffered stream writes), and the byte that
// meets a full buffer goes through putc_unlocked, which writes the buffer
// out as it always does. So the stream sees the same output calls.
bool put_run(const unsigned char *first, const unsigned char *last, FILE *stream) {
  while (first != last) {
    const size_t size = __fbufsize(stream);
    const size_t pending = __fpending(stream);
    // With nothing pending the stream may not be set up for putting yet,
    // and fwrite would write directly; the first byte then goes through
    // putc_unlocked, which sets it up.
    if (pending > 0 && size > pending) {
      const size_t n = std::min(size - pending, static_cast<size_t>(last - first));
      if (fwrite_unlocked(first, 1, n, stream) != n) return false;
      first += n;
      if (first == last) break;
    }
    if (!put(*first++, stream)) return false;
  }
  return true;
}

// An argument is escaped into a buffer on the stack, in pieces of this many
// bytes, and each piece is put as one run, which asks the stream for its
// room once a piece, not once for every run of plain bytes.
constexpr size_t kPiece = 256;

// Writes one argument and its line feed; false at the first failing call.
bool write_argument(const unsigned char *arg, FILE *stream) {
  const unsigned char *p = arg;
  const unsigned char *const end = arg + std::strlen(reinterpret_cast<const char *>(arg));
  // The stream's lock is recursive, so fputs may take it again here.
  if (p == end) return std::fputs("\"\"", stream) != EOF && put('\n', stream);
  unsigned char escaped[3 * kPiece + 1];
  while (p != end) {
    const unsigned char *const piece_end = p + std::min(kPiece, static_cast<size_t>(end - p));
    char *last = escape_into(reinterpret_cast<char *>(escaped), p, piece_end);
    if (piece_end == end) *last++ = '\n';
    if (!put_run(escaped, reinterpret_cast<unsigned char *>(last), stream)) return false;
    p = piece_end;
  }
  return true;
}

}  // namespace

extern "C" int argv_write(char *const *vector, FILE *stream) {
  // A null vector is misuse; like a null stream it writes nothing and fails.
  if (stream == nullptr || vector == nullptr) return 1;

  const StreamLock lock(stream);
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
