// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Object classification, the bitcode producer and archive member names.
#include "object_kind.h"

#include <algorithm>
#include <cstring>

namespace vok_plugin {

namespace {

// ---- Fixed-width fields of either byte order ------------------------------

uint64_t load(Bytes bytes, size_t at, size_t width, bool big_endian) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    const size_t index = big_endian ? at + i : at + width - 1 - i;
    value = (value << 8) | bytes[index];
  }
  return value;
}

bool fits(Bytes bytes, uint64_t at, uint64_t size) { return at <= bytes.size() && size <= bytes.size() - at; }

// ---- Wrapped bitcode --------------------------------------------------------

constexpr uint32_t kWrapperMagic = 0x0B17C0DEu;
constexpr size_t kWrapperHeader = 20;  // magic, version, offset, size, cputype

// The bitcode inside a wrapper header; false when object has no wrapper
// header or its range does not lie inside object.
bool unwrap(Bytes object, Bytes &inner) {
  if (object.size() < kWrapperHeader || load(object, 0, 4, false) != kWrapperMagic) return false;
  const uint64_t offset = load(object, 8, 4, false);
  const uint64_t size = load(object, 12, 4, false);
  if (!fits(object, offset, size)) return false;
  inner = object.subspan(static_cast<size_t>(offset), static_cast<size_t>(size));
  return true;
}

// ---- ELF ------------------------------------------------------------------

struct ElfLayout {
  bool big_endian;
  bool wide;  // ELFCLASS64
  size_t off_width;
};

struct Section {
  uint64_t name, flags, size, link, offset;
};

constexpr uint64_t kShfExecinstr = 0x4;
constexpr uint16_t kEtRel = 1;
constexpr uint16_t kShnXindex = 0xffff;

bool read_section(Bytes object, const ElfLayout &elf, uint64_t at, Section &out) {
  const size_t w = elf.off_width;
  // name(4) type(4) flags(w) addr(w) offset(w) size(w) link(4) ...
  const size_t size_at = 8 + 3 * w;
  if (!fits(object, at, size_at + w + 4)) return false;
  const size_t base = static_cast<size_t>(at);
  out.name = load(object, base, 4, elf.big_endian);
  out.flags = load(object, base + 8, w, elf.big_endian);
  out.offset = load(object, base + 8 + 2 * w, w, elf.big_endian);
  out.size = load(object, base + size_at, w, elf.big_endian);
  out.link = load(object, base + size_at + w, 4, elf.big_endian);
  return true;
}

bool name_has_lto_prefix(Bytes object, const Section &strtab, uint64_t name) {
  static constexpr std::string_view prefix = ".gnu.lto_";
  if (name >= strtab.size || !fits(object, strtab.offset, strtab.size)) return false;
  if (strtab.size - name < prefix.size()) return false;
  const auto *text = reinterpret_cast<const char *>(object.data() + strtab.offset + name);
  return std::string_view(text, prefix.size()) == prefix;
}

}  // namespace

bool is_raw_bitcode(Bytes bytes) {
  return bytes.size() >= 4 && bytes[0] == 'B' && bytes[1] == 'C' && bytes[2] == 0xC0 && bytes[3] == 0xDE;
}

