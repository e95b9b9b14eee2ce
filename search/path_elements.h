/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
// The walk over a ":"-separated list of directories (PATH and the like),
// shared by the search lists and the PATH lookup of a bare program name.
// Internal to the search library.
#ifndef VOK_SEARCH_PATH_ELEMENTS_H
#define VOK_SEARCH_PATH_ELEMENTS_H

#include <cstring>
#include <string_view>

namespace vok::search {

// Calls visit with each element of text in order, as a string_view into
// text (empty for an empty element, which the callers read as "./"). Stops
// at the first element for which visit returns true and returns true then;
// false when every element was visited.
template <typename Visit>
bool for_each_path_element(const char *text, Visit visit) {
  const char *start = text;
  for (;;) {
    const char *end = std::strchr(start, ':');
    if (end == nullptr) end = start + std::strlen(start);
    if (visit(std::string_view(start, static_cast<size_t>(end - start)))) return true;
    if (*end == '\0') return false;
    start = end + 1;
  }
}

// Writes element into buffer as a directory prefix: "./" for an empty one,
// else the element with a "/" appended unless it ends in one. Returns the
// prefix's length; nothing is terminated. buffer holds element.size() + 2
// bytes at least.
inline size_t put_directory_prefix(std::string_view element, char *buffer) {
  if (element.empty()) {
    std::memcpy(buffer, "./", 2);
    return 2;
  }
  std::memcpy(buffer, element.data(), element.size());
  size_t used = element.size();
  if (buffer[used - 1] != '/') buffer[used++] = '/';
  return used;
}

}  // namespace vok::search

#endif  // VOK_SEARCH_PATH_ELEMENTS_H
