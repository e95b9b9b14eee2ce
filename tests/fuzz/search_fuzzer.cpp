// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Fuzz target for the search library's readers of outside input: the
// ":"-separated directory lists of PATH and VOK_EXEC_PREFIX, and the paths
// of argv[0], the build-time directories and their relocation.
//
// The input is cut at its first three NUL bytes into a list text, a program
// path, a bin directory and a prefix (missing parts are empty). Then:
//  1. search_list_from_string on the list text must give one prefix per
//     element, as the model below reads them, and a longest length that
//     covers each;
//  2. split_path_components on each path must give the model's components,
//     which put together are the path again;
//  3. relocated_prefix_raw must give what the relocation rule, written out
//     on the model's components, gives: null or the same string.
// PATH is unset, so that a program name without "/" is never looked up in
// the file system. Any mismatch aborts, which libFuzzer reports as a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "vok/search/search.h"

namespace {

using Parts = std::vector<std::string>;

[[noreturn]] void fail(const char *what, const std::string &input, const std::string &expected,
                       const char *got) {
  std::fprintf(stderr, "search_fuzzer: %s\ninput: [%s]\nexpected: [%s]\ngot: [%s]\n", what, input.c_str(),
               expected.c_str(), got != nullptr ? got : "(null)");
  std::abort();
}

// The elements of a ":"-separated list, each as the directory prefix it
// stands for.
Parts model_prefixes(const std::string &text) {
  Parts out;
  std::string element;
  for (size_t i = 0;; ++i) {
    if (i < text.size() && text[i] != ':') {
      element += text[i];
      continue;
    }
    if (element.empty())
      out.push_back("./");
    else
      out.push_back(element.back() == '/' ? element : element + "/");
    element.clear();
    if (i == text.size()) return out;
  }
}

// A path's components: each runs up to and including a run of "/"; the last
// may have none. None for an empty path.
Parts model_components(const std::string &path) {
  Parts out;
  std::string part;
  for (size_t i = 0; i < path.size(); ++i) {
    part += path[i];
    const bool run_ends = path[i] == '/' && (i + 1 == path.size() || path[i + 1] != '/');
    if (run_ends) {
      out.push_back(part);
      part.clear();
    }
  }
  if (!part.empty()) out.push_back(part);
  return out;
}

// The relocation rule: the program's directory, "../" for each bin_dir
// component past those that bin_dir and prefix share, then the rest of
// prefix. Nothing when a path is empty, when the program runs from bin_dir
// itself (or from no directory where bin_dir has none either) or when
// bin_dir and prefix share nothing.
std::optional<std::string> model_relocated(const std::string &program, const std::string &bin_dir,
                                           const std::string &prefix) {
  const Parts program_parts = model_components(program);
  const Parts bin_parts = model_components(bin_dir);
  const Parts prefix_parts = model_components(prefix);
  if (program_parts.empty() || bin_parts.empty() || prefix_parts.empty()) return std::nullopt;
  const Parts program_dir(program_parts.begin(), program_parts.end() - 1);
  if (program_dir.size() == bin_parts.size() && (program_dir.empty() || program_dir == bin_parts))
    return std::nullopt;
  size_t common = 0;
  while (common < bin_parts.size() && common < prefix_parts.size() &&
         bin_parts[common] == prefix_parts[common])
    ++common;
  if (common == 0) return std::nullopt;
  std::string out;
  for (const std::string &part : program_dir) out += part;
  for (size_t i = common; i < bin_parts.size(); ++i) out += "../";
  for (size_t i = common; i < prefix_parts.size(); ++i) out += prefix_parts[i];
  return out;
}

std::string joined(const Parts &parts) {
  std::string out;
  for (const std::string &part : parts) out += "{" + part + "}";
  return out;
}

void check_list(const std::string &text) {
  SearchList list{};
  search_list_from_string(text.c_str(), &list);
  const Parts expected = model_prefixes(text);
  Parts got;
  bool longest_covers = true;
  for (SearchEntry *entry = list.entries; entry != nullptr;) {
    got.emplace_back(entry->prefix);
    longest_covers = longest_covers && std::strlen(entry->prefix) <= static_cast<size_t>(list.longest);
    SearchEntry *next = entry->next;
    std::free(entry->prefix);
    std::free(entry);
    entry = next;
  }
  if (got != expected) fail("search_list_from_string", text, joined(expected), joined(got).c_str());
  if (!longest_covers) fail("longest shorter than a prefix", text, joined(expected), joined(got).c_str());
}

void check_components(const std::string &path) {
  int count = -1;
  char **items = split_path_components(path.c_str(), &count);
  const Parts expected = model_components(path);
  Parts got;
  const bool got_null = items == nullptr;
  for (char **p = items; p != nullptr && *p != nullptr; ++p) got.emplace_back(*p);
  free_path_components(items);
  if (expected.empty() != got_null) fail("split_path_components: null", path, joined(expected), "");
  if (!got_null && (got != expected || count != static_cast<int>(got.size())))
    fail("split_path_components", path, joined(expected), joined(got).c_str());
}

void check_relocated(const std::string &program, const std::string &bin_dir, const std::string &prefix) {
  char *got = relocated_prefix_raw(program.c_str(), bin_dir.c_str(), prefix.c_str());
  const std::optional<std::string> expected = model_relocated(program, bin_dir, prefix);
  const std::string input = program + " | " + bin_dir + " | " + prefix;
  if (expected.has_value() != (got != nullptr) || (got != nullptr && *expected != got))
    fail("relocated_prefix_raw", input, expected.value_or("(null)"), got);
  std::free(got);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  unsetenv("PATH");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string fields[4];
  size_t field = 0;
  for (size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\0' && field < 3)
      ++field;
    else if (c != '\0')
      fields[field] += c;
  }
  const std::string &text = fields[0], &program = fields[1], &bin_dir = fields[2], &prefix = fields[3];
  check_list(text);
  for (const std::string &path : {text, program, bin_dir, prefix}) check_components(path);
  check_relocated(program, bin_dir, prefix);
  return 0;
}
