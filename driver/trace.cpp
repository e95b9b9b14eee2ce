// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Trace lines, each built in one buffer and written with one call, and the
// traced walk of a search list.
#include "trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vok/support/support.h"

namespace vok::driver {
namespace {

// A line being built; the buffer grows as needed and is freed when written.
struct Line {
  char *text = nullptr;
  size_t length = 0;
  size_t capacity = 0;
};

void add(Line *l, std::string_view s) {
  if (l->length + s.size() + 1 > l->capacity) {
    l->capacity = (l->length + s.size() + 1) * 2;
    l->text = static_cast<char *>(must_realloc(l->text, l->capacity));
  }
  std::memcpy(l->text + l->length, s.data(), s.size());
  l->length += s.size();
}

// The escape for byte c, or empty when it stands for itself.
std::string_view escape(unsigned char c, char (&hex)[5]) {
  switch (c) {
    case '\\':
      return "\\\\";
    case '"':
      return "\\\"";
    case '\n':
      return "\\n";
    case '\t':
      return "\\t";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7f) return {};
  std::snprintf(hex, sizeof hex, "\\x%02x", c);
  return hex;
}

void add_quoted(Line *l, std::string_view s) {
  add(l, "\"");
  char hex[5];
  for (const char c : s) {
    const std::string_view e = escape(static_cast<unsigned char>(c), hex);
    add(l, e.empty() ? std::string_view(&c, 1) : e);
  }
  add(l, "\"");
}

Line start(const Trace &t) {
  Line l;
  add(&l, t.program);
  add(&l, ": trace: ");
  return l;
}

// Writes the line and a line feed in one call, then frees it.
void emit(Line *l) {
  add(l, "\n");
  std::fwrite(l->text, 1, l->length, stderr);
  std::free(l->text);
  *l = Line{};
}

}  // namespace

Trace trace_from_environment(const char *program) {
  const char *value = std::getenv(kTraceVariable);
  return Trace{program, value != nullptr && *value != '\0'};
}

void trace_say(const Trace &t, std::string_view text, const char *quoted, std::string_view rest) {
  if (!t.on) return;
  Line l = start(t);
  add(&l, text);
  if (quoted != nullptr) add_quoted(&l, quoted);
  add(&l, rest);
  emit(&l);
}

void trace_words(const Trace &t, std::string_view lead, char *const *words) {
  if (!t.on) return;
  Line l = start(t);
  add(&l, lead);
  for (char *const *w = words; *w != nullptr; ++w) {
    if (w != words) add(&l, " ");
    add_quoted(&l, *w);
  }
  emit(&l);
}

namespace {

// Emits every complete line of text[0, length) and keeps the unfinished
// rest at the start of text; returns its length.
size_t emit_lines(const Trace &t, std::string_view lead, char *text, size_t length) {
  size_t from = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] != '\n') continue;
    Line l = start(t);
    add(&l, lead);
    add_quoted(&l, std::string_view(text + from, i - from));
    emit(&l);
    from = i + 1;
  }
  std::memmove(text, text + from, length - from);
  return length - from;
}

}  // namespace

void trace_file_lines(const Trace &t, std::string_view lead, const char *path) {
  if (!t.on) return;
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    Line l = start(t);
    add(&l, "cannot read back ");
    add_quoted(&l, path);
    add(&l, ": ");
    add(&l, std::strerror(errno));
    return emit(&l);
  }
  size_t capacity = 65536;
  size_t kept = 0;
  char *text = static_cast<char *>(must_malloc(capacity));
  for (;;) {
    if (kept == capacity) text = static_cast<char *>(must_realloc(text, capacity *= 2));
    const ssize_t got = read(fd, text + kept, capacity - kept);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    kept = emit_lines(t, lead, text, kept + static_cast<size_t>(got));
  }
  if (kept > 0) {  // a last line without its line feed
    if (kept == capacity) text = static_cast<char *>(must_realloc(text, capacity + 1));
    text[kept] = '\n';
    emit_lines(t, lead, text, kept + 1);
  }
  std::free(text);
  close(fd);
}

namespace {

// What the lookup makes of one candidate.
enum class Verdict { kTaken, kMissing, kUnreachable, kDirectory, kNoAccess };

// The tests of search_list_find, in its order: stat (links followed), not a
// directory, access(mode). errno of a failed stat goes to error.
Verdict examine(const char *path, int mode, int *error) {
  struct stat st;
  if (stat(path, &st) != 0) {
    *error = errno;
    return errno == ENOENT ? Verdict::kMissing : Verdict::kUnreachable;
  }
  if (S_ISDIR(st.st_mode)) return Verdict::kDirectory;
  return access(path, mode) == 0 ? Verdict::kTaken : Verdict::kNoAccess;
}

void say_verdict(const Trace &t, const char *what, const char *path, Verdict v, int mode, int error) {
  Line l = start(t);
  add(&l, what);
  add(&l, " candidate ");
  add_quoted(&l, path);
  switch (v) {
    case Verdict::kTaken:
      add(&l, ": taken");
      break;
    case Verdict::kMissing:
      add(&l, ": missing");
      break;
    case Verdict::kUnreachable:
      add(&l, ": cannot be examined (");
      add(&l, std::strerror(error));
      add(&l, "), passed over");
      break;
    case Verdict::kDirectory:
      add(&l, ": a directory, passed over");
      break;
    case Verdict::kNoAccess:
      add(&l, (mode & X_OK) != 0 ? ": not executable, passed over" : ": not readable, passed over");
      break;
  }
  emit(&l);
}

}  // namespace

char *trace_find(const Trace &t, const char *what, const SearchList *list, const char *name, int mode) {
  const size_t name_length = std::strlen(name);
  char *candidate = static_cast<char *>(must_malloc(static_cast<size_t>(list->longest) + name_length + 1));
  for (const SearchEntry *entry = list->entries; entry != nullptr; entry = entry->next) {
    const size_t prefix_length = std::strlen(entry->prefix);
    std::memcpy(candidate, entry->prefix, prefix_length);
    std::memcpy(candidate + prefix_length, name, name_length + 1);
    int error = 0;
    const Verdict v = examine(candidate, mode, &error);
    say_verdict(t, what, candidate, v, mode, error);
    if (v == Verdict::kTaken) return candidate;
  }
  std::free(candidate);
  return nullptr;
}

}  // namespace vok::driver
