// The core property value of nodes and edges, and its log encoding.
//
// Log encoding (little-endian), a tag byte followed by:
//   0 Null    nothing                                   size 1
//   1 Bool    one byte, 1 true / 0 false                size 2
//   2 Int     i64, two's complement                     size 9
//   3 Float   f64 bit pattern (NaN payloads kept)       size 9
//   4 String  byte length L u32, then L bytes of UTF-8  size 5 + L
//   5 Vector  count C u32, then C f32 bit patterns      size 5 + 4C
// No alignment and no terminator: a value is read at an explicit position and
// its size says where the next field starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace morvid {

enum class PropTag : uint8_t { Null = 0, Bool = 1, Int = 2, Float = 3, String = 4, Vector = 5 };

class PropertyValue {
 public:
  using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, std::vector<float>>;

  PropertyValue() = default;  // Null
  static PropertyValue null() { return PropertyValue(); }
  static PropertyValue boolean(bool v) { return PropertyValue(Storage(std::in_place_index<1>, v)); }
  static PropertyValue integer(int64_t v) { return PropertyValue(Storage(std::in_place_index<2>, v)); }
  static PropertyValue floating(double v) { return PropertyValue(Storage(std::in_place_index<3>, v)); }
  static PropertyValue string(std::string v) { return PropertyValue(Storage(std::in_place_index<4>, std::move(v))); }
  static PropertyValue vector(std::vector<float> v) { return PropertyValue(Storage(std::in_place_index<5>, std::move(v))); }

  PropTag tag() const { return static_cast<PropTag>(storage_.index()); }
  bool is_null() const { return storage_.index() == 0; }

  // Typed access; each returns nullptr when the value has another tag.
  const bool* if_bool() const { return std::get_if<1>(&storage_); }
  const int64_t* if_int() const { return std::get_if<2>(&storage_); }
  const double* if_float() const { return std::get_if<3>(&storage_); }
  const std::string* if_string() const { return std::get_if<4>(&storage_); }
  const std::vector<float>* if_vector() const { return std::get_if<5>(&storage_); }
  // Typed reads; the tag must match.
  bool as_bool() const { return std::get<1>(storage_); }
  int64_t as_int() const { return std::get<2>(storage_); }
  double as_float() const { return std::get<3>(storage_); }
  const std::string& as_string() const { return std::get<4>(storage_); }
  const std::vector<float>& as_vector() const { return std::get<5>(storage_); }
  const Storage& storage() const { return storage_; }

  // A deep copy: a String or Vector gets a new buffer of exactly its length.
  PropertyValue clone() const;

  // Plain value equality (a NaN is unequal to itself, -0.0 equals 0.0).
  friend bool operator==(const PropertyValue&, const PropertyValue&) = default;

 private:
  explicit PropertyValue(Storage s) : storage_(std::move(s)) {}
  Storage storage_;
};

// Values held for several readers (the delta, version chains) are shared and
// never modified in place. A null pointer is "absent": a deleted property.
using SharedValue = std::shared_ptr<const PropertyValue>;
inline SharedValue share_value(PropertyValue v) { return std::make_shared<const PropertyValue>(std::move(v)); }

// The encoded size of the value (see the table above).
uint64_t prop_value_encoded_size(const PropertyValue& v);

// Writes the encoding at the start of `out`; returns the bytes written, or 0
// (writing nothing) when `out` is shorter than the encoded size, which is a
// bug in the caller's sizing.
size_t encode_prop_value(const PropertyValue& v, std::span<uint8_t> out);

struct DecodedValue {
  PropertyValue value;
  uint64_t size = 0;  // bytes the encoding occupies
};

// Decodes the value at `pos`. Absent when the position is at or past the end,
// the value is truncated, a text is not valid UTF-8 or the tag is unknown.
// Every bound is checked before anything is read or allocated.
std::optional<DecodedValue> decode_prop_value(std::span<const uint8_t> buf, uint64_t pos);

}  // namespace morvid
