#include "core/single_file/collect_db_stats.h"

#include <mutex>
#include <shared_mutex>

#include "core/mvcc/mvcc_manager.h"
#include "core/single_file/db.h"
#include "core/tx/read_view.h"
#include "core/view/edge_reads.h"
#include "core/view/listing_index.h"
#include "core/view/live_counts.h"
#include "platform/blocking_region.h"

namespace morvid {

namespace {

// What the edge count reads, taken in one moment under the locks and held
// without them: the published delta (which no writer changes while it is
// held), the snapshot reader (kept alive across a switch) and the layer
// versions the listing index keys its cached count by.
struct HeldLayers {
  std::shared_ptr<const SharedDelta> delta;
  std::shared_ptr<SnapshotReader> snapshot;
  uint64_t snapshot_version = 0;
  uint64_t shared_version = 0;
};

GraphView view_of(DbState& db, const HeldLayers& held) {
  GraphView v;
  v.snapshot = held.snapshot.get();
  v.shared = held.delta.get();
  v.index = &db.reads->index;
  v.versions.snapshot = held.snapshot_version;
  v.versions.shared = held.shared_version;
  return v;
}

// The locks a consistent reading of the layers takes: header before delta
// before snapshot, the order a checkpoint's switch takes them in, so such a
// reading never waits against it.
struct LayerLocks {
  explicit LayerLocks(DbState& db)
      : header(db.file.header_mutex), delta(db.graph.delta_mutex), snapshot(db.graph.snapshot_mutex) {}
  std::shared_lock<std::shared_mutex> header;
  std::shared_lock<std::shared_mutex> delta;
  std::shared_lock<std::shared_mutex> snapshot;
};

// Under LayerLocks: the layers, and the figures that go with them.
HeldLayers hold_layers(DbState& db, DbStats& s) {
  HeldLayers held;
  held.delta = db.graph.hold_delta();
  held.snapshot = db.graph.snapshot;
  // Read under the locks their writers hold while changing the layers.
  held.snapshot_version = db.graph.versions.snapshot.load(std::memory_order_acquire);
  held.shared_version = db.graph.versions.shared.load(std::memory_order_acquire);
  s.snapshot_gen = db.file.header.snapshot_generation;
  if (held.snapshot) {
    s.snapshot_nodes = held.snapshot->node_count();
    s.snapshot_edges = held.snapshot->edge_count();
    s.snapshot_max_node_id = held.snapshot->max_node_id();
  }
  // The nodes a reader sees, kept through the commits (not the delta's
  // entries: a deletion of an id that held no node is one).
  s.delta_nodes_created = held.delta->live.nodes_created;
  s.delta_nodes_deleted = held.delta->live.nodes_deleted;
  // Kept by the delta: no walk of its edge maps.
  s.delta_edges_added = held.delta->added_edge_count;
  s.delta_edges_deleted = held.delta->deleted_edge_count;
  return held;
}

// The edge count, and the snapshot's nodes of a snapshot whose ids are not
// sound: its header counts slots that hold no node for any reader, and the
// figures must be what the reads find. `adopt`: whether the counts made here
// may be handed to the commits (not while the layer locks are held).
void count_layers(DbState& db, const HeldLayers& held, DbStats& s, bool adopt) {
  const GraphView v = view_of(db, held);
  const std::shared_ptr<const SnapshotFacts> facts = snapshot_facts(v);
  if (held.snapshot && !facts->ids_sound) s.snapshot_nodes = facts->nodes;
  // A damaged snapshot's edges are counted from the layers (kept by the
  // listing index while they stand still).
  if (!facts->ids_sound || !facts->edges_sound) {
    s.edge_count = count_edges(v);
    return;
  }
  if (const std::optional<uint64_t> kept = live_edge_count(facts->edges, *held.delta)) {
    s.edge_count = *kept;
    return;
  }
  // Nodes deleted before anything read the snapshot's adjacency wait to
  // have their edges counted (core/view/live_counts.h): counted here, now
  // that the facts above read it, and handed to the commits, which then
  // keep the count from there.
  SharedDelta counted = held.delta->share();
  count_live(held.snapshot.get(), counted);
  s.edge_count = live_edge_count(facts->edges, counted).value_or(0);
  if (adopt) adopt_live_counts(db.graph, held.delta.get(), held.snapshot_version, std::move(counted.live));
}

void let_go(DbState& db, HeldLayers& held) {
  held.snapshot.reset();
  db.graph.release_delta(held.delta);
}

}  // namespace

bool adopt_live_counts(GraphState& graph, const SharedDelta* held, uint64_t snapshot_version, LiveCounts&& counts) {
  std::unique_lock delta(graph.delta_mutex);
  if (&graph.delta() != held || graph.versions.snapshot.load(std::memory_order_acquire) != snapshot_version) {
    return false;
  }
  graph.delta_for_change().live = std::move(counts);
  return true;
}

DbStats collect_db_stats(DbState& db) {
  DbStats s;
  HeldLayers held;
  {
    LayerLocks locks(db);
    held = hold_layers(db, s);
  }
  // The committed state, as a reader without a transaction sees it: from
  // the counts the commits keep, unless the snapshot's arrays disagree
  // with its header (only a damaged file), whose edges are counted, and
  // the edges of deleted nodes no commit has counted yet. Its
  // soundness is checked once per snapshot, which takes long on a large one;
  // so is the count: both with no lock of ours held, so commits go on
  // meanwhile, and with the runtime lock let go, so the embedding program's
  // other threads do too.
  {
    BlockingRegion region;
    count_layers(db, held, s, true);
  }
  let_go(db, held);
  if (db.graph.versions.snapshot.load(std::memory_order_acquire) != held.snapshot_version) {
    // The snapshot was replaced during the count, and its pages were free
    // from then on for the next checkpoint to write over: the count may
    // have read another snapshot's bytes. Taken again, all under the locks,
    // from the state that stands now (a checkpoint beside a count is rare).
    s = DbStats{};
    LayerLocks locks(db);
    held = hold_layers(db, s);
    count_layers(db, held, s, false);
    let_go(db, held);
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
