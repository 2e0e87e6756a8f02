#include "core/tx/relied_nodes.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/mvcc/conflict_key.h"
#include "core/tx/tx_access.h"
#include "core/view/graph_view.h"

namespace morvid {

void note_relied_nodes(const DbState& db, TxState& tx, std::span<const uint64_t> nodes) {
  if (db.mvcc || nodes.empty()) return;
  std::lock_guard lock(tx.mutex);
  for (uint64_t n : nodes) note_relied_node(db, tx, n);
}

Result<UnmergedDeletions::Hold> check_relied_nodes(DbState& db, uint64_t txid, const TxDelta& delta,
                                                   std::vector<uint64_t>& relied) {
  if (db.mvcc) return UnmergedDeletions::Hold{};
  std::vector<std::string> gone;
  if (!relied.empty()) {
    std::sort(relied.begin(), relied.end());
    relied.erase(std::unique(relied.begin(), relied.end()), relied.end());
    std::shared_lock delta_lock(db.graph.delta_mutex);
    std::shared_lock snapshot_lock(db.graph.snapshot_mutex);
    const GraphView committed = committed_view(db);
    const bool unmerged = !db.graph.unmerged_deletions.empty();
    for (uint64_t n : relied) {
      if (node_settled_by_tx(delta, n)) continue;
      if ((unmerged && db.graph.unmerged_deletions.contains(n)) || !node_exists(committed, n)) {
        gone.push_back(conflict_key_text(ConflictKey::node(n)));
      }
    }
  }
  if (!gone.empty()) return fail(DbError::conflict(txid, std::move(gone)));
  std::vector<uint64_t> deleted;
  delta.for_each_deleted([&](uint64_t n) {
    if (node_settled_by_tx(delta, n) == false) deleted.push_back(n);
  });
  return db.graph.unmerged_deletions.add(std::move(deleted));
}

}  // namespace morvid
