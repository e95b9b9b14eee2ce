// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Micro-benchmarks of the library operations on the wrapper's path: the
// response-file parser and writer on the large generated file, @file
// expansion of that file, the two ways of turning an @file command line
// into the temporary response file (expanding, then writing the vector;
// expanding straight into the file) on every set of files, the search-list
// lookup, the relocated prefix and string joining.
//
// The response files are the sets in VOK_BENCH_RSP_DIR (as written there
// by bench_rspgen) when that is set, otherwise fresh ones. Scratch files
// (the written response files, a small install tree) go to a new directory
// under VOK_BENCH_TMP, else under /tmp, which is removed at the end.
//
// The same source is built against an earlier library for comparison:
// VOK_BENCH_HAVE_EXPAND_WRITE is defined only for a library that has
// argv_expand_write, and the benchmarks of that call exist only then.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rspgen.h"
#include "vok/argv/argv.h"
#include "vok/search/search.h"
#include "vok/support/support.h"

namespace {

struct Setup {
  std::string rsp_path;           // the big response file
  std::string rsp_text;           // its bytes, for argv_split
  std::size_t rsp_total;          // bytes of the big and the nested file together
  std::vector<rspgen::Set> sets;  // every set, the big one first
  std::string out_dir;            // where argv_write's files go
  std::string tree;               // a small install tree for the search benchmarks
  std::string scratch;            // this run's temporary directory, removed at exit
} g;

[[noreturn]] void fail(const char *what, const std::string &arg) {
  std::fprintf(stderr, "bench_micro: %s %s: %s\n", what, arg.c_str(), std::strerror(errno));
  std::exit(2);
}

std::string read_file(const std::string &path) {
  std::FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr) fail("cannot open", path);
  std::string text;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

std::size_t file_size(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) fail("cannot stat", path);
  return static_cast<std::size_t>(st.st_size);
}

void make_file(const std::string &path, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) fail("cannot create", path);
  close(fd);
}

void make_dir(const std::string &path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create", path);
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

void cleanup() { nftw(g.scratch.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

void setup() {
  const char *base = std::getenv("VOK_BENCH_TMP");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vok-bench-XXXXXX";
  const char *scratch = mkdtemp(tmpl.data());
  if (scratch == nullptr) fail("cannot create", tmpl);
  g.scratch = scratch;
  const char *rsp_dir = std::getenv("VOK_BENCH_RSP_DIR");
  if (rsp_dir != nullptr && *rsp_dir != '\0') {
    g.sets = rspgen::describe_sets(rsp_dir);
    for (const rspgen::Set &set : g.sets)
      for (const std::string &file : set.files) file_size(file);  // each must exist
  } else if (!rspgen::write_sets(scratch, &g.sets)) {
    fail("cannot write", scratch);
  }
  g.rsp_path = g.sets[0].files[0];
  g.rsp_text = read_file(g.rsp_path);
  g.rsp_total = g.sets[0].bytes;
  g.out_dir = scratch;

  // An installed layout: R/bin/vok-ar, the plug-in under R/lib/vok/T/15/.
  g.tree = std::string(scratch) + "/tree";
  for (const char *d : {"", "/bin", "/lib", "/lib/vok", "/lib/vok/T", "/lib/vok/T/15", "/T", "/T/bin"})
    make_dir(g.tree + d);
  make_file(g.tree + "/bin/vok-ar", 0755);
  make_file(g.tree + "/lib/vok/T/15/libzarn_plugin.so", 0644);
}

// Releases a vector outside the timed part, as the wrapper never frees.
// The allocator defers merging the 200,000 freed small blocks until the
// next request of a few KiB or more, which would be the next timed call's
// scratch buffer; one such request here does that work untimed. The heap
// stays mapped, so the timed calls reuse memory that is already touched.
void release_untimed(benchmark::State &state, ArgVector v) {
  state.PauseTiming();
  argv_free(v);
  std::free(must_malloc(64 * 1024));
  state.ResumeTiming();
}

// Splitting the large file's text held in memory; releasing the result is
// not timed.
void BM_argv_split(benchmark::State &state) {
  for (auto _ : state) {
    ArgVector v = argv_split(g.rsp_text.c_str());
    benchmark::DoNotOptimize(v);
    release_untimed(state, v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g.rsp_text.size()));
}

// The floor for argv_split: one memcpy of the same text into a buffer of
// its size (touched before timing, like the heap that splitting reuses).
void BM_memcpy_same_text(benchmark::State &state) {
  std::string copy(g.rsp_text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), g.rsp_text.data(), g.rsp_text.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g.rsp_text.size()));
}

// What argv_split must do beyond scanning: one heap block per argument and
// the copy of its bytes, here for the arguments of the same text (the
// array of copies is made before timing).
void BM_copy_out_arguments(benchmark::State &state) {
  ArgVector split = argv_split(g.rsp_text.c_str());
  const int count = argv_count(split);
  std::vector<std::size_t> lengths(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) lengths[static_cast<std::size_t>(i)] = std::strlen(split[i]);
  ArgVector copies = static_cast<ArgVector>(must_calloc(static_cast<std::size_t>(count) + 1, sizeof(char *)));
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      const std::size_t n = lengths[static_cast<std::size_t>(i)];
      char *copy = static_cast<char *>(must_malloc(n + 1));
      std::memcpy(copy, split[i], n + 1);
      copies[i] = copy;
    }
    benchmark::DoNotOptimize(copies);
    state.PauseTiming();
    for (int i = 0; i < count; ++i) std::free(copies[i]);
    std::free(must_malloc(64 * 1024));  // as in release_untimed
    state.ResumeTiming();
  }
  std::free(copies);
  argv_free(split);
}

