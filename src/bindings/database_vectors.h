// Database methods of node vectors: set, read, delete and test one node's
// vector under a property key, in the calling thread's transaction.
#pragma once

#include <cstdint>

#include "bindings/convert.h"
#include "bindings/database.h"
#include "bindings/float_arrays.h"

namespace morvid::py::methods {

PyStatus set_node_vector(const Database& db, NodeId node_id, uint32_t prop_key_id, FloatVector vector);
// A list of floats, or None.
PyResult<PyRef> get_node_vector(const Database& db, NodeId node_id, uint32_t prop_key_id);
PyStatus delete_node_vector(const Database& db, NodeId node_id, uint32_t prop_key_id);
PyResult<bool> has_node_vector(const Database& db, NodeId node_id, uint32_t prop_key_id);

}  // namespace morvid::py::methods
