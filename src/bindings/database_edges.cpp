/*
 * Binds the edge writes and the edge test to the core. Each method casts the Python node ids to
 * the core's unsigned ids, runs the transaction-level core call under with_core, and turns a
 * failure into a raised error carrying the method's message. add_edge_by_name first resolves the
 * type name to an id, creating it when new, and then takes the same checked write as add_edge.
 */
#include "bindings/database_edges.h"

namespace morvid::py::methods {

PyStatus add_edge(const Database& db, NodeId src, uint32_t etype, NodeId dst) {
  return with_core(db, [&](SingleFileDB& core) {
    return db_result(core.tx_add_edge_checked(static_cast<uint64_t>(src), etype, static_cast<uint64_t>(dst)),
                     "Failed to add edge: {}");
  });
}

PyStatus add_edge_by_name(const Database& db, NodeId src, std::string_view etype_name, NodeId dst) {
  return with_core(db, [&](SingleFileDB& core) -> PyStatus {
    // The name is created (and kept) even when the write then fails.
    Result<uint32_t> etype = core.etype_get_or_create(etype_name);
    // A failed name creation raises with the same prefix as a failed write, so the message text
    // alone does not tell the two apart.
    if (!etype) return raise_db_error("Failed to add edge: {}", etype.error());
    return db_result(core.tx_add_edge_checked(static_cast<uint64_t>(src), *etype, static_cast<uint64_t>(dst)),
                     "Failed to add edge: {}");
  });
}

PyStatus delete_edge(const Database& db, NodeId src, uint32_t etype, NodeId dst) {
  return with_core(db, [&](SingleFileDB& core) {
    return db_result(core.tx_delete_edge(static_cast<uint64_t>(src), etype, static_cast<uint64_t>(dst)),
                     "Failed to delete edge: {}");
  });
}

PyResult<bool> edge_exists(const Database& db, NodeId src, uint32_t etype, NodeId dst) {
  return with_core(db, [&](SingleFileDB& core) -> PyResult<bool> {
    return core.tx_edge_exists(static_cast<uint64_t>(src), etype, static_cast<uint64_t>(dst));
  });
}

}  // namespace morvid::py::methods
