// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Fuzz target for the plug-in's readers of object headers, producer strings
// and archive member names (plugin/object_kind.h). The input is an object or
// an archive as the host would offer it; the readers run on an exact-size
// copy, so that the sanitizers catch any read outside it. Checked beyond
// that:
//  1. a bitcode classification's stream lies inside the input (all of it
//     for raw bitcode);
//  2. a producer string fits its record and is terminated, and the major
//     version read from it is -1 or the number its text starts with;
//  3. the member name read at the end of every header found in the input
//     (each "`\n" at least 60 bytes in) fits, is terminated and occurs in
//     the input as it is (short names in the header, long ones in the
//     table).
// Any violation aborts, which libFuzzer reports as a crash.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "object_kind.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool occurs_in(const std::vector<unsigned char> &data, const char *text, size_t length) {
  const std::string_view haystack(reinterpret_cast<const char *>(data.data()), data.size());
  return haystack.find(std::string_view(text, length)) != std::string_view::npos;
}

void check_classification(const std::vector<unsigned char> &data) {
  const vok_plugin::Bytes bytes(data.data(), data.size());
  const vok_plugin::Classification found = vok_plugin::classify_object(bytes);
  if (found.kind != vok_plugin::ObjectKind::bitcode) {
    require(found.bitcode.empty());
    return;
  }
  require(found.bitcode.empty() ||
          (found.bitcode.data() >= data.data() &&
           found.bitcode.data() + found.bitcode.size() <= data.data() + data.size()));
  if (!found.wrapped) require(found.bitcode.size() == data.size());
  vok_plugin::Producer producer;
  if (!vok_plugin::bitcode_producer(found.bitcode, producer)) return;
  require(producer.length <= vok_plugin::Producer::capacity && producer.text[producer.length] == '\0');
  const int major = vok_plugin::producer_major(std::string_view(producer.text, producer.length));
  if (major >= 0) {
    require(std::memcmp(producer.text, "LLVM", 4) == 0);
    require(std::atoi(producer.text + 4) == major);
  }
}

void check_member_names(const std::vector<unsigned char> &data) {
  vok_plugin::Bytes bytes(data.data(), data.size());
  size_t tried = 0;
  for (size_t end = 60; end <= data.size() && tried < 64; ++end) {
    if (data[end - 2] != '`' || data[end - 1] != '\n') continue;
    ++tried;
    vok_plugin::MemberName name;
    if (!vok_plugin::archive_member_name({&bytes, vok_plugin::read_from_bytes}, end, name)) continue;
    require(name.length > 0 && name.length <= vok_plugin::MemberName::capacity &&
            name.text[name.length] == '\0');
    require(occurs_in(data, name.text, name.length));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  const std::vector<unsigned char> data(input, input + size);
  check_classification(data);
  (void)vok_plugin::is_foreign_lto_elf(vok_plugin::Bytes(data.data(), data.size()));
  check_member_names(data);
  return 0;
}
