// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// A C++ program that uses the installed library as any other project would:
// writes an argument vector to a response file, splits the file's text back
// into arguments, and finds the file through a search list built entry by
// entry. Exits 0 when every check holds, otherwise prints the failed checks
// and exits 1.
#include <unistd.h>
#include <vok/argv/argv.h>
#include <vok/search/search.h>
#include <vok/support/support.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

int failures = 0;

// The whole content of the file at path ("" when it cannot be read).
std::string read_file(const char *path) {
  std::string text;
  if (FILE *in = std::fopen(path, "rb")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
    std::fclose(in);
  }
  return text;
}

void check(bool ok, std::string_view what) {
  if (!ok) {
    std::fprintf(stderr, "consumer.cpp: check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    ++failures;
  }
}

}  // namespace

int main() {
  const std::vector<std::string> args = {"-v", "a b", "'single'", "\"double\"", "ends with \\", "new\nline"};
  std::vector<char *> slots;
  for (const std::string &arg : args) slots.push_back(const_cast<char *>(arg.c_str()));
  slots.push_back(nullptr);

  // The round trip: argv_write, then argv_split on the file's text.
  char *name = temp_file_make(".rsp");
  FILE *out = std::fopen(name, "w");
  check(out != nullptr, "fopen of the response file");
  if (out == nullptr) return 1;
  check(argv_write(slots.data(), out) == 0, "argv_write");
  check(std::fclose(out) == 0, "fclose");

  ArgVector back = argv_split(read_file(name).c_str());
  check(back != nullptr, "argv_split");
  check(argv_count(back) == static_cast<int>(args.size()), "the number of arguments read back");
  for (std::size_t i = 0; back != nullptr && back[i] != nullptr && i < args.size(); ++i)
    check(args[i] == back[i], "argument " + std::to_string(i) + " came back as [" + back[i] + "]");
  argv_free(back);

  // The lookup: the file's directory appended after one that does not exist.
  const std::string_view path = name;
  const std::string dir(path.substr(0, path.rfind('/') + 1));
  const std::string base(path.substr(path.rfind('/') + 1));
  SearchList list{};
  search_list_append(&list, "/nonexistent-vok-consumer-dir/");
  search_list_append(&list, dir.c_str());
  char *found = search_list_find(&list, base.c_str(), R_OK);
  check(found != nullptr && path == found, "search_list_find of the response file");
  check(search_list_find(&list, "no-such-vok-consumer-file", R_OK) == nullptr,
        "search_list_find of a missing file");
  std::free(found);

  check(unlink(name) == 0, "unlink of the response file");
  if (failures != 0) return 1;
  std::printf("C++ consumer: response file round trip of %zu arguments and search-list lookup passed\n",
              args.size());
  return 0;
}
