// Upserts: make sure a node or an edge exists, then apply property changes,
// each its own record, in order.
#include <mutex>

#include "core/db/db_state.h"
#include "core/tx/reads.h"
#include "core/tx/touched_ids.h"
#include "core/tx/tx_access.h"
#include "core/tx/writes.h"
#include "core/view/graph_view.h"

namespace morvid {
namespace {

template <typename T>
std::unexpected<UpsertFailure> failed(UpsertStep step, const std::expected<T, DbError>& r) {
  return std::unexpected(UpsertFailure{step, r.error()});
}

// An upsert that found its node by a look of the caller's sets its
// properties on it: noted as a checked write notes it (core/tx/
// touched_ids.h), with the deletion count the transaction began with (read
// before any look it made).
void note_node_found_by_caller(DbState& db, uint64_t node) {
  if (db.mvcc) return;
  if (const TxHandle tx = find_current_tx(db.txs)) {
    TouchingLook look = TouchingLook::since_begin(db, *tx);
    std::lock_guard lock(tx->mutex);
    if (!node_settled_by_tx(tx->settled_delta(), node)) look.found(node);
    look.note_locked();
  }
}

}  // namespace

static UpsertResult<void> apply_node_changes(DbState& db, uint64_t node, std::span<const PropChange> changes) {
  for (const auto& c : changes) {
    if (c.value) {
      if (auto st = tx_set_node_prop(db, node, c.key, *c.value); !st) return failed(UpsertStep::SetProp, st);
    } else {
      if (auto st = tx_delete_node_prop(db, node, c.key); !st) return failed(UpsertStep::DeleteProp, st);
    }
  }
  return {};
}

UpsertResult<uint64_t> tx_upsert_node(DbState& db, std::string_view key, std::optional<uint64_t> found,
                                      std::span<const PropChange> changes) {
  uint64_t node;
  if (found) {
    node = *found;
    note_node_found_by_caller(db, node);
  } else {
    auto created = tx_create_node(db, key);
    if (!created) return failed(UpsertStep::Create, created);
    node = *created;
  }
  if (auto st = apply_node_changes(db, node, changes); !st) return std::unexpected(st.error());
  return node;
}

UpsertResult<uint64_t> tx_upsert_node_by_id(DbState& db, uint64_t id, std::span<const PropChange> changes) {
  if (auto st = check_chosen_node_id(id); !st) return failed(UpsertStep::Create, st);
  // One look decides: a node another thread commits at the id meanwhile is
  // then found, not refused as already there.
  auto created = tx_create_node_at_free_id(db, id, std::nullopt, true);
  if (!created) return failed(UpsertStep::Create, created);
  if (auto st = apply_node_changes(db, id, changes); !st) return std::unexpected(st.error());
  return id;
}

UpsertResult<bool> tx_upsert_edge(DbState& db, uint64_t src, uint32_t etype, uint64_t dst,
                                  std::span<const PropChange> changes) {
  const bool existed = tx_edge_exists(db, src, etype, dst);
  if (!existed) {
    if (auto st = tx_add_edge_checked(db, src, etype, dst); !st) return failed(UpsertStep::Edge, st);
  } else if (!changes.empty()) {
    // Its properties rely on the edge as a property write of a caller's own
    // does; it exists, so the look only notes that.
    if (auto st = tx_check_edge_seen(db, src, etype, dst); !st) return failed(UpsertStep::Edge, st);
  }
  for (const auto& c : changes) {
    Status st = c.value ? tx_set_edge_prop(db, src, etype, dst, c.key, *c.value) : tx_delete_edge_prop(db, src, etype, dst, c.key);
    if (!st) return failed(UpsertStep::Edge, st);
  }
  return !existed;
}

}  // namespace morvid
