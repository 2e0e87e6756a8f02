// The error value of the binary readers of the vector formats (the
// vector-store blob here; the index formats share it).
#pragma once

#include <cstdint>
#include <string>

namespace morvid {

struct VectorFormatError {
  // Variant codes, in their fixed order. InvalidField is ours: a value the
  // reader refuses because using it would go wrong (a row-group size of 0, a
  // byte length that is not a whole number of 4-byte values).
  enum class Kind : uint8_t { Io = 0, InvalidMagic, BufferUnderflow, InvalidMetric, InvalidField };

  static VectorFormatError io(std::string text);
  static VectorFormatError invalid_magic(uint32_t expected, uint32_t got);
  // `available` is what is left from `offset` to the end (0 beyond it).
  static VectorFormatError buffer_underflow(std::string field, uint64_t offset, uint64_t needed, uint64_t available);
  static VectorFormatError invalid_metric(uint8_t code);
  static VectorFormatError invalid_field(std::string field, std::string detail);

  // "IO error: {}", "Invalid magic: expected 0x{:08X}, got 0x{:08X}",
  // "Buffer underflow in {}: need {} bytes at offset {}, but only {} available",
  // "Invalid metric value: {}. Expected 0 (cosine), 1 (euclidean), or 2 (dot)",
  // "Invalid {}: {}".
  std::string message() const;

  Kind kind = Kind::Io;
  std::string text;  // Io text; field name of BufferUnderflow and InvalidField
  std::string detail;  // InvalidField
  uint64_t offset = 0;     // BufferUnderflow
  uint64_t needed = 0;     // BufferUnderflow
  uint64_t available = 0;  // BufferUnderflow
  uint32_t expected = 0;   // InvalidMagic
  uint32_t got = 0;        // InvalidMagic; the code of InvalidMetric
};

}  // namespace morvid
