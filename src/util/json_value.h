// A parsed JSON value, for small documents and for values that a record
// keeps as they were read (a property value of an export document).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace morvid {

// A JSON number as the reader holds it: a number written without fraction and
// exponent is an integer when it fits (unsigned when not negative, signed when
// negative); every other number is a 64-bit float.
struct JsonNumber {
  enum class Kind : uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  union {
    uint64_t u = 0;
    int64_t i;
    double f;
  };

  static JsonNumber of_unsigned(uint64_t v) {
    JsonNumber n;
    n.u = v;
    return n;
  }
  static JsonNumber of_signed(int64_t v) {
    JsonNumber n;
    n.kind = Kind::Signed;
    n.i = v;
    return n;
  }
  static JsonNumber of_float(double v) {
    JsonNumber n;
    n.kind = Kind::Float;
    n.f = v;
    return n;
  }

  // The number widened to a double (an unsigned integer converted as unsigned).
  double as_double() const;
};

class JsonValue {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  using Member = std::pair<std::string, JsonValue>;

  JsonValue() = default;
  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b);
  static JsonValue number(JsonNumber n);
  static JsonValue of_unsigned(uint64_t v) { return number(JsonNumber::of_unsigned(v)); }
  static JsonValue of_signed(int64_t v) { return number(JsonNumber::of_signed(v)); }
  static JsonValue of_float(double v) { return number(JsonNumber::of_float(v)); }
  static JsonValue string(std::string s);
  static JsonValue array(std::vector<JsonValue> items = {});
  static JsonValue object(std::vector<Member> members = {});

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  // Accessors of the kind's content; calling one for another kind is a bug.
  bool as_bool() const { return std::get<bool>(data_); }
  const JsonNumber& as_number() const { return std::get<JsonNumber>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const std::vector<JsonValue>& items() const { return std::get<Items>(data_); }
  std::vector<JsonValue>& items() { return std::get<Items>(data_); }
  // Members in insertion order; set() keeps one member per name.
  const std::vector<Member>& members() const { return std::get<Members>(data_); }

  // Object member by name, or nullptr (also when this is no object).
  const JsonValue* find(std::string_view name) const;
  // Sets an object member: a name already present has its value replaced in place.
  void set(std::string name, JsonValue value);
  // Appends a member without looking for an earlier one of the same name.
  void append_member(std::string name, JsonValue value);
  void push_back(JsonValue value) { items().push_back(std::move(value)); }

  // Structural equality; numbers compare by kind and value.
  bool operator==(const JsonValue& other) const;

 private:
  using Items = std::vector<JsonValue>;
  using Members = std::vector<Member>;
  // Alternatives in the order of Kind.
  std::variant<std::monostate, bool, JsonNumber, std::string, Items, Members> data_;
};

}  // namespace morvid
