/*
 * Maintains the shared delta's LiveCounts: nodes it creates and deletes relative to the snapshot,
 * and snapshot edges it hides, by deleting them or an end node. count_live rebuilds these from
 * scratch; LiveCountMerge adjusts them on a merge, first recording the edges a transaction's delta
 * deletes, then in finish applying node state changes and those edges to shared.live. Hidden edges
 * go through a HiddenEdges made on first need, whose walk may stop at a budget and leave nodes
 * uncounted; live_edge_count then gives no answer.
 */
#include "core/view/live_counts.h"

#include <memory>

#include "core/delta/hidden_edges.h"
#include "core/view/graph_view.h"

namespace morvid {
namespace {

// What one node counts for in LiveCounts, by its state in the shared delta.
struct Counted {
  bool created = false;
  bool deleted = false;
};

// Creation counts for a node new to the snapshot, or for a snapshot node deleted and created
// again; deletion counts only for snapshot nodes. For example, created|deleted on a snapshot node
// gives {1, 1}; deleted alone on a node outside the snapshot gives {0, 0}.
Counted counted(uint8_t state, bool in_snapshot) {
  const bool deleted = (state & node_state::kDeleted) != 0;
  return Counted{(state & node_state::kCreated) != 0 && (!in_snapshot || deleted), in_snapshot && deleted};
}

// A snapshot without edges needs no hidden-edge bookkeeping.
bool counts_edges(const SnapshotReader* snapshot) { return snapshot && snapshot->edge_count() != 0; }

HiddenEdges& hidden_of(const SnapshotReader& snapshot, LiveCounts& live) {
  // Sized by the snapshot's node count.
  if (!live.hidden) live.hidden = std::make_shared<HiddenEdges>(snapshot.node_count());
  return *live.hidden;
}

// Counts a deleted edge of the snapshot (as the shared delta holds it).
void note_deleted_edge(const SnapshotReader& snapshot, LiveCounts& live, const EdgeKey& e) {
  const auto src = snapshot.phys_of_node(e.src);
  const auto dst = snapshot.phys_of_node(e.dst);
  // Only edges whose both ends the snapshot holds are noted; what note_edge returns is added to
  // the hidden count.
  if (src && dst) live.snapshot_edges_hidden += hidden_of(snapshot, live).note_edge(e, *src, *dst);
}

}  // namespace

LiveCountMerge::LiveCountMerge(const SnapshotReader* snapshot, const TxDelta& tx) : snapshot_(snapshot) {
  if (counts_edges(snapshot) && tx.deleted_edge_count != 0) {
    tx.for_each_edge(edge_state::kDeleted,
                     [&](uint64_t s, uint32_t t, uint64_t d) { deleted_edges_.push_back(EdgeKey{s, t, d}); });
  }
}

void LiveCountMerge::finish(SharedDelta& shared, uint64_t walk_budget) const {
  LiveCounts& live = shared.live;
  // Ids above the snapshot's largest skip the id map search.
  const uint64_t snapshot_top = snapshot_ ? snapshot_->max_node_id() : 0;
  const bool edges = counts_edges(snapshot_);
  // Nodes taken over as new were named by neither layer.
  uint64_t created = merged_.taken_new, deleted = 0, created_before = 0, deleted_before = 0;
  size_t newly_deleted = 0;
  for (const NodeStateChange& c : merged_.changed) {
    const std::optional<uint32_t> slot = c.id <= snapshot_top ? snapshot_phys(snapshot_, c.id) : std::nullopt;
    const Counted before = counted(c.before, slot.has_value());
    const Counted after = counted(c.after, slot.has_value());
    // Totals move by after minus before: a snapshot node going from no state to deleted adds one
    // to nodes_deleted.
    created += after.created;
    deleted += after.deleted;
    created_before += before.created;
    deleted_before += before.deleted;
    // Its edges are hidden from now on, those hidden already aside.
    if (edges && after.deleted && !before.deleted) {
      // after.deleted implies the node is in the snapshot, so the slot is set.
      hidden_of(*snapshot_, live).note_node(*slot);
      ++newly_deleted;
    }
  }
  live.nodes_created = live.nodes_created + created - created_before;
  live.nodes_deleted = live.nodes_deleted + deleted - deleted_before;
  if (!edges) return;
  // The delta holds an edge as deleted only while it is the snapshot's and
  // visible beneath: counted unless it was already.
  for (const EdgeKey& e : deleted_edges_) {
    // Only edges the shared delta still holds as deleted after the merge are noted.
    if (shared.is_edge_deleted(e.src, e.etype, e.dst)) note_deleted_edge(*snapshot_, live, e);
  }
  if (!live.hidden) return;
  // Walks at most walk_budget; the nodes left over are recorded as uncounted.
  live.snapshot_edges_hidden += live.hidden->walk(*snapshot_, newly_deleted, walk_budget, false);
  live.nodes_uncounted = live.hidden->unwalked();
}

void count_live(const SnapshotReader* snapshot, SharedDelta& shared) {
  LiveCounts c;
  const auto slot_of = [&](uint64_t id) { return snapshot_phys(snapshot, id); };
  shared.for_each_created([&](uint64_t id, const NodeDelta&) {
    c.nodes_created += counted(shared.node_state_of(id), slot_of(id).has_value()).created;
  });
  const bool edges = counts_edges(snapshot);
  shared.for_each_deleted([&](uint64_t id) {
    const std::optional<uint32_t> slot = slot_of(id);
    if (!counted(shared.node_state_of(id), slot.has_value()).deleted) return;
    ++c.nodes_deleted;
    if (edges) hidden_of(*snapshot, c).note_node(*slot);
  });
  if (edges) {
    shared.for_each_edge(edge_state::kDeleted,
                         [&](uint64_t s, uint32_t t, uint64_t d) { note_deleted_edge(*snapshot, c, EdgeKey{s, t, d}); });
  }
  if (c.hidden) c.snapshot_edges_hidden += c.hidden->walk(*snapshot, c.hidden->unwalked(), 0, true);
  shared.live = std::move(c);
}

std::optional<uint64_t> live_edge_count(uint64_t snapshot_edges, const SharedDelta& shared) {
  // Nodes still unwalked leave the hidden count incomplete.
  if (shared.live.nodes_uncounted != 0) return std::nullopt;
  // For example, 10 snapshot edges, 3 added and 2 hidden give 11.
  return snapshot_edges + shared.added_edge_count - shared.live.snapshot_edges_hidden;
}

}  // namespace morvid
