#include "core/single_file/collect_db_stats.h"

#include <mutex>
#include <shared_mutex>

#include "core/mvcc/mvcc_manager.h"
#include "core/single_file/db.h"
#include "core/tx/read_view.h"
#include "core/view/edge_reads.h"

namespace morvid {

DbStats collect_db_stats(DbState& db) {
  DbStats s;
  {
    // Header before delta before snapshot: the order a checkpoint's switch
    // takes them in, so one consistent reading never waits against it.
    std::shared_lock header(db.file.header_mutex);
    std::shared_lock delta(db.graph.delta_mutex);
    std::shared_lock snapshot(db.graph.snapshot_mutex);
    if (db.graph.snapshot) {
      s.snapshot_nodes = db.graph.snapshot->node_count();
      s.snapshot_edges = db.graph.snapshot->edge_count();
      s.snapshot_max_node_id = db.graph.snapshot->max_node_id();
    }
    s.snapshot_gen = db.file.header.snapshot_generation;
    s.delta_nodes_created = db.graph.delta().created_count();
    s.delta_nodes_deleted = db.graph.delta().deleted_count();
    // Kept by the delta: no walk of its edge maps under a lock commits wait for.
    s.delta_edges_added = db.graph.delta().added_edge_count;
    s.delta_edges_deleted = db.graph.delta().deleted_edge_count;
    // The committed state, as a reader without a transaction sees it: the
    // listing index keeps this count, so no walk of the edges.
    GraphView v;
    v.snapshot = db.graph.snapshot.get();
    v.shared = &db.graph.delta();
    v.index = &db.reads->index;
    v.versions.snapshot = db.graph.versions.snapshot.load(std::memory_order_acquire);
    v.versions.shared = db.graph.versions.shared.load(std::memory_order_acquire);
    s.edge_count = count_edges(v);
  }
  {
    std::lock_guard log(db.file.log_mutex);
    const WalBuffer& w = db.file.wal;
    s.wal_bytes = w.active_record_bytes();
    s.recommend_compact = w.used_fraction() >= 0.8;
  }
  s.mvcc_stats = collect_mvcc_stats(db);
  return s;
}

DeltaCounts collect_delta_counts(DbState& db, bool with_edge_nodes) {
  // Counted outside the lock, which commits take to publish their changes:
  // some counts walk the delta.
  std::shared_ptr<const SharedDelta> held;
  {
    std::shared_lock lock(db.graph.delta_mutex);
    held = db.graph.hold_delta();
  }
  const SharedDelta& d = *held;
  const DeltaCounts counts{.nodes_created = d.created_count(),
                           .nodes_deleted = d.deleted_count(),
                           .nodes_modified = d.modified_count(),
                           .nodes_with_added_edges = with_edge_nodes ? d.nodes_with_added_edges() : 0,
                           .edges_added = d.added_edge_count,
                           .edges_deleted = d.deleted_edge_count,
                           .edge_prop_changes = d.edge_prop_count(),
                           .keys = d.key_count(),
                           .new_labels = d.new_labels.size(),
                           .new_etypes = d.new_etypes.size(),
                           .new_propkeys = d.new_propkeys.size()};
  db.graph.release_delta(held);
  return counts;
}

std::optional<DbMvccStats> collect_mvcc_stats(DbState& db) {
  if (!db.mvcc) return std::nullopt;
  const MvccStats m = db.mvcc->counters();
  return DbMvccStats{.active_transactions = m.tx.active_transactions,
                     .min_active_ts = m.tx.min_active_ts,
                     .versions_pruned = m.versions_pruned,
                     .gc_runs = m.gc_runs,
                     .last_gc_time = m.last_gc_time,
                     .committed_writes_size = m.tx.committed_writes_size,
                     .committed_writes_pruned = m.tx.committed_writes_pruned};
}

DbStats SingleFileDB::stats() const { return collect_db_stats(*state_); }
DeltaCounts SingleFileDB::delta_counts(bool with_edge_nodes) const {
  return collect_delta_counts(*state_, with_edge_nodes);
}
std::optional<DbMvccStats> SingleFileDB::mvcc_stats() const { return collect_mvcc_stats(*state_); }

}  // namespace morvid
