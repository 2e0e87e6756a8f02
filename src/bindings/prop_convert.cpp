/*
 * Converts between the core PropertyValue and the PropValue record: one direction sets prop_type
 * and fills only that tag's slot, and the other reads only the slot that prop_kind picks from the
 * type name.
 */
#include "bindings/prop_convert.h"

#include <string>
#include <utility>
#include <vector>

namespace morvid::py {

PropValue value_to_py_prop(PropertyValue value) {
  PropValue out;
  switch (value.tag()) {
    case PropTag::Null:
      out.prop_type = "null";
      break;
    case PropTag::Bool:
      out.prop_type = "bool";
      out.bool_value = value.as_bool();
      break;
    case PropTag::Int:
      out.prop_type = "int";
      out.int_value = value.as_int();
      break;
    case PropTag::Float:
      out.prop_type = "float";
      out.float_value = value.as_float();
      break;
    case PropTag::String:
      out.prop_type = "string";
      out.string_value = value.as_string();
      break;
    case PropTag::Vector: {
      out.prop_type = "vector";
      // Each float widens exactly into a double of the record; emplace builds the optional list
      // straight from the range.
      const std::vector<float>& floats = value.as_vector();
      out.vector_value.emplace(floats.begin(), floats.end());
      break;
    }
  }
  return out;
}

PropertyValue py_prop_to_value(const PropValue& record) {
  switch (prop_kind(record.prop_type)) {
    case PropKind::Bool:
      // An unset slot falls back to the kind's zero, e.g. prop_type "int" with int_value unset
      // gives integer 0.
      return PropertyValue::boolean(record.bool_value.value_or(false));
    case PropKind::Int:
      return PropertyValue::integer(record.int_value.value_or(0));
    case PropKind::Float:
      return PropertyValue::floating(record.float_value.value_or(0.0));
    case PropKind::String:
      return PropertyValue::string(record.string_value ? *record.string_value : std::string());
    case PropKind::Vector: {
      std::vector<float> floats;
      if (record.vector_value) {
        floats.reserve(record.vector_value->size());
        // Each double is narrowed to float, e.g. 0.1 becomes the nearest float value.
        for (double d : *record.vector_value) floats.push_back(static_cast<float>(d));
      }
      return PropertyValue::vector(std::move(floats));
    }
    // Null and any unrecognised type name both leave the switch and end up as the null value
    // below.
    case PropKind::Null:
    case PropKind::Unknown:
      break;
  }
  return PropertyValue::null();
}

}  // namespace morvid::py