bool is_foreign_lto_elf(Bytes object) {
  if (object.size() < 52 || object[0] != 0x7f || object[1] != 'E' || object[2] != 'L' || object[3] != 'F')
    return false;
  if ((object[4] != 1 && object[4] != 2) || (object[5] != 1 && object[5] != 2)) return false;
  const ElfLayout elf{object[5] == 2, object[4] == 2, object[4] == 2 ? 8u : 4u};
  if (elf.wide && object.size() < 64) return false;
  if (load(object, 16, 2, elf.big_endian) != kEtRel) return false;
  const size_t w = elf.off_width;
  // e_shoff follows e_entry and e_phoff; then flags(4) ehsize(2) phentsize(2)
  // phnum(2) shentsize(2) shnum(2) shstrndx(2).
  const uint64_t shoff = load(object, 24 + 2 * w, w, elf.big_endian);
  const size_t tail = 24 + 3 * w + 4;
  const uint64_t shentsize = load(object, tail + 6, 2, elf.big_endian);
  uint64_t shnum = load(object, tail + 8, 2, elf.big_endian);
  uint64_t shstrndx = load(object, tail + 10, 2, elf.big_endian);
  if (shoff == 0 || shentsize < 16 + 4 * w) return false;
  Section first{};
  if (!read_section(object, elf, shoff, first)) return false;
  // Counts too large for the header fields live in section 0.
  if (shnum == 0) shnum = first.size;
  if (shstrndx == kShnXindex) shstrndx = first.link;
  if (shstrndx >= shnum || !fits(object, shoff, shnum * shentsize) || shnum > object.size() / shentsize)
    return false;
  Section strtab{};
  if (!read_section(object, elf, shoff + shstrndx * shentsize, strtab)) return false;
  bool lto = false;
  for (uint64_t i = 0; i < shnum; ++i) {
    Section section{};
    if (!read_section(object, elf, shoff + i * shentsize, section)) return false;
    if ((section.flags & kShfExecinstr) != 0 && section.size != 0) return false;
    lto = lto || name_has_lto_prefix(object, strtab, section.name);
  }
  return lto;
}

Classification classify_object(Bytes object) {
  if (is_raw_bitcode(object)) return {ObjectKind::bitcode, false, object};
  // A wrapper whose range is inside the object is bitcode even when the
  // stream there is damaged: that is for the producer reader to find.
  Bytes inner;
  if (unwrap(object, inner)) return {ObjectKind::bitcode, true, inner};
  if (is_foreign_lto_elf(object)) return {ObjectKind::foreign_lto, false, {}};
  return {};
}

// ---- The bitstream ----------------------------------------------------------

namespace {

// Reads bits least significant first from 32-bit little-endian words, as the
// bitcode format stores them. Every read past the end sets failed and gives 0.
class BitReader {
 public:
  explicit BitReader(Bytes bytes) : bytes_(bytes) {}

  uint64_t fixed(unsigned width) {
    if (width > 64 || bits_left() < width) {
      failed_ = true;
      return 0;
    }
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i, ++position_)
      value |= static_cast<uint64_t>((bytes_[position_ >> 3] >> (position_ & 7)) & 1u) << i;
    return value;
  }

  uint64_t vbr(unsigned width) {
    if (width < 2 || width > 32) {
      failed_ = true;
      return 0;
    }
    const uint64_t more = uint64_t{1} << (width - 1);
    uint64_t value = 0;
    for (unsigned shift = 0; !failed_; shift += width - 1) {
      const uint64_t chunk = fixed(width);
      if (shift >= 64 || (shift > 0 && ((chunk & (more - 1)) >> (64 - shift)) != 0)) break;
      value |= (chunk & (more - 1)) << shift;
      if ((chunk & more) == 0) return value;
    }
    failed_ = true;
    return 0;
  }

  void align32() {
    const uint64_t aligned = (position_ + 31) & ~uint64_t{31};
    if (aligned > bytes_.size() * 8) failed_ = true;
    position_ = failed_ ? position_ : aligned;
  }

  // Skips count bytes (the reader is byte aligned).
  void skip_bytes(uint64_t count) {
    if (count > bits_left() / 8)
      failed_ = true;
    else
      position_ += count * 8;
  }

  uint64_t bits_left() const { return bytes_.size() * 8 - position_; }
  bool failed() const { return failed_; }

 private:
  Bytes bytes_;
  uint64_t position_ = 0;
  bool failed_ = false;
};

