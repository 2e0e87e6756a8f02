/*
 * Gives PropValue its Python face: a type-name string plus one optional slot per kind. prop_kind
 * maps the name to a PropKind, and both value() and the repr switch on that kind to read only the
 * matching slot. When that slot is unset, they substitute the kind's zero value. The static
 * factories set the type name and fill exactly that one slot. prop_value_debug instead prints
 * every field regardless of kind.
 */
#include "bindings/types/prop_value.h"

#include "bindings/class_builder.h"
#include "bindings/repr_text.h"

namespace morvid::py {

// Switching on the length first means each name is compared with at most two literals; for
// example, "vector" (6 characters) is tested against "string" and then "vector". Any other length,
// including an empty string, yields Unknown. The comparison is exact, so "Int" is Unknown too.
PropKind prop_kind(std::string_view t) {
  switch (t.size()) {
    case 3: return t == "int" ? PropKind::Int : PropKind::Unknown;
    case 4: return t == "null" ? PropKind::Null : t == "bool" ? PropKind::Bool : PropKind::Unknown;
    case 5: return t == "float" ? PropKind::Float : PropKind::Unknown;
    case 6: return t == "string" ? PropKind::String : t == "vector" ? PropKind::Vector : PropKind::Unknown;
    default: return PropKind::Unknown;
  }
}

// Appends all six fields in declaration order, each in its debug form, even the slots that don't
// match prop_type.
std::string prop_value_debug(const PropValue& v) {
  std::string out = "PropValue { prop_type: ";
  append_debug(out, v.prop_type);
  out += ", bool_value: ";
  append_debug(out, v.bool_value);
  out += ", int_value: ";
  append_debug(out, v.int_value);
  out += ", float_value: ";
  append_debug(out, v.float_value);
  out += ", string_value: ";
  append_debug(out, v.string_value);
  out += ", vector_value: ";
  append_debug(out, v.vector_value);
  out += " }";
  return out;
}

namespace {

// A default-constructed value has prop_type "null" and every slot unset.
PropValue prop_null() { return PropValue{}; }

PropValue prop_bool(bool value) {
  // Aggregate initialisation sets only prop_type, so every slot except the one assigned next stays
  // unset. The other factories follow the same pattern.
  PropValue v{"bool"};
  v.bool_value = value;
  return v;
}

PropValue prop_int(int64_t value) {
  PropValue v{"int"};
  v.int_value = value;
  return v;
}

PropValue prop_float(double value) {
  PropValue v{"float"};
  v.float_value = value;
  return v;
}

PropValue prop_string(std::string value) {
  PropValue v{"string"};
  v.string_value = std::move(value);
  return v;
}

PropValue prop_vector(std::vector<double> value) {
  PropValue v{"vector"};
  v.vector_value = std::move(value);
  return v;
}

// Returns a new Python object built from the slot matching prop_type. A mismatched slot counts as
// unset: prop_type "int" with only float_value set returns 0, not the float. Null and unrecognised
// names return None, with its reference count raised by Py_RETURN_NONE.
PyObject* prop_value_value(const PropValue& v) {
  switch (prop_kind(v.prop_type)) {
    case PropKind::Bool: return Converter<bool>::to_py(v.bool_value.value_or(false));
    case PropKind::Int: return Converter<int64_t>::to_py(v.int_value.value_or(0));
    case PropKind::Float: return Converter<double>::to_py(v.float_value.value_or(0.0));
    case PropKind::String: return Converter<std::string>::to_py(v.string_value ? *v.string_value : std::string());
    case PropKind::Vector:
      return Converter<std::vector<double>>::to_py(v.vector_value ? *v.vector_value : std::vector<double>());
    case PropKind::Null:
    case PropKind::Unknown: break;
  }
  Py_RETURN_NONE;
}

// Scalars are shown by value, strings between quotes and vectors only by length. For example, a
// three-element vector prints as PropValue(vector, len=3). Unrecognised type names fall through to
// PropValue(unknown).
std::string prop_value_repr(const PropValue& v) {
  switch (prop_kind(v.prop_type)) {
    case PropKind::Null: return "PropValue(null)";
    case PropKind::Bool: return fill("PropValue({})", plain(v.bool_value.value_or(false)));
    case PropKind::Int: return fill("PropValue({})", plain(v.int_value.value_or(0)));
    case PropKind::Float: return fill("PropValue({})", plain(v.float_value.value_or(0.0)));
    case PropKind::String:
      // The plain form: the text between quotes, unescaped.
      return fill("PropValue(\"{}\")", v.string_value ? std::string_view(*v.string_value) : std::string_view());
    case PropKind::Vector:
      return fill("PropValue(vector, len={})", plain(v.vector_value ? v.vector_value->size() : size_t{0}));
    case PropKind::Unknown: break;
  }
  return "PropValue(unknown)";
}

}  // namespace

// No constructor is registered, so Python code creates values through the six static methods named
// after the kinds, such as PropValue.int(5), which sets prop_type "int" and int_value 5.
template <>
ClassDef& class_def<PropValue>() {
  using P = PropValue;
  static ClassDef& def = ClassBuilder<P>("PropValue", "Property value wrapper for Python")
                             .field<&P::prop_type>("prop_type")
                             .field<&P::bool_value>("bool_value")
                             .field<&P::int_value>("int_value")
                             .field<&P::float_value>("float_value")
                             .field<&P::string_value>("string_value")
                             .field<&P::vector_value>("vector_value")
                             .static_method<&prop_null>("null", {}, "Create a null value")
                             .static_method<&prop_bool>("bool", {"value"}, "Create a boolean value")
                             .static_method<&prop_int>("int", {"value"}, "Create an integer value")
                             .static_method<&prop_float>("float", {"value"}, "Create a float value")
                             .static_method<&prop_string>("string", {"value"}, "Create a string value")
                             .static_method<&prop_vector>("vector", {"value"}, "Create a vector value")
                             .method<&prop_value_value>("value", {}, "Get the Python value")
                             .repr<&prop_value_repr>()
                             .done();
  return def;
}

}  // namespace morvid::py
