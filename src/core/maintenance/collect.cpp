#include "core/maintenance/collect.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/vectors/store_sections.h"
#include "core/view/graph_view.h"

namespace morvid {
namespace {

std::map<uint32_t, std::string> name_map(const NameDictionary& dict) {
  std::map<uint32_t, std::string> out;
  for (auto& [id, name] : dict.entries()) out.emplace_hint(out.end(), id, std::move(name));
  return out;
}

// Lays a delta's property changes over an edge's properties, as a read does.
void apply_changes(SnapshotProps& props, const PropMap* changes) {
  if (changes) overlay_prop_changes(props, *changes);
}

// The live graph in id order: the snapshot's nodes and edges merged with the
// delta's, one node or the out-edges of one node at a time.
class LiveGraphSource {
 public:
  LiveGraphSource(const SnapshotReader* snapshot, const DeltaState& delta) : snapshot_(snapshot), delta_(delta) {
    view_.snapshot = snapshot;
    view_.shared = &delta;
    snapshot_count_ = snapshot ? std::min<uint64_t>(snapshot->node_count(), UINT32_MAX) : 0;
    stored_live_.assign(snapshot_count_, false);
    created_.reserve(delta.created_nodes.size());
    for (const auto& entry : delta.created_nodes) created_.push_back(entry.first);
    std::sort(created_.begin(), created_.end());
  }

  // The node pass reads each node through the view: what is collected is
  // what a read of the node returns.
  SnapshotNodeInput* next_node() {
    const std::optional<LiveNode> live = next_live(node_walk_, false);
    if (!live) return nullptr;
    note_live(*live);
    NodeState& state = live->phys ? pending_state_ : created_state_;
    SnapshotNodeInput& node = node_;
    node.id = live->id;
    node.key = std::move(state.key);
    node.labels = std::move(state.labels);
    node.props = std::move(state.props);
    return &node;
  }

  SnapshotEdgeInput* next_edge() {
    while (edge_at_ == edge_count_) {
      const std::optional<LiveNode> live = next_live(edge_walk_, true);
      if (!live) return nullptr;
      gather_out_edges(*live);
    }
    return &edges_[edge_at_++];
  }

 private:
  // A live node: its id, and its phys when its live version is the snapshot's.
  struct LiveNode {
    uint64_t id;
    std::optional<uint32_t> phys;
  };
  // A pass over the live node ids in ascending order.
  struct Walk {
    uint64_t phys = 0;  // the next snapshot node to look at
    size_t created = 0;  // the next created node
    std::optional<uint64_t> pending;  // the id of the snapshot node at `phys`, when live
  };

  bool node_live(uint64_t id) const {
    if (live_ids_known_) return id < live_ids_.size() && live_ids_[id];
    return node_exists(view_, id);
  }

  // The node pass records which nodes are live, so that the edge pass tests
  // an edge's destination without asking the delta: by phys for the
  // snapshot's nodes, and by id while the ids are dense enough for a bitmap.
  void note_live(const LiveNode& live) {
    if (live.phys) stored_live_[*live.phys] = true;
    ++live_count_;
    if (!live_ids_known_) return;
    if (live.id >= 64 * live_count_ + (uint64_t{1} << 16)) {
      live_ids_known_ = false;
      live_ids_ = {};
      return;
    }
    live_ids_.resize(live.id + 1);
    live_ids_[live.id] = true;
  }

  // The next live node of a walk; `noted`: the node pass is over, so
  // stored_live_ tells which snapshot nodes are live. In the node pass a
  // snapshot slot is live when the view shows its node's version from that
  // very slot (pending_state_ then holds the node), and a created node's
  // state is read into created_state_.
  std::optional<LiveNode> next_live(Walk& w, bool noted) {
    while (!w.pending && w.phys < snapshot_count_) {
      const bool live = !noted || stored_live_[w.phys];
      const auto id = live ? snapshot_->node_id(static_cast<uint32_t>(w.phys)) : std::nullopt;
      if (id && (noted || (read_node(view_, *id, pending_state_) && pending_state_.snapshot_slot == w.phys))) {
        w.pending = id;
      } else {
        ++w.phys;
      }
    }
    while (true) {
      const bool created = w.created < created_.size();
      if (w.pending && (!created || *w.pending < created_[w.created])) {
        const LiveNode live{*w.pending, static_cast<uint32_t>(w.phys++)};
        w.pending.reset();
        return live;
      }
      if (!created) return std::nullopt;
      const uint64_t id = created_[w.created++];
      if (noted || read_node(view_, id, created_state_)) return LiveNode{id, std::nullopt};
    }
  }

  SnapshotEdgeInput& push_edge(uint64_t src, uint32_t etype, uint64_t dst) {
    if (edge_count_ == edges_.size()) edges_.emplace_back();
    SnapshotEdgeInput& edge = edges_[edge_count_++];
    edge.src = src;
    edge.etype = etype;
    edge.dst = dst;
    edge.props.clear();
    return edge;
  }

  void push_added_edge(uint64_t src, const std::pair<uint32_t, uint64_t>& target) {
    if (!node_live(target.second)) return;
    SnapshotEdgeInput& edge = push_edge(src, target.first, target.second);
    apply_changes(edge.props, delta_.edge_props(EdgeKey{src, target.first, target.second}));
  }

