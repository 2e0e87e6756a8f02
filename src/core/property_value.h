// The core value of a node or edge property: null, bool, 64-bit integer,
// 64-bit float, UTF-8 text or a vector of 32-bit floats. The variant index is
// the value's tag (0 .. 5), the code every stored form uses.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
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
  static PropertyValue vector(std::vector<float> v) {
    return PropertyValue(Storage(std::in_place_index<5>, std::move(v)));
  }

  PropTag tag() const { return static_cast<PropTag>(value_.index()); }
  bool is_null() const { return value_.index() == 0; }
  // Typed reads; the tag must match.
  bool as_bool() const { return std::get<1>(value_); }
  int64_t as_int() const { return std::get<2>(value_); }
  double as_float() const { return std::get<3>(value_); }
  const std::string& as_string() const { return std::get<4>(value_); }
  const std::vector<float>& as_vector() const { return std::get<5>(value_); }

  const Storage& storage() const { return value_; }
  // A deep copy; shares nothing with this value.
  PropertyValue clone() const { return *this; }

  // Equality of tag and value (floats compare as numbers: NaN is unequal to itself).
  bool operator==(const PropertyValue&) const = default;

 private:
  explicit PropertyValue(Storage v) : value_(std::move(v)) {}
  Storage value_;
};

}  // namespace morvid
