// Upserts: make sure a node or an edge exists, then apply property changes,
// each its own record, in order.
#include "core/db/db_state.h"
#include "core/tx/reads.h"
#include "core/tx/tx_access.h"
#include "core/tx/writes.h"

namespace morvid {
namespace {

template <typename T>
std::unexpected<UpsertFailure> failed(UpsertStep step, const std::expected<T, DbError>& r) {
  return std::unexpected(UpsertFailure{step, r.error()});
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
  if (!tx_node_exists(db, id)) {
    auto created = tx_create_node_with_id(db, id, std::nullopt);
    if (!created) return failed(UpsertStep::Create, created);
  }
  if (auto st = apply_node_changes(db, id, changes); !st) return std::unexpected(st.error());
  return id;
}

UpsertResult<bool> tx_upsert_edge(DbState& db, uint64_t src, uint32_t etype, uint64_t dst,
                                  std::span<const PropChange> changes) {
  const bool existed = tx_edge_exists(db, src, etype, dst);
  if (!existed) {
    if (auto st = tx_add_edge_checked(db, src, etype, dst); !st) return failed(UpsertStep::Edge, st);
  }
  for (const auto& c : changes) {
    Status st = c.value ? tx_set_edge_prop(db, src, etype, dst, c.key, *c.value) : tx_delete_edge_prop(db, src, etype, dst, c.key);
    if (!st) return failed(UpsertStep::Edge, st);
  }
  return !existed;
}

}  // namespace morvid
