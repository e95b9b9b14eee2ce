// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Path components and relocated prefixes: where a build-time directory lies
// for a program that runs from another root than the one it was built for.
//
// Every block comes from the guarded allocators, as in the rest of the
// library: memory that runs out ends the process. A null result always means
// that there is nothing to give (no relocation applies, no program found, an
// empty path), never a failed allocation, which a caller falling back to its
// build-time directories would otherwise take for one of those.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "path_elements.h"
#include "vok/search/search.h"
#include "vok/support/support.h"

namespace {

// The PATH candidate buffer lives on the stack up to this size and is taken
// from the heap from one byte more on.
constexpr size_t kStackCandidateLimit = 4031;

char *copy_span(const char *start, size_t length) {
  char *copy = static_cast<char *>(must_malloc(length + 1));
  std::memcpy(copy, start, length);
  copy[length] = '\0';
  return copy;
}

// Frees what it holds when the scope ends, on every way out.
struct Components {
  char **items = nullptr;
  int count = 0;
  ~Components() { free_path_components(items); }
  // False for an empty path, which has no components.
  bool split(const char *path) {
    items = split_path_components(path, &count);
    return items != nullptr;
  }
};

struct HeapBuffer {
  char *data = nullptr;
  ~HeapBuffer() { std::free(data); }
};

// Looks a bare program name up in PATH the way a shell would find it: the
// first executable regular file wins. The candidate is built in buffer
// (large enough for any element, a "/" and the name); returns buffer when one
// qualifies, otherwise null.
const char *find_in_path(const char *path_var, const char *program, char *buffer) {
  const size_t program_length = std::strlen(program);
  const bool found = vok::search::for_each_path_element(path_var, [&](std::string_view element) {
    const size_t used = vok::search::put_directory_prefix(element, buffer);
    std::memcpy(buffer + used, program, program_length + 1);
    struct stat st;
    return access(buffer, X_OK) == 0 && stat(buffer, &st) == 0 && S_ISREG(st.st_mode);
  });
  return found ? buffer : nullptr;
}

// Room find_in_path needs for any candidate: the longest element with its
// "/" (or "./" for an empty one), then the name and its terminator.
size_t candidate_size(const char *path_var, const char *program) {
  const size_t path_length = std::strlen(path_var);
  const size_t element_room = path_length + 1 > 2 ? path_length + 1 : 2;
  return element_room + std::strlen(program) + 1;
}

}  // namespace

extern "C" char *search_path_program(const char *path_var, const char *program) {
  if (path_var == nullptr || program == nullptr) return nullptr;
  char *buffer = static_cast<char *>(must_malloc(candidate_size(path_var, program)));
  if (find_in_path(path_var, program, buffer) != nullptr) return buffer;
  std::free(buffer);
  return nullptr;
}

extern "C" char **split_path_components(const char *path, int *count_out) {
  if (path == nullptr || *path == '\0') return nullptr;

  size_t runs = 0;
  for (const char *p = path; *p != '\0'; ++p)
    if (*p == '/' && (p == path || p[-1] != '/')) ++runs;

  // One slot per run, one for a final component without "/", one for null.
  char **items = static_cast<char **>(must_malloc((runs + 2) * sizeof(char *)));

  size_t count = 0;
  const char *start = path;
  const char *p = path;
  while (*p != '\0') {
    if (*p != '/') {
      ++p;
      continue;
    }
    while (*p == '/') ++p;
    items[count++] = copy_span(start, static_cast<size_t>(p - start));
    start = p;
  }
  if (*start != '\0') items[count++] = copy_span(start, std::strlen(start));
  items[count] = nullptr;
  if (count_out != nullptr) *count_out = static_cast<int>(count);
  return items;
}

extern "C" void free_path_components(char **components) {
  if (components == nullptr) return;
  for (char **p = components; *p != nullptr; ++p) std::free(*p);
  std::free(components);
}

extern "C" char *relocated_prefix_core(const char *program, const char *bin_dir, const char *prefix,
                                       int resolve_links) {
  if (program == nullptr || bin_dir == nullptr || prefix == nullptr) return nullptr;

  char stack_candidate[kStackCandidateLimit];
  HeapBuffer heap_candidate;
  const char *path_var = std::getenv("PATH");
  if (path_basename_unix(program) == program && path_var != nullptr) {
    const size_t size = candidate_size(path_var, program);
    char *candidate = stack_candidate;
    if (size > kStackCandidateLimit) {
      heap_candidate.data = static_cast<char *>(must_malloc(size));
      candidate = heap_candidate.data;
    }
    if (const char *found = find_in_path(path_var, program, candidate)) program = found;
  }

  char *full = resolve_links ? path_canonical(program) : must_strdup(program);
  Components program_parts;
  const bool split_ok = program_parts.split(full);
  std::free(full);
  Components bin_parts;
  if (!split_ok || !bin_parts.split(bin_dir)) return nullptr;

  // The last component is the program's file name.
  const int depth = program_parts.count - 1;
  if (depth == bin_parts.count) {
    bool same = true;
    for (int i = 0; i < depth && same; ++i)
      same = std::strcmp(program_parts.items[i], bin_parts.items[i]) == 0;
    if (same || depth == 0) return nullptr;
  }

  Components prefix_parts;
  if (!prefix_parts.split(prefix)) return nullptr;

  const int limit = bin_parts.count < prefix_parts.count ? bin_parts.count : prefix_parts.count;
  int common = 0;
  while (common < limit && std::strcmp(bin_parts.items[common], prefix_parts.items[common]) == 0) ++common;
  if (common == 0) return nullptr;

  const int ups = bin_parts.count - common;
  size_t size = 1;
  for (int i = 0; i < depth; ++i) size += std::strlen(program_parts.items[i]);
  size += 3 * static_cast<size_t>(ups);
  for (int i = common; i < prefix_parts.count; ++i) size += std::strlen(prefix_parts.items[i]);

  char *result = static_cast<char *>(must_malloc(size));
  char *out = result;
  auto put = [&out](const char *text) {
    const size_t n = std::strlen(text);
    std::memcpy(out, text, n);
    out += n;
  };
  for (int i = 0; i < depth; ++i) put(program_parts.items[i]);
  for (int i = 0; i < ups; ++i) put("../");
  for (int i = common; i < prefix_parts.count; ++i) put(prefix_parts.items[i]);
  *out = '\0';
  return result;
}

extern "C" char *relocated_prefix(const char *program, const char *bin_dir, const char *prefix) {
  return relocated_prefix_core(program, bin_dir, prefix, 1);
}

extern "C" char *relocated_prefix_raw(const char *program, const char *bin_dir, const char *prefix) {
  return relocated_prefix_core(program, bin_dir, prefix, 0);
}