enum : uint64_t { kEndBlock = 0, kEnterSubblock = 1, kDefineAbbrev = 2, kUnabbrevRecord = 3 };
enum : uint64_t { kEncFixed = 1, kEncVbr = 2, kEncArray = 3, kEncChar6 = 4, kEncBlob = 5 };
constexpr uint64_t kIdentificationBlock = 13;
constexpr uint64_t kStringRecord = 1;
constexpr size_t kMaxAbbrevs = 16;
constexpr size_t kMaxOps = 16;
constexpr size_t kMaxTopLevelBlocks = 4;

struct AbbrevOp {
  bool literal;
  uint64_t encoding;  // or the literal value
  uint64_t width;
};

struct Abbrev {
  AbbrevOp ops[kMaxOps];
  size_t count;
};

char char6(uint64_t value) {
  static constexpr char table[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._";
  return table[value & 63];
}

// Collects a record's operands: the first is its code, the rest become text
// (each operand one character) while the string fits out.
class RecordSink {
 public:
  explicit RecordSink(Producer &out) : out_(out) {}
  void add(uint64_t value) {
    if (index_++ == 0) {
      code_ = value;
      return;
    }
    if (out_.length >= Producer::capacity || value > 0xff) {
      overflow_ = true;
      return;
    }
    out_.text[out_.length++] = static_cast<char>(value);
  }
  uint64_t code() const { return code_; }
  bool overflow() const { return overflow_; }

 private:
  Producer &out_;
  size_t index_ = 0;
  uint64_t code_ = 0;
  bool overflow_ = false;
};

uint64_t scalar(BitReader &in, const AbbrevOp &op) {
  if (op.literal) return op.encoding;
  switch (op.encoding) {
    case kEncFixed:
      return in.fixed(static_cast<unsigned>(op.width));
    case kEncVbr:
      return in.vbr(static_cast<unsigned>(op.width));
    case kEncChar6:
      return static_cast<unsigned char>(char6(in.fixed(6)));
    default:
      break;
  }
  in.fixed(65);  // an array or blob where a scalar belongs: fail
  return 0;
}

bool define_abbrev(BitReader &in, Abbrev &abbrev) {
  const uint64_t count = in.vbr(5);
  if (in.failed() || count == 0 || count > kMaxOps) return false;
  abbrev.count = 0;
  for (uint64_t i = 0; i < count; ++i) {
    AbbrevOp op{in.fixed(1) == 1, 0, 0};
    if (op.literal) {
      op.encoding = in.vbr(8);
    } else {
      op.encoding = in.fixed(3);
      if (op.encoding == kEncFixed || op.encoding == kEncVbr) op.width = in.vbr(5);
      const bool valid = (op.encoding >= kEncFixed && op.encoding <= kEncBlob) &&
                         !(op.encoding == kEncFixed && op.width > 64) &&
                         !(op.encoding == kEncVbr && (op.width < 2 || op.width > 32));
      if (!valid) return false;
    }
    abbrev.ops[abbrev.count++] = op;
  }
  if (in.failed()) return false;
  // An array takes the one operand after it as its element and must be last
  // but one; a blob must be last.
  for (size_t i = 0; i < abbrev.count; ++i) {
    const AbbrevOp &op = abbrev.ops[i];
    if (op.literal) continue;
    if (op.encoding == kEncArray && i + 2 != abbrev.count) return false;
    if (op.encoding == kEncBlob && i + 1 != abbrev.count) return false;
    if (op.encoding == kEncArray) {
      const AbbrevOp &element = abbrev.ops[i + 1];
      if (!element.literal && (element.encoding == kEncArray || element.encoding == kEncBlob)) return false;
    }
  }
  return abbrev.ops[0].literal || (abbrev.ops[0].encoding != kEncArray && abbrev.ops[0].encoding != kEncBlob);
}

bool abbreviated_record(BitReader &in, const Abbrev &abbrev, RecordSink &sink) {
  for (size_t i = 0; i < abbrev.count && !in.failed(); ++i) {
    const AbbrevOp &op = abbrev.ops[i];
    if (!op.literal && op.encoding == kEncArray) {
      const uint64_t length = in.vbr(6);
      // Each element takes at least one bit, so a longer array cannot fit.
      if (length > in.bits_left()) return false;
      for (uint64_t e = 0; e < length && !in.failed(); ++e) sink.add(scalar(in, abbrev.ops[i + 1]));
      break;
    }
    if (!op.literal && op.encoding == kEncBlob) {
      const uint64_t length = in.vbr(6);
      in.align32();
      if (in.failed() || length > in.bits_left() / 8) return false;
      in.skip_bytes(length);  // no producer string comes as a blob
      sink.add(0);
      in.align32();
      break;
    }
    sink.add(scalar(in, op));
  }
  return !in.failed();
}

bool unabbreviated_record(BitReader &in, RecordSink &sink) {
  sink.add(in.vbr(6));
  const uint64_t count = in.vbr(6);
  if (count > in.bits_left()) return false;
  for (uint64_t i = 0; i < count && !in.failed(); ++i) sink.add(in.vbr(6));
  return !in.failed();
}

// Reads the identification block's records up to its end; true with out
// filled when one was a STRING record that fits.
bool identification_block(BitReader &in, unsigned width, Producer &out) {
  Abbrev abbrevs[kMaxAbbrevs];
  size_t abbrev_count = 0;
  bool found = false;
  while (!in.failed()) {
    const uint64_t id = in.fixed(width);
    if (in.failed()) return false;
    if (id == kEndBlock) {
      in.align32();
      return found && !in.failed();
    }
    if (id == kEnterSubblock) return false;  // the block has no sub-blocks
    if (id == kDefineAbbrev) {
      if (abbrev_count == kMaxAbbrevs || !define_abbrev(in, abbrevs[abbrev_count])) return false;
      ++abbrev_count;
      continue;
    }
    Producer text;
    RecordSink sink(text);
    if (id == kUnabbrevRecord) {
      if (!unabbreviated_record(in, sink)) return false;
    } else {
      if (id - 4 >= abbrev_count || !abbreviated_record(in, abbrevs[id - 4], sink)) return false;
    }
    if (sink.code() == kStringRecord && !found) {
      if (sink.overflow()) return false;
      out = text;
      found = true;
    }
  }
  return false;
}

}  // namespace

