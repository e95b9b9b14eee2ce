// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Expansion of @file arguments straight into response-file text: each
// argument is written as it is scanned, files are read in blocks, and the
// expanded vector is never built. What comes out is what argv_write gives
// for the vector argv_expand_files makes; the comments below say where the
// order of events differs and why that cannot be seen.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files.h"
#include "scan.h"
#include "vok/argv/argv.h"
#include "vok/argv/tuning.h"
#include "vok/support/support.h"

namespace {

using namespace vok::argv_scan;
using vok::argv_tuning::Blocks;

// ---- Output ----------------------------------------------------------------

// Gathers the text in a buffer of its own and hands it to the stream in
// large blocks. The stream is asked for only when the first file has been
// read. A failed output call ends all writing; the position still counts.
class Output {
 public:
  // At least kMinCapacity bytes, so that every argument can be escaped
  // in pieces of a few bytes each.
  static constexpr size_t kMinCapacity = 16;

  Output(ArgvOpenStream open, void *context, size_t capacity)
      : open_(open), context_(context), capacity_(std::max(capacity, kMinCapacity)) {}
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;
  ~Output() { std::free(buffer_); }

  bool started() const { return stream_ != nullptr; }

  void start() {
    stream_ = open_(context_);
    flockfile(stream_);
    base_ = ftello(stream_);
    buffer_ = static_cast<char *>(must_malloc(capacity_));
  }

  uint64_t position() const { return flushed_ + used_; }

  // The largest n that reserve takes.
  size_t capacity() const { return capacity_; }

  // Room for n bytes (at most capacity()) at the returned pointer, to be
  // filled and then handed back to commit.
  char *reserve(size_t n) {
    if (n > capacity_ - used_) flush();
    return buffer_ + used_;
  }
  void commit(const char *end) { used_ = static_cast<size_t>(end - buffer_); }

  // Takes back everything after position: from the buffer while it is
  // still there, otherwise by seeking the stream back (finish then cuts
  // the file there).
  void rewind_to(uint64_t position) {
    if (failed_) return;
    if (position >= flushed_) {
      used_ = static_cast<size_t>(position - flushed_);
      return;
    }
    used_ = 0;
    if (base_ < 0 || std::fflush(stream_) != 0 ||
        fseeko(stream_, base_ + static_cast<off_t>(position), SEEK_SET) != 0) {
      failed_ = true;
      return;
    }
    flushed_ = position;
    rewound_ = true;
  }

  // Hands the stream what is left, without flushing it, so that an output
  // error shows where it would have for the same bytes put one by one; a
  // stream that was rewound is flushed and its file cut at the end. False
  // when any output call failed.
  bool finish() {
    if (stream_ == nullptr) return !failed_;
    flush();
    if (!failed_ && rewound_ &&
        (std::fflush(stream_) != 0 || ftruncate(fileno(stream_), base_ + static_cast<off_t>(flushed_)) != 0))
      failed_ = true;
    funlockfile(stream_);
    return !failed_;
  }

 private:
  void flush() {
    const size_t n = used_;
    used_ = 0;
    if (n == 0 || failed_) return;
    if (fwrite_unlocked(buffer_, 1, n, stream_) != n) {
      failed_ = true;
      return;
    }
    flushed_ += n;
  }