// What the wrapper does with an @file command line: read both files, split
// them, copy the entry vector and splice the results in.
void BM_argv_expand_files(benchmark::State &state) {
  std::string arg = "@" + g.rsp_path;
  char prog[] = "vok-ar";
  for (auto _ : state) {
    char *entry[] = {prog, arg.data(), nullptr};
    int count = 2;
    ArgVector v = entry;
    argv_expand_files(&count, &v);
    if (v == entry) state.SkipWithError("the response file was not expanded");
    benchmark::DoNotOptimize(v);
    if (v != entry) release_untimed(state, v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g.rsp_total));
}

// The expanded vector as the wrapper writes it: "--plugin", the plug-in
// path, then the 200,000 arguments.
ArgVector expanded_with_plugin() {
  std::string arg = "@" + g.rsp_path;
  char prog[] = "vok-ar";
  char *entry[] = {prog, arg.data(), nullptr};
  int count = 2;
  ArgVector v = entry;
  argv_expand_files(&count, &v);
  if (v == entry) fail("cannot expand", g.rsp_path);
  ArgVector out = static_cast<ArgVector>(must_calloc(static_cast<size_t>(count) + 2, sizeof(char *)));
  out[0] = must_strdup("--plugin");
  out[1] = must_strdup("/opt/x/lib/vok/arm-linux-gnueabihf/15/libzarn_plugin.so");
  for (int i = 1; i < count; ++i) out[i + 1] = v[i];
  std::free(v[0]);
  std::free(v);
  return out;
}

std::size_t written_size(char *const *v) {
  std::size_t n = 0;
  for (; *v != nullptr; ++v) {
    if (**v == '\0') n += 2;
    for (const char *p = *v; *p; ++p) n += std::strchr(" \t\n\v\f\r\"'\\", *p) != nullptr ? 2 : 1;
    n += 1;
  }
  return n;
}

