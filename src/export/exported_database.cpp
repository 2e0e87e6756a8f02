/*
 * Converts property values between their core form and the export record's form, a kind name
 * paired with a JSON value, and back. to_exported_prop_value switches on the value's tag, and
 * from_exported_prop_value compares the kind name string in turn, so each direction must list the
 * same six names that exported_type_name produces.
 */
#include "export/exported_database.h"

#include <cmath>

namespace morvid {

std::string_view exported_type_name(const PropertyValue& v) {
  switch (v.tag()) {
    case PropTag::Null: return "null";
    case PropTag::Bool: return "bool";
    case PropTag::Int: return "int";
    case PropTag::Float: return "float";
    case PropTag::String: return "string";
    case PropTag::Vector: return "vector";
  }
  // Reached only for a tag outside the six cases handled above.
  return "null";
}

static JsonValue finite_or_zero(double d) {
  // A vector {1.5, inf} is written as [1.5, 0], the 0 being an unsigned integer, not a float.
  return std::isfinite(d) ? JsonValue::of_float(d) : JsonValue::of_unsigned(0);
}

ExportedPropValue to_exported_prop_value(const PropertyValue& v) {
  // The value starts as JSON null, so the Null case needs no assignment.
  ExportedPropValue out{std::string(exported_type_name(v)), JsonValue::null()};
  switch (v.tag()) {
    case PropTag::Null: break;
    case PropTag::Bool: out.value = JsonValue::boolean(v.as_bool()); break;
    case PropTag::Int: out.value = JsonValue::of_signed(v.as_int()); break;
    case PropTag::Float: out.value = finite_or_zero(v.as_float()); break;
    case PropTag::String: out.value = JsonValue::string(v.as_string()); break;
    case PropTag::Vector: {
      std::vector<JsonValue> items;
      items.reserve(v.as_vector().size());
      for (float f : v.as_vector()) items.push_back(finite_or_zero(static_cast<double>(f)));
      out.value = JsonValue::array(std::move(items));
      break;
    }
  }
  return out;
}

static double number_or_zero(const JsonValue& v) {
  // Any non-number, such as a string or null, reads as 0.0.
  return v.kind() == JsonValue::Kind::Number ? v.as_number().as_double() : 0.0;
}

PropertyValue from_exported_prop_value(const ExportedPropValue& v) {
  const JsonValue& value = v.value;
  if (v.type == "null") return PropertyValue::null();
  if (v.type == "bool") return PropertyValue::boolean(value.kind() == JsonValue::Kind::Bool && value.as_bool());
  if (v.type == "int") {
    if (value.kind() != JsonValue::Kind::Number) return PropertyValue::integer(0);
    const JsonNumber& n = value.as_number();
    switch (n.kind) {
      case JsonNumber::Kind::Signed: return PropertyValue::integer(n.i);
      case JsonNumber::Kind::Unsigned:
        // An unsigned 2^63 gives 0 rather than wrapping to a negative integer.
        return PropertyValue::integer(n.u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(n.u) : 0);
      // A fractional number such as 3.7 under "int" gives 0, not 3.
      case JsonNumber::Kind::Float: return PropertyValue::integer(0);
    }
  }
  if (v.type == "float") return PropertyValue::floating(number_or_zero(value));
  if (v.type == "string") {
    return PropertyValue::string(value.kind() == JsonValue::Kind::String ? value.as_string() : std::string());
  }
  if (v.type == "vector") {
    std::vector<float> components;
    if (value.kind() == JsonValue::Kind::Array) {
      components.reserve(value.items().size());
      // Each component is read as a double and then narrowed to float.
      for (const JsonValue& item : value.items()) components.push_back(static_cast<float>(number_or_zero(item)));
    }
    return PropertyValue::vector(std::move(components));
  }
  return PropertyValue::null();
}

}  // namespace morvid
