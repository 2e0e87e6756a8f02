// PropValue: the Python carrier of one property value, a type name with one
// optional slot per kind. Only `prop_type` and its matching slot are read; an
// unset matching slot reads as the zero value of its kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/convert.h"
#include "bindings/instance.h"

namespace morvid::py {

struct PropValue {
  std::string prop_type = "null";  // "null", "bool", "int", "float", "string" or "vector"
  std::optional<bool> bool_value;
  std::optional<int64_t> int_value;
  std::optional<double> float_value;
  std::optional<std::string> string_value;
  std::optional<std::vector<double>> vector_value;
};
MORVID_PY_CLASS(PropValue);

enum class PropKind { Null, Bool, Int, Float, String, Vector, Unknown };

// The kind a type name names: exact, case-sensitive comparison.
PropKind prop_kind(std::string_view prop_type);

// "PropValue { prop_type: \"int\", bool_value: None, int_value: Some(5), ... }"
std::string prop_value_debug(const PropValue& value);

// Takes a PropValue argument by copy; any other object is the argument error
// naming `name`, the type mismatch naming 'PropValue'.
inline PyResult<PropValue> extract_prop_value(PyObject* obj, const char* name) {
  return extract_copy<PropValue>(obj, name);
}

}  // namespace morvid::py