// Writing the temporary response file into a file of the temporary
// directory: open, argv_write, close. The argument is the stream's buffer
// size: 0 for the stdio default (one file-system block), otherwise a buffer
// of that many bytes set with setvbuf, as the wrapper does (1 MiB).
void BM_argv_write_file(benchmark::State &state) {
  ArgVector v = expanded_with_plugin();
  std::string path = g.out_dir + "/bench-argv-write.rsp";
  const auto buffer_size = static_cast<std::size_t>(state.range(0));
  std::string buffer(buffer_size, '\0');
  for (auto _ : state) {
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) fail("cannot open", path);
    if (buffer_size != 0) std::setvbuf(f, buffer.data(), _IOFBF, buffer_size);
    if (argv_write(v, f) != 0) state.SkipWithError("argv_write failed");
    if (std::fclose(f) != 0) state.SkipWithError("fclose failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written_size(v)));
  unlink(path.c_str());
  argv_free(v);
}

// The same writes into /dev/null: the cost of the per-byte output calls
// without the file system.
void BM_argv_write_devnull(benchmark::State &state) {
  ArgVector v = expanded_with_plugin();
  for (auto _ : state) {
    std::FILE *f = std::fopen("/dev/null", "w");
    if (f == nullptr) fail("cannot open", "/dev/null");
    if (argv_write(v, f) != 0) state.SkipWithError("argv_write failed");
    std::fclose(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written_size(v)));
  argv_free(v);
}

// The floor for the two above: the same bytes written with one fwrite.
void BM_fwrite_same_bytes(benchmark::State &state) {
  ArgVector v = expanded_with_plugin();
  std::FILE *mem = std::tmpfile();
  argv_write(v, mem);
  std::string bytes(static_cast<std::size_t>(std::ftell(mem)), '\0');
  std::rewind(mem);
  if (std::fread(bytes.data(), 1, bytes.size(), mem) != bytes.size()) state.SkipWithError("read back failed");
  std::fclose(mem);
  std::string path = g.out_dir + "/bench-fwrite.rsp";
  for (auto _ : state) {
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) fail("cannot open", path);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  unlink(path.c_str());
  argv_free(v);
}

// The wrapper's head of the temporary response file: the plug-in option.
char plugin_option[] = "--plugin";
char plugin_path[] = "/opt/x/lib/vok/arm-linux-gnueabihf/15/libzarn_plugin.so";

// An @file command line for a set: the program and "@" + its first file.
struct CommandLine {
  std::string arg;
  char prog[7] = "vok-ar";
  char *entry[3];
  explicit CommandLine(const rspgen::Set &set) : arg("@" + set.files[0]), entry{prog, arg.data(), nullptr} {}
  CommandLine(const CommandLine &) = delete;
  CommandLine &operator=(const CommandLine &) = delete;
};

// The way before the one-pass expansion, as the wrapper took it: expand the
// @file arguments into a vector, put the head in front, then create the
// file, give its stream a 1 MiB buffer, argv_write the vector and close.
// Releasing the vectors and, with a state, removing the file are not timed.
// Returns false when nothing was expanded or a call failed.
bool expand_then_write(benchmark::State *state, CommandLine &line, const std::string &path,
                       std::string &buffer) {
  int count = 2;
  ArgVector v = line.entry;
  argv_expand_files(&count, &v);
  if (v == line.entry) return false;
  ArgVector out = static_cast<ArgVector>(must_calloc(static_cast<size_t>(count) + 2, sizeof(char *)));
  out[0] = plugin_option;
  out[1] = plugin_path;
  for (int i = 1; i < count; ++i) out[i + 1] = v[i];
  std::FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr) fail("cannot open", path);
  std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
  const bool written = argv_write(out, f) == 0;
  const bool closed = std::fclose(f) == 0;
  if (state != nullptr) {
    // The next iteration creates the file afresh, as the wrapper does.
    state->PauseTiming();
    unlink(path.c_str());
  }
  std::free(out);
  argv_free(v);
  std::free(must_malloc(64 * 1024));  // as in release_untimed
  if (state != nullptr) state->ResumeTiming();
  return written && closed;
}

void BM_expand_then_write(benchmark::State &state, const rspgen::Set *set) {
  CommandLine line(*set);
  const std::string path = g.out_dir + "/bench-expand-then-write.rsp";
  std::string buffer(1 << 20, '\0');
  for (auto _ : state)
    if (!expand_then_write(&state, line, path, buffer)) state.SkipWithError("expansion or writing failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * set->bytes));
}

#if defined(VOK_BENCH_HAVE_EXPAND_WRITE) && defined(VOK_BENCH_EXPAND_WRITE_TO_FD)
// The descriptor argv_expand_write asks for once it has read a file: the
// file created afresh, as the wrapper makes it (and opened again by name
// should the expansion ask again).
struct Output {
  const std::string *path;
  bool made;
};

int open_output(void *context) {
  Output *out = static_cast<Output *>(context);
  const int flags = out->made ? O_WRONLY | O_APPEND | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  out->made = true;
  return open(out->path->c_str(), flags, 0600);
}

// The same file written in one pass: argv_expand_write to the descriptor
// of open_output, which it closes. Returns false when nothing was read or a
// call failed.
bool expand_write(const CommandLine &line, const std::string &path, std::string &) {
  Output out{&path, false};
  char *head[] = {plugin_option, plugin_path, nullptr};
  const ArgvOutput output{.open = open_output, .stop = nullptr, .context = &out};
  return argv_expand_write(line.entry, head, 0, &output) == ARGV_WRITTEN;
}
#elif defined(VOK_BENCH_HAVE_EXPAND_WRITE)
// The stream argv_expand_write asks for once it has read a file: the file
// created afresh, with a 1 MiB buffer, as the wrapper made it.
struct Output {
  const std::string *path;
  std::string *buffer;
  std::FILE *stream;
};

FILE *open_output(void *context) {
  Output *out = static_cast<Output *>(context);
  out->stream = std::fopen(out->path->c_str(), "w");
  if (out->stream == nullptr) fail("cannot open", *out->path);
  std::setvbuf(out->stream, out->buffer->data(), _IOFBF, out->buffer->size());
  return out->stream;
}

// The same file written in one pass: argv_expand_write into the stream of
// open_output, then fclose. Returns false when nothing was read or a call
// failed.
bool expand_write(const CommandLine &line, const std::string &path, std::string &buffer) {
  Output out{&path, &buffer, nullptr};
  char *head[] = {plugin_option, plugin_path, nullptr};
  const int result = argv_expand_write(line.entry, head, 0, open_output, &out);
  const bool closed = out.stream == nullptr || std::fclose(out.stream) == 0;
  return result == ARGV_WRITTEN && closed;
}
#endif

#if defined(VOK_BENCH_HAVE_EXPAND_WRITE)
void BM_expand_write(benchmark::State &state, const rspgen::Set *set) {
  CommandLine line(*set);
  const std::string path = g.out_dir + "/bench-expand-write.rsp";
  std::string buffer(1 << 20, '\0');
  // Both ways must give the same bytes, or they measure different work.
  const std::string before = g.out_dir + "/bench-expand-then-write-check.rsp";
  if (!expand_then_write(nullptr, line, before, buffer) || !expand_write(line, path, buffer)) {
    state.SkipWithError("expansion or writing failed");
  } else if (read_file(before) != read_file(path)) {
    state.SkipWithError("the two ways wrote different files");
  }
  unlink(before.c_str());
  unlink(path.c_str());
  for (auto _ : state) {
    if (!expand_write(line, path, buffer)) state.SkipWithError("expansion or writing failed");
    state.PauseTiming();
    unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * set->bytes));
}
#endif

