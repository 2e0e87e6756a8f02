// Property values across the Python boundary: the core PropertyValue and the
// record of the Python class PropValue. Pure conversions, no interpreter.
#pragma once

#include "bindings/types/prop_value.h"
#include "core/property_value.h"

namespace morvid::py {

// A core value as a PropValue record; vectors are widened exactly to 64 bits.
PropValue value_to_py_prop(PropertyValue value);

// A PropValue record as a core value. The type name decides (exactly, case
// sensitive); only its own slot is read. An unset slot gives the kind's zero
// value, an unknown type name Null. Vector elements are rounded to the
// nearest 32-bit float.
PropertyValue py_prop_to_value(const PropValue& record);

}  // namespace morvid::py
