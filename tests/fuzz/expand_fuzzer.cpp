// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Differential fuzz target for @file expansion.
//
// Each input decodes into the contents of a few response files in a
// directory of this process's own, a command line, a head and the flags.
// The expansion then runs two ways:
//  - the reference: argv_expand_files builds the expanded vector, and
//    argv_write writes the head followed by that vector from slot 1 on
//    (its first argument dashed when ARGV_DASH_FIRST is set);
//  - the one pass: vok::argv_tuning::expand_write, with block sizes taken
//    from the input, writes into a temporary file.
// Both must end the same way: the same result and byte for byte the same
// text, or the program ended with the same message. fatal_exit jumps back
// here through exit_hook, with stderr captured around each path. Any
// difference aborts with a description, which libFuzzer reports as a crash.
//
// The files refer to each other (nesting, self reference, cycles; or, in
// the tree decoding, nesting up to twenty deep of files longer than a read
// block, with files finished and taken off the stack while others are
// still open), to a missing name, a directory, a dangling link, a FIFO
// (which must never be opened: a path that opens it blocks and the run
// times out) and /dev/null; a long run of @missing arguments sometimes
// reaches the limit of ARGV_FILE_LIMIT @ arguments.
//
// With EXPAND_FUZZER_DESCRIBE set (to anything but ""), each input is
// described on stderr before it runs: a crash inside the library, which
// ends the process before any comparison, then still shows what it was.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sanitizer/allocator_interface.h>
#include <setjmp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vok/argv/argv.h"
#include "vok/argv/tuning.h"
#include "vok/support/support.h"

