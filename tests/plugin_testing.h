/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
// Inputs for the plug-in's tests, made without a compiler: LLVM bitcode
// streams with a chosen producer string (written bit by bit as the
// bitstream format lays them out), the wrapper header around them, ELF
// relocatable objects with chosen sections and ar archives with short and
// long member names. Header-only.
#ifndef VOK_TESTS_PLUGIN_TESTING_H
#define VOK_TESTS_PLUGIN_TESTING_H

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vok_test {

// Bits least significant first into 32-bit little-endian words.
class BitWriter {
 public:
  void fixed(uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i, ++bits_) {
      if (bits_ % 8 == 0) bytes_.push_back('\0');
      if ((value >> i) & 1) bytes_.back() = static_cast<char>(bytes_.back() | (1 << (bits_ % 8)));
    }
  }
  void vbr(uint64_t value, unsigned width) {
    const uint64_t limit = uint64_t{1} << (width - 1);
    while (value >= limit) {
      fixed((value & (limit - 1)) | limit, width);
      value >>= width - 1;
    }
    fixed(value, width);
  }
  void align32() {
    while (bits_ % 32 != 0) fixed(0, 1);
  }
  size_t bits() const { return bits_; }
  std::string &bytes() { return bytes_; }

 private:
  std::string bytes_;
  size_t bits_ = 0;
};

// How the producer string is stored in the identification block.
enum class ProducerEncoding {
  char6,          // abbreviation: literal code, array of char6 (what LLVM writes)
  fixed8,         // abbreviation: literal code, array of fixed(8)
  unabbreviated,  // UNABBREV_RECORD with vbr6 operands
};

// Enters block id with abbreviation width 5 from a stream of width outer;
// returns where the length word is, for end_block.
inline size_t enter_block(BitWriter &out, unsigned outer, uint64_t id) {
  out.fixed(1, outer);
  out.vbr(id, 8);
  out.vbr(5, 4);
  out.align32();
  const size_t length_at = out.bits() / 8;
  out.fixed(0, 32);
  return length_at;
}

inline void end_block(BitWriter &out, size_t length_at) {
  out.fixed(0, 5);
  out.align32();
  const uint32_t words = static_cast<uint32_t>((out.bits() / 8 - length_at - 4) / 4);
  for (int i = 0; i < 4; ++i) out.bytes()[length_at + i] = static_cast<char>((words >> (8 * i)) & 0xff);
}

inline unsigned char6_code(char ch) {
  if (ch >= 'a' && ch <= 'z') return static_cast<unsigned>(ch - 'a');
  if (ch >= 'A' && ch <= 'Z') return static_cast<unsigned>(ch - 'A' + 26);
  if (ch >= '0' && ch <= '9') return static_cast<unsigned>(ch - '0' + 52);
  return ch == '.' ? 62 : 63;
}

// A raw bitcode stream: magic, an identification block holding producer
// (and an epoch record), then an empty module block. With
// leading_block, an empty block of id 7 comes before the identification.
inline std::string make_bitcode(const std::string &producer,
                                ProducerEncoding encoding = ProducerEncoding::char6,
                                bool leading_block = false) {
  BitWriter out;
  for (char ch : std::string("BC\xC0\xDE", 4)) out.fixed(static_cast<unsigned char>(ch), 8);
  if (leading_block) end_block(out, enter_block(out, 2, 7));
  const size_t ident = enter_block(out, 2, 13);
  if (encoding == ProducerEncoding::unabbreviated) {
    out.fixed(3, 5);
    out.vbr(1, 6);
    out.vbr(producer.size(), 6);
    for (char ch : producer) out.vbr(static_cast<unsigned char>(ch), 6);
  } else {
    const bool six = encoding == ProducerEncoding::char6;
    out.fixed(2, 5);  // DEFINE_ABBREV: [literal 1, array, char6 | fixed(8)]
    out.vbr(3, 5);
    out.fixed(1, 1);
    out.vbr(1, 8);
    out.fixed(0, 1);
    out.fixed(3, 3);
    out.fixed(0, 1);
    out.fixed(six ? 4 : 1, 3);
    if (!six) out.vbr(8, 5);
    out.fixed(4, 5);  // the record through abbreviation 4
    out.vbr(producer.size(), 6);
    for (char ch : producer) out.fixed(six ? char6_code(ch) : static_cast<unsigned char>(ch), six ? 6 : 8);
  }
  out.fixed(3, 5);  // EPOCH record, unabbreviated
  out.vbr(2, 6);
  out.vbr(1, 6);
  out.vbr(0, 6);
  end_block(out, ident);
  end_block(out, enter_block(out, 2, 8));
  return out.bytes();
}

