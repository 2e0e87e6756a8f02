// Checked little-endian reading of the vector binary formats: the caller asks
// whether n bytes are there before taking them, and turns a "no" into the
// BufferUnderflow error naming the field being read.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "core/vectors/format_error.h"
#include "util/binary.h"

namespace morvid {

class VectorFormatReader {
 public:
  explicit VectorFormatReader(ByteSpan data) : data_(data) {}

  uint64_t position() const { return pos_; }
  uint64_t remaining() const { return data_.size() - pos_; }
  bool has(uint64_t n) const { return n <= remaining(); }

  // BufferUnderflow for `needed` bytes at the current position.
  VectorFormatError underflow(std::string field, uint64_t needed) const {
    return VectorFormatError::buffer_underflow(std::move(field), pos_, needed, remaining());
  }

  // Unchecked takes: the caller has made sure with has().
  uint8_t u8() { return take<uint8_t>(); }
  uint32_t u32() { return take<uint32_t>(); }
  uint64_t u64() { return take<uint64_t>(); }
  float f32() { return take<float>(); }
  void skip(uint64_t n) { pos_ += n; }
  // Copies `count` 4-byte little-endian values (floats or u32 words) into out.
  void copy_words(void* out, uint64_t count) {
    if (count == 0) return;  // out may be null for an empty destination
    std::memcpy(out, data_.data() + pos_, count * 4);
    pos_ += count * 4;
  }
  // Reads a value at an absolute offset that the caller has checked.
  template <typename T>
  T at(uint64_t offset) const {
    return load_le<T>(data_.data() + offset);
  }

 private:
  template <typename T>
  T take() {
    T v = load_le<T>(data_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }

  ByteSpan data_;
  uint64_t pos_ = 0;
};

}  // namespace morvid
