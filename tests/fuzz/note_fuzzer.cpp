// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Fuzz target for the wrappers' reader of vok's plug-in note (the input is
// a whole plug-in file). Checks:
//  1. every read the reader asks for lies inside the input, and it makes
//     no more than kMaxReads of them;
//  2. its verdict is the one of the model below, which reads the same
//     rules straight from the bytes in memory;
//  3. a file it calls vok's own holds the note itself: the three header
//     words 4, 4, 1 in the file's byte order, then "vok\0", then "rep1"
//     at once or (in an 8-aligned segment) after four bytes of padding.
// Any mismatch aborts, which libFuzzer reports as a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "plugin_note.h"

namespace {

using vok::driver::PluginKind;

struct Input {
  const uint8_t *data;
  size_t size;
  unsigned reads;
};

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "note_fuzzer: %s\n", what);
  std::abort();
}

bool read_input(void *context, unsigned char *buffer, size_t count, uint64_t offset) {
  Input *in = static_cast<Input *>(context);
  if (offset > in->size || count > in->size - offset) fail("read outside the input");
  ++in->reads;
  std::memcpy(buffer, in->data + offset, count);
  return true;
}

// ---- The model: the same rules, indexing the bytes directly. ----

struct Bytes {
  const uint8_t *data;
  uint64_t size;
  bool big;
  uint64_t get(uint64_t at, unsigned width) const {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v = (v << 8) | data[at + (big ? i : width - 1 - i)];
    return v;
  }
};

uint64_t up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Offsets within the segment: name after the 12-byte header, descriptor
// and next note at multiples of the alignment.
bool model_segment(const Bytes &b, uint64_t start, uint64_t end, uint64_t a) {
  uint64_t rel = 0;
  const uint64_t size = end - start;
  for (unsigned n = 0; n < vok::driver::kMaxNotes && size - rel >= 12; ++n) {
    const uint64_t namesz = b.get(start + rel, 4), descsz = b.get(start + rel + 4, 4);
    const uint64_t type = b.get(start + rel + 8, 4);
    const uint64_t desc = up(rel + 12 + namesz, a);
    if (desc > size || descsz > size - desc) return false;
    if (namesz == 4 && descsz == 4 && type == 1 && std::memcmp(b.data + start + rel + 12, "vok", 4) == 0 &&
        std::memcmp(b.data + start + desc, "rep1", 4) == 0)
      return true;
    if (up(desc + descsz, a) > size) return false;
    rel = up(desc + descsz, a);
  }
  return false;
}

PluginKind model(const uint8_t *data, size_t size) {
  if (size < 52 || std::memcmp(data,
                               "\x7f"
                               "ELF",
                               4) != 0)
    return PluginKind::kNotElf;
  if ((data[5] != 1 && data[5] != 2) || (data[4] != 1 && data[4] != 2)) return PluginKind::kNotElf;
  const bool wide = data[4] == 2;
  if (wide && size < 64) return PluginKind::kNotElf;
  const Bytes b{data, size, data[5] == 2};
  const unsigned w = wide ? 8 : 4;
  const uint64_t phoff = b.get(wide ? 32 : 28, w), phentsize = b.get(wide ? 54 : 42, 2),
                 phnum = b.get(wide ? 56 : 44, 2), ph = wide ? 56 : 32;
  if (phentsize < ph || phoff > size) return PluginKind::kNoNote;
  for (uint64_t i = 0; i < phnum && i < vok::driver::kMaxSegments; ++i) {
    const uint64_t at = phoff + i * phentsize;
    if (at > size || ph > size - at || b.get(at, 4) != 4) continue;
    const uint64_t start = b.get(at + (wide ? 8 : 4), w), length = b.get(at + (wide ? 32 : 16), w);
    if (start > size || length > size - start) continue;
    if (model_segment(b, start, start + length, b.get(at + (wide ? 48 : 28), w) == 8 ? 8 : 4))
      return PluginKind::kOwn;
  }
  return PluginKind::kNoNote;
}

// Whether the note, as a plug-in of that byte order would hold it, occurs
// anywhere in the input.
bool holds_note(const uint8_t *data, size_t size) {
  const bool big = size > 5 && data[5] == 2;
  const std::string_view head = big ? std::string_view("\0\0\0\4\0\0\0\4\0\0\0\1vok\0", 16)
                                    : std::string_view("\4\0\0\0\4\0\0\0\1\0\0\0vok\0", 16);
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  for (size_t at = text.find(head); at != std::string_view::npos; at = text.find(head, at + 1)) {
    const std::string_view rest = text.substr(at + head.size());
    if (rest.starts_with("rep1") || (rest.size() >= 8 && rest.substr(4).starts_with("rep1"))) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in{data, size, 0};
  const PluginKind kind = vok::driver::classify_plugin({size, read_input, &in});
  if (in.reads > vok::driver::kMaxReads) fail("more reads than the bound");
  if (kind != model(data, size)) fail("verdict differs from the model");
  if (kind == PluginKind::kOwn && !holds_note(data, size)) fail("vok's own without the note");
  return 0;
}