  ArgvOpenStream open_;
  void *context_;
  size_t capacity_;
  FILE *stream_ = nullptr;
  char *buffer_ = nullptr;
  size_t used_ = 0;
  uint64_t flushed_ = 0;  // bytes handed to the stream
  off_t base_ = -1;       // the stream's position when it was opened
  bool failed_ = false;
  bool rewound_ = false;
};

// Writes the n bytes at arg in the format of argv_write to out, which has
// room for 3 * n + 3 bytes: escaping takes at most three bytes a byte, and
// dash, the empty argument's quotes and the final line feed three more.
// first and last say whether this piece begins and ends the argument.
char *write_piece(char *out, const unsigned char *arg, size_t n, bool dash, bool first, bool last) {
  if (first && dash) *out++ = '-';
  out = escape_into(out, arg, arg + n);
  if (last) {
    if (first && n == 0 && !dash) {
      std::memcpy(out, "\"\"", 2);
      out += 2;
    }
    *out++ = '\n';
  }
  return out;
}

// Writes one argument in the format of argv_write, with a "-" in front
// when dash is set (which also makes an empty argument "-", not ""). A
// long one goes in pieces that each fit the output's buffer.
void write_escaped(Output &out, const unsigned char *arg, size_t n, bool dash) {
  const size_t piece = (out.capacity() - 3) / 3;
  for (size_t done = 0;;) {
    const size_t take = std::min(piece, n - done);
    const bool last = done + take == n;
    out.commit(write_piece(out.reserve(3 * take + 3), arg + done, take, dash, done == 0, last));
    done += take;
    if (last) return;
  }
}

// ---- Files -------------------------------------------------------------------

// What is taken back when a file turns out not to be readable after all.
struct Mark {
  uint64_t position;
  int budget;
  int files_read;
  bool dash_pending;
};

// A response file being scanned: the text from pos to len is read and not
// yet scanned, with a NUL after it. While bytes remain to be read the file
// stays open and more is read when the scan reaches the end of what is
// there.
struct Frame {
  FILE *file;    // null once everything has been read
  char *buffer;  // capacity + 1 bytes
  size_t capacity;
  size_t pos, len;
  uint64_t left;  // still to read of the size found by seeking
  char *arg;      // the @ argument, owned, written as it is if reading fails
  Mark mark;
};

struct Expansion {
  char *const *vector;
  char *const *head;
  Blocks blocks;
  Output out;
  Frame *frames = nullptr;
  int depth = 0;
  int frame_slots = 0;
  int budget = ARGV_FILE_LIMIT;
  int files_read = 0;
  bool dash_pending;
  int at_index = 0;    // the command-line @ argument being expanded
  int open_files = 0;  // frames whose file is open
  int first_open = 0;  // every frame below it has its file closed
  unsigned char *scratch = nullptr;
  size_t scratch_size = 0;
};

// Reads the next bytes of f into its buffer after len: up to what is left
// and fits. The text ends at the first NUL; whatever follows is still read,
// so that a read error anywhere in the file is seen as when the file is
// read whole. False on a read error. The file is closed once all is read.
bool fill(Frame &f) {
  const size_t room = f.capacity - f.len;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(room, f.left));
  const size_t got = std::fread(f.buffer + f.len, 1, want, f.file);
  bool ok = got == want || !std::ferror(f.file);
  f.left = got < want ? 0 : f.left - got;
  if (void *nul = std::memchr(f.buffer + f.len, '\0', got)) {
    f.len = static_cast<size_t>(static_cast<char *>(nul) - f.buffer);
    char discard[4096];
    while (ok && f.left > 0) {
      const size_t part = static_cast<size_t>(std::min<uint64_t>(sizeof discard, f.left));
      const size_t n = std::fread(discard, 1, part, f.file);
      ok = n == part || !std::ferror(f.file);
      f.left = n < part ? 0 : f.left - n;
    }
    f.left = 0;
  } else {
    f.len += got;
  }
  f.buffer[f.len] = '\0';
  if (f.left == 0 || !ok) {
    std::fclose(f.file);
    f.file = nullptr;
  }
  return ok;
}

// Makes room in f's buffer for more bytes: the unscanned part moves to the
// front, and the buffer doubles when that part is more than half of it (an
// argument longer than a block).
void make_room(Frame &f) {
  std::memmove(f.buffer, f.buffer + f.pos, f.len - f.pos);
  f.len -= f.pos;
  f.pos = 0;
  if (f.len > f.capacity / 2) {
    f.capacity *= 2;
    f.buffer = static_cast<char *>(must_realloc(f.buffer, f.capacity + 1));
  }
}

void emit(Expansion &x, const unsigned char *arg, size_t n) {
  const bool dash = x.dash_pending && (n == 0 || arg[0] != '-');
  x.dash_pending = false;
  write_escaped(x.out, arg, n, dash);
}

// An argument with nothing to escape, not empty.
void emit_plain(Expansion &x, const unsigned char *arg, size_t n) {
  if (n + 2 > x.out.capacity()) {
    emit(x, arg, n);
    return;
  }
  const bool dash = x.dash_pending && arg[0] != '-';
  x.dash_pending = false;
  char *out = x.out.reserve(n + 2);
  if (dash) *out++ = '-';
  std::memcpy(out, arg, n);
  out[n] = '\n';
  x.out.commit(out + n + 1);
}

void emit(Expansion &x, const char *arg) {
  emit(x, reinterpret_cast<const unsigned char *>(arg), std::strlen(arg));
}

// An argument that stays as it is. Before the first file is read nothing
// is written: the command-line arguments up to then are written when it is.
void emit_literal(Expansion &x, const char *arg) {
  if (x.out.started()) emit(x, arg);
}

void start_output(Expansion &x) {
  x.out.start();
  for (char *const *h = x.head; h != nullptr && *h != nullptr; ++h)
    write_escaped(x.out, reinterpret_cast<const unsigned char *>(*h), std::strlen(*h), false);
  for (int i = 1; i < x.at_index; ++i) emit(x, x.vector[i]);
}

