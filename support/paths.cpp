// Base names and canonical paths.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "vok/support/support.h"

namespace {

constexpr size_t kCanonicalBufferSize = 4096;

bool is_letter(unsigned char c) { return (char_class_table[c] & (CC_LOWER | CC_UPPER)) != 0; }

}  // namespace

extern "C" const char *path_basename_unix(const char *text) {
  const char *result = text;
  for (const char *p = text; *p != '\0'; ++p)
    if (*p == '/') result = p + 1;
  return result;
}

extern "C" const char *path_basename(const char *text) { return path_basename_unix(text); }

extern "C" const char *path_basename_dos(const char *text) {
  const char *p = text;
  if (is_letter(static_cast<unsigned char>(p[0])) && p[1] == ':') p += 2;
  const char *result = p;
  for (; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') result = p + 1;
  return result;
}

extern "C" char *path_canonical(const char *path) {
  // realpath writes at most PATH_MAX bytes; the buffer is sized to match.
  static_assert(PATH_MAX <= kCanonicalBufferSize);
  char resolved[kCanonicalBufferSize];
  const char *chosen = realpath(path, resolved) != nullptr ? resolved : path;
  return strdup(chosen);
}
