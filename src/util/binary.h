// Little-endian readers and writers for every binary format of the system.
// Readers check their bounds before each read and report a short input as
// absent (std::nullopt / false), never by reading past the end.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvid {

static_assert(std::endian::native == std::endian::little, "the formats are little-endian; only little-endian hosts are supported");

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

// Unchecked loads and stores at a raw position; callers have checked the bounds.
template <typename T>
inline T load_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
inline void store_le(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Checked load at an offset of a span: absent when [offset, offset + sizeof(T))
// does not lie inside it (overflow-safe).
template <typename T>
inline std::optional<T> load_at(ByteSpan data, uint64_t offset) {
  if (offset > data.size() || data.size() - offset < sizeof(T)) return std::nullopt;
  return load_le<T>(data.data() + offset);
}

// Whether [offset, offset + len) lies inside a buffer of `size` bytes.
inline bool range_ok(uint64_t size, uint64_t offset, uint64_t len) {
  return offset <= size && size - offset >= len;
}

// Sequential reader over a borrowed byte span.
class ByteReader {
 public:
  explicit ByteReader(ByteSpan data) : data_(data) {}
  ByteReader(const uint8_t* data, size_t size) : data_(data, size) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  std::optional<uint8_t> u8() { return take<uint8_t>(); }
  std::optional<uint16_t> u16() { return take<uint16_t>(); }
  std::optional<uint32_t> u32() { return take<uint32_t>(); }
  std::optional<uint64_t> u64() { return take<uint64_t>(); }
  std::optional<int32_t> i32() { return take<int32_t>(); }
  std::optional<int64_t> i64() { return take<int64_t>(); }
  std::optional<float> f32() { return take<float>(); }
  std::optional<double> f64() { return take<double>(); }

  // The next n bytes, borrowed from the input.
  std::optional<ByteSpan> bytes(uint64_t n) {
    if (n > remaining()) return std::nullopt;
    ByteSpan out = data_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }
  std::optional<std::string_view> text(uint64_t n) {
    auto b = bytes(n);
    if (!b) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  }
  bool skip(uint64_t n) {
    if (n > remaining()) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }

 private:
  template <typename T>
  std::optional<T> take() {
    if (remaining() < sizeof(T)) return std::nullopt;
    T v = load_le<T>(data_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }

  ByteSpan data_;
  size_t pos_ = 0;
};

// Appending writer over an owned byte vector.
class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(size_t reserve) { buf_.reserve(reserve); }

  void u8(uint8_t v) { buf_.push_back(v); }
  void u16(uint16_t v) { put(v); }
  void u32(uint32_t v) { put(v); }
  void u64(uint64_t v) { put(v); }
  void i32(int32_t v) { put(v); }
  void i64(int64_t v) { put(v); }
  void f32(float v) { put(v); }
  void f64(double v) { put(v); }
  void bytes(ByteSpan b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void bytes(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    buf_.insert(buf_.end(), p, p + s.size());
  }
  void zeros(size_t n) { buf_.resize(buf_.size() + n, 0); }
  // Zero padding up to the next multiple of `align` (a power of two).
  void pad_to(size_t align) { zeros((align - (buf_.size() & (align - 1))) & (align - 1)); }

  // Overwrites a value already written at `offset` (for lengths and checksums
  // known only after the body is written).
  template <typename T>
  void patch(size_t offset, T v) {
    store_le<T>(buf_.data() + offset, v);
  }

  size_t size() const { return buf_.size(); }
  const Bytes& buffer() const { return buf_; }
  Bytes& buffer() { return buf_; }
  Bytes take() { return std::move(buf_); }

 private:
  template <typename T>
  void put(T v) {
    size_t at = buf_.size();
    buf_.resize(at + sizeof v);
    store_le<T>(buf_.data() + at, v);
  }

  Bytes buf_;
};

}  // namespace morvid
