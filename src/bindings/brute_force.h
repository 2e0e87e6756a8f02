// The module function brute_force_search and its result class
// BruteForceResult, which is handed out but not registered in the module.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "bindings/errors.h"
#include "bindings/float_arrays.h"
#include "bindings/instance.h"
#include "bindings/py_ref.h"

namespace morvid::py {

struct BruteForceResult {
  int64_t node_id = 0;
  double distance = 0.0;    // a 32-bit value, widened
  double similarity = 0.0;  // a 32-bit value, widened
};
MORVID_PY_CLASS(BruteForceResult);

// A list of BruteForceResult, nearest first.
PyResult<PyRef> brute_force_search(FloatRows vectors, Int64Array node_ids, FloatVector query, int32_t k,
                                   std::optional<std::string_view> metric);

}  // namespace morvid::py
