/*
 * Factory functions each set kind plus only the fields that kind reads, leaving the rest at their
 * defaults. message() then builds the text for that kind, pulling from those same fields.
 */
#include "core/vectors/format_error.h"

#include <cstdio>

namespace morvid {
namespace {

// Eight uppercase hex digits, zero-padded: 0x1F gives "0000001F". The 16-byte buffer leaves room
// for the terminator.
std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(v));
  return buf;
}

}  // namespace

VectorFormatError VectorFormatError::io(std::string text) {
  VectorFormatError e;
  e.kind = Kind::Io;
  e.text = std::move(text);
  return e;
}

VectorFormatError VectorFormatError::invalid_magic(uint32_t expected, uint32_t got) {
  VectorFormatError e;
  e.kind = Kind::InvalidMagic;
  e.expected = expected;
  e.got = got;
  return e;
}

VectorFormatError VectorFormatError::buffer_underflow(std::string field, uint64_t offset, uint64_t needed,
                                                      uint64_t available) {
  VectorFormatError e;
  e.kind = Kind::BufferUnderflow;
  e.text = std::move(field);
  e.offset = offset;
  e.needed = needed;
  e.available = available;
  return e;
}

VectorFormatError VectorFormatError::invalid_metric(uint8_t code) {
  VectorFormatError e;
  e.kind = Kind::InvalidMetric;
  // The code is stored widened into got, so message() prints it as a number rather than as a
  // character.
  e.got = code;
  return e;
}

VectorFormatError VectorFormatError::invalid_field(std::string field, std::string detail) {
  VectorFormatError e;
  e.kind = Kind::InvalidField;
  e.text = std::move(field);
  e.detail = std::move(detail);
  return e;
}

std::string VectorFormatError::message() const {
  switch (kind) {
    case Kind::Io: return "IO error: " + text;
    case Kind::InvalidMagic: return "Invalid magic: expected 0x" + hex8(expected) + ", got 0x" + hex8(got);
    case Kind::BufferUnderflow:
      return "Buffer underflow in " + text + ": need " + std::to_string(needed) + " bytes at offset " +
             std::to_string(offset) + ", but only " + std::to_string(available) + " available";
    case Kind::InvalidMetric:
      // got is a uint32_t, so to_string writes decimal digits: code 7 gives "Invalid metric value:
      // 7. …".
      return "Invalid metric value: " + std::to_string(got) + ". Expected 0 (cosine), 1 (euclidean), or 2 (dot)";
    case Kind::InvalidField: return "Invalid " + text + ": " + detail;
  }
  // Reached only if kind holds a value outside the five enumerators; the Io wording is used then.
  return "IO error: " + text;
}

}  // namespace morvid