bool bitcode_producer(Bytes bitcode, Producer &out) {
  if (!is_raw_bitcode(bitcode)) return false;
  BitReader in(bitcode.subspan(4));
  // The top level uses two-bit abbreviation ids and holds blocks only.
  for (size_t block = 0; block < kMaxTopLevelBlocks; ++block) {
    if (in.fixed(2) != kEnterSubblock || in.failed()) return false;
    const uint64_t id = in.vbr(8);
    const uint64_t width = in.vbr(4);
    in.align32();
    const uint64_t words = in.fixed(32);
    if (in.failed() || width < 2 || width > 32) return false;
    if (id == kIdentificationBlock) {
      Producer found;
      if (!identification_block(in, static_cast<unsigned>(width), found)) return false;
      found.text[found.length] = '\0';
      out = found;
      return true;
    }
    // The identification block comes first; skip at most a few others that
    // some producers put in front of it.
    if (words > in.bits_left() / 32) return false;
    in.skip_bytes(words * 4);
  }
  return false;
}

int producer_major(std::string_view producer) {
  if (producer.substr(0, 4) != "LLVM") return -1;
  int major = 0;
  size_t i = 4;
  for (; i < producer.size() && producer[i] >= '0' && producer[i] <= '9' && i < 8; ++i)
    major = major * 10 + (producer[i] - '0');
  if (i == 4 || (i < producer.size() && producer[i] >= '0' && producer[i] <= '9')) return -1;
  return major;
}

void llvm_try_order(const int *versions, size_t count, int major, size_t *order) {
  size_t next = 0;
  if (major >= 0)
    for (size_t i = 0; i < count; ++i)
      if (versions[i] >= major) order[next++] = i;
  for (size_t i = count; i-- > 0;)
    if (major < 0 || versions[i] < major) order[next++] = i;
}