  // The out-edges of one live node in (edge type, destination id) order: the
  // snapshot's (when its version is the live one) merged with the delta's.
  void gather_out_edges(const LiveNode& live) {
    edge_count_ = 0;
    edge_at_ = 0;
    const uint64_t src = live.id;
    added_.clear();
    delta_.edges_at(src, true, edge_state::kAdded, added_);
    auto next_added = added_.cbegin();
    const auto added_left = [&] { return next_added != added_.cend(); };
    if (live.phys) {
      deleted_.clear();
      delta_.edges_at(src, true, edge_state::kDeleted, deleted_);
      const bool props_changed = !delta_.edge_prop_changes.empty();
      const SnapshotReader& r = *snapshot_;
      SnapshotEdgeIter it = r.out_edges(*live.phys);
      std::optional<std::pair<uint32_t, uint32_t>> previous;
      while (auto e = it.next()) {
        // A range is ordered by (type, destination): a repeat is adjacent.
        const std::pair<uint32_t, uint32_t> stored{e->etype, e->dst};
        if (previous == stored) continue;
        previous = stored;
        if (e->dst >= stored_live_.size() || !stored_live_[e->dst]) continue;
        const auto dst = r.node_id(e->dst);
        if (!dst) continue;
        const std::pair<uint32_t, uint64_t> here{e->etype, *dst};
        if (!deleted_.empty() && std::binary_search(deleted_.begin(), deleted_.end(), here)) continue;
        for (; added_left() && *next_added < here; ++next_added) push_added_edge(src, *next_added);
        if (added_left() && *next_added == here) ++next_added;  // the snapshot's copy is this edge
        SnapshotEdgeInput& edge = push_edge(src, e->etype, *dst);
        if (auto props = r.edge_props(e->edge)) edge.props = std::move(*props);
        if (props_changed) apply_changes(edge.props, delta_.edge_props(EdgeKey{src, e->etype, *dst}));
      }
    }
    for (; added_left(); ++next_added) push_added_edge(src, *next_added);
  }

  const SnapshotReader* snapshot_;
  const DeltaState& delta_;
  GraphView view_;  // the snapshot with the shared delta over it
  NodeState pending_state_, created_state_;
  uint64_t snapshot_count_ = 0;
  std::vector<uint64_t> created_;  // the created nodes' ids, ascending
  std::vector<bool> stored_live_;  // by snapshot phys: the stored version is the live one
  std::vector<bool> live_ids_;     // by id, while live_ids_known_
  bool live_ids_known_ = true;
  uint64_t live_count_ = 0;
  Walk node_walk_, edge_walk_;
  SnapshotNodeInput node_;
  std::vector<SnapshotEdgeInput> edges_;  // the out-edges of one node, [0, edge_count_) in use
  // The delta's edges of that node held as added and as deleted, ascending.
  std::vector<std::pair<uint32_t, uint64_t>> added_, deleted_;
  size_t edge_count_ = 0;
  size_t edge_at_ = 0;
};

// Loads every store still held in the snapshot, then saves all of them.
// Vector-valued properties stay ordinary properties beside them: a store
// keeps its own (normalised) copy of a vector set with set_node_vector, never
// the property, so dropping the property would lose what a read returns.
Result<VectorStoreSections> collect_vector_stores(DbState& db, const SnapshotReader* snapshot) {
  std::optional<SectionBytes> blob;
  if (snapshot) blob = snapshot->section_data(kVectorStoreBlobSection);
  const std::optional<ByteSpan> blob_span = blob ? std::optional<ByteSpan>(blob->bytes) : std::nullopt;
  std::unique_lock stores(db.vectors.vector_mutex);
  std::vector<uint32_t> lazy;
  lazy.reserve(db.vectors.lazy_vector_stores.size());
  for (const auto& entry : db.vectors.lazy_vector_stores) lazy.push_back(entry.first);
  for (uint32_t key : lazy) {
    MORVID_TRY(materialize_vector_store_entry(blob_span, db.vectors.vector_stores, db.vectors.lazy_vector_stores, key));
  }
  return encode_vector_store_sections(db.vectors.vector_stores);
}

}  // namespace

Result<SnapshotImage> build_live_snapshot(DbState& db, SnapshotMeta meta) {
  std::shared_lock delta(db.graph.delta_mutex);
  meta.label_names = name_map(db.names.labels);
  meta.etype_names = name_map(db.names.etypes);
  meta.propkey_names = name_map(db.names.propkeys);

  std::shared_lock snapshot(db.graph.snapshot_mutex);
  meta.vector_stores = MORVID_TRY(collect_vector_stores(db, db.graph.snapshot.get()));
  LiveGraphSource live(db.graph.snapshot.get(), db.graph.delta);
  SnapshotSource source;
  source.next_node = [&] { return live.next_node(); };
  source.next_edge = [&] {
    SnapshotEdgeInput* edge = live.next_edge();
    if (!edge && delta.owns_lock()) {
      // Everything is pulled: the writer lays out the sections without them.
      snapshot.unlock();
      delta.unlock();
    }
    return edge;
  };
  return build_snapshot(meta, source);
}

}  // namespace morvid
