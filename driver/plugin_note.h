/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
// Whether a plug-in file is vok's own: an ELF file (32- or 64-bit, either
// byte order) whose note segments hold the note with owner "vok", type 1 and
// the four descriptor bytes "rep1". Only such a plug-in gets the report
// descriptor that carries its failures back to the wrapper.
//
// The reader is bounded: it looks at no more than kMaxSegments program
// headers and kMaxNotes notes in each, makes at most kMaxReads reads, and
// allocates nothing. A segment that the file does not hold in full, or a
// note that runs past the end of its segment, ends the search of that
// segment.
#ifndef VOK_DRIVER_PLUGIN_NOTE_H
#define VOK_DRIVER_PLUGIN_NOTE_H

#include <cstddef>
#include <cstdint>

namespace vok::driver {

inline constexpr unsigned kMaxSegments = 64;
inline constexpr unsigned kMaxNotes = 256;
// The file header, then per segment its header and per note three reads.
inline constexpr unsigned kMaxReads = 1 + kMaxSegments * (1 + kMaxNotes * 3);

// What the reader found.
enum class PluginKind {
  kOwn,         // the note is there
  kNoNote,      // an ELF file without it
  kNotElf,      // too short, or not an ELF header this reader knows
  kUnreadable,  // not a regular file, or it could not be opened or read
};

// The bytes to read: size of the whole, and a read of exactly count bytes at
// offset into buffer that returns false when it cannot give them all. The
// reader never asks for bytes beyond size.
struct ByteSource {
  uint64_t size;
  bool (*read_at)(void *context, unsigned char *buffer, size_t count, uint64_t offset);
  void *context;
};

PluginKind classify_plugin(const ByteSource &source);

// classify_plugin on the file at path, opened without following a FIFO's
// wait for a writer; anything but a regular file is kUnreadable. The
// descriptor is closed before it returns.
PluginKind classify_plugin_file(const char *path);

// A few words for the trace: "vok's own", "no vok note", ...
const char *plugin_kind_text(PluginKind kind);

}  // namespace vok::driver

#endif  // VOK_DRIVER_PLUGIN_NOTE_H
