/*
 * Wraps the core's per-node vector calls for Python: each runs its core call inside with_core and
 * casts the node id to the core's uint64_t. Set and delete pass the core result through db_result,
 * so a core error becomes a RuntimeError with the quoted template, while read and test return the
 * core's result without a template.
 */
#include "bindings/database_vectors.h"

#include <memory>
#include <vector>

namespace morvid::py::methods {

PyStatus set_node_vector(const Database& db, NodeId node_id, uint32_t prop_key_id, FloatVector vector) {
  return with_core(db, [&](SingleFileDB& core) {
    return db_result(core.tx_set_node_vector_checked(static_cast<uint64_t>(node_id), prop_key_id, vector.values),
                     "Failed to set vector: {}");
  });
}

PyResult<PyRef> get_node_vector(const Database& db, NodeId node_id, uint32_t prop_key_id) {
  using Values = std::shared_ptr<const std::vector<float>>;
  PyResult<Values> values = with_core(db, [&](SingleFileDB& core) -> PyResult<Values> {
    return core.tx_get_node_vector(static_cast<uint64_t>(node_id), prop_key_id);
  });
  if (!values) return error_set();
  // A null pointer means no vector is stored under that key, which is returned as None rather than
  // as an empty list.
  if (!*values) return PyRef::borrow(Py_None);
  PyRef list = PyRef::steal(float_list_to_py(**values));
  if (!list) return error_set();
  return list;
}

PyStatus delete_node_vector(const Database& db, NodeId node_id, uint32_t prop_key_id) {
  return with_core(db, [&](SingleFileDB& core) {
    return db_result(core.tx_delete_node_vector(static_cast<uint64_t>(node_id), prop_key_id),
                     "Failed to delete vector: {}");
  });
}

PyResult<bool> has_node_vector(const Database& db, NodeId node_id, uint32_t prop_key_id) {
  return with_core(db, [&](SingleFileDB& core) -> PyResult<bool> {
    return core.tx_has_node_vector(static_cast<uint64_t>(node_id), prop_key_id);
  });
}

}  // namespace morvid::py::methods
