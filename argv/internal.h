// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// What argv's sources share: the response-file format's byte rules and the
// scanners built on them (the splitter, the writers and the one-pass
// expansion), the byte count of vector slots, and the fatal messages of
// both @file expansions. Internal to the library; C++ only.
#ifndef VOK_ARGV_INTERNAL_H
#define VOK_ARGV_INTERNAL_H

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vok/support/char_rules.h"
#include "vok/support/support.h"

namespace vok::argv_internal {

// ---- Vector slots -------------------------------------------------------------

// Bytes for n slots; a count this large cannot be allocated anyway, so an
// overflowing product is reported as the allocation failure it would be.
inline size_t slot_bytes(size_t n) {
  if (n > SIZE_MAX / sizeof(char *)) alloc_failed(SIZE_MAX);
  return n * sizeof(char *);
}

// ---- The fatal messages of @file expansion ------------------------------------

// Each is printed with the program's name for %s before fatal_exit(1).
inline constexpr const char *kDirectoryMessage = "%s: error: @-file refers to a directory\n";
inline constexpr const char *kTooManyMessage = "%s: error: too many @-files encountered\n";

// ---- The format's byte rules and scanners -------------------------------------

// The bytes that writing puts a backslash before (a line feed, which is
// whitespace, is quoted instead).
constexpr bool needs_backslash(unsigned c) {
  return (vok::char_rules::class_of(c) & CC_SPACE) != 0 || c == '"' || c == '\\' || c == '\'';
}

// Inside double quotes a backslash escapes only these bytes (the NUL makes
// a trailing backslash vanish rather than be collected).
inline bool escapable_in_double(unsigned char c) {
  return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n' || c == '\0';
}

// The splitter copies runs of ordinary bytes in one go and looks at a byte
// on its own only where a run ends. These flags say where runs end: the
// whitespace of the format (CC_SPACE, from the same rule as char_class_table),
// the bytes with a meaning outside quotes, and those with a meaning inside
// double quotes. The terminating NUL ends every run, so no scan needs a bound.
enum : unsigned char { split_space = 1, plain_stop = 2, double_stop = 4 };

constexpr unsigned char split_flags_of(unsigned c) {
  const bool space = (vok::char_rules::class_of(c) & CC_SPACE) != 0;
  unsigned char flags = space ? split_space : 0;
  if (space || c == '\\' || c == '\'' || c == '"' || c == '\0') flags |= plain_stop;
  if (c == '\\' || c == '"' || c == '\0') flags |= double_stop;
  return static_cast<unsigned char>(flags);
}

constexpr std::array<unsigned char, 256> split_flags = [] {
  std::array<unsigned char, 256> table{};
  for (unsigned c = 0; c < table.size(); ++c) table[c] = split_flags_of(c);
  return table;
}();

static_assert(split_flags[' '] == (split_space | plain_stop) &&
              split_flags['\v'] == (split_space | plain_stop));
static_assert(split_flags['\0'] == (plain_stop | double_stop) &&
              split_flags['"'] == (plain_stop | double_stop));
static_assert(split_flags['\''] == plain_stop && split_flags['$'] == 0 && split_flags[0x85] == 0);

constexpr bool has_flag(unsigned char c, unsigned char flag) { return (split_flags[c] & flag) != 0; }

inline const unsigned char *skip_space(const unsigned char *p) {
  while (has_flag(*p, split_space)) ++p;
  return p;
}

// Runs are scanned eight bytes at a time: one word of text is tested for
// the bytes that may end a run with a few integer operations instead of a
// table lookup and a branch per byte, and is copied out in the same step.
// The word is eight bytes on every target (on 32-bit ARM its operations are
// pairs of 32-bit ones), so the one code path that the differential fuzzer
// checks on the build machine is the one that runs everywhere.
using Word = std::uint64_t;
constexpr Word ones = ~Word{0} / 0xff;
constexpr Word high_bits = ones * 0x80;
constexpr Word repeated(unsigned char c) { return ones * c; }

// The high bit of (at least) each byte of v below n, for n <= 0x80. A borrow
// can mark a byte above one that is really below n, never one before it, so
// the lowest marked byte is exact; zero bytes are those below 1.
constexpr Word bytes_below(Word v, unsigned char n) { return (v - repeated(n)) & ~v & high_bits; }
constexpr Word bytes_equal(Word v, unsigned char c) { return bytes_below(v ^ repeated(c), 1); }

// The lowest marked byte of each is the first of the word that may end a
// run: in Plain the whitespace, the quotes and the backslash, found as the
// backslash and every byte up to the single quote, which takes the double
// quote along (the bytes among those that are neither whitespace nor a
// quote, the control bytes and "!#$%&", only look like stops and are taken
// as ordinary bytes afterwards); in Double the double quote and the
// backslash. No word holds the terminating NUL.
constexpr Word plain_candidates(Word v) { return bytes_below(v, '\'' + 1) | bytes_equal(v, '\\'); }
constexpr Word double_candidates(Word v) { return bytes_equal(v, '\\') | bytes_equal(v, '"'); }

static_assert(plain_candidates(0x4141414141414141u) == 0 && double_candidates(0x2020272741414141u) == 0);
static_assert(std::countr_zero(plain_candidates(0x2741414141414141u)) / 8 == 7);
static_assert(std::countr_zero(plain_candidates(0x2009414141410141u)) / 8 == 1);
static_assert(std::countr_zero(double_candidates(0x5c5c22ff80414141u)) / 8 == 5);
// Every byte that ends a plain run is marked, wherever it stands in a word.
static_assert([] {
  for (unsigned c = 1; c < 256; ++c) {
    for (unsigned at = 0; at < sizeof(Word); ++at) {
      const Word w = (repeated('A') & ~(Word{0xff} << (8 * at))) | (Word{c} << (8 * at));
      const bool marked = (plain_candidates(w) >> (8 * at) & 0x80) != 0;
      if (has_flag(static_cast<unsigned char>(c), plain_stop) && !marked) return false;
    }
  }
  return true;
}());

// The eight bytes at p as a word whose lowest byte is p[0].
inline Word load_word(const unsigned char *p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

inline void store_word(char *out, Word w) {
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  std::memcpy(out, &w, sizeof w);
}

// Copies the bytes from *p to *out up to the first byte flagged stop, or
// to end, and leaves both pointers there. Whole words are read only while
// eight bytes remain before end and are stored whole: the bytes stored
// past the stop are overwritten or cut off later, and they stay inside
// out's buffer, which always has at least as much room left as the text
// has bytes left.
template <unsigned char stop, Word (*candidates)(Word)>
inline void copy_run(const unsigned char *&p, char *&out, const unsigned char *end) {
  while (static_cast<size_t>(end - p) >= sizeof(Word)) {
    const Word w = load_word(p);
    store_word(out, w);
    const Word marked = candidates(w);
    if (marked == 0) {
      p += sizeof(Word);
      out += sizeof(Word);
      continue;
    }
    const auto n = static_cast<size_t>(std::countr_zero(marked)) / 8;
    p += n;
    out += n;
    if (has_flag(*p, stop)) return;
    *out++ = static_cast<char>(*p++);  // a control byte that only looked like a stop
  }
  // The last bytes, one at a time.
  while (p != end && !has_flag(*p, stop)) *out++ = static_cast<char>(*p++);
}

enum class State { plain, single, dbl };

// Collects one argument starting at p into out (which has room for the rest
// of the text, which ends at end) and returns where it ended: at a
// whitespace byte met outside quotes, left in place, or at the terminating
// NUL. *out_end receives the end of the collected bytes.
//
// Each state copies its run of ordinary bytes at once and then acts on the
// byte that ended the run; a backslash escape is handled on the spot and
// returns to the state it came from.
inline const unsigned char *collect_argument(const unsigned char *p, const unsigned char *end, char *out,
                                             char **out_end) {
  State state = State::plain;
  for (;;) {
    switch (state) {
      case State::plain:
        copy_run<plain_stop, plain_candidates>(p, out, end);
        if (*p == '\\') {
          // The next byte is collected whatever it is; an escaped line
          // feed is a line continuation and joins the lines.
          ++p;
          if (*p == '\0') break;
          if (*p != '\n') *out++ = static_cast<char>(*p);
          ++p;
          continue;
        }
        if (*p == '\'') {
          ++p;
          state = State::single;
          continue;
        }
        if (*p == '"') {
          ++p;
          state = State::dbl;
          continue;
        }
        break;  // whitespace or the end of the text
      case State::single: {
        // Nothing but the closing quote has a meaning here.
        const unsigned char *run = p;
        const void *quote = std::memchr(p, '\'', static_cast<size_t>(end - p));
        p = quote != nullptr ? static_cast<const unsigned char *>(quote) : end;
        const auto n = static_cast<size_t>(p - run);
        std::memcpy(out, run, n);
        out += n;
        if (*p == '\0') break;
        ++p;
        state = State::plain;
        continue;
      }
      case State::dbl:
        copy_run<double_stop, double_candidates>(p, out, end);
        if (*p == '"') {
          ++p;
          state = State::plain;
          continue;
        }
        if (*p == '\0') break;
        // A backslash: it escapes the next byte only if that byte is one of
        // the few that have a meaning here; otherwise it is an ordinary byte.
        if (!escapable_in_double(p[1])) {
          *out++ = '\\';
          ++p;
          continue;
        }
        ++p;
        if (*p == '\0') break;
        if (*p != '\n') *out++ = static_cast<char>(*p);
        ++p;
        continue;
    }
    *out_end = out;
    return p;
  }
}

// The first byte from p on that writing must escape or quote, or end.
inline const unsigned char *plain_run_end(const unsigned char *p, const unsigned char *end) {
  while (static_cast<size_t>(end - p) >= sizeof(Word)) {
    const Word marked = plain_candidates(load_word(p));
    if (marked == 0) {
      p += sizeof(Word);
      continue;
    }
    p += static_cast<size_t>(std::countr_zero(marked)) / 8;
    if (has_flag(*p, plain_stop)) return p;
    ++p;  // a control byte that only looked like a stop
  }
  while (p != end && !has_flag(*p, plain_stop)) ++p;
  return p;
}

// Writing escapes or quotes exactly the bytes that end a run outside
// quotes when splitting (whitespace, the quotes, the backslash), so the
// splitter's flags and word scan serve here too.
static_assert([] {
  for (unsigned c = 1; c < 256; ++c)
    if (has_flag(static_cast<unsigned char>(c), plain_stop) != needs_backslash(c)) return false;
  return true;
}());

// Writes the bytes from p to end to out escaped as writing escapes them: a
// backslash before whitespace, quotes and backslashes, and a line feed as
// the three bytes quote, line feed, quote (a backslash would make it a
// line continuation, which reading drops). Out has room for three bytes
// for each byte; returns the end of what was written.
inline char *escape_into(char *out, const unsigned char *p, const unsigned char *end) {
  for (;;) {
    copy_run<plain_stop, plain_candidates>(p, out, end);
    if (p == end) return out;
    if (*p == '\n') {
      std::memcpy(out, "'\n'", 3);
      out += 3;
    } else {
      out[0] = '\\';
      out[1] = static_cast<char>(*p);
      out += 2;
    }
    ++p;
  }
}

// Bytes that write_piece may write for a piece of n bytes: escaping takes
// at most three bytes a byte, and a dash, the empty argument's quotes and
// the final line feed three more.
constexpr size_t piece_room(size_t n) { return 3 * n + 3; }

// Writes the n bytes at arg, a piece of an argument, in the format to out,
// which has room for piece_room(n) bytes; returns the end of what was
// written. first and last say whether the piece begins and ends the
// argument: the first may get a "-" in front (dash, which also makes an
// empty argument "-" rather than ""), the last gets the line feed.
inline char *write_piece(char *out, const unsigned char *arg, size_t n, bool dash, bool first, bool last) {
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

}  // namespace vok::argv_internal

#endif  // VOK_ARGV_INTERNAL_H
