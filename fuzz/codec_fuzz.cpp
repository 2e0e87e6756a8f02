// libFuzzer target: section decompression of arbitrary stored bytes. The
// first byte picks the codec and the next four the declared size.
#include <cstddef>
#include <cstdint>

#include "core/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const auto type = static_cast<morvid::CompressionType>(data[0] % 4);
  const uint32_t declared = morvid::load_le<uint32_t>(data + 1) % (1u << 24);
  auto out = morvid::decompress_section(morvid::ByteSpan(data + 5, size - 5), type, declared);
  if (out && out->size() > declared) __builtin_trap();
  return 0;
}
