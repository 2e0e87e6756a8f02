/*
 * Wraps node and edge upserts for Python: each runs inside with_core, calls one tx_upsert_ method
 * of the core and, on failure, raises an error whose prefix names the step that failed.
 * upsert_node first resolves the key in a short read view and passes that lookup to the write.
 */
#include "bindings/database_upserts.h"

#include "core/tx/read_view.h"
#include "core/view/node_reads.h"

namespace morvid::py::methods {
namespace {

// The text of the step that failed.
std::unexpected<PyErrorSet> raise_upsert_failure(const UpsertFailure& failure) {
  // Create, SetProp and DeleteProp each get their own prefix; Edge, and any step the switch does
  // not list, falls through to the edge message.
  switch (failure.step) {
    case UpsertStep::Create: return raise_db_error("Failed to create node: {}", failure.error);
    case UpsertStep::SetProp: return raise_db_error("Failed to set prop: {}", failure.error);
    case UpsertStep::DeleteProp: return raise_db_error("Failed to delete prop: {}", failure.error);
    case UpsertStep::Edge: break;
  }
  return raise_db_error("Failed to upsert edge: {}", failure.error);
}

}  // namespace

PyResult<int64_t> upsert_node(const Database& db, std::string_view key, std::vector<PropChange> props) {
  return with_core(db, [&](SingleFileDB& core) -> PyResult<int64_t> {
    std::optional<uint64_t> found;
    {
      // Let go before the writes, which take the same locks.
      const ReadView view = core.read_view();
      // found stays nullopt when no node has this key; that lookup result goes to tx_upsert_node
      // unchanged.
      found = morvid::get_node_by_key(view.view(), key);
    }
    UpsertResult<uint64_t> id = core.tx_upsert_node(key, found, props);
    if (!id) return raise_upsert_failure(id.error());
    return static_cast<int64_t>(*id);
  });
}

PyResult<int64_t> upsert_node_by_id(const Database& db, NodeId node_id, std::vector<PropChange> props) {
  return with_core(db, [&](SingleFileDB& core) -> PyResult<int64_t> {
    UpsertResult<uint64_t> id = core.tx_upsert_node_by_id(static_cast<uint64_t>(node_id), props);
    if (!id) return raise_upsert_failure(id.error());
    // Returns the caller's node_id rather than the id from the core.
    return node_id;
  });
}

PyResult<bool> upsert_edge(const Database& db, NodeId src, uint32_t etype, NodeId dst,
                           std::vector<PropChange> props) {
  return with_core(db, [&](SingleFileDB& core) -> PyResult<bool> {
    UpsertResult<bool> added =
        core.tx_upsert_edge(static_cast<uint64_t>(src), etype, static_cast<uint64_t>(dst), props);
    if (!added) return raise_upsert_failure(added.error());
    // Returns the core's boolean result unchanged.
    return *added;
  });
}

}  // namespace morvid::py::methods
