// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Readers of the plug-in's outside input: what kind of object a file is, the
// producer string of LLVM bitcode and the name of an archive member. Pure
// functions over bytes (the archive reader over a read callback), bounded by
// the bytes they are given: a damaged or hostile input gives "not known",
// never a read outside it. Nothing here allocates.
#ifndef VOK_PLUGIN_OBJECT_KIND_H
#define VOK_PLUGIN_OBJECT_KIND_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vok_plugin {

using Bytes = std::span<const unsigned char>;

enum class ObjectKind {
  not_lto,      // anything the plug-ins have no business with
  bitcode,      // LLVM bitcode, raw or inside the wrapper header
  foreign_lto,  // ELF relocatable object with another compiler's LTO data and no code
};

struct Classification {
  ObjectKind kind = ObjectKind::not_lto;
  bool wrapped = false;  // bitcode inside the wrapper header
  Bytes bitcode;         // the bitcode stream itself (kind bitcode only)
};

// What object is. A wrapper header whose range does not lie inside object
// makes it not_lto.
Classification classify_object(Bytes object);

// Whether bytes begin with the raw bitcode magic 'B' 'C' 0xC0 0xDE.
bool is_raw_bitcode(Bytes bytes);

// Whether object is an ELF relocatable object (32/64-bit, either byte order)
// with a section named ".gnu.lto_..." and no executable section of non-zero
// size.
bool is_foreign_lto_elf(Bytes object);

// The producer string of a bitcode stream: the STRING record of the
// top-level IDENTIFICATION block.
struct Producer {
  static constexpr size_t capacity = 64;  // longer strings are unreadable
  char text[capacity + 1] = {};           // NUL-terminated
  size_t length = 0;
};

// Fills out from the bitcode stream (starting with the raw magic); false when
// there is no readable producer (no identification block before the first
// other block, a damaged stream, a string longer than Producer::capacity).
bool bitcode_producer(Bytes bitcode, Producer &out);

// The major version of an LLVM producer string ("LLVM19.1.7" gives 19); -1
// when it does not begin with "LLVM" and a decimal number below 10000.
int producer_major(std::string_view producer);

// The order in which to offer bitcode of producer major version major
// (-1: unknown) to LLVM plug-ins of the given versions (ascending, count of
// them): first those not older than major, oldest first, then the older
// ones, newest first; for an unknown producer newest to oldest. Writes count
// indexes into versions to order.
void llvm_try_order(const int *versions, size_t count, int major, size_t *order);

// ---- Archive members ------------------------------------------------------

// Reads up to size bytes at offset into buffer; returns how many it read
// (fewer at the end of the data, 0 on failure).
struct ByteSource {
  void *context;
  size_t (*read)(void *context, uint64_t offset, void *buffer, size_t size);
};

struct MemberName {
  static constexpr size_t capacity = 255;  // longer names are cut here
  char text[capacity + 1] = {};            // NUL-terminated
  size_t length = 0;
};

// The name of the archive member whose contents begin at member_offset in
// archive (its header is the 60 bytes before): a short name, a GNU long
// name from the "//" member. False when
// archive is no archive or the header or name cannot be read.
bool archive_member_name(ByteSource archive, uint64_t member_offset, MemberName &out);

// A ByteSource over bytes in memory (context: a Bytes object).
size_t read_from_bytes(void *context, uint64_t offset, void *buffer, size_t size);

}  // namespace vok_plugin

#endif  // VOK_PLUGIN_OBJECT_KIND_H
