/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
// Byte counts of vector slots, shared by the argument-vector sources.
// Internal to the library; C++ only.
#ifndef VOK_ARGV_SLOTS_H
#define VOK_ARGV_SLOTS_H

#include <cstddef>
#include <cstdint>

#include "vok/support/support.h"

namespace vok::argv_slots {

// Bytes for n slots; a count this large cannot be allocated anyway, so an
// overflowing product is reported as the allocation failure it would be.
inline size_t slot_bytes(size_t n) {
  if (n > SIZE_MAX / sizeof(char *)) alloc_failed(SIZE_MAX);
  return n * sizeof(char *);
}

}  // namespace vok::argv_slots

#endif  // VOK_ARGV_SLOTS_H
