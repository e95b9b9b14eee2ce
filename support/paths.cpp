// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Base names, canonical paths and paths reduced by text.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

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
  return must_strdup(chosen);
}

extern "C" char *path_lexical(const char *path) {
  const std::string_view text(path);
  // The result is never longer than the path, but for the "." an empty
  // result becomes, with a final "/".
  char *out = static_cast<char *>(must_malloc(text.size() + 3));
  size_t length = 0;
  if (text.starts_with('/')) out[length++] = '/';
  // Nothing before base is ever removed; nothing before parents either,
  // which is the run of leading ".." of a relative path.
  const size_t base = length;
  size_t parents = base;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view name(text.data() + start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (length > parents) {
        // Drop the last component and the "/" before it.
        size_t cut = length;
        while (cut > base && out[cut - 1] != '/') --cut;
        length = cut > base ? cut - 1 : base;
        continue;
      }
      if (base != 0) continue;  // "/.." is "/"
    }
    if (length > base) out[length++] = '/';
    std::memcpy(out + length, name.data(), name.size());
    length += name.size();
    if (name == "..") parents = length;
  }
  if (length == 0) out[length++] = '.';
  if (text.ends_with('/') && out[length - 1] != '/') out[length++] = '/';
  out[length] = '\0';
  return out;
}