// ---- Archive members ----------------------------------------------------------

namespace {

constexpr size_t kHeaderSize = 60;
constexpr size_t kMagicSize = 8;
constexpr size_t kMaxLeadingMembers = 4;  // symbol tables in front of the "//" member

struct Header {
  char raw[kHeaderSize];
  uint64_t size;
};

bool read_exact(ByteSource source, uint64_t offset, void *buffer, size_t size) {
  return source.read(source.context, offset, buffer, size) == size;
}

bool decimal(std::string_view field, uint64_t &value) {
  value = 0;
  size_t i = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) value = value * 10 + (field[i] - '0');
  if (i == 0) return false;
  for (; i < field.size(); ++i)
    if (field[i] != ' ') return false;
  return true;
}

bool read_header(ByteSource source, uint64_t offset, Header &out) {
  if (!read_exact(source, offset, out.raw, kHeaderSize)) return false;
  if (out.raw[58] != '`' || out.raw[59] != '\n') return false;
  return decimal(std::string_view(out.raw + 48, 10), out.size);
}

void set_name(MemberName &out, const char *text, size_t length) {
  if (length > MemberName::capacity) length = MemberName::capacity;
  std::memcpy(out.text, text, length);
  out.text[length] = '\0';
  out.length = length;
}

// The GNU long name at index of the "//" member, which follows the symbol
// tables at the front of the archive.
bool long_name(ByteSource source, uint64_t index, MemberName &out) {
  uint64_t offset = kMagicSize;
  for (size_t member = 0; member < kMaxLeadingMembers; ++member) {
    Header header;
    if (!read_header(source, offset, header)) return false;
    const std::string_view name(header.raw, 16);
    if (name.substr(0, 3) == "// ") {
      if (index >= header.size) return false;
      char text[MemberName::capacity + 1];
      const size_t want = static_cast<size_t>(std::min<uint64_t>(header.size - index, sizeof text));
      const size_t got = source.read(source.context, offset + kHeaderSize + index, text, want);
      size_t length = 0;
      while (length < got && text[length] != '\n') ++length;
      if (length == got && got == sizeof text)
        length = MemberName::capacity;  // cut, as documented
      else if (length == got)
        return false;  // unterminated
      if (length > 0 && text[length - 1] == '/') --length;
      set_name(out, text, length);
      return length > 0;
    }
    if (name.substr(0, 2) != "/ " && name.substr(0, 8) != "/SYM64/ ") return false;
    offset += kHeaderSize + header.size + (header.size & 1);
  }
  return false;
}

}  // namespace

size_t read_from_bytes(void *context, uint64_t offset, void *buffer, size_t size) {
  const Bytes &bytes = *static_cast<const Bytes *>(context);
  if (offset >= bytes.size()) return 0;
  const size_t count = static_cast<size_t>(std::min<uint64_t>(size, bytes.size() - offset));
  std::memcpy(buffer, bytes.data() + offset, count);
  return count;
}

bool archive_member_name(ByteSource archive, uint64_t member_offset, MemberName &out) {
  char magic[kMagicSize];
  if (!read_exact(archive, 0, magic, kMagicSize)) return false;
  if (std::memcmp(magic, "!<arch>\n", kMagicSize) != 0 && std::memcmp(magic, "!<thin>\n", kMagicSize) != 0)
    return false;
  if (member_offset < kMagicSize + kHeaderSize) return false;
  Header header;
  if (!read_header(archive, member_offset - kHeaderSize, header)) return false;
  const std::string_view field(header.raw, 16);
  uint64_t number = 0;
  if (field[0] == '/' && decimal(field.substr(1), number)) return long_name(archive, number, out);
  size_t length = field.find('/');
  if (length == std::string_view::npos) length = field.find_last_not_of(' ') + 1;
  if (length == 0 || length > field.size()) return false;
  set_name(out, field.data(), length);
  return true;
}

}  // namespace vok_plugin