namespace {

using Args = std::vector<std::string>;
using vok::argv_tuning::Blocks;

// ---- Blocks left allocated by the jump ---------------------------------------
//
// fatal_exit leaves an expansion where it stands, with all it holds still
// allocated; in the one pass that is a frame per open @file, up to
// ARGV_FILE_LIMIT of them in a cycle. Left alone, every fatal input would
// add that much to the process. So while a path runs, the blocks allocated
// on this thread and not yet freed are kept in a table (filled from the
// sanitizer's allocation hooks, so it allocates nothing itself), and after
// a jump those still there are freed. The table's size is far above what
// the inputs below can make live at once.
namespace live {

constexpr int kLogSlots = 20;
constexpr size_t kSlots = size_t{1} << kLogSlots;
constexpr size_t kMaxCount = kSlots / 2;

// The live blocks, densely, so that freeing them takes as long as there
// are blocks; and a hash table from address to place in that list, so that
// a free finds its block at once. A slot is in use when its generation is
// the current one: moving to the next generation empties the table.
struct Slot {
  uintptr_t address;
  uint32_t generation;
  uint32_t index;  // into blocks
};

Slot slots[kSlots];
uintptr_t blocks[kMaxCount];
uint32_t generation = 0;
size_t count = 0;
bool on = false;
bool overflowed = false;  // more blocks were live than the table holds
pthread_t thread;

size_t home(uintptr_t address) {
  return static_cast<size_t>(((address >> 4) * 0x9E3779B97F4A7C15u) >> (64 - kLogSlots));
}

size_t next(size_t i) { return (i + 1) & (kSlots - 1); }

bool used(size_t i) { return slots[i].generation == generation; }

// The slot of address, or an unused one when it is not there.
size_t find(uintptr_t address) {
  size_t i = home(address);
  while (used(i) && slots[i].address != address) i = next(i);
  return i;
}

void insert(uintptr_t address) {
  if (count == kMaxCount) {
    // Stops here: the hook must not end the process, which may be inside
    // libFuzzer's own allocations. run_guarded reports it.
    overflowed = true;
    on = false;
    return;
  }
  const size_t i = find(address);
  if (used(i)) return;
  slots[i] = {address, generation, static_cast<uint32_t>(count)};
  blocks[count++] = address;
}

// Removes address if it is there. The last block of the list takes its
// place there; in the table, later entries of its probe run move back so
// that every entry stays reachable from its home slot.
void erase(uintptr_t address) {
  size_t i = find(address);
  if (!used(i)) return;
  const uint32_t index = slots[i].index;
  const uintptr_t last = blocks[--count];
  if (last != address) {
    blocks[index] = last;
    slots[find(last)].index = index;
  }
  for (size_t j = next(i); used(j); j = next(j)) {
    const size_t k = home(slots[j].address);
    // Entry j may move to i unless its home lies cyclically in (i, j].
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    slots[i] = slots[j];
    i = j;
  }
  slots[i].generation = generation - 1;
}

bool tracked_thread() { return on && pthread_equal(pthread_self(), thread) != 0; }

void on_malloc(const volatile void *block, size_t) {
  if (block != nullptr && tracked_thread()) insert(reinterpret_cast<uintptr_t>(block));
}

void on_free(const volatile void *block) {
  if (block != nullptr && tracked_thread()) erase(reinterpret_cast<uintptr_t>(block));
}

void clear() {
  ++generation;
  if (generation == 0) ++generation;  // 0 - 1 marks unused slots after a wrap
  count = 0;
}

void start() {
  clear();
  overflowed = false;
  thread = pthread_self();
  on = true;
}

void stop() { on = false; }

// Takes block out of the table without freeing it.
void forget(const void *block) { erase(reinterpret_cast<uintptr_t>(block)); }

// Ends tracking and frees every block still in the table.
void free_all() {
  on = false;
  for (size_t i = 0; i < count; ++i) std::free(reinterpret_cast<void *>(blocks[i]));
  clear();
}

}  // namespace live

// ---- Running a path ------------------------------------------------------------

struct Ending {
  bool fatal = false;   // ended through fatal_exit
  int result = -1;      // what the call returned, when not fatal
  std::string message;  // everything written to stderr meanwhile
};

sigjmp_buf *jump_target = nullptr;

void print_case();

void jump_back() {
  if (jump_target != nullptr) siglongjmp(*jump_target, 1);
}

// What the jump must find where it lands: kept out of the frame that calls
// sigsetjmp, whose locals it leaves indeterminate.
struct Guard {
  FILE *saved_stderr;
  FILE *capture;
  char *text;
  size_t length;
  sigjmp_buf env;
} guard;

// Runs call(arg) with stderr going into a buffer and fatal_exit jumping
// back here; after a jump, clean_up(arg) closes what the path had opened
// and the blocks it left are freed.
Ending run_guarded(int (*call)(void *), void (*clean_up)(void *), void *arg) {
  guard.text = nullptr;
  guard.length = 0;
  guard.capture = open_memstream(&guard.text, &guard.length);
  if (guard.capture == nullptr) std::abort();
  guard.saved_stderr = stderr;
  stderr = guard.capture;
  live::start();
  volatile bool fatal = false;
  volatile int result = -1;
  if (sigsetjmp(guard.env, 0) == 0) {
    jump_target = &guard.env;
    result = call(arg);
    jump_target = nullptr;
    live::stop();
  } else {
    jump_target = nullptr;
    fatal = true;
  }
  stderr = guard.saved_stderr;
  if (live::overflowed) {
    std::fputs("\nexpand_fuzzer: more blocks were live at once than the table holds\n", stderr);
    print_case();
    std::abort();
  }
  // After a jump the table still follows this thread's blocks: closing
  // may move the buffer once more, and the table must see where to.
  std::fclose(guard.capture);
  if (fatal) {
    clean_up(arg);
    live::forget(guard.text);
    live::free_all();
  }
  Ending ending;
  ending.fatal = fatal;
  ending.result = result;
  ending.message.assign(guard.text, guard.length);
  std::free(guard.text);
  return ending;
}

// ---- The files -------------------------------------------------------------------

// f0 to f7 for the general decoding; the tree decoding uses up to all of
// them: at the largest open-file limit, 5, enough for a chain of 13
// nested files followed by a chain of 6 siblings (see decode_tree).
constexpr int kFiles = 20;
constexpr int kGeneralFiles = 8;

std::string dir;  // the private directory, without a trailing "/"

std::string file_path(int k) { return dir + "/f" + std::to_string(k); }

std::string missing_path() { return dir + "/missing"; }

void remove_tree() {
  if (dir.empty()) return;
  for (int k = 0; k < kFiles; ++k) unlink(file_path(k).c_str());
  rmdir((dir + "/sub").c_str());
  for (const char *name : {"fifo", "dangling", "null"}) unlink((dir + "/" + name).c_str());
  rmdir(dir.c_str());
}

void write_file(const std::string &path, const std::string &content) {
  FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr || std::fwrite(content.data(), 1, content.size(), f) != content.size() ||
      std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}

// ---- Decoding the input ------------------------------------------------------------

class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  unsigned byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string bytes(size_t n) {
    n = std::min(n, size_ - pos_);
    std::string out(reinterpret_cast<const char *>(data_) + pos_, n);
    pos_ += n;
    return out;
  }
  template <size_t N>
  const char *pick(const char *const (&list)[N]) {
    return list[byte() % N];
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

// Arguments with nothing to escape.
const char *const kPlainWords[] = {"a", "x",       "-",   "-x",       "--",    "rc", "cru", "-v",
                                   "t", "--opt=1", "a=b", "\xc3\xa9", "$HOME", "*",  "~",   "@"};

// Arguments that writing has to escape or quote.
const char *const kSpecialValues[] = {"",         " ",          "\t",          "a b",  "it's",
                                      "\\",       "'",          "\"",          "\n",   "line\nfeed",
                                      "x\\\ny",   "say \"hi\"", "back\\slash", "-a b", "\r\v\f",
                                      "$`\"\\\n", "-",          "trailing\\",  "'\n'", "\"\""};

// Quoting as it may stand in a file: well formed, line continuations,
// quotes left open, a trailing backslash.
const char *const kSnippets[] = {
    "''",       "\"\"",     "'a b'",      "\"a b\"",   "a\\ b",      "\"q\\\"x\"",
    "\"\\$x\"", "\"\\a\"",  "'it'\\''s'", "a\\\nb",    "\"a\\\nb\"", "'multi\nline'",
    "\\'",      "\\\"",     "\"unclosed", "'unclosed", "\\",         "x\"y\"z",
    "-'d'",     "'-'",      "\"\"-",      "'@'",       "\\@",        "\"$`\\\\\"",
    "a\\\n\nb", "\"\\\n\"", "'\\'",       "\"'\"",     "'\"'",       "\\\n"};

const char *const kSeparators[] = {"\n", " ", "\t", "\r\n", "\v", "\f", "  \n\n", "\n\t "};

// A run of @missing arguments around ARGV_FILE_LIMIT long, on the command
// line: with the other @ arguments of the input the limit is reached or just
// missed, on the command line or inside a file. Files never hold such a
// run: behind a reference to itself, a file's arguments are copied again
// with every reading before they are examined, so one run would become
// millions of arguments. A file holds at most kMaxItems items of at most
// 12 arguments each (a raw piece of 24 bytes, a run of @missing), and is
// read at most ARGV_FILE_LIMIT times: at most some 200000 arguments, which
// keeps the slowest inputs to a fraction of a second and within the table
// of live blocks.
constexpr int kBudgetRunMin = ARGV_FILE_LIMIT - 10;
constexpr unsigned kBudgetRunSpread = 21;
constexpr unsigned kMaxItems = 8;
constexpr unsigned kMaxRawBytes = 24;
constexpr unsigned kMaxMissingRun = 12;

struct Case {
  Blocks blocks;
  int flags = 0;
  bool head_null = true;
  Args head;
  Args command;        // slot 0 is the program name
  int file_count = 0;  // the files below f<file_count> are in use; the rest are empty
  std::string files[kFiles];
  bool tree = false;        // decoded by decode_tree
  int parent[kFiles] = {};  // in a tree, the file that names this one, or -1 for the command line
  const uint8_t *data = nullptr;
  size_t size = 0;
};

Case current;  // for the description of a mismatch

// The argument written as argv_write writes it, its line feed included.
std::string written_arg(const std::string &arg) {
  char *const vector[] = {const_cast<char *>(arg.c_str()), nullptr};
  char *buf = nullptr;
  size_t len = 0;
  FILE *stream = open_memstream(&buf, &len);
  if (stream == nullptr || argv_write(vector, stream) != 0) std::abort();
  std::fclose(stream);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

std::string special_path(Reader &in) {
  switch (in.byte() % 6) {
    case 0:
      return missing_path();
    case 1:
      return dir + "/sub";
    case 2:
      return dir + "/dangling";
    case 3:
      return dir + "/fifo";
    case 4:
      return dir + "/null";
    default:
      return "";  // "@" alone: a name that can never be found
  }
}

// An @ reference to path in a quoted or escaped spelling.
std::string quoted_reference(unsigned style, const std::string &path) {
  switch (style % 4) {
    case 0:
      return "'@" + path + "'";
    case 1:
      return "\"@\"" + path;
    case 2:
      return "\\@" + path;
    default:
      return "@" + path.substr(0, path.size() - 1) + "\\" + path.back();
  }
}

// A few @missing arguments, each line written as argv_write writes it.
std::string missing_run(Reader &in) {
  const unsigned n = 1 + in.byte() % kMaxMissingRun;
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += "@" + missing_path() + "\n";
  return out;
}

// Which files the @ arguments among a file's items may name.
struct References {
  int files;
  // In a tree the files are long and many: a cycle, or a file reached on
  // many paths, would read them up to ARGV_FILE_LIMIT times. So besides
  // the tree's own references one item per input may name a later file
  // (which reads at most one subtree twice); the others name a missing one.
  bool tree = false;
  bool extra_used = false;
};

// The file that an @ argument in file from refers to, by the next byte.
// References to the file itself or to an earlier one can make a cycle,
// which runs until the @ argument limit ends the program: some
// ARGV_FILE_LIMIT readings on each path, a hundred times slower than most
// inputs. Only one choice in eight is allowed to point back, so that most
// of the time goes to inputs that end normally; the others point forward,
// or from the last file to a missing name.
std::string referenced_path(Reader &in, int from, References &refs) {
  const unsigned choice = in.byte();
  const int target = static_cast<int>(choice % static_cast<unsigned>(refs.files));
  const int forward = refs.files - from - 1;
  if (refs.tree) {
    if (refs.extra_used || forward <= 0) return missing_path();
    refs.extra_used = true;
    return file_path(from + 1 + target % forward);
  }
  if (target > from || (choice >> 5) == 7) return file_path(target);
  return forward > 0 ? file_path(from + 1 + target % forward) : missing_path();
}

// One item of file k: an argument or a piece of text, then (unless the
// item's top bit glues it to the next one) whitespace.
void add_file_item(std::string &text, Reader &in, int k, References &refs) {
  const unsigned kind = in.byte();
  const bool glue = (kind & 0x80) != 0;
  std::string piece;
  bool ends_in_line_feed = true;
  switch (kind & 7) {
    case 0:
      piece = written_arg(in.pick(kPlainWords));
      break;
    case 1:
      piece = written_arg(in.pick(kSpecialValues));
      break;
    case 2:
      piece = in.pick(kSnippets);
      ends_in_line_feed = false;
      break;
    case 3:
      piece = in.bytes(in.byte() % (kMaxRawBytes + 1));  // malformed quoting, NUL bytes
      ends_in_line_feed = false;
      break;
    case 4:
      piece = written_arg("@" + referenced_path(in, k, refs));
      break;
    case 5:
      piece = written_arg("@" + special_path(in));
      break;
    case 6: {
      const unsigned style = in.byte();
      piece = quoted_reference(style, referenced_path(in, k, refs));
      ends_in_line_feed = false;
      break;
    }
    default:
      piece = missing_run(in);
      break;
  }
  if (glue) {
    if (ends_in_line_feed && !piece.empty() && piece.back() == '\n') piece.pop_back();
  } else {
    piece += kSeparators[(kind >> 3) & 7];
  }
  text += piece;
}

// One argument of the command line (vector slots are values, not text).
void add_command_argument(Args &command, Reader &in, int files, bool &budget_used) {
  switch (in.byte() % 5) {
    case 0:
      command.emplace_back(in.pick(kPlainWords));
      break;
    case 1:
      command.emplace_back(in.pick(kSpecialValues));
      break;
    case 2:
      command.push_back("@" + file_path(static_cast<int>(in.byte() % static_cast<unsigned>(files))));
      break;
    case 3:
      command.push_back("@" + special_path(in));
      break;
    default: {
      // Once per input: a second run would only reach the limit sooner.
      const int n = budget_used ? 1 : kBudgetRunMin + static_cast<int>(in.byte() % kBudgetRunSpread);
      budget_used = true;
      for (int i = 0; i < n; ++i) command.push_back("@" + missing_path());
      break;
    }
  }
}

size_t block_size(unsigned b, size_t fallback) { return b % 65 == 0 ? fallback : b % 65; }

// Text after a file's arguments that makes it longer than a read block of
// block bytes (at most 64 of them, as read blocks from the input are), by
// the next byte: a block and a byte, and its top six bits times 16 bytes
// more, of whitespace, of one long plain argument or of plain arguments
// of 16 bytes each, by its low two bits; 3 adds nothing.
std::string padding(Reader &in, size_t block) {
  const unsigned choice = in.byte();
  const size_t length = std::min<size_t>(block, 64) + 1 + 16 * static_cast<size_t>(choice >> 2);
  std::string out;
  switch (choice & 3) {
    case 0:
      while (out.size() < length) out += kSeparators[out.size() % 8];
      break;
    case 1:
      out = std::string(length - 1, 'w') + "\n";
      break;
    case 2:
      for (size_t i = 0; out.size() < length; ++i)
        out += "word" + std::string(10, static_cast<char>('a' + i % 26)) + "-\n";
      break;
    default:
      break;
  }
  return out;
}

// The files as a tree, for nesting deeper than the general decoding
// reaches and for files finished while others are still open: each file
// but f0 is named by an earlier file, its parent, or by the command line.
// A file holds @ arguments for its children, in order, among its items,
// and padding after them; files longer than a read block stay open while
// their children are read, and once a chain of them is finished, the
// siblings after it are opened (f0 naming f1, which starts a chain to f4,
// and then f5, which names f6).
//
// The bytes after the header and the head: the command line's length and
// arguments; for each file from f1 on, its parent (0 for the file before
// it, 1 for the one before that, and so on, with the largest value the
// command line); where the command line names the files without a parent
// (f0 first); then for each file the number of its items, the place of
// its children's @ arguments among them, the items and the padding.
void decode_tree(Case &c, Reader &in, unsigned files_byte) {
  const int files = 1 + static_cast<int>(files_byte % kFiles);
  c.tree = true;
  c.file_count = files;
  bool budget_used = false;
  Args command;
  const unsigned arguments = in.byte() % 7;
  for (unsigned i = 0; i < arguments; ++i) add_command_argument(command, in, files, budget_used);

  c.parent[0] = -1;
  for (int k = 1; k < files; ++k) {
    const int up = static_cast<int>(in.byte() % static_cast<unsigned>(k + 1));
    c.parent[k] = up == k ? -1 : k - 1 - up;
  }
  const size_t roots_at = in.byte() % (arguments + 1);
  c.command.insert(c.command.end(), command.begin(), command.begin() + static_cast<long>(roots_at));
  for (int k = 0; k < files; ++k) {
    if (c.parent[k] < 0) c.command.push_back("@" + file_path(k));
  }
  c.command.insert(c.command.end(), command.begin() + static_cast<long>(roots_at), command.end());

  References refs{.files = files, .tree = true};
  for (int k = 0; k < files; ++k) {
    const unsigned items = in.byte() % (kMaxItems + 1);
    const unsigned children_at = in.byte() % (items + 1);
    for (unsigned i = 0; i <= items; ++i) {
      if (i == children_at) {
        for (int child = k + 1; child < files; ++child) {
          if (c.parent[child] == k) c.files[k] += written_arg("@" + file_path(child));
        }
      }
      if (i < items) add_file_item(c.files[k], in, k, refs);
    }
    c.files[k] += padding(in, c.blocks.read);
  }
}

// The input, byte by byte (0 once it is used up): the read and write block
// sizes (1 to 64, or the default for a multiple of 65); the open-file
// limit, ARGV_DASH_FIRST, the kind of head and the tree decoding in the
// bits of the third; the number of files; the head's strings. Then, unless
// decode_tree takes over, the command line's length and arguments, and for
// each file the number of its items and the items.
Case decode(const uint8_t *data, size_t size) {
  Reader in(data, size);
  Case c;
  c.data = data;
  c.size = size;
  const unsigned read = in.byte();
  const unsigned write = in.byte();
  const unsigned bits = in.byte();
  const unsigned files_byte = in.byte();
  c.blocks.read = block_size(read, vok::argv_tuning::kDefaultBlocks.read);
  c.blocks.write = block_size(write, vok::argv_tuning::kDefaultBlocks.write);
  c.flags = (bits & 8) != 0 ? ARGV_DASH_FIRST : 0;

  // The head: null, empty, or one or two strings (which may start with @).
  const unsigned head_kind = (bits >> 4) & 3;
  c.head_null = head_kind == 0;
  const char *const head_words[] = {"--plugin", "/usr/lib/vok/lib plug.so", "@", "", "-", "a\nb", "q'\""};
  for (unsigned i = 1; i < head_kind; ++i) {
    const unsigned choice = in.byte();
    c.head.push_back(choice % 8 == 7 ? "@" + file_path(0) : head_words[choice % 8 % 7]);
  }

  c.command.push_back("prog");
  if ((bits & 0x40) != 0) {
    decode_tree(c, in, files_byte);
    return c;
  }

  const int files = 1 + static_cast<int>(files_byte % kGeneralFiles);
  c.file_count = files;
  bool budget_used = false;
  const unsigned arguments = in.byte() % 7;
  for (unsigned i = 0; i < arguments; ++i) add_command_argument(c.command, in, files, budget_used);

  References refs{.files = files};
  for (int k = 0; k < files; ++k) {
    const unsigned items = in.byte() % (kMaxItems + 1);
    for (unsigned i = 0; i < items; ++i) add_file_item(c.files[k], in, k, refs);
  }
  return c;
}

// True when name cannot lead outside the private directory: it is empty
// (never found), or it is in the directory, either directly or below a
// first component that cannot be gone through. Of the directory's entries
// only sub is a directory; the rest are files, a FIFO, links to nothing or
// to /dev/null, or missing, so that a "/" after them fails to resolve.
bool inside_directory(const std::string &name) {
  if (name.empty()) return true;
  const std::string prefix = dir + "/";
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  const size_t slash = name.find('/', prefix.size());
  if (slash == std::string::npos) return true;
  const std::string first = name.substr(prefix.size(), slash - prefix.size());
  return !first.empty() && first != "." && first != ".." && first != "sub";
}

// True when every @ argument the files hold stays inside the private
// directory: raw bytes and gluing could otherwise name any file on the
// machine, or one relative to the working directory.
bool stays_inside(const Case &c) {
  for (const std::string &text : c.files) {
    ArgVector split = argv_split(text.c_str());  // up to the first NUL, as the readers take it
    bool inside = true;
    for (char *const *p = split; inside && *p != nullptr; ++p) {
      if (**p == '@') inside = inside_directory(*p + 1);
    }
    argv_free(split);
    if (!inside) return false;
  }
  return true;
}

// ---- Describing a mismatch -------------------------------------------------------

std::string quoted(const std::string &s) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

// Long runs of the same string (the @missing runs) are shown once, counted.
void print_args(const char *what, const Args &args) {
  std::fprintf(stderr, "%s (%zu):\n", what, args.size());
  for (size_t i = 0; i < args.size();) {
    size_t j = i + 1;
    while (j < args.size() && args[j] == args[i]) ++j;
    std::fprintf(stderr, "  \"%s\"", quoted(args[i]).c_str());
    if (j - i > 1) std::fprintf(stderr, " x%zu", j - i);
    std::fputc('\n', stderr);
    i = j;
  }
}

std::string describe(const Ending &e) {
  std::string out = e.fatal ? "ended by fatal_exit" : "result " + std::to_string(e.result);
  return out + ", stderr \"" + quoted(e.message) + "\"";
}

void print_case() {
  const Case &c = current;
  std::fprintf(stderr, "input (%zu bytes):", c.size);
  for (size_t i = 0; i < c.size; ++i) std::fprintf(stderr, "%s%02x", i % 32 == 0 ? "\n  " : " ", c.data[i]);
  std::fprintf(stderr, "\ndirectory %s\nblocks: read %zu, write %zu; flags %d\n", dir.c_str(), c.blocks.read,
               c.blocks.write, c.flags);
  if (c.head_null) {
    std::fputs("head: null\n", stderr);
  } else {
    print_args("head", c.head);
  }
  print_args("command line", c.command);
  for (int k = 0; k < c.file_count; ++k) {
    const std::string &text = c.files[k];
    std::string named_by;
    if (c.tree)
      named_by =
          c.parent[k] < 0 ? ", named by the command line" : ", named by f" + std::to_string(c.parent[k]);
    if (text.size() > 4096) {
      std::fprintf(stderr, "f%d (%zu bytes%s): \"%s...\"\n", k, text.size(), named_by.c_str(),
                   quoted(text.substr(0, 4096)).c_str());
    } else {
      std::fprintf(stderr, "f%d (%zu bytes%s): \"%s\"\n", k, text.size(), named_by.c_str(),
                   quoted(text).c_str());
    }
  }
}

[[noreturn]] void reference_fault(const char *what) {
  std::fprintf(stderr, "\nexpand_fuzzer: %s\n", what);
  print_case();
  std::abort();
}

[[noreturn]] void mismatch(const char *what, const Ending &reference, const std::string &reference_text,
                           const Ending &one_pass, int opened, const std::string &one_pass_text) {
  std::fprintf(stderr, "\nexpand_fuzzer: %s\n", what);
  print_case();
  std::fprintf(stderr, "reference (argv_expand_files, argv_write): %s\n  text (%zu bytes): \"%s\"\n",
               describe(reference).c_str(), reference_text.size(), quoted(reference_text).c_str());
  std::fprintf(
      stderr,
      "one pass (argv_tuning::expand_write): %s, stream asked for %d times\n  text (%zu bytes): \"%s\"\n",
      describe(one_pass).c_str(), opened, one_pass_text.size(), quoted(one_pass_text).c_str());
  std::abort();
}

// ---- The two paths ------------------------------------------------------------------

// A vector of pointers into copies of args, as a caller would pass it,
// with what it held at first so that a path that writes to it is caught.
struct Entry {
  explicit Entry(const Args &args) : strings(args) {
    for (std::string &s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    original = pointers;
  }
  char **data() { return pointers.data(); }
  bool unchanged(const Args &args) const {
    if (pointers != original) return false;
    for (size_t i = 0; i < args.size(); ++i) {
      if (std::strcmp(pointers[i], args[i].c_str()) != 0) return false;
    }
    return true;
  }
  Args strings;
  std::vector<char *> pointers, original;
};

struct ReferenceCall {
  char **entry;
  int count;
  ArgVector vector;
} reference_call;

// Expands and gives the result the one pass must give: whether a file was
// read, which is whether the vector was replaced.
int call_reference(void *) {
  argv_expand_files(&reference_call.count, &reference_call.vector);
  return reference_call.vector != reference_call.entry ? ARGV_WRITTEN : ARGV_NOTHING_READ;
}

void clean_up_nothing(void *) {}

struct OnePassCall {
  char *const *vector;
  char *const *head;
  int flags;
  Blocks blocks;
  int made;      // times the output file was made: 0, or 1 when a file was read
  int reopened;  // times it was opened again after the one pass gave it back
} one_pass_call;

std::string output_path() { return dir + "/out"; }

std::string read_file(const std::string &path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(cannot read back)";
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// The output: made at the first call, opened again at the later ones.
int open_output(void *) {
  if (one_pass_call.made++ == 0)
    return open(output_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  --one_pass_call.made;
  ++one_pass_call.reopened;
  return open(output_path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

int call_one_pass(void *) {
  const ArgvOutput output{.open = open_output, .stop = nullptr, .context = nullptr};
  return vok::argv_tuning::expand_write(one_pass_call.vector, one_pass_call.head, one_pass_call.flags, output,
                                        one_pass_call.blocks);
}

// The descriptors open before the one pass ran.
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (const dirent *e = readdir(d))
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(d)) fds.push_back(std::atoi(e->d_name));
    closedir(d);
  }
  return fds;
}
std::vector<int> descriptors_before;

// A jump out of a fatal ending leaves the one pass's descriptors open (the
// output's, a response file's): every one it opened is closed.
void clean_up_one_pass(void *) {
  for (int fd : open_descriptors())
    if (std::find(descriptors_before.begin(), descriptors_before.end(), fd) == descriptors_before.end())
      close(fd);
}

// The text argv_write gives for the head and the expanded vector from
// slot 1 on, the first of those dashed as ARGV_DASH_FIRST asks.
std::string reference_text(const Args &head, char *const *expanded, int flags) {
  Args out = head;
  for (int i = 1; expanded[i] != nullptr; ++i) {
    std::string arg = expanded[i];
    if (i == 1 && (flags & ARGV_DASH_FIRST) != 0 && (arg.empty() || arg[0] != '-')) arg = "-" + arg;
    out.push_back(arg);
  }
  Entry entry(out);
  char *buf = nullptr;
  size_t len = 0;
  FILE *stream = open_memstream(&buf, &len);
  if (stream == nullptr) std::abort();
  const int failed = argv_write(entry.data(), stream);
  std::fclose(stream);
  std::string text(buf, len);
  std::free(buf);
  return failed != 0 ? "(argv_write failed)" : text;
}

// Writes the files of c. Those it does not use are empty, as a piece of
// text may still name one: the ones the last input used are emptied.
void write_files(const Case &c) {
  static int written = 0;  // files that the last input left with text
  for (int k = 0; k < std::max(written, c.file_count); ++k) write_file(file_path(k), c.files[k]);
  written = c.file_count;
}

// Runs both paths on the files written for c and aborts, describing c, on
// any difference between them.
void check_paths(const Case &c) {
  // The reference.
  Entry reference_entry(c.command);
  reference_call = {.entry = reference_entry.data(),
                    .count = static_cast<int>(c.command.size()),
                    .vector = reference_entry.data()};
  const Ending reference = run_guarded(call_reference, clean_up_nothing, nullptr);
  const bool changed = !reference.fatal && reference.result == ARGV_WRITTEN;
  std::string expected_text;
  if (!reference.fatal && argv_count(reference_call.vector) != reference_call.count) {
    reference_fault("argv_expand_files gave a count that is not its vector's length");
  }
  if (changed) {
    expected_text = reference_text(c.head, reference_call.vector, c.flags);
    argv_free(reference_call.vector);
  }
  if (!reference_entry.unchanged(c.command)) reference_fault("argv_expand_files changed its entry vector");

  // The one pass.
  Entry one_pass_entry(c.command);
  Entry head_entry(c.head);
  one_pass_call = {.vector = one_pass_entry.data(),
                   .head = c.head_null ? nullptr : head_entry.data(),
                   .flags = c.flags,
                   .blocks = c.blocks,
                   .made = 0,
                   .reopened = 0};
  unlink(output_path().c_str());
  descriptors_before = open_descriptors();
  const Ending one_pass = run_guarded(call_one_pass, clean_up_one_pass, nullptr);
  const int opened = one_pass_call.made;
  std::string text;
  if (opened != 0 && !one_pass.fatal) text = read_file(output_path());
  if (open_descriptors() != descriptors_before) {
    mismatch("the one pass left a descriptor open", reference, expected_text, one_pass, opened, text);
  }
  if (!one_pass_entry.unchanged(c.command) || !head_entry.unchanged(c.head)) {
    mismatch("the one pass changed its vector or head", reference, expected_text, one_pass, opened, text);
  }

  // The endings.
  if (reference.fatal != one_pass.fatal) {
    mismatch("one path ended the program, the other did not", reference, expected_text, one_pass, opened,
             text);
  }
  if (reference.message != one_pass.message) {
    mismatch("the messages differ", reference, expected_text, one_pass, opened, text);
  }
  if (reference.fatal) return;
  if (one_pass.result != reference.result) {
    mismatch("the results differ", reference, expected_text, one_pass, opened, text);
  }
  if (opened != (changed ? 1 : 0)) {
    mismatch(changed ? "the one pass did not ask for its stream once"
                     : "the one pass opened a stream but read nothing",
             reference, expected_text, one_pass, opened, text);
  }
  if (text != expected_text) mismatch("the texts differ", reference, expected_text, one_pass, opened, text);
}

// Set from EXPAND_FUZZER_DESCRIBE: every input is described before it runs,
// so that one that crashes inside the library can be read back.
bool describe_inputs = false;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/expand_fuzzer.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("expand_fuzzer: mkdtemp");
    std::abort();
  }
  dir = pattern;
  std::atexit(remove_tree);
  // The files f0 to f19, empty until an input uses them (write_files
  // leaves the others alone); a directory, a FIFO, a link to nothing and a
  // link to /dev/null (readable, not a regular file).
  for (int k = 0; k < kFiles; ++k) write_file(file_path(k), "");
  if (mkdir((dir + "/sub").c_str(), 0700) != 0 || mkfifo((dir + "/fifo").c_str(), 0600) != 0 ||
      symlink("nowhere", (dir + "/dangling").c_str()) != 0 ||
      symlink("/dev/null", (dir + "/null").c_str()) != 0) {
    std::perror("expand_fuzzer: setting up the directory");
    std::abort();
  }
  if (__sanitizer_install_malloc_and_free_hooks(live::on_malloc, live::on_free) == 0) {
    std::fputs("expand_fuzzer: cannot install the allocation hooks\n", stderr);
    std::abort();
  }
  exit_hook = jump_back;
  const char *describe = std::getenv("EXPAND_FUZZER_DESCRIBE");
  describe_inputs = describe != nullptr && *describe != '\0';
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  current = decode(data, size);
  const Case &c = current;
  if (!stays_inside(c)) return 0;
  write_files(c);
  if (describe_inputs) print_case();
  check_paths(c);
  return 0;
}
