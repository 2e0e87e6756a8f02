/*
 * Binds three batch writes of the core for Python, each running inside with_core and turning a
 * core failure into a raised database error. The edge batches report only success or failure.
 * batch_create_nodes returns the new ids through ids_to_py and chooses its message by the stage at
 * which the bulk failed.
 */
#include "bindings/database_batches.h"

#include "bindings/database_nodes.h"

namespace morvid::py::methods {

PyStatus add_edges_batch(const Database& db, std::vector<EdgeKey> edges) {
  return with_core(db, [&](SingleFileDB& core) {
    return db_result(core.tx_add_owned_edges_batch(std::move(edges)), "Failed to add edges: {}");
  });
}

PyStatus add_edges_with_props_batch(const Database& db, std::vector<EdgeWithProps> edges) {
  return with_core(db, [&](SingleFileDB& core) {
    return db_result(core.tx_add_edges_with_props_batch(edges), "Failed to add edges: {}");
  });
}

PyResult<std::vector<int64_t>> batch_create_nodes(const Database& db, BulkNodes input_nodes) {
  PyResult<std::vector<uint64_t>> ids = with_core(db, [&](SingleFileDB& core) -> PyResult<std::vector<uint64_t>> {
    auto created = core.batch_create_nodes(input_nodes);
    if (created) return std::move(*created);
    // Past its begin the bulk transaction is ended whatever failed (the
    // message's advice says so).
    const BulkFailure& failure = created.error();
    // Stage Begin gets its own message, so a bulk that never started reads differently from one
    // that failed later; for example, stage Begin yields "Failed to begin bulk: <error>".
    return raise_db_error(
        failure.stage == BulkStage::Begin ? "Failed to begin bulk: {}" : "Failed to batch create nodes: {}",
        failure.error);
  });
  if (!ids) return error_set();
  return ids_to_py(*ids);
}

}  // namespace morvid::py::methods
