/*
 * Implements the out-of-line members of JsonNumber and JsonValue. The static makers build a
 * default (null) value and then place one alternative into its variant, so kind() follows from the
 * variant index. Object members live in a vector kept in insertion order and are searched linearly
 * by find and set. Equality compares kinds first and then content, recursing through arrays and
 * members.
 */
#include "util/json_value.h"

namespace morvid {

double JsonNumber::as_double() const {
  switch (kind) {
    case Kind::Unsigned: return static_cast<double>(u);
    case Kind::Signed: return static_cast<double>(i);
    case Kind::Float: return f;
  }
  // Reached only for a kind value outside the enumeration; it keeps the function total.
  return 0.0;
}

// Kinds must match, so unsigned 1 and float 1.0 are unequal. Floats compare with ==, so NaN never
// equals itself and 0.0 equals -0.0.
static bool same_number(const JsonNumber& a, const JsonNumber& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case JsonNumber::Kind::Unsigned: return a.u == b.u;
    case JsonNumber::Kind::Signed: return a.i == b.i;
    case JsonNumber::Kind::Float: return a.f == b.f;
  }
  return false;
}

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.data_ = b;
  return v;
}

JsonValue JsonValue::number(JsonNumber n) {
  JsonValue v;
  v.data_ = n;
  return v;
}

JsonValue JsonValue::string(std::string s) {
  JsonValue v;
  v.data_ = std::move(s);
  return v;
}

JsonValue JsonValue::array(std::vector<JsonValue> items) {
  JsonValue v;
  v.data_ = std::move(items);
  return v;
}

JsonValue JsonValue::object(std::vector<Member> members) {
  JsonValue v;
  v.data_ = std::move(members);
  return v;
}

// Returns the first member with the name, so after append_member has added a duplicate, the
// earlier one wins.
const JsonValue* JsonValue::find(std::string_view name) const {
  if (kind() != Kind::Object) return nullptr;
  for (const Member& m : members()) {
    if (m.first == name) return &m.second;
  }
  return nullptr;
}

// std::get throws std::bad_variant_access when this value is not an object.
void JsonValue::set(std::string name, JsonValue value) {
  Members& members = std::get<Members>(data_);
  for (Member& m : members) {
    if (m.first == name) {
      m.second = std::move(value);
      return;
    }
  }
  members.emplace_back(std::move(name), std::move(value));
}

void JsonValue::append_member(std::string name, JsonValue value) {
  std::get<Members>(data_).emplace_back(std::move(name), std::move(value));
}

bool JsonValue::operator==(const JsonValue& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return as_bool() == other.as_bool();
    case Kind::Number: return same_number(as_number(), other.as_number());
    case Kind::String: return as_string() == other.as_string();
    // Vector equality recurses through operator== on each element, and on each member's name and
    // value pair.
    case Kind::Array: return items() == other.items();
    case Kind::Object: return members() == other.members();
  }
  return false;
}

}  // namespace morvid
