// Argument vectors: splitting text with the response-file quoting rules,
// writing vectors back in the same format, copying, counting and freeing.
#include "argv/argv.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/support.h"

namespace {

inline bool is_space(unsigned char c) { return (char_class_table[c] & CC_SPACE) != 0; }

const unsigned char *skip_space(const unsigned char *p) {
  while (is_space(*p)) ++p;
  return p;
}

// Inside double quotes a backslash escapes only these bytes (the NUL makes
// a trailing backslash vanish rather than be collected).
inline bool escapable_in_double(unsigned char c) {
  return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n' || c == '\0';
}

// The bytes that writing puts a backslash before.
inline bool needs_backslash(unsigned char c) { return is_space(c) || c == '"' || c == '\'' || c == '\\'; }

enum class State { plain, single, dbl, escaped_from_plain, escaped_from_double };

// Collects one argument starting at p into out (which has room for the rest
// of the text) and returns where it ended: at a whitespace byte met in the
// plain state, left in place, or at the terminating NUL. *out_end receives
// the end of the collected bytes.
const unsigned char *collect_argument(const unsigned char *p, char *out, char **out_end) {
  State state = State::plain;
  for (; *p != '\0'; ++p) {
    const unsigned char c = *p;
    switch (state) {
      case State::plain:
        if (is_space(c)) {
          *out_end = out;
          return p;
        }
        if (c == '\\') {
          state = State::escaped_from_plain;
        } else if (c == '\'') {
          state = State::single;
        } else if (c == '"') {
          state = State::dbl;
        } else {
          *out++ = static_cast<char>(c);
        }
        break;
      case State::single:
        if (c == '\'') {
          state = State::plain;
        } else {
          *out++ = static_cast<char>(c);
        }
        break;
      case State::dbl:
        if (c == '"') {
          state = State::plain;
        } else if (c == '\\' && escapable_in_double(p[1])) {
          state = State::escaped_from_double;
        } else {
          *out++ = static_cast<char>(c);
        }
        break;
      case State::escaped_from_plain:
      case State::escaped_from_double:
        // An escaped line feed is a line continuation: it joins lines.
        if (c != '\n') *out++ = static_cast<char>(c);
        state = state == State::escaped_from_plain ? State::plain : State::dbl;
        break;
    }
  }
  *out_end = out;
  return p;
}

// Bytes for n slots; a count this large cannot be allocated anyway, so an
// overflowing product is reported as the allocation failure it would be.
size_t slot_bytes(size_t n) {
  if (n > SIZE_MAX / sizeof(char *)) alloc_failed(SIZE_MAX);
  return n * sizeof(char *);
}

}  // namespace

extern "C" ArgVector argv_split(const char *text) {
  if (text == nullptr) return nullptr;

  // Every argument is collected into this one buffer from its start; none
  // can be longer than the text.
  char *scratch = static_cast<char *>(must_malloc(std::strlen(text) + 1));
  ArgVector vector = nullptr;
  size_t count = 0;
  size_t capacity = 0;

  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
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
      char *end = scratch;
      p = collect_argument(p, scratch, &end);
      *end = '\0';
      vector[count++] = must_strdup(scratch);
    }
    vector[count] = nullptr;
    p = skip_space(p);
    if (*p == '\0') break;
  }

  std::free(scratch);
  return vector;
}

extern "C" int argv_write(char *const *vector, FILE *stream) {
  // A null vector is misuse; like a null stream it writes nothing and fails.
  if (stream == nullptr || vector == nullptr) return 1;

  for (; *vector != nullptr; ++vector) {
    const unsigned char *arg = reinterpret_cast<const unsigned char *>(*vector);
    for (const unsigned char *p = arg; *p != '\0'; ++p) {
      if (*p == '\n') {
        // A backslash before a line feed would be read as a line
        // continuation and drop the byte; inside single quotes it is kept.
        if (std::fputc('\'', stream) == EOF || std::fputc('\n', stream) == EOF ||
            std::fputc('\'', stream) == EOF)
          return 1;
        continue;
      }
      if (needs_backslash(*p) && std::fputc('\\', stream) == EOF) return 1;
      if (std::fputc(*p, stream) == EOF) return 1;
    }
    if (*arg == '\0' && std::fputs("\"\"", stream) == EOF) return 1;
    if (std::fputc('\n', stream) == EOF) return 1;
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
