// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Expansion of @file arguments straight into response-file text: files are
// read in blocks, each argument is written as it is scanned, and the text
// goes to a descriptor in blocks. The expanded vector is never built.
//
// Descriptors: the output's, and that of the innermost response file while
// more of it remains to be read. Every other open file has given its
// descriptor back and keeps its place, to be opened again by name when its
// turn comes. So a name is resolved while at most the output's descriptor
// is open, which is given back too when the name turns out to reach it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "vok/argv/argv.h"
#include "vok/argv/tuning.h"
#include "vok/support/support.h"

namespace {

using namespace vok::argv_internal;
using vok::argv_tuning::Blocks;

constexpr const char *kReadMessage = "%s: error: cannot read @-file '%s': %s\n";

// ---- Descriptors ---------------------------------------------------------------

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId &) const = default;
};

FileId id_of(const struct stat &status) { return {status.st_dev, status.st_ino}; }

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

// Writes all n bytes, going on after a short write or an interrupted call;
// false with errno set on failure.
bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    const ssize_t done = write(fd, p, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      if (done == 0) errno = EIO;  // no progress: never spin on it
      return false;
    }
    p += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

// Reads up to n bytes, fewer only at the end of the file; -1 with errno set
// on a read error.
ssize_t read_up_to(int fd, char *p, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// The size of the open file found by seeking to its end, with the file
// sought back to its start; -1 when a step fails. A size beyond a long is
// one that cannot be told, as for the stream functions.
long seek_size(int fd) {
  const off_t size = lseek(fd, 0, SEEK_END);
  if (size < 0 || size > LONG_MAX || lseek(fd, 0, SEEK_SET) != 0) return -1;
  return static_cast<long>(size);
}

// Whether the open file's first byte lies in a hole, which reads as NUL
// bytes: its text is then empty and nothing need be read. (A file system
// that cannot tell holes says the data starts at 0.)
bool starts_with_hole(int fd) {
  const off_t data = lseek(fd, 0, SEEK_DATA);
  return data > 0 || (data < 0 && errno == ENXIO);
}

// ---- State ---------------------------------------------------------------------

// The text gathered for the output, and the descriptor it goes to. A
// failure is kept to the end: nothing more is written after it.
struct Output {
  ArgvOutput sink;
  char *buffer = nullptr;  // capacity bytes, once the first file has been read
  size_t capacity;
  size_t largest;  // the capacity it grows to once it has been filled
  size_t used = 0;
  int fd = -1;  // -1 before the first open and while given back
  FileId id{};  // the file behind fd
  int result = ARGV_WRITTEN;
  int error = 0;  // errno of the failure
};

// A response file being read: the text from pos to len has been read and
// not yet scanned, with a NUL after it. While more remains to read, the
// file keeps its place in offset, and holds a descriptor only as the
// innermost file.
struct Source {
  char *arg;  // the @ argument, owned; its name follows the "@"
  int fd = -1;
  FileId id{};
  uint64_t offset = 0;  // bytes read so far
  uint64_t left = 0;    // still to read of the size found by seeking
  char *text = nullptr;
  size_t capacity = 0;  // text has capacity + 1 bytes
  size_t pos = 0, len = 0;
};

struct Expansion {
  char *const *vector;
  char *const *head;
  Blocks blocks;
  Output out;
  Source *sources = nullptr;  // the open files, innermost last
  int depth = 0;
  int source_slots = 0;
  int budget = ARGV_FILE_LIMIT;
  bool dash_pending;
  bool stopped = false;
  int at_index = 0;  // the command-line argument being expanded
  unsigned char *scratch = nullptr;
  size_t scratch_size = 0;
};

Source *innermost(Expansion &x) { return x.depth > 0 ? &x.sources[x.depth - 1] : nullptr; }

void note_stop(Expansion &x) {
  if (x.out.sink.stop != nullptr && x.out.sink.stop(x.out.sink.context) != 0) x.stopped = true;
}

void close_output(Output &out) {
  if (close(out.fd) != 0 && out.result == ARGV_WRITTEN) {
    out.result = ARGV_CLOSE_FAILED;
    out.error = errno;
  }
  out.fd = -1;
}

// open_once() until it gives a descriptor or fails for another reason than
// running out of them. Each time they ran out, one of the expansion's own
// descriptors is closed first, the innermost file's before the output's,
// for as long as it holds one.
template <typename Open>
int open_with_room(Expansion &x, Open open_once) {
  for (;;) {
    const int fd = open_once();
    if (fd >= 0 || !out_of_descriptors(errno)) return fd;
    const int error = errno;
    Source *s = innermost(x);
    if (s != nullptr && s->fd >= 0) {
      close(s->fd);
      s->fd = -1;
    } else if (x.out.fd >= 0) {
      close_output(x.out);
    } else {
      errno = error;
      return -1;
    }
  }
}

// ---- Output --------------------------------------------------------------------

// Hands the gathered text to the descriptor, which is asked for first when
// the expansion holds none.
void flush(Expansion &x) {
  Output &out = x.out;
  const size_t n = out.used;
  out.used = 0;
  if (out.result != ARGV_WRITTEN) return;
  if (out.fd < 0) {
    out.fd = open_with_room(x, [&out] { return out.sink.open(out.sink.context); });
    struct stat status;
    int error = 0;
    if (out.fd < 0 || fstat(out.fd, &status) != 0) {
      error = errno;
    } else if (out.id != FileId{} && id_of(status) != out.id) {
      error = EEXIST;  // asked for again, it must reach the file made at first
    }
    if (error != 0) {
      out.result = ARGV_OPEN_FAILED;
      out.error = error;
      if (out.fd >= 0) close(out.fd);
      out.fd = -1;
      return;
    }
    out.id = id_of(status);
  }
  if (!write_all(out.fd, out.buffer, n)) {
    out.result = ARGV_WRITE_FAILED;
    out.error = errno;
  }
  note_stop(x);
}

// Room for n bytes (at most the capacity) in the buffer, at its end. A
// buffer filled once grows to its largest size.
char *room_for(Expansion &x, size_t n) {
  Output &out = x.out;
  if (n <= out.capacity - out.used) return out.buffer + out.used;
  flush(x);
  if (out.capacity < out.largest) {
    out.capacity = out.largest;
    std::free(out.buffer);
    out.buffer = static_cast<char *>(must_malloc(out.capacity));
  }
  return out.buffer;
}

void commit(Expansion &x, const char *end) { x.out.used = static_cast<size_t>(end - x.out.buffer); }

// Whether the argument of n bytes at arg gets ar's dash: the first one
// written after head, unless it starts with one, when asked for.
bool takes_dash(Expansion &x, const unsigned char *arg, size_t n) {
  const bool dash = x.dash_pending && (n == 0 || arg[0] != '-');
  x.dash_pending = false;
  return dash;
}

// Writes one argument in the format of argv_write, with a "-" in front
// when dash is set. A long one goes in pieces that each fit the buffer.
void write_escaped(Expansion &x, const unsigned char *arg, size_t n, bool dash) {
  const size_t piece = (x.out.capacity - 3) / 3;
  for (size_t done = 0;;) {
    const size_t take = std::min(piece, n - done);
    const bool last = done + take == n;
    commit(x, write_piece(room_for(x, piece_room(take)), arg + done, take, dash, done == 0, last));
    done += take;
    if (last) return;
  }
}

// An argument with nothing to escape, not empty, that fits the buffer with
// a dash and its line feed: copied as it stands.
void write_plain(Expansion &x, const unsigned char *arg, size_t n, bool dash) {
  char *out = room_for(x, n + 2);
  if (dash) *out++ = '-';
  std::memcpy(out, arg, n);
  out[n] = '\n';
  commit(x, out + n + 1);
}

// An argument that stays as it is, written only once the first file has
// been read: the command-line arguments up to then are written then.
void write_if_started(Expansion &x, const char *arg) {
  if (x.out.buffer == nullptr) return;
  const auto *bytes = reinterpret_cast<const unsigned char *>(arg);
  const size_t n = std::strlen(arg);
  write_escaped(x, bytes, n, takes_dash(x, bytes, n));
}

void start_output(Expansion &x) {
  x.out.buffer = static_cast<char *>(must_malloc(x.out.capacity));
  for (char *const *h = x.head; h != nullptr && *h != nullptr; ++h)
    write_escaped(x, reinterpret_cast<const unsigned char *>(*h), std::strlen(*h), false);
  for (int i = 1; i < x.at_index; ++i) write_if_started(x, x.vector[i]);
}

// ---- Response files ------------------------------------------------------------

[[noreturn]] void fail_reading(const Expansion &x, const Source &s, const char *reason) {
  std::fprintf(stderr, kReadMessage, x.vector[0], s.arg + 1, reason);
  fatal_exit(1);
}

void release(Source &s) {
  if (s.fd >= 0) close(s.fd);
  std::free(s.text);
}

// Opens s again by name where it left off, after it gave its descriptor
// back; it must still be the same file. A failure ends the program.
void reopen(Expansion &x, Source &s) {
  const char *name = s.arg + 1;
  s.fd = open_with_room(x, [name] { return open(name, O_RDONLY | O_CLOEXEC); });
  if (s.fd < 0) fail_reading(x, s, std::strerror(errno));
  struct stat status;
  if (fstat(s.fd, &status) != 0) fail_reading(x, s, std::strerror(errno));
  if (id_of(status) != s.id) fail_reading(x, s, "replaced while it was read");
  if (lseek(s.fd, static_cast<off_t>(s.offset), SEEK_SET) < 0) fail_reading(x, s, std::strerror(errno));
}

// Reads the next bytes of s after len: up to what is left and fits. The
// text ends at its first NUL: nothing after it is read. The descriptor is
// closed once all is read. False, with errno set, on a read error.
bool read_block(Expansion &x, Source &s) {
  const auto want = static_cast<size_t>(std::min<uint64_t>(s.capacity - s.len, s.left));
  const ssize_t got = read_up_to(s.fd, s.text + s.len, want);
  if (got < 0) return false;
  const auto n = static_cast<size_t>(got);
  s.offset += n;
  s.left = n < want ? 0 : s.left - n;
  if (const void *nul = std::memchr(s.text + s.len, '\0', n)) {
    s.len = static_cast<size_t>(static_cast<const char *>(nul) - s.text);
    s.left = 0;
  } else {
    s.len += n;
  }
  s.text[s.len] = '\0';
  if (s.left == 0) {
    close(s.fd);
    s.fd = -1;
  }
  note_stop(x);
  return true;
}

// Reads more of the innermost file, whose every byte read so far has been
// scanned (keep: those from pos on have not, and stay).
void read_on(Expansion &x, Source &s) {
  std::memmove(s.text, s.text + s.pos, s.len - s.pos);
  s.len -= s.pos;
  s.pos = 0;
  // An argument longer than half a block: the buffer doubles.
  if (s.len > s.capacity / 2) {
    s.capacity *= 2;
    s.text = static_cast<char *>(must_realloc(s.text, s.capacity + 1));
  }
  if (s.fd < 0) reopen(x, s);
  if (!read_block(x, s)) fail_reading(x, s, std::strerror(errno));
}

// Opens the file of the @ argument arg and reads its first block into a new
// innermost source; false when it cannot be opened, sought or read, with
// nothing left open. Takes arg.
bool push_source(Expansion &x, char *arg) {
  Source s{.arg = arg};
  const char *name = arg + 1;
  s.fd = open_with_room(x, [name] { return open(name, O_RDONLY | O_CLOEXEC); });
  if (s.fd < 0 && out_of_descriptors(errno)) fail_reading(x, s, std::strerror(errno));
  struct stat status;
  const long size = s.fd >= 0 && fstat(s.fd, &status) == 0 ? seek_size(s.fd) : -1;
  if (size >= 0) {
    s.id = id_of(status);
    s.left = static_cast<uint64_t>(size);
    // A sparse file starting with a hole, say one of a terabyte, costs no
    // more than an empty one. Only files longer than a block are asked.
    if (s.left > x.blocks.read && starts_with_hole(s.fd)) s.left = 0;
    s.capacity = static_cast<size_t>(std::clamp<uint64_t>(s.left, 1, x.blocks.read));
    s.text = static_cast<char *>(must_malloc(s.capacity + 1));
  }
  if (size < 0 || !read_block(x, s)) {
    release(s);
    return false;
  }
  if (x.depth == x.source_slots) {
    x.source_slots = x.source_slots == 0 ? 16 : 2 * x.source_slots;
    x.sources =
        static_cast<Source *>(must_realloc(x.sources, sizeof(Source) * static_cast<size_t>(x.source_slots)));
  }
  x.sources[x.depth++] = s;
  return true;
}

[[noreturn]] void fail(const Expansion &x, const char *message) {
  std::fprintf(stderr, message, x.vector[0]);
  fatal_exit(1);
}

// The status of name as it is with none of the expansion's descriptors in
// the way: the innermost file has given its descriptor back already, and
// the output gives its own back when name reaches that file.
int stat_as_input(Expansion &x, const char *name, struct stat *status) {
  if (stat(name, status) != 0) return -1;
  if (x.out.fd < 0 || id_of(*status) != x.out.id) return 0;
  close_output(x.out);
  return stat(name, status);
}

// Expands the @ argument of n bytes at bytes (with the "@"), in the order
// of argv_expand_files: the budget, the file's status, a directory, a
// FIFO, then opening, seeking and reading. True when its file was read and
// is now the innermost; false when the argument stays as it is.
bool expand_file(Expansion &x, const unsigned char *bytes, size_t n) {
  if (--x.budget == 0) fail(x, kTooManyMessage);
  char *arg = static_cast<char *>(must_malloc(n + 1));
  std::memcpy(arg, bytes, n);
  arg[n] = '\0';
  // Only the innermost file holds a descriptor, and not while a name is
  // resolved: one could reach it as /dev/fd/N.
  if (Source *s = innermost(x); s != nullptr && s->fd >= 0) {
    close(s->fd);
    s->fd = -1;
  }
  struct stat status;
  const bool found = stat_as_input(x, arg + 1, &status) == 0;
  if (found && S_ISDIR(status.st_mode)) fail(x, kDirectoryMessage);
  // Opening a FIFO without a writer would block for good.
  if (found && !S_ISFIFO(status.st_mode) && push_source(x, arg)) return true;
  std::free(arg);
  return false;
}

unsigned char *scratch_for(Expansion &x, size_t n) {
  if (x.scratch_size < n) {
    x.scratch_size = std::max(n, 2 * x.scratch_size);
    std::free(x.scratch);
    x.scratch = static_cast<unsigned char *>(must_malloc(x.scratch_size));
  }
  return x.scratch;
}

// Scans one argument of the innermost file and writes or expands it; or
// reads more when the argument may go on beyond what has been read; or, at
// the end of the text, closes the file.
void step(Expansion &x) {
  Source &s = x.sources[x.depth - 1];
  auto *const text = reinterpret_cast<unsigned char *>(s.text);
  const unsigned char *const end = text + s.len;
  const unsigned char *p = skip_space(text + s.pos);
  s.pos = static_cast<size_t>(p - text);
  const bool complete = s.left == 0;
  if (p == end) {
    if (!complete) {
      read_on(x, s);
      return;
    }
    std::free(s.arg);
    release(s);
    --x.depth;
    return;
  }

  // Arguments without quotes or escapes are most of them: they are
  // written as they stand in the text.
  const unsigned char *stop = plain_run_end(p, end);
  const bool plain = stop != end ? has_flag(*stop, split_space) : complete;
  const unsigned char *arg = p;
  size_t n = static_cast<size_t>(stop - p);
  if (!plain && stop != end) {
    unsigned char *out = scratch_for(x, s.len - s.pos);
    char *collected = nullptr;
    stop = collect_argument(p, end, reinterpret_cast<char *>(out), &collected);
    arg = out;
    n = static_cast<size_t>(collected - reinterpret_cast<char *>(out));
  }
  if (!plain && stop == end && !complete) {
    read_on(x, s);
    return;
  }
  s.pos = static_cast<size_t>(stop - text);
  if (n > 0 && arg[0] == '@' && expand_file(x, arg, n)) return;
  if (plain && n + 2 <= x.out.capacity) {
    write_plain(x, arg, n, takes_dash(x, arg, n));
  } else {
    write_escaped(x, arg, n, takes_dash(x, arg, n));
  }
}

int run(Expansion &x) {
  for (int i = 1; !x.stopped;) {
    if (x.depth > 0) {
      step(x);
      continue;
    }
    const char *arg = x.vector[i];
    if (arg == nullptr) break;
    x.at_index = i++;
    if (arg[0] != '@' || !expand_file(x, reinterpret_cast<const unsigned char *>(arg), std::strlen(arg))) {
      write_if_started(x, arg);
    } else if (x.out.buffer == nullptr) {
      start_output(x);
    }
  }
  if (x.stopped) return ARGV_INTERRUPTED;
  // The output starts with the first file read.
  if (x.out.buffer == nullptr) return ARGV_NOTHING_READ;
  flush(x);
  if (x.out.fd >= 0) close_output(x.out);
  return x.stopped ? ARGV_INTERRUPTED : x.out.result;
}

}  // namespace

namespace vok::argv_tuning {

int expand_write(char *const *vector, char *const *head, int flags, const ArgvOutput &output,
                 const Blocks &blocks) {
  // Room for a few bytes' pieces at the least.
  constexpr size_t kMinCapacity = 16;
  Expansion x{
      .vector = vector,
      .head = head,
      .blocks = blocks,
      .out = {.sink = output,
              .capacity = std::max(std::min(blocks.write, vok::argv_tuning::kFirstWrite), kMinCapacity),
              .largest = std::max(blocks.write, kMinCapacity)},
      .dash_pending = (flags & ARGV_DASH_FIRST) != 0};
  const int result = run(x);
  for (int k = 0; k < x.depth; ++k) {
    release(x.sources[k]);
    std::free(x.sources[k].arg);
  }
  if (x.out.fd >= 0) close(x.out.fd);
  std::free(x.sources);
  std::free(x.scratch);
  std::free(x.out.buffer);
  errno = x.out.error;
  return result;
}

}  // namespace vok::argv_tuning

extern "C" int argv_expand_write(char *const *vector, char *const *head, int flags,
                                 const ArgvOutput *output) {
  return vok::argv_tuning::expand_write(vector, head, flags, *output, vok::argv_tuning::kDefaultBlocks);
}
