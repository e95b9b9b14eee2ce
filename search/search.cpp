// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Search lists of directory prefixes and the lookup of files under them.
#include "vok/search/search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "path_elements.h"
#include "vok/support/support.h"

extern "C" {
unsigned char search_trace = 0;
}

extern "C" void search_trace_set(int flag) {
  // Normalised so that a non-zero int whose low byte is 0 (256, say) does not
  // switch the trace off when it is narrowed to the one-byte flag.
  search_trace = flag != 0 ? 1 : 0;
}

extern "C" void search_list_insert(SearchList *list, const char *prefix, int at_front) {
  SearchEntry **link = &list->entries;
  if (!at_front)
    while (*link != nullptr) link = &(*link)->next;

  const size_t length = std::strlen(prefix);
  if (length > static_cast<size_t>(list->longest)) list->longest = static_cast<int32_t>(length);

  auto *entry = static_cast<SearchEntry *>(must_malloc(sizeof(SearchEntry)));
  entry->prefix = must_strdup(prefix);
  entry->next = *link;
  *link = entry;
}

extern "C" void search_list_append(SearchList *list, const char *prefix) {
  search_list_insert(list, prefix, 0);
}

extern "C" void search_list_prepend(SearchList *list, const char *prefix) {
  search_list_insert(list, prefix, 1);
}

extern "C" void search_list_from_string(const char *text, SearchList *list) {
  // The longest element is the whole text; it may gain a "/", and an empty
  // element becomes "./": length + 3 always holds one prefix and its NUL.
  char *work = static_cast<char *>(must_malloc(std::strlen(text) + 3));
  if (search_trace) std::fprintf(stderr, "Convert string '%s' into prefixes, separator = '%c'\n", text, ':');

  vok::search::for_each_path_element(text, [work, list](std::string_view element) {
    work[vok::search::put_directory_prefix(element, work)] = '\0';
    if (search_trace) std::fprintf(stderr, "  - add prefix: %s\n", work);
    search_list_append(list, work);
    return false;
  });
  std::free(work);
}

extern "C" void search_list_from_env(const char *name, SearchList *list) {
  const char *value = std::getenv(name);
  if (value != nullptr) search_list_from_string(value, list);
}

namespace {

bool acceptable_candidate(const char *path, int mode) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return access(path, mode) == 0;
}

}  // namespace

extern "C" char *search_list_find(const SearchList *list, const char *name, int mode) {
  if (search_trace) std::fprintf(stderr, "Looking for '%s'\n", name);

  // One buffer holds every candidate in turn: longest covers every prefix.
  const size_t name_length = std::strlen(name);
  char *buffer = static_cast<char *>(must_malloc(static_cast<size_t>(list->longest) + name_length + 1));

  if (name[0] == '/') {
    if (access(name, mode) == 0) {
      std::memcpy(buffer, name, name_length + 1);
      if (search_trace) std::fputs("  - found: absolute path\n", stderr);
      return buffer;
    }
    if (search_trace) std::fputs("  - failed to locate using absolute path\n", stderr);
  } else {
    for (const SearchEntry *entry = list->entries; entry != nullptr; entry = entry->next) {
      const size_t prefix_length = std::strlen(entry->prefix);
      std::memcpy(buffer, entry->prefix, prefix_length);
      std::memcpy(buffer + prefix_length, name, name_length + 1);
      if (acceptable_candidate(buffer, mode)) return buffer;
    }
  }

  if (list->entries == nullptr && search_trace) std::fputs("  - failed: no entries in prefix list\n", stderr);
  std::free(buffer);
  return nullptr;
}