// The wrapper's two lookups against its relocated tool directories, and the
// tool lookup falling through to a PATH-like list.
void BM_search_list_find_plugin(benchmark::State &state) {
  SearchList tool_dirs{};
  std::string first = g.tree + "/bin/../lib/vok/T/15/../../../../T/bin";
  std::string second = g.tree + "/bin/../lib/vok/T/15/";
  search_list_from_string(first.c_str(), &tool_dirs);
  search_list_from_string(second.c_str(), &tool_dirs);
  for (auto _ : state) {
    char *found = search_list_find(&tool_dirs, "libzarn_plugin.so", R_OK);
    if (found == nullptr) state.SkipWithError("plug-in not found");
    benchmark::DoNotOptimize(found);
    std::free(found);
  }
}

void BM_search_list_find_path(benchmark::State &state) {
  SearchList path_dirs{};
  search_list_from_string("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", &path_dirs);
  for (auto _ : state) {
    char *found = search_list_find(&path_dirs, "ar", X_OK);
    if (found == nullptr) state.SkipWithError("ar not found in the standard directories");
    benchmark::DoNotOptimize(found);
    std::free(found);
  }
}

void BM_relocated_prefix(benchmark::State &state) {
  std::string self = g.tree + "/bin/vok-ar";
  for (auto _ : state) {
    char *p = relocated_prefix(self.c_str(), "/usr/bin/", "/usr/lib/vok/");
    if (p == nullptr) state.SkipWithError("no relocation");
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

void BM_relocated_prefix_raw(benchmark::State &state) {
  std::string self = g.tree + "/bin/vok-ar";
  for (auto _ : state) {
    char *p = relocated_prefix_raw(self.c_str(), "/usr/bin/", "/usr/lib/vok/");
    if (p == nullptr) state.SkipWithError("no relocation");
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

// The wrapper's longest join: the first tool directory from nine pieces.
void BM_strings_join(benchmark::State &state) {
  const char *root = "/opt/toolchains/x/bin/../lib/vok/";
  for (auto _ : state) {
    char *s = strings_join(root, "arm-linux-gnueabihf", "/", "15", "/", "../../../../", "arm-linux-gnueabihf",
                           "/", "bin", nullptr);
    benchmark::DoNotOptimize(s);
    std::free(s);
  }
}

BENCHMARK(BM_argv_split)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_memcpy_same_text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_copy_out_arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_argv_expand_files)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_argv_write_file)->Arg(1 << 20)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_argv_write_devnull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fwrite_same_bytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_search_list_find_plugin)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_search_list_find_path)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_relocated_prefix)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_relocated_prefix_raw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_strings_join)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char **argv) {
  // The library's timed calls run on heap memory that is already mapped and
  // touched, as the floors (memcpy, fwrite) do: freed memory is never handed
  // back to the system between iterations and large blocks come from the
  // heap too. What touching fresh memory costs a new process is measured by
  // the process benchmarks, not here.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  setup();
  // Per set, named by it: BM_expand_then_write/big and so on.
  for (const rspgen::Set &set : g.sets) {
    benchmark::RegisterBenchmark(("BM_expand_then_write/" + set.name).c_str(), BM_expand_then_write, &set)
        ->Unit(benchmark::kMillisecond);
#if defined(VOK_BENCH_HAVE_EXPAND_WRITE)
    benchmark::RegisterBenchmark(("BM_expand_write/" + set.name).c_str(), BM_expand_write, &set)
        ->Unit(benchmark::kMillisecond);
#endif
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  cleanup();
  return 0;
}
