#include "core/tx/touched_ids.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/mvcc/conflict_key.h"
#include "core/tx/tx_access.h"
#include "core/view/graph_view.h"

namespace morvid {
namespace {

// One entry per id, its first touch: a later one found what the first did,
// or the first no longer holds.
void keep_first_touches(TouchedList& touched) {
  const auto by_node = [](const TouchedId& a, const TouchedId& b) { return a.node < b.node; };
  // A batch's endpoints come noted in ascending order.
  if (!std::is_sorted(touched.begin(), touched.end(), by_node)) std::stable_sort(touched.begin(), touched.end(), by_node);
  touched.erase(std::unique(touched.begin(), touched.end(),
                            [](const TouchedId& a, const TouchedId& b) { return a.node == b.node; }),
                touched.end());
}

// The ids the commit creates nodes at, as ascending ranges. A transaction's
// column of created nodes comes in ascending runs already.
IdRanges created_ranges(const TxDelta& delta) {
  IdRanges ranges;
  if (delta.created_count() == 0) return ranges;
  bool ascending = true;
  delta.for_each_created([&](uint64_t n, const NodeDelta&) {
    if (!ranges.empty() && n <= ranges.back().last) ascending = false;
    add_to_ranges(ranges, n);
  });
  if (ascending) return ranges;
  std::sort(ranges.begin(), ranges.end(), [](const IdRange& a, const IdRange& b) { return a.first < b.first; });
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

// Whether `node`, found holding a node (`held`) or free at a look after
// `since`, holds something else now: a merge since deleted its node (also
// one made after the look), or the committed graph, with what the logged
// commits not merged yet do to it, holds a node where it held none or the
// other way round. A node held at the look is gone only by a deletion, which
// its merge stamps (or an unmerged commit holds): no look at the graph is
// needed for it. The caller holds the delta and snapshot locks (read).
bool changed_since(const GraphView& committed, const NodeIdChanges& changes,
                   const NodeIdChanges::UnmergedLook& unmerged, uint64_t node, uint64_t since, bool held) {
  if (changes.deleted_since(node, since)) return true;
  if (held) return unmerged.deletes(node);
  return unmerged.creates(node) || node_exists(committed, node);
}

}  // namespace

TouchingLook::TouchingLook(const DbState& db, TxState& tx, uint64_t since)
    : db_(&db), tx_(&tx), since_(since), active_(!db.mvcc) {}

TouchingLook::TouchingLook(const DbState& db, TxState& tx) : TouchingLook(db, tx, db.graph.id_changes.now()) {}

TouchingLook TouchingLook::since_begin(const DbState& db, TxState& tx) {
  return TouchingLook(db, tx, tx.begin_deletions);
}

bool TouchingLook::committed(uint64_t node) {
  std::shared_lock delta(db_->graph.delta_mutex);
  // Merges note their deletions under the delta lock (write): read here, the
  // count is exactly the one this look sees.
  const uint64_t since = db_->graph.id_changes.now();
  const bool held = node_exists(committed_view(*db_), node);
  if (active_) seen_.push_back({node, since, held});
  return held;
}

void TouchingLook::touch_locked(uint64_t node) {
  if (!active_) return;
  if (!tx_->touched.empty() && tx_->touched.back().node == node) return;
  if (!seen_.empty() && seen_.back().node == node) return;
  if (node_settled_by_tx(tx_->settled_delta(), node)) return;
  committed(node);
}

void TouchingLook::note_locked() {
  for (const TouchedId& t : seen_) {
    if (tx_->touched.empty() || tx_->touched.back().node != t.node) tx_->touched.push_back(t);
  }
  seen_.clear();
}

void TouchingLook::note() {
  if (seen_.empty()) return;
  std::lock_guard lock(tx_->mutex);
  note_locked();
}

TouchedIds take_touched_ids(TxState& tx) {
  TouchedIds ids;
  ids.touched = std::move(tx.touched);
  ids.drawn = std::move(tx.drawn);
  ids.begin_deletions = tx.begin_deletions;
  ids.begin_chosen_ids = tx.begin_chosen_ids;
  return ids;
}

Status check_touched_ids(DbState& db, uint64_t txid, TouchedIds& ids) {
  if (db.mvcc) return {};
  // Another creation can have given an id drawn from the counter a node
  // only by choosing it, once drawn: only if one began since this
  // transaction did.
  const bool drawn_at_risk = !ids.drawn.empty() && db.chosen_ids_begun.load() != ids.begin_chosen_ids;
  if (ids.touched.empty() && !drawn_at_risk) return {};
  keep_first_touches(ids.touched);
  std::vector<uint64_t> changed;
  {
    std::shared_lock delta_lock(db.graph.delta_mutex);
    std::shared_lock snapshot_lock(db.graph.snapshot_mutex);
    const GraphView committed = committed_view(db);
    const NodeIdChanges& changes = db.graph.id_changes;
    const NodeIdChanges::UnmergedLook unmerged(changes);
    for (const TouchedId& t : ids.touched) {
      if (changed_since(committed, changes, unmerged, t.node, t.since, t.held)) changed.push_back(t.node);
    }
    if (drawn_at_risk) {
      // Free when drawn, and no deletion it could have met since is older
      // than the transaction.
      for (const IdRange& r : ids.drawn) {
        for (uint64_t n = r.first; n <= r.last; ++n) {
          if (changed_since(committed, changes, unmerged, n, ids.begin_deletions, false)) changed.push_back(n);
        }
      }
    }
  }
  if (changed.empty()) return {};
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  std::vector<std::string> keys;
  keys.reserve(changed.size());
  for (uint64_t n : changed) keys.push_back(conflict_key_text(ConflictKey::node(n)));
  return fail(DbError::conflict(txid, std::move(keys)));
}

NodeIdChanges::Hold hold_until_merged(DbState& db, const TxDelta& delta) {
  if (db.mvcc) return {};
  // A node deleted and made again counts as deleted: a look at the old one
  // must not pass for one at the new one.
  std::vector<uint64_t> deleted;
  deleted.reserve(delta.deleted_count());
  delta.for_each_deleted([&](uint64_t n) { deleted.push_back(n); });
  return db.graph.id_changes.add_unmerged(std::move(deleted), created_ranges(delta));
}

void note_merged_deletions(DbState& db, const TxDelta& delta) {
  if (db.mvcc || delta.deleted_count() == 0) return;
  // Only nodes there to delete: deleting an id that holds no node changes
  // nothing, and must not refuse a transaction that found it free.
  const GraphView committed = committed_view(db);
  db.graph.id_changes.note_merged_deletions([&](auto&& fn) {
    delta.for_each_deleted([&](uint64_t n) {
      if (node_exists(committed, n)) fn(n);
    });
  });
}

}  // namespace morvid