inline void put_le32(std::string &out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// bitcode behind the 20-byte wrapper header; offset and size as given
// (default: the real ones).
inline std::string wrap_bitcode(const std::string &bitcode, int64_t offset = -1, int64_t size = -1) {
  std::string out;
  put_le32(out, 0x0B17C0DEu);
  put_le32(out, 0);
  put_le32(out, static_cast<uint32_t>(offset < 0 ? 20 : offset));
  put_le32(out, static_cast<uint32_t>(size < 0 ? static_cast<int64_t>(bitcode.size()) : size));
  put_le32(out, 7);
  return out + bitcode;
}

struct ElfSection {
  std::string name;
  uint64_t flags;  // 0x2 alloc, 0x4 exec
  uint64_t size;
};

// An ELF object of type e_type (1: relocatable) with a null section, the
// given sections (their contents zero bytes) and a section-name table.
inline std::string make_elf(bool wide, bool big_endian, const std::vector<ElfSection> &sections,
                            uint16_t e_type = 1) {
  const size_t w = wide ? 8 : 4;
  auto put = [&](std::string &out, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
      const size_t shift = 8 * (big_endian ? width - 1 - i : i);
      out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
  };
  const size_t header_size = wide ? 64 : 52;
  std::string names(1, '\0');
  std::vector<uint64_t> name_at;
  for (const ElfSection &section : sections) {
    name_at.push_back(names.size());
    names += section.name + '\0';
  }
  const uint64_t names_name = names.size();
  names += std::string(".shstrtab") + '\0';
  std::string data;
  std::vector<uint64_t> data_at;
  for (const ElfSection &section : sections) {
    data_at.push_back(header_size + data.size());
    data += std::string(static_cast<size_t>(section.size), '\0');
  }
  const uint64_t names_at = header_size + data.size();
  data += names;
  while ((header_size + data.size()) % 8 != 0) data.push_back('\0');
  const uint64_t shoff = header_size + data.size();
  const size_t shentsize = wide ? 64 : 40;
  const uint16_t shnum = static_cast<uint16_t>(sections.size() + 2);

  std::string out(
      "\x7f"
      "ELF",
      4);
  out.push_back(wide ? 2 : 1);
  out.push_back(big_endian ? 2 : 1);
  out.push_back(1);
  out.append(9, '\0');
  put(out, e_type, 2);
  put(out, 62, 2);  // machine
  put(out, 1, 4);   // version
  put(out, 0, w);   // entry
  put(out, 0, w);   // phoff
  put(out, shoff, w);
  put(out, 0, 4);  // flags
  put(out, header_size, 2);
  put(out, 0, 2);  // phentsize
  put(out, 0, 2);  // phnum
  put(out, shentsize, 2);
  put(out, shnum, 2);
  put(out, shnum - 1, 2);  // shstrndx: the last section
  out += data;
  auto section_header = [&](uint64_t name, uint32_t type, uint64_t flags, uint64_t offset, uint64_t size) {
    put(out, name, 4);
    put(out, type, 4);
    put(out, flags, w);
    put(out, 0, w);  // addr
    put(out, offset, w);
    put(out, size, w);
    put(out, 0, 4);  // link
    put(out, 0, 4);  // info
    put(out, 1, w);  // addralign
    put(out, 0, w);  // entsize
  };
  section_header(0, 0, 0, 0, 0);
  for (size_t i = 0; i < sections.size(); ++i)
    section_header(name_at[i], 1, sections[i].flags, data_at[i], sections[i].size);
  section_header(names_name, 3, 0, names_at, names.size());
  return out;
}

// A GNU ar archive of the members (name, contents): names of 16 characters
// or more go to the "//" table. Returns the archive and, in offsets, where
// each member's contents begin.
inline std::string make_archive(const std::vector<std::pair<std::string, std::string>> &members,
                                std::vector<uint64_t> *offsets = nullptr) {
  auto header = [](const std::string &name, size_t size) {
    char text[61];
    std::snprintf(text, sizeof text, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "0", "0", "0", "644",
                  size);
    return std::string(text, 60);
  };
  std::string table;
  std::vector<std::string> fields;
  for (const auto &member : members) {
    if (member.first.size() < 16) {
      fields.push_back(member.first + "/");
      continue;
    }
    fields.push_back("/" + std::to_string(table.size()));
    table += member.first + "/\n";
  }
  std::string out = "!<arch>\n";
  if (!table.empty()) {
    out += header("//", table.size()) + table;
    if (out.size() % 2 != 0) out.push_back('\n');
  }
  for (size_t i = 0; i < members.size(); ++i) {
    out += header(fields[i], members[i].second.size());
    if (offsets != nullptr) offsets->push_back(out.size());
    out += members[i].second;
    if (out.size() % 2 != 0) out.push_back('\n');
  }
  return out;
}

}  // namespace vok_test

#endif  // VOK_TESTS_PLUGIN_TESTING_H
