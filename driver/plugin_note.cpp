// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The reader of vok's plug-in note: ELF file header, program headers, and
// the notes of each note segment, read field by field in the file's own
// byte order and word size.
#include "plugin_note.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vok::driver {
namespace {

constexpr unsigned char kElfMagic[] = {0x7f, 'E', 'L', 'F'};
constexpr unsigned kPtNote = 4;
constexpr uint32_t kNoteType = 1;
constexpr unsigned char kNoteName[] = {'v', 'o', 'k', '\0'};
constexpr unsigned char kNoteDesc[] = {'r', 'e', 'p', '1'};
constexpr uint64_t kNoteHeaderSize = 12;

// Where the fields lie in the two word sizes.
struct Layout {
  uint64_t header_size;  // of the file header
  uint64_t phoff_at;     // e_phoff
  uint64_t phentsize_at;
  uint64_t phnum_at;
  uint64_t ph_size;  // smallest program header
  uint64_t p_offset_at;
  uint64_t p_filesz_at;
  uint64_t p_align_at;
  unsigned word;  // bytes of an address-sized field
};

constexpr Layout kElf32{.header_size = 52,
                        .phoff_at = 28,
                        .phentsize_at = 42,
                        .phnum_at = 44,
                        .ph_size = 32,
                        .p_offset_at = 4,
                        .p_filesz_at = 16,
                        .p_align_at = 28,
                        .word = 4};
constexpr Layout kElf64{.header_size = 64,
                        .phoff_at = 32,
                        .phentsize_at = 54,
                        .phnum_at = 56,
                        .ph_size = 56,
                        .p_offset_at = 8,
                        .p_filesz_at = 32,
                        .p_align_at = 48,
                        .word = 8};

// The reading state: the source, the byte order, the reads left.
struct Reader {
  const ByteSource &source;
  bool big_endian;
  unsigned reads_left;
};

// Exactly count bytes at offset, within the source and the read budget.
bool read_bytes(Reader *r, unsigned char *buffer, uint64_t count, uint64_t offset) {
  if (r->reads_left == 0 || offset > r->source.size || count > r->source.size - offset) return false;
  --r->reads_left;
  return r->source.read_at(r->source.context, buffer, static_cast<size_t>(count), offset);
}

// An unsigned field of size bytes (2, 4 or 8) in the file's byte order.
uint64_t field(const Reader &r, const unsigned char *bytes, unsigned size) {
  uint64_t value = 0;
  for (unsigned i = 0; i < size; ++i) {
    const unsigned at = r.big_endian ? i : size - 1 - i;
    value = (value << 8) | bytes[at];
  }
  return value;
}

uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// Whether the note at offset, of the given sizes and type, is vok's.
bool is_vok_note(Reader *r, uint64_t at, uint64_t namesz, uint64_t descsz, uint64_t type, uint64_t alignment) {
  if (namesz != sizeof kNoteName || descsz != sizeof kNoteDesc || type != kNoteType) return false;
  unsigned char name[sizeof kNoteName];
  unsigned char desc[sizeof kNoteDesc];
  const uint64_t name_at = at + kNoteHeaderSize;
  const uint64_t desc_at = name_at + align_up(namesz, alignment);
  return read_bytes(r, name, sizeof name, name_at) && std::memcmp(name, kNoteName, sizeof name) == 0 &&
         read_bytes(r, desc, sizeof desc, desc_at) && std::memcmp(desc, kNoteDesc, sizeof desc) == 0;
}

// Walks the notes of the segment [offset, end): each a header of three
// 4-byte words, then name and descriptor, each padded to the alignment.
bool segment_has_note(Reader *r, uint64_t offset, uint64_t end, uint64_t alignment) {
  uint64_t at = offset;
  for (unsigned n = 0; n < kMaxNotes && end - at >= kNoteHeaderSize; ++n) {
    unsigned char header[kNoteHeaderSize];
    if (!read_bytes(r, header, sizeof header, at)) return false;
    const uint64_t namesz = field(*r, header, 4);
    const uint64_t descsz = field(*r, header + 4, 4);
    const uint64_t desc_at = at + kNoteHeaderSize + align_up(namesz, alignment);
    if (desc_at > end || descsz > end - desc_at) return false;  // runs past the segment
    if (is_vok_note(r, at, namesz, descsz, field(*r, header + 8, 4), alignment)) return true;
    const uint64_t next = desc_at + align_up(descsz, alignment);
    if (next > end) return false;
    at = next;
  }
  return false;
}

// The program header at offset: a note segment that the file holds whole
// is searched.
bool header_has_note(Reader *r, const Layout &l, uint64_t offset) {
  unsigned char ph[56];
  if (!read_bytes(r, ph, l.ph_size, offset)) return false;
  if (field(*r, ph, 4) != kPtNote) return false;
  const uint64_t start = field(*r, ph + l.p_offset_at, l.word);
  const uint64_t size = field(*r, ph + l.p_filesz_at, l.word);
  if (start > r->source.size || size > r->source.size - start) return false;
  const uint64_t alignment = field(*r, ph + l.p_align_at, l.word) == 8 ? 8 : 4;
  return segment_has_note(r, start, start + size, alignment);
}

// The word size and byte order from the identification bytes, or null.
const Layout *identify(const unsigned char *ident, bool *big_endian) {
  if (std::memcmp(ident, kElfMagic, sizeof kElfMagic) != 0) return nullptr;
  if (ident[5] != 1 && ident[5] != 2) return nullptr;
  *big_endian = ident[5] == 2;
  return ident[4] == 1 ? &kElf32 : ident[4] == 2 ? &kElf64 : nullptr;
}

}  // namespace

