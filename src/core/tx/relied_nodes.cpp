#include "core/tx/relied_nodes.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/mvcc/conflict_key.h"
#include "core/tx/tx_access.h"
#include "core/view/graph_view.h"

namespace morvid {
namespace {

// Sorted by node, one entry per node with its earliest count: the
// transaction has relied on the node since then.
void keep_earliest(std::vector<ReliedNode>& nodes) {
  std::sort(nodes.begin(), nodes.end(),
            [](const ReliedNode& a, const ReliedNode& b) { return a.node != b.node ? a.node < b.node : a.since < b.since; });
  nodes.erase(std::unique(nodes.begin(), nodes.end(), [](const ReliedNode& a, const ReliedNode& b) { return a.node == b.node; }),
              nodes.end());
}

// The ids the commit creates nodes at, as ascending ranges. A transaction's
// column of created nodes comes in ascending runs already.
UnmergedNodes::IdRanges created_ranges(const TxDelta& delta) {
  UnmergedNodes::IdRanges ranges;
  if (delta.created_count() == 0) return ranges;
  bool ascending = true;
  delta.for_each_created([&](uint64_t n, const NodeDelta&) {
    if (!ranges.empty() && ranges.back().last + 1 == n) {
      ranges.back().last = n;
      return;
    }
    if (!ranges.empty() && n <= ranges.back().last) ascending = false;
    ranges.push_back({n, n});
  });
  if (ascending) return ranges;
  std::sort(ranges.begin(), ranges.end(),
            [](const UnmergedNodes::IdRange& a, const UnmergedNodes::IdRange& b) { return a.first < b.first; });
  size_t out = 0;
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first <= ranges[out].last + 1) {
      ranges[out].last = std::max(ranges[out].last, ranges[i].last);
    } else {
      ranges[++out] = ranges[i];
    }
  }
  ranges.resize(out + 1);
  return ranges;
}

// Whether the transaction makes `n` anew rather than over a node it deleted
// itself (which no other commit can have given a node: it held one).
bool creates_fresh(const TxDelta& delta, uint64_t n) {
  const FoundNode found = delta.find_node(n);
  return found.created() && !found.deleted();
}

}  // namespace

void note_relied_nodes(const DbState& db, TxState& tx, std::span<const uint64_t> nodes, uint64_t since) {
  if (db.mvcc || nodes.empty()) return;
  std::lock_guard lock(tx.mutex);
  for (uint64_t n : nodes) note_relied_node(db, tx, n, since);
}

void note_chosen_id(DbState& db, TxState& tx, uint64_t node, uint64_t since) {
  if (db.mvcc) return;
  std::lock_guard lock(tx.mutex);
  tx.chosen_ids.push_back({node, since});
}

ReliedIds take_relied_ids(TxState& tx) {
  ReliedIds ids;
  ids.relied = std::move(tx.relied_nodes);
  ids.chosen = std::move(tx.chosen_ids);
  ids.begin_deletions = tx.begin_deletions;
  ids.begin_chosen_ids = tx.begin_chosen_ids;
  return ids;
}

Result<UnmergedNodes::Hold> check_relied_nodes(DbState& db, uint64_t txid, const TxDelta& delta, ReliedIds& ids) {
  if (db.mvcc) return UnmergedNodes::Hold{};
  // An id drawn from the counter can have been chosen by another
  // transaction only if a chosen-id creation began since this one did.
  const bool drawn_ids_at_risk = delta.created_count() != 0 && db.chosen_ids_begun.load() != ids.begin_chosen_ids;
  std::vector<uint64_t> gone;
  if (!ids.relied.empty() || !ids.chosen.empty() || drawn_ids_at_risk) {
    keep_earliest(ids.relied);
    keep_earliest(ids.chosen);
    std::shared_lock delta_lock(db.graph.delta_mutex);
    std::shared_lock snapshot_lock(db.graph.snapshot_mutex);
    const GraphView committed = committed_view(db);
    const UnmergedNodes& unmerged = db.graph.unmerged_nodes;
    const bool any_unmerged = !unmerged.empty();
    const DeletionOrder& deletions = db.graph.deletions;
    for (const ReliedNode& r : ids.relied) {
      if (node_settled_by_tx(delta, r.node)) continue;
      if ((any_unmerged && unmerged.deletes(r.node)) || !node_exists(committed, r.node) ||
          deletions.deleted_since(r.node, r.since)) {
        gone.push_back(r.node);
      }
    }
    // Another commit gave the id a node since the transaction found it free:
    // it holds one now, is about to, or held one and lost it again.
    const auto taken = [&](uint64_t n, uint64_t since) {
      return node_exists(committed, n) || (any_unmerged && unmerged.creates(n)) || deletions.deleted_since(n, since);
    };
    for (const ReliedNode& c : ids.chosen) {
      if (creates_fresh(delta, c.node) && taken(c.node, c.since)) gone.push_back(c.node);
    }
    if (drawn_ids_at_risk) {
      delta.for_each_created([&](uint64_t n, const NodeDelta&) {
        const bool chosen = std::binary_search(ids.chosen.begin(), ids.chosen.end(), ReliedNode{n, 0},
                                               [](const ReliedNode& a, const ReliedNode& b) { return a.node < b.node; });
        if (!chosen && creates_fresh(delta, n) && taken(n, ids.begin_deletions)) gone.push_back(n);
      });
    }
  }
  if (!gone.empty()) {
    std::sort(gone.begin(), gone.end());
    gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
    std::vector<std::string> keys;
    keys.reserve(gone.size());
    for (uint64_t n : gone) keys.push_back(conflict_key_text(ConflictKey::node(n)));
    return fail(DbError::conflict(txid, std::move(keys)));
  }
  // A node deleted and made again counts as deleted: a write that relied on
  // the old one must not land on the new one.
  std::vector<uint64_t> deleted;
  deleted.reserve(delta.deleted_count());
  delta.for_each_deleted([&](uint64_t n) { deleted.push_back(n); });
  return db.graph.unmerged_nodes.add(std::move(deleted), created_ranges(delta));
}

void note_merged_deletions(DbState& db, const TxDelta& delta) {
  if (db.mvcc || delta.deleted_count() == 0) return;
  // Only nodes there to delete: deleting an id that holds no node changes
  // nothing, and must not refuse a transaction that gives it one.
  const GraphView committed = committed_view(db);
  db.graph.deletions.note([&](auto&& fn) {
    delta.for_each_deleted([&](uint64_t n) {
      if (node_exists(committed, n)) fn(n);
    });
  });
}

}  // namespace morvid
