#include "core/view/live_counts.h"

#include <algorithm>

#include "core/delta/edge_prop_runs.h"
#include "core/view/graph_view.h"

namespace morvid {
namespace {

// What one node counts for in LiveCounts, by its state in the shared delta.
struct Counted {
  bool created = false;
  bool deleted = false;
};

Counted counted(uint8_t state, bool in_snapshot) {
  const bool deleted = (state & node_state::kDeleted) != 0;
  return Counted{(state & node_state::kCreated) != 0 && (!in_snapshot || deleted), in_snapshot && deleted};
}

bool in_snapshot(const SnapshotReader* snapshot, uint64_t id) { return snapshot_phys(snapshot, id).has_value(); }

// Whether the shared delta hides a snapshot edge (a delta without deletions
// of either kind is asked nothing).
bool hides(const SharedDelta& shared, const EdgeKey& e) {
  if (shared.any_deleted() && (shared.is_node_deleted(e.src) || shared.is_node_deleted(e.dst))) return true;
  return shared.deleted_edge_count != 0 && shared.is_edge_deleted(e.src, e.etype, e.dst);
}

// Appends the snapshot's edges at node id.
void snapshot_edges_at(const SnapshotReader* snapshot, uint64_t id, std::vector<EdgeTriple>& scratch,
                       std::vector<EdgeKey>& into) {
  GraphView beneath;
  beneath.snapshot = snapshot;
  layer_edges_at(beneath, id, Layer::Snapshot, scratch);
  for (const EdgeTriple& e : scratch) into.push_back(EdgeKey{e.src, e.etype, e.dst});
}

void sort_unique(std::vector<EdgeKey>& edges) {
  if (edges.size() < 2) return;
  std::sort(edges.begin(), edges.end(), edge_key_less);
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
}

}  // namespace

LiveCountMerge::LiveCountMerge(const SnapshotReader* snapshot, const SharedDelta& shared, const TxDelta& tx) {
  const uint64_t snapshot_top = snapshot ? snapshot->max_node_id() : 0;
  // Ids from `new_from` up are named by no run of the shared delta (a
  // load's, as a rule, whose ids come above all it holds): asked once.
  uint64_t new_from = UINT64_MAX;
  const auto new_to_delta = [&](uint64_t id) {
    if (shared.open_node_count() != 0) return false;
    if (id >= new_from) return true;
    if (!shared.node_runs().all_below(id)) return false;
    new_from = id;
    return true;
  };
  const auto note = [&](uint64_t id, uint8_t state, bool held) {
    const Counted before = counted(state, held);
    created_before_ += before.created;
    deleted_before_ += before.deleted;
    nodes_.push_back(Node{id, held});
  };
  tx.for_each_created([&](uint64_t id, const NodeDelta&) {
    if (tx.any_deleted() && tx.is_node_deleted(id)) return;  // noted with the deletions
    const bool held = id <= snapshot_top && in_snapshot(snapshot, id);
    // A node made over nothing either layer holds is a created node after.
    if (!held && new_to_delta(id)) {
      ++new_nodes_;
      return;
    }
    note(id, shared.node_state_of(id), held);
  });
  const bool snapshot_edges = snapshot && snapshot->edge_count() != 0;
  std::vector<EdgeTriple> scratch;
  std::vector<EdgeKey> at;
  tx.for_each_deleted([&](uint64_t id) {
    const bool held = id <= snapshot_top && in_snapshot(snapshot, id);
    const uint8_t state = shared.node_state_of(id);
    note(id, state, held);
    // A node deleted here already has its snapshot edges hidden.
    if (!snapshot_edges || !held || (state & node_state::kDeleted)) return;
    at.clear();
    snapshot_edges_at(snapshot, id, scratch, at);
    for (const EdgeKey& e : at) {
      // Asked of the other end only: this one is not deleted.
      const uint64_t other = e.src == id ? e.dst : e.src;
      if (shared.any_deleted() && other != id && shared.is_node_deleted(other)) continue;
      if (shared.deleted_edge_count != 0 && shared.is_edge_deleted(e.src, e.etype, e.dst)) continue;
      exposed_.push_back(e);
    }
  });
  if (snapshot_edges && tx.deleted_edge_count != 0) {
    tx.for_each_edge(edge_state::kDeleted, [&](uint64_t s, uint32_t t, uint64_t d) {
      const EdgeKey e{s, t, d};
      if (snapshot_has_edge(snapshot, s, t, d) && !hides(shared, e)) exposed_.push_back(e);
    });
  }
  sort_unique(exposed_);
}

void LiveCountMerge::finish(SharedDelta& shared) const {
  uint64_t created = new_nodes_, deleted = 0;
  // The nodes deleted now: their snapshot edges are hidden, with no lookup.
  std::vector<uint64_t> now_deleted;
  for (const Node& n : nodes_) {
    const uint8_t state = shared.node_state_of(n.id);
    const Counted after = counted(state, n.in_snapshot);
    created += after.created;
    deleted += after.deleted;
    if (state & node_state::kDeleted) now_deleted.push_back(n.id);
  }
  LiveCounts& live = shared.live;
  live.nodes_created = live.nodes_created + created - created_before_;
  live.nodes_deleted = live.nodes_deleted + deleted - deleted_before_;
  if (exposed_.empty()) return;
  std::sort(now_deleted.begin(), now_deleted.end());
  const auto deleted_now = [&](uint64_t id) { return std::binary_search(now_deleted.begin(), now_deleted.end(), id); };
  for (const EdgeKey& e : exposed_) {
    if (deleted_now(e.src) || deleted_now(e.dst) || hides(shared, e)) ++live.snapshot_edges_hidden;
  }
}

LiveCounts count_live(const SnapshotReader* snapshot, const SharedDelta& shared) {
  LiveCounts c;
  shared.for_each_created([&](uint64_t id, const NodeDelta&) {
    c.nodes_created += counted(shared.node_state_of(id), in_snapshot(snapshot, id)).created;
  });
  std::vector<EdgeTriple> scratch;
  std::vector<EdgeKey> hidden;
  shared.for_each_deleted([&](uint64_t id) {
    if (!counted(shared.node_state_of(id), in_snapshot(snapshot, id)).deleted) return;
    ++c.nodes_deleted;
    snapshot_edges_at(snapshot, id, scratch, hidden);
  });
  shared.for_each_edge(edge_state::kDeleted, [&](uint64_t s, uint32_t t, uint64_t d) {
    if (snapshot_has_edge(snapshot, s, t, d)) hidden.push_back(EdgeKey{s, t, d});
  });
  sort_unique(hidden);
  c.snapshot_edges_hidden = hidden.size();
  return c;
}

uint64_t live_edge_count(uint64_t snapshot_edges, const SharedDelta& shared) {
  return snapshot_edges + shared.added_edge_count - shared.live.snapshot_edges_hidden;
}

}  // namespace morvid