PluginKind classify_plugin(const ByteSource &source) {
  Reader r{source, false, kMaxReads};
  unsigned char header[64];
  if (source.size < kElf32.header_size) return PluginKind::kNotElf;
  const uint64_t available = source.size < sizeof header ? source.size : sizeof header;
  if (!read_bytes(&r, header, available, 0)) return PluginKind::kUnreadable;
  const Layout *l = identify(header, &r.big_endian);
  if (l == nullptr || available < l->header_size) return PluginKind::kNotElf;
  const uint64_t phoff = field(r, header + l->phoff_at, l->word);
  const uint64_t phentsize = field(r, header + l->phentsize_at, 2);
  const uint64_t phnum = field(r, header + l->phnum_at, 2);
  // With the table's start inside the file, no offset below overflows.
  if (phentsize < l->ph_size || phoff > source.size) return PluginKind::kNoNote;
  for (uint64_t i = 0; i < phnum && i < kMaxSegments; ++i)
    if (header_has_note(&r, *l, phoff + i * phentsize)) return PluginKind::kOwn;
  return PluginKind::kNoNote;
}

namespace {

bool read_file_at(void *context, unsigned char *buffer, size_t count, uint64_t offset) {
  const int fd = *static_cast<int *>(context);
  while (count > 0) {
    const ssize_t got = pread(fd, buffer, count, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer += got;
    count -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

PluginKind classify_plugin_file(const char *path) {
  // Non-blocking, so that a FIFO of that name does not wait for a writer.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return PluginKind::kUnreadable;
  struct stat st;
  PluginKind kind = PluginKind::kUnreadable;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    kind = classify_plugin(ByteSource{static_cast<uint64_t>(st.st_size), read_file_at, &fd});
  close(fd);
  return kind;
}

const char *plugin_kind_text(PluginKind kind) {
  switch (kind) {
    case PluginKind::kOwn:
      return "vok's own (its note is there)";
    case PluginKind::kNoNote:
      return "not vok's own (an ELF file without vok's note)";
    case PluginKind::kNotElf:
      return "not vok's own (not an ELF file)";
    case PluginKind::kUnreadable:
      return "not vok's own (not a regular file that can be read)";
  }
  return "not vok's own";
}

}  // namespace vok::driver
