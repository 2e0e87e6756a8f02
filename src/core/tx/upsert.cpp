// Upserts: make sure a node or an edge exists, then apply property changes,
// each its own record, in order.
#include "core/single_file/db.h"
#include "core/db/db_state.h"
#include "core/tx/tx_access.h"

namespace morvid {
namespace {

template <typename T>
std::unexpected<UpsertFailure> failed(UpsertStep step, const std::expected<T, DbError>& r) {
  return std::unexpected(UpsertFailure{step, r.error()});
}

}  // namespace

static UpsertResult<void> apply_node_changes(SingleFileDB& db, uint64_t node, std::span<const PropChange> changes) {
  for (const auto& c : changes) {
    if (c.value) {
      if (auto st = db.tx_set_node_prop(node, c.key, *c.value); !st) return failed(UpsertStep::SetProp, st);
    } else {
      if (auto st = db.tx_delete_node_prop(node, c.key); !st) return failed(UpsertStep::DeleteProp, st);
    }
  }
  return {};
}

UpsertResult<uint64_t> SingleFileDB::tx_upsert_node(std::string_view key, std::optional<uint64_t> found,
                                                    std::span<const PropChange> changes) {
  uint64_t node;
  if (found) {
    node = *found;
  } else {
    auto created = tx_create_node(key);
    if (!created) return failed(UpsertStep::Create, created);
    node = *created;
  }
  if (auto st = apply_node_changes(*this, node, changes); !st) return std::unexpected(st.error());
  return node;
}

UpsertResult<uint64_t> SingleFileDB::tx_upsert_node_by_id(uint64_t id, std::span<const PropChange> changes) {
  if (auto st = check_chosen_node_id(id); !st) return failed(UpsertStep::Create, st);
  if (!tx_node_exists(id)) {
    auto created = tx_create_node_with_id(id, std::nullopt);
    if (!created) return failed(UpsertStep::Create, created);
  }
  if (auto st = apply_node_changes(*this, id, changes); !st) return std::unexpected(st.error());
  return id;
}

UpsertResult<bool> SingleFileDB::tx_upsert_edge(uint64_t src, uint32_t etype, uint64_t dst,
                                                std::span<const PropChange> changes) {
  const bool existed = tx_edge_exists(src, etype, dst);
  if (!existed) {
    if (auto st = tx_add_edge(src, etype, dst); !st) return failed(UpsertStep::Edge, st);
  }
  for (const auto& c : changes) {
    Status st = c.value ? tx_set_edge_prop(src, etype, dst, c.key, *c.value) : tx_delete_edge_prop(src, etype, dst, c.key);
    if (!st) return failed(UpsertStep::Edge, st);
  }
  return !existed;
}

}  // namespace morvid