void release(Frame &f, bool keep_arg) {
  if (f.file != nullptr) std::fclose(f.file);
  std::free(f.buffer);
  if (!keep_arg) std::free(f.arg);
}

// Frame k could not be read to its end after all: it and everything above
// it are taken back, and its @ argument stays as it is.
void unwind(Expansion &x, int k) {
  for (int j = x.depth - 1; j >= k; --j) {
    if (x.frames[j].file != nullptr) --x.open_files;
    release(x.frames[j], j == k);
  }
  x.depth = k;
  x.first_open = std::min(x.first_open, k);
  const Mark &mark = x.frames[k].mark;
  x.out.rewind_to(mark.position);
  x.budget = mark.budget;
  x.files_read = mark.files_read;
  x.dash_pending = mark.dash_pending;
  emit_literal(x, x.frames[k].arg);
  std::free(x.frames[k].arg);
}

// fill for a frame on the stack whose file is open.
bool fill_open(Expansion &x, Frame &f) {
  const bool ok = fill(f);
  if (f.file == nullptr) --x.open_files;
  return ok;
}

// Reads all that is left of frame k into its buffer; false (with the frame
// taken back) on a read error.
bool read_rest(Expansion &x, int k) {
  Frame &f = x.frames[k];
  while (f.file != nullptr) {
    if (f.len == f.capacity) {
      // Room for all that is left at once, as reading the file whole takes.
      const uint64_t wanted = f.len + std::max<uint64_t>(f.left, 1);
      if (wanted >= SIZE_MAX) alloc_failed(SIZE_MAX);
      f.capacity = static_cast<size_t>(wanted);
      f.buffer = static_cast<char *>(must_realloc(f.buffer, f.capacity + 1));
    }
    if (!fill_open(x, f)) {
      unwind(x, k);
      return false;
    }
  }
  return true;
}

// Before the program ends on an @ argument found in a file that is being
// read in turns, the files around it are read to their ends: had one of
// them failed to read, that file would never have been scanned, and the
// argument never examined. True when one failed and was taken back.
bool taken_back_by_unread_rest(Expansion &x) {
  for (int k = 0; k < x.depth; ++k)
    if (!read_rest(x, k)) return true;
  return false;
}

[[noreturn]] void fail(const Expansion &x, const char *message) {
  std::fprintf(stderr, message, x.vector[0]);
  fatal_exit(1);
}

// Opens name and reads its first block into a new frame on top; false
// when it cannot be opened, sought or read, with nothing left open.
bool push_file(Expansion &x, const char *name, char *arg) {
  FILE *file = std::fopen(name, "r");
  if (file == nullptr) return false;
  // Blocks go straight into the frame's buffer, not through the stream's.
  std::setvbuf(file, nullptr, _IONBF, 0);
  const long size = vok::argv_files::seek_size(file);
  if (size < 0) {
    std::fclose(file);
    return false;
  }
  Frame f{};
  f.file = file;
  f.left = static_cast<uint64_t>(size);
  f.capacity = static_cast<size_t>(std::clamp<uint64_t>(f.left, 1, x.blocks.read));
  f.buffer = static_cast<char *>(must_malloc(f.capacity + 1));
  f.arg = arg;
  if (!fill(f)) {
    release(f, true);
    return false;
  }
  if (!x.out.started()) start_output(x);
  f.mark = {x.out.position(), x.budget, x.files_read, x.dash_pending};
  if (x.depth == x.frame_slots) {
    x.frame_slots = x.frame_slots == 0 ? 16 : 2 * x.frame_slots;
    x.frames =
        static_cast<Frame *>(must_realloc(x.frames, sizeof(Frame) * static_cast<size_t>(x.frame_slots)));
  }
  x.frames[x.depth++] = f;
  if (f.file != nullptr) ++x.open_files;
  return true;
}

// Keeps the files open at once within the limit: the outermost one still
// open is read to its end.
void limit_open_files(Expansion &x) {
  while (x.open_files > x.blocks.open_files) {
    while (x.frames[x.first_open].file == nullptr) ++x.first_open;
    if (!read_rest(x, x.first_open)) return;
  }
}

