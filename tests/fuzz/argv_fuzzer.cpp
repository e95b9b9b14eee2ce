// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Fuzz target for the response-file format.
//
// Each input is used three ways:
//  1. as text for argv_split, whose result must survive argv_write and a
//     second split unchanged;
//  2. cut at its NUL bytes into a vector of arbitrary arguments (every byte
//     1 to 255, empty arguments), which must survive the same round trip;
//  3. as the contents of response files for argv_expand_files: the vector of
//     2 is spread over a few files that name each other (forward only, so
//     the expansion always ends), and the expansion must match a simple
//     recursive model; the raw input is also expanded as a file of its own
//     when it names no further file.
// Use 1 is also differential: argv_split must give exactly what a plain
// byte-at-a-time reading of the state table below gives.
// Any mismatch aborts, which libFuzzer reports as a crash.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vok/argv/argv.h"

namespace {

using Args = std::vector<std::string>;

std::string files_dir;

[[noreturn]] void fail(const char *what, const Args &expected, char *const *got) {
  std::fprintf(stderr, "argv_fuzzer: %s\nexpected %zu arguments:\n", what, expected.size());
  for (const std::string &s : expected) std::fprintf(stderr, "  [%zu] %s\n", s.size(), s.c_str());
  std::fprintf(stderr, "got %d arguments:\n", argv_count(got));
  for (char *const *p = got; p != nullptr && *p != nullptr; ++p) std::fprintf(stderr, "  %s\n", *p);
  std::abort();
}

void check_same(const char *what, const Args &expected, char *const *got) {
  if (got == nullptr) fail(what, expected, got);
  size_t i = 0;
  for (; got[i] != nullptr; ++i) {
    if (i >= expected.size() || expected[i] != got[i]) fail(what, expected, got);
  }
  if (i != expected.size()) fail(what, expected, got);
}

// The format's reading rules as a state table, one byte per step, kept as
// simple as possible so that it can be checked by eye against the rules.
Args model_split(const std::string &input) {
  const char *text = input.c_str();  // up to the first NUL
  const auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  enum State { between, plain, single, dbl, escaped_plain, escaped_dbl };
  Args out;
  std::string arg;
  State state = between;
  for (size_t i = 0;; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const unsigned char next = c == '\0' ? 0 : static_cast<unsigned char>(text[i + 1]);
    if (c == '\0') {
      if (state != between) out.push_back(arg);
      return out;
    }
    switch (state) {
      case between:
        if (space(c)) break;
        arg.clear();
        state = plain;
        [[fallthrough]];
      case plain:
        if (space(c)) {
          out.push_back(arg);
          state = between;
        } else if (c == '\\') {
          state = escaped_plain;
        } else if (c == '\'') {
          state = single;
        } else if (c == '"') {
          state = dbl;
        } else {
          arg += static_cast<char>(c);
        }
        break;
      case single:
        if (c == '\'') {
          state = plain;
        } else {
          arg += static_cast<char>(c);
        }
        break;
      case dbl:
        if (c == '"') {
          state = plain;
        } else if (c == '\\' && std::strchr("$`\"\\\n", next) != nullptr) {
          // strchr also finds the terminating NUL: a trailing backslash escapes it.
          state = escaped_dbl;
        } else {
          arg += static_cast<char>(c);
        }
        break;
      case escaped_plain:
      case escaped_dbl:
        if (c != '\n') arg += static_cast<char>(c);
        state = state == escaped_plain ? plain : dbl;
        break;
    }
  }
}

Args to_args(char *const *vector) {
  Args out;
  for (; *vector != nullptr; ++vector) out.emplace_back(*vector);
  return out;
}

// A vector of pointers into copies of args, as a caller would pass it.
struct Entry {
  explicit Entry(const Args &args) : strings(args) {
    for (auto &s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
  Args strings;
  std::vector<char *> pointers;
};

std::string written(const Args &args) {
  Entry entry(args);
  char *buf = nullptr;
  size_t len = 0;
  FILE *stream = open_memstream(&buf, &len);
  if (stream == nullptr) std::abort();
  if (argv_write(entry.pointers.data(), stream) != 0) std::abort();
  std::fclose(stream);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

void check_round_trip(const Args &args) {
  const std::string text = written(args);
  ArgVector back = argv_split(text.c_str());
  check_same("write then split changed the arguments", args, back);
  argv_free(back);
}

void write_file(const std::string &path, const std::string &content) {
  FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr || std::fwrite(content.data(), 1, content.size(), f) != content.size()) std::abort();
  std::fclose(f);
}

// Expands {"prog", args..., "tail"} and checks the result and the entry.
void check_expansion(const Args &args, const Args &expected_middle) {
  Args in = {"prog"};
  in.insert(in.end(), args.begin(), args.end());
  in.push_back("tail");
  Args expected = {"prog"};
  expected.insert(expected.end(), expected_middle.begin(), expected_middle.end());
  expected.push_back("tail");

  Entry entry(in);
  int count = static_cast<int>(in.size());
  ArgVector vector = entry.pointers.data();
  argv_expand_files(&count, &vector);
  check_same("expansion gave the wrong arguments", expected, vector);
  if (count != static_cast<int>(expected.size())) fail("expansion gave the wrong count", expected, vector);
  check_same("expansion changed the entry vector", in, entry.pointers.data());
  if (vector != entry.pointers.data()) argv_free(vector);
}

constexpr int kFiles = 4;

struct Model {
  Args files[kFiles];
  std::string names[kFiles];
  int examined = 0;

  // The arguments that expanding args gives, counting every @ argument
  // examined; gives up (returns false) once the budget would run out.
  bool expand(const Args &args, Args &out) {
    for (const std::string &arg : args) {
      if (arg.empty() || arg[0] != '@') {
        out.push_back(arg);
        continue;
      }
      if (++examined >= ARGV_FILE_LIMIT) return false;
      int k = 0;
      while (k < kFiles && arg.compare(1, std::string::npos, names[k]) != 0) ++k;
      if (k == kFiles) {
        out.push_back(arg);
      } else if (!expand(files[k], out)) {
        return false;
      }
    }
    return true;
  }
};

void fuzz_expansion(const Args &raw) {
  // Spread the arguments over the files: an argument "\xfe" moves on to the
  // next file. An argument starting with @ becomes a reference to a later
  // file or to a missing one, chosen by its second byte.
  Model model;
  for (int k = 0; k < kFiles; ++k) model.names[k] = files_dir + "/f" + std::to_string(k);
  int k = 0;
  for (const std::string &arg : raw) {
    if (arg == "\xfe") {
      if (k + 1 < kFiles) ++k;
      continue;
    }
    if (!arg.empty() && arg[0] == '@') {
      const unsigned choice = arg.size() > 1 ? static_cast<unsigned char>(arg[1]) : 0;
      const int target = static_cast<int>(choice % (kFiles + 1));
      model.files[k].push_back(target > k && target < kFiles
                                   ? "@" + model.names[target]
                                   : "@" + files_dir + "/missing" + std::to_string(choice));
    } else {
      model.files[k].push_back(arg);
    }
  }
  for (int f = 0; f < kFiles; ++f) {
    // Text after a NUL byte is never read; here it would loop back to f0.
    write_file(model.names[f], written(model.files[f]) + std::string(1, '\0') + "@" + model.names[0]);
  }

  Args top = {"@" + model.names[0], "@" + files_dir + "/missing"};
  Args expected;
  if (model.expand(top, expected)) check_expansion(top, expected);
}

void fuzz_raw_file(const uint8_t *data, size_t size, char *const *split) {
  for (char *const *p = split; *p != nullptr; ++p) {
    if (**p == '@') return;  // it could name any file on the machine
  }
  const std::string name = files_dir + "/raw";
  write_file(name, std::string(reinterpret_cast<const char *>(data), size));
  check_expansion({"@" + name}, to_args(split));
}

void remove_files() {
  if (files_dir.empty()) return;
  for (int k = 0; k < kFiles; ++k) unlink((files_dir + "/f" + std::to_string(k)).c_str());
  unlink((files_dir + "/raw").c_str());
  rmdir(files_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/argv_fuzzer.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("argv_fuzzer: mkdtemp");
    std::abort();
  }
  files_dir = pattern;
  std::atexit(remove_files);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // 1. The input as text (up to its first NUL).
  const std::string text(reinterpret_cast<const char *>(data), size);
  ArgVector split = argv_split(text.c_str());
  if (split == nullptr) std::abort();
  const Args split_args = to_args(split);
  check_same("argv_split differs from the state table", model_split(text), split);
  check_round_trip(split_args);

  // 2. The input cut at its NUL bytes into arguments.
  Args raw;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == 0) {
      raw.emplace_back(reinterpret_cast<const char *>(data) + start, i - start);
      start = i + 1;
    }
  }
  check_round_trip(raw);

  // 3. Response files.
  fuzz_expansion(raw);
  fuzz_raw_file(data, size, split);

  argv_free(split);
  return 0;
}
