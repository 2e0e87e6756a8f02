/*
 * Binds the node writes and the existence test to the core under with_core, raising a database
 * error with the method's message on failure. New ids come back as signed 64-bit integers:
 * create_node casts a single id, while create_nodes_batch and batch_create_nodes convert whole
 * lists through ids_to_py.
 */
#include "bindings/database_nodes.h"

namespace morvid::py::methods {

std::vector<int64_t> ids_to_py(const std::vector<uint64_t>& ids) {
  // The element-wise conversion keeps each id's bits; for example, 2^64-1 becomes -1.
  return std::vector<int64_t>(ids.begin(), ids.end());
}

PyResult<int64_t> create_node(const Database& db, std::optional<std::string_view> key) {
  return with_core(db, [&](SingleFileDB& core) -> PyResult<int64_t> {
    Result<uint64_t> id = core.tx_create_node(key);
    if (!id) return raise_db_error("Failed to create node: {}", id.error());
    return static_cast<int64_t>(*id);
  });
}

PyStatus delete_node(const Database& db, NodeId node_id) {
  return with_core(db, [&](SingleFileDB& core) {
    return db_result(core.tx_delete_node(static_cast<uint64_t>(node_id)), "Failed to delete node: {}");
  });
}

PyResult<bool> node_exists(const Database& db, NodeId node_id) {
  return with_core(db, [&](SingleFileDB& core) -> PyResult<bool> {
    return core.tx_node_exists(static_cast<uint64_t>(node_id));
  });
}

PyResult<std::vector<int64_t>> create_nodes_batch(const Database& db, std::vector<std::optional<std::string>> keys) {
  PyResult<std::vector<uint64_t>> ids = with_core(db, [&](SingleFileDB& core) {
    return db_result(core.tx_create_nodes_batch(keys), "Failed to create nodes: {}");
  });
  if (!ids) return error_set();
  return ids_to_py(*ids);
}

}  // namespace morvid::py::methods