// An @ argument (its n bytes at bytes, with the "@"), in the order of
// argv_expand_files: the budget, the file's status, a directory, a FIFO,
// then opening, seeking and reading.
void expand_argument(Expansion &x, const unsigned char *bytes, size_t n) {
  char *arg = static_cast<char *>(must_malloc(n + 1));
  std::memcpy(arg, bytes, n);
  arg[n] = '\0';
  const char *name = arg + 1;
  struct stat status;
  const char *fatal = nullptr;
  bool stays = false;
  if (--x.budget == 0) {
    fatal = vok::argv_files::kTooManyMessage;
  } else {
    stays = stat(name, &status) != 0;
    if (!stays && S_ISDIR(status.st_mode)) fatal = vok::argv_files::kDirectoryMessage;
  }
  if (fatal != nullptr) {
    if (!taken_back_by_unread_rest(x)) fail(x, fatal);
    std::free(arg);
    return;
  }
  // Opening a FIFO without a writer would block for good.
  stays = stays || S_ISFIFO(status.st_mode) || !push_file(x, name, arg);
  if (stays) {
    emit_literal(x, arg);
    std::free(arg);
    return;
  }
  limit_open_files(x);
}

unsigned char *scratch_for(Expansion &x, size_t n) {
  if (x.scratch_size < n) {
    x.scratch_size = std::max(n, 2 * x.scratch_size);
    std::free(x.scratch);
    x.scratch = static_cast<unsigned char *>(must_malloc(x.scratch_size));
  }
  return x.scratch;
}

// Scans one argument of the top frame and writes or expands it; or reads
// more when the argument may go on beyond what has been read; or, at the
// end of the text, closes the frame.
void step(Expansion &x) {
  Frame &f = x.frames[x.depth - 1];
  auto *const text = reinterpret_cast<unsigned char *>(f.buffer);
  const unsigned char *const end = text + f.len;
  const unsigned char *p = skip_space(text + f.pos);
  f.pos = static_cast<size_t>(p - text);
  const bool complete = f.file == nullptr;
  if (p == end) {
    if (complete) {
      ++x.files_read;
      release(f, false);
      --x.depth;
      // The frames above the top are gone: none of them may be counted
      // among those whose file is still open.
      x.first_open = std::min(x.first_open, x.depth);
      return;
    }
    f.pos = f.len = 0;
    if (!fill_open(x, f)) unwind(x, x.depth - 1);
    return;
  }

  // Arguments without quotes or escapes are most of them: they are
  // written as they stand in the text.
  const unsigned char *stop = plain_run_end(p, end);
  const bool plain = stop != end ? has_flag(*stop, split_space) : complete;
  const unsigned char *arg = p;
  size_t n = static_cast<size_t>(stop - p);
  if (!plain) {
    if (stop != end) {
      unsigned char *out = scratch_for(x, f.len - f.pos);
      char *collected = nullptr;
      stop = collect_argument(p, end, reinterpret_cast<char *>(out), &collected);
      arg = out;
      n = static_cast<size_t>(collected - reinterpret_cast<char *>(out));
    }
    if (stop == end && !complete) {
      make_room(f);
      if (!fill_open(x, f)) unwind(x, x.depth - 1);
      return;
    }
  }
  f.pos = static_cast<size_t>(stop - text);
  if (n > 0 && arg[0] == '@') {
    expand_argument(x, arg, n);
  } else if (plain) {
    emit_plain(x, arg, n);
  } else {
    emit(x, arg, n);
  }
}

int run(Expansion &x) {
  for (int i = 1;;) {
    if (x.depth > 0) {
      step(x);
      continue;
    }
    const char *arg = x.vector[i];
    if (arg == nullptr) break;
    x.at_index = i++;
    if (arg[0] == '@') {
      expand_argument(x, reinterpret_cast<const unsigned char *>(arg), std::strlen(arg));
    } else {
      emit_literal(x, arg);
    }
  }
  const bool written = x.out.finish();
  if (x.files_read == 0) return ARGV_NOTHING_READ;
  return written ? ARGV_WRITTEN : ARGV_WRITE_FAILED;
}

}  // namespace

namespace vok::argv_tuning {

int expand_write(char *const *vector, char *const *head, int flags, ArgvOpenStream open_stream, void *context,
                 const Blocks &blocks) {
  Expansion x{.vector = vector,
              .head = head,
              .blocks = blocks,
              .out = Output(open_stream, context, blocks.write),
              .dash_pending = (flags & ARGV_DASH_FIRST) != 0};
  const int result = run(x);
  std::free(x.frames);
  std::free(x.scratch);
  return result;
}

}  // namespace vok::argv_tuning

extern "C" int argv_expand_write(char *const *vector, char *const *head, int flags,
                                 ArgvOpenStream open_stream, void *context) {
  return vok::argv_tuning::expand_write(vector, head, flags, open_stream, context,
                                        vok::argv_tuning::kDefaultBlocks);
}
