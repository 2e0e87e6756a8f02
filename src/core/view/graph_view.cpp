#include "core/view/graph_view.h"

#include <algorithm>

#include "core/view/version_layer.h"

namespace morvid {
namespace {

template <class Delta>
bool deleted_in(const Delta* layer, uint64_t n) { return layer && layer->is_node_deleted(n); }

// Under MVCC the version chains sit between the transaction's delta and the
// shared delta (core/mvcc/read_context.h): a reader who sees an older version of a
// node or an edge gets its existence from the chain, and then a deletion in
// the shared delta (made after the reader began) no longer hides what lies
// beneath.
ChainVerdict node_chain(const GraphView& v, uint64_t n) { return v.mvcc ? v.mvcc->node(n) : ChainVerdict::None; }
ChainVerdict edge_chain(const GraphView& v, uint64_t s, uint32_t t, uint64_t d) {
  return v.mvcc ? v.mvcc->edge(s, t, d) : ChainVerdict::None;
}
// A reader who sees an older life of an item than the snapshot's record of
// it (deleted and created or added again since) takes nothing of that record.
bool snapshot_record_reborn(const GraphView& v, uint64_t n, ChainVerdict chain) {
  return chain == ChainVerdict::Present && v.mvcc->node_reborn(n);
}

// Where the live version of a node comes from, read top-down. Chain: a node
// only the version chains still show the reader.
enum class Origin : uint8_t { Dead, None, Snapshot, Shared, Tx, Chain };
struct NodeOrigin {
  Origin origin = Origin::None;
  uint32_t phys = 0;
  ChainVerdict chain = ChainVerdict::None;
};

NodeOrigin node_origin(const GraphView& v, uint64_t n) {
  if (v.tx) {
    if (const std::optional<bool> settled = node_settled_by_tx(*v.tx, n)) {
      return {*settled ? Origin::Tx : Origin::Dead};
    }
  }
  const ChainVerdict chain = node_chain(v, n);
  if (chain == ChainVerdict::Absent) return {Origin::Dead, 0, chain};
  if (v.shared) {
    const FoundNode found{v.shared->node_state_of(n)};
    if (found.created()) return {Origin::Shared, 0, chain};
    if (found.deleted() && chain == ChainVerdict::None) return {Origin::Dead};
  }
  if (!snapshot_record_reborn(v, n, chain)) {
    if (auto phys = snapshot_phys(v.snapshot, n)) return {Origin::Snapshot, *phys, chain};
  }
  if (chain == ChainVerdict::Present) return {Origin::Chain, 0, chain};
  return {Origin::None};
}

bool exists(const NodeOrigin& o) { return o.origin != Origin::Dead && o.origin != Origin::None; }

// The chain overlays of a node, the layer between the shared delta and the
// transaction's: every property or label whose chain shows the reader a
// version.
void apply_prop_versions(PropList& props, const std::vector<std::pair<uint32_t, SharedValue>>& versions);

// The delta records of n to apply over its origin, bottom-up; `between` runs
// between the shared record and the transaction's (the chain overlay).
template <typename Fn, typename Between>
void for_each_record_above(const GraphView& v, uint64_t n, Origin origin, Fn&& apply, Between&& between) {
  if (origin == Origin::Tx) return;
  if (origin != Origin::Shared && v.shared) {
    if (const NodeDelta* rec = v.shared->node_delta(n)) apply(*rec);
  }
  between();
  if (v.tx) {
    if (const NodeDelta* rec = v.tx->node_delta(n)) apply(*rec);
  }
}

const NodeDelta* created_record(const GraphView& v, uint64_t n, Origin origin) {
  if (origin == Origin::Tx) return v.tx->node_delta(n);
  if (origin == Origin::Shared) return v.shared->node_delta(n);
  return nullptr;
}

// Lays one (key, value) change over a key-sorted list; a null value deletes.
void overlay_prop(PropList& props, uint32_t key, const PropertyValue* value) {
  auto it = std::lower_bound(props.begin(), props.end(), key, [](const auto& p, uint32_t k) { return p.first < k; });
  const bool present = it != props.end() && it->first == key;
  if (!value) {
    if (present) props.erase(it);
  } else if (present) {
    it->second = *value;
  } else {
    props.emplace(it, key, *value);
  }
}

template <class Changes>
void overlay_props(PropList& props, const Changes& changes) {
  for (const auto& [key, value] : changes) overlay_prop(props, key, value.get());
}

void apply_props(PropList& props, const PropMap& changes) { overlay_props(props, changes); }

void apply_prop_versions(PropList& props, const std::vector<std::pair<uint32_t, SharedValue>>& versions) {
  overlay_props(props, versions);
}

// The (edge type, other end) an adjacency entry names: its sort key.
AdjEntry key_of(const AdjEntry& e) { return e; }
AdjEntry key_of(const VisibleOutEdge& e) { return AdjEntry{e.etype, e.dst}; }

template <class Entry>
Entry entry_of(uint32_t etype, uint64_t other, uint64_t snapshot_edge);
template <>
AdjEntry entry_of<AdjEntry>(uint32_t etype, uint64_t other, uint64_t) {
  return AdjEntry{etype, other};
}
template <>
VisibleOutEdge entry_of<VisibleOutEdge>(uint32_t etype, uint64_t other, uint64_t snapshot_edge) {
  return VisibleOutEdge{etype, other, snapshot_edge};
}

// A list per thread for settle's merge, by entry kind.
template <class Entry>
[[gnu::noinline]] std::vector<Entry>& merge_scratch() {
  thread_local std::vector<Entry> merged;
  return merged;
}

// Makes the three lists [0, a) snapshot, [a, b) shared, [b, end) tx one list
// ascending without repeats. Each but the snapshot's is ascending without
// repeats already (the snapshot's too unless `snapshot_sorted` is false,
// only in a damaged file); of entries naming one edge the lowest layer's is
// kept, so a stored edge keeps its snapshot index.
template <class Entry>
void settle(std::vector<Entry>& out, size_t a, size_t b, bool snapshot_sorted) {
  if (!snapshot_sorted) {
    std::stable_sort(out.begin(), out.end(), [](const Entry& x, const Entry& y) { return key_of(x) < key_of(y); });
    out.erase(std::unique(out.begin(), out.end(), [](const Entry& x, const Entry& y) { return key_of(x) == key_of(y); }),
              out.end());
    return;
  }
  // One merge of the three cursors into a list kept per thread, which then
  // trades places with `out`: neither list is allocated again by a walk.
  std::vector<Entry>& merged = merge_scratch<Entry>();
  merged.clear();
  merged.reserve(out.size());
  size_t at[3] = {0, a, b};
  const size_t end[3] = {a, b, out.size()};
  while (true) {
    int best = -1;
    for (int r = 0; r < 3; ++r) {
      if (at[r] < end[r] && (best < 0 || key_of(out[at[r]]) < key_of(out[at[best]]))) best = r;
    }
    if (best < 0) break;
    const AdjEntry key = key_of(out[at[best]]);
    merged.push_back(out[at[best]]);
    for (int r = 0; r < 3; ++r) {
      if (at[r] < end[r] && key_of(out[at[r]]) == key) ++at[r];
    }
  }
  out.swap(merged);
}

}  // namespace

// ---- gates ----

// The chains count as part of the shared level (they sit just above it): a
// chain verdict is taken at and above Shared, and hides (Absent) or keeps
// (Present) the versions at the snapshot level.
bool node_deleted_above(const GraphView& v, uint64_t n, Layer level) {
  if (level < Layer::Shared) {
    const ChainVerdict chain = node_chain(v, n);
    if (chain == ChainVerdict::Absent) return true;
    if (chain == ChainVerdict::None && deleted_in(v.shared, n)) return true;
    if (snapshot_record_reborn(v, n, chain)) return true;
  }
  return level < Layer::Tx && deleted_in(v.tx, n);
}

bool node_dead_from(const GraphView& v, uint64_t n, Layer level) {
  if (level >= Layer::Tx && v.tx) {
    if (v.tx->any_created() && v.tx->is_node_created(n)) return false;
    if (v.tx->any_deleted() && v.tx->is_node_deleted(n)) return true;
  }
  if (level >= Layer::Shared) {
    if (const ChainVerdict chain = node_chain(v, n); chain != ChainVerdict::None) return chain == ChainVerdict::Absent;
    // Only a deletion kills: a layer that deletes nothing is passed over.
    if (v.shared && v.shared->any_deleted()) {
      if (v.shared->is_node_created(n)) return false;
      if (v.shared->is_node_deleted(n)) return true;
    }
  }
  return false;
}

bool edge_deleted_above(const GraphView& v, uint64_t s, uint32_t t, uint64_t d, Layer level) {
  if (level < Layer::Tx) {
    const ChainVerdict chain = edge_chain(v, s, t, d);
    if (chain == ChainVerdict::Absent) return true;
    if (chain == ChainVerdict::None && level < Layer::Shared && v.shared && v.shared->is_edge_deleted(s, t, d)) {
      return true;
    }
    if (chain == ChainVerdict::Present && level < Layer::Shared && v.mvcc->edge_reborn(EdgeKey{s, t, d})) return true;
  }
  return level < Layer::Tx && v.tx && v.tx->is_edge_deleted(s, t, d);
}

bool edge_only_in_chains(const GraphView& v, uint64_t s, uint32_t t, uint64_t d) {
  if (!v.mvcc || edge_chain(v, s, t, d) != ChainVerdict::Present) return false;
  if (v.tx && v.tx->is_edge_added(s, t, d)) return false;
  return edge_visible_from(v, s, t, d, Layer::Shared) && !edge_visible_beneath(v, s, t, d, Layer::Tx);
}

bool edge_visible_from(const GraphView& v, uint64_t s, uint32_t t, uint64_t d, Layer level) {
  return !node_deleted_above(v, s, level) && !node_deleted_above(v, d, level) && !node_dead_from(v, s, level) &&
         !node_dead_from(v, d, level) && !edge_deleted_above(v, s, t, d, level);
}

bool edge_visible_beneath(const GraphView& v, uint64_t s, uint32_t t, uint64_t d, Layer level) {
  if (level > Layer::Shared && v.shared && v.shared->is_edge_added(s, t, d) &&
      edge_visible_from(v, s, t, d, Layer::Shared)) {
    return true;
  }
  return level > Layer::Snapshot && snapshot_has_edge(v.snapshot, s, t, d) &&
         edge_visible_from(v, s, t, d, Layer::Snapshot);
}

void layer_edges_at(const GraphView& v, uint64_t n, Layer level, std::vector<EdgeTriple>& out) {
  out.clear();
  if (level != Layer::Snapshot) {
    const auto from = [&](const auto* d) {
      if (!d) return;
      std::vector<std::pair<uint32_t, uint64_t>> held;
      d->edges_at(n, true, edge_state::kAdded, held);
      for (const auto& [etype, dst] : held) out.push_back(EdgeTriple{n, etype, dst});
      held.clear();
      d->edges_at(n, false, edge_state::kAdded, held);
      for (const auto& [etype, src] : held) out.push_back(EdgeTriple{src, etype, n});
    };
    if (level == Layer::Tx) {
      from(v.tx);
    } else {
      from(v.shared);
    }
    return;
  }
  const auto phys = snapshot_phys(v.snapshot, n);
  if (!phys) return;
  const SnapshotReader& s = *v.snapshot;
  const auto held_node = [&](uint32_t slot) -> std::optional<uint64_t> {
    auto id = s.node_id(slot);
    if (id && snapshot_phys(v.snapshot, *id) == slot) return id;
    return std::nullopt;
  };
  SnapshotEdgeIter outs = s.out_edges(*phys);
  while (auto e = outs.next()) {
    if (auto dst = held_node(e->dst)) out.push_back(EdgeTriple{n, e->etype, *dst});
  }
  SnapshotInEdgeIter ins = s.in_edges(*phys);
  while (auto e = ins.next()) {
    if (auto src = held_node(e->src)) out.push_back(EdgeTriple{*src, e->etype, n});
  }
}

// ---- single items ----

bool node_exists(const GraphView& v, uint64_t n) { return exists(node_origin(v, n)); }

std::optional<bool> node_settled_by_tx(const TxDelta& tx, uint64_t n) {
  if (const std::optional<bool> created = tx.created_by_column_bounds(n)) {
    return *created ? std::optional<bool>(true) : std::nullopt;
  }
  const FoundNode found = tx.find_node(n);
  if (found.created()) return true;
  if (found.deleted()) return false;
  return std::nullopt;
}

bool edge_exists(const GraphView& v, uint64_t s, uint32_t t, uint64_t d) {
  if (v.tx && v.tx->is_edge_added(s, t, d) && edge_visible_from(v, s, t, d, Layer::Tx)) return true;
  return edge_visible_beneath(v, s, t, d, Layer::Tx) || edge_only_in_chains(v, s, t, d);
}

namespace {

// Whether the reader sees the edge beneath its transaction's own writes: in
// the layers, or under MVCC through its chain alone, also when the
// transaction added the edge again over that older addition (the addition
// then changes nothing the reader sees, its properties included).
bool edge_seen_beneath_tx(const GraphView& v, uint64_t s, uint32_t t, uint64_t d) {
  if (edge_visible_beneath(v, s, t, d, Layer::Tx)) return true;
  return v.mvcc && edge_chain(v, s, t, d) == ChainVerdict::Present && edge_visible_from(v, s, t, d, Layer::Shared);
}

// The parts of one node's state, read from where its version comes from.
std::optional<std::string> key_of(const GraphView& v, uint64_t n, const NodeOrigin& o) {
  // The older version the reader sees carries the key the node had then.
  if (o.chain == ChainVerdict::Present) return v.mvcc->node_key(n);
  switch (o.origin) {
    case Origin::Tx:
    case Origin::Shared: return created_record(v, n, o.origin)->key;
    case Origin::Snapshot: return v.snapshot->node_key(o.phys);
    case Origin::Dead:
    case Origin::None:
    case Origin::Chain: return std::nullopt;
  }
  return std::nullopt;
}

std::vector<uint32_t> labels_of(const GraphView& v, uint64_t n, const NodeOrigin& o) {
  std::vector<uint32_t> labels;
  if (o.origin == Origin::Snapshot) {
    if (auto stored = v.snapshot->node_labels(o.phys)) labels = std::move(*stored);
  } else if (const NodeDelta* rec = created_record(v, n, o.origin); rec && rec->labels_added) {
    labels.assign(rec->labels_added->begin(), rec->labels_added->end());
  }
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  const auto add = [&](uint32_t l) {
    auto it = std::lower_bound(labels.begin(), labels.end(), l);
    if (it == labels.end() || *it != l) labels.insert(it, l);
  };
  for_each_record_above(
      v, n, o.origin,
      [&](const NodeDelta& rec) {
        if (rec.labels_removed) {
          std::erase_if(labels, [&](uint32_t l) { return rec.labels_removed->contains(l); });
        }
        if (rec.labels_added) {
          for (uint32_t l : *rec.labels_added) add(l);
        }
      },
      [&] {
        if (!v.mvcc) return;
        for (const auto& [label, present] : v.mvcc->node_labels(n)) {
          if (present) {
            add(label);
          } else {
            std::erase(labels, label);
          }
        }
      });
  return labels;
}

// Lays a delta's property changes of node n over `props`.
template <class Delta>
void apply_node_props(PropList& props, const Delta& d, uint64_t n) {
  d.for_each_node_prop(n, [&](uint32_t key, const PropertyValue* value) { overlay_prop(props, key, value); });
}

PropList props_of(const GraphView& v, uint64_t n, const NodeOrigin& o) {
  PropList props;
  // The records applied are those for_each_record_above names.
  if (o.origin == Origin::Snapshot) {
    if (auto stored = v.snapshot->node_props(o.phys)) props = std::move(*stored);
  } else if (o.origin == Origin::Tx) {
    apply_node_props(props, *v.tx, n);
  } else if (o.origin == Origin::Shared) {
    apply_node_props(props, *v.shared, n);
  }
  if (o.origin != Origin::Tx) {
    if (o.origin != Origin::Shared && v.shared) apply_node_props(props, *v.shared, n);
    if (v.mvcc) apply_prop_versions(props, v.mvcc->node_props(n));
    if (v.tx) apply_node_props(props, *v.tx, n);
  }
  if (v.mvcc) {
    for (const auto& [key, value] : props) v.mvcc->note_node_prop(n, key);
  }
  return props;
}

}  // namespace

std::optional<std::string> node_key(const GraphView& v, uint64_t n) { return key_of(v, n, node_origin(v, n)); }

std::optional<std::vector<uint32_t>> node_labels(const GraphView& v, uint64_t n) {
  const NodeOrigin o = node_origin(v, n);
  if (!exists(o)) return std::nullopt;
  return labels_of(v, n, o);
}

std::optional<PropList> node_props(const GraphView& v, uint64_t n) {
  const NodeOrigin o = node_origin(v, n);
  if (!exists(o)) return std::nullopt;
  return props_of(v, n, o);
}

bool read_node(const GraphView& v, uint64_t n, NodeState& out) {
  const NodeOrigin o = node_origin(v, n);
  if (!exists(o)) return false;
  out.snapshot_slot = o.origin == Origin::Snapshot ? std::optional<uint32_t>(o.phys) : std::nullopt;
  out.key = key_of(v, n, o);
  out.labels = labels_of(v, n, o);
  out.props = props_of(v, n, o);
  return true;
}

void overlay_prop_changes(PropList& props, const PropMap& changes) { apply_props(props, changes); }

namespace {

std::vector<uint64_t> ascending_unique(std::vector<uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

// What read_node takes from above the snapshot: a creation or deletion in a
// layer (node_origin), a record of changes (for_each_record_above), a chain.
std::optional<std::vector<uint64_t>> nodes_changed_above_snapshot(const GraphView& v) {
  if (v.mvcc) return std::nullopt;
  std::vector<uint64_t> ids;
  const auto changed = [&](const auto* d) {
    if (!d) return;
    d->for_each_created([&](uint64_t id, const NodeDelta&) { ids.push_back(id); });
    d->for_each_deleted([&](uint64_t id) { ids.push_back(id); });
    d->for_each_modified([&](uint64_t id, const NodeDelta&) { ids.push_back(id); });
  };
  changed(v.shared);
  changed(v.tx);
  return ascending_unique(std::move(ids));
}

// What merged_adjacency takes from a layer above the snapshot at a node:
// its added and deleted edges; and what edge_props lays over a stored edge.
std::optional<std::vector<uint64_t>> edge_sources_changed_above_snapshot(const GraphView& v) {
  if (v.mvcc) return std::nullopt;
  std::vector<uint64_t> ids;
  const auto changed = [&](const auto* d, const EdgeRuns* runs) {
    if (!d) return;
    if (runs) {
      // The runs' sources merged: no walk over every edge.
      runs->for_each_source(edge_state::kAdded | edge_state::kDeleted, [&](uint64_t src) { ids.push_back(src); });
    } else {
      for (const uint8_t kind : {edge_state::kAdded, edge_state::kDeleted}) {
        d->for_each_edge(kind, [&](uint64_t src, uint32_t, uint64_t) { ids.push_back(src); });
      }
    }
    d->for_each_edge_props([&](const EdgeKey& e, const PropMap&) { ids.push_back(e.src); });
  };
  changed(v.shared, v.shared ? v.shared->sealed_edges() : nullptr);
  changed(v.tx, nullptr);
  return ascending_unique(std::move(ids));
}

std::optional<PropList> edge_props(const GraphView& v, uint64_t s, uint32_t t, uint64_t d) {
  if (!edge_exists(v, s, t, d)) return std::nullopt;
  PropList props;
  const EdgeKey key{s, t, d};
  // The layers beneath count only while they show the edge themselves: an
  // edge the transaction added where none is visible beneath, or deleted and
  // added again, is a fresh edge with only the properties it set.
  const bool tx_fresh = v.tx && v.tx->is_edge_deleted(s, t, d);
  if (!tx_fresh && edge_seen_beneath_tx(v, s, t, d)) {
    // The snapshot's properties belong to the edge only while no layer above
    // deleted it or one of its end nodes (a node created again starts without
    // edges, an edge added again without properties).
    if (v.snapshot && edge_visible_from(v, s, t, d, Layer::Snapshot)) {
      auto sp = snapshot_phys(v.snapshot, s);
      auto dp = snapshot_phys(v.snapshot, d);
      if (sp && dp) {
        if (auto edge = v.snapshot->find_edge(*sp, t, *dp)) {
          if (auto stored = v.snapshot->edge_props(*edge)) props = std::move(*stored);
        }
      }
    }
    if (v.shared && !node_deleted_above(v, s, Layer::Shared) && !node_deleted_above(v, d, Layer::Shared)) {
      if (const PropMap* changes = v.shared->edge_props(key)) apply_props(props, *changes);
    }
    // The version the reader sees wins over a newer value committed since.
    if (v.mvcc) apply_prop_versions(props, v.mvcc->edge_props(key));
  }
  if (v.tx) {
    if (const PropMap* changes = v.tx->edge_props(key)) apply_props(props, *changes);
  }
  if (v.mvcc) {
    for (const auto& [k, value] : props) v.mvcc->note_edge_prop(s, t, d, k);
  }
  return props;
}

// The point reads walk the same layers as node_labels, node_props and
// edge_props, top-down: the first layer that mentions the item answers.

bool node_has_label(const GraphView& v, uint64_t n, uint32_t label) {
  const NodeOrigin o = node_origin(v, n);
  if (!exists(o)) return false;
  if (v.tx) {
    if (const NodeDelta* rec = v.tx->node_delta(n)) {
      if (rec->labels_removed && rec->labels_removed->contains(label)) return false;
      if (rec->labels_added && rec->labels_added->contains(label)) return true;
    }
    if (o.origin == Origin::Tx) return false;
  }
  if (v.mvcc) {
    if (auto present = v.mvcc->node_label(n, label)) return *present;
  }
  if (v.shared) {
    if (const NodeDelta* rec = v.shared->node_delta(n)) {
      if (rec->labels_removed && rec->labels_removed->contains(label)) return false;
      if (rec->labels_added && rec->labels_added->contains(label)) return true;
    }
    if (o.origin == Origin::Shared) return false;
  }
  if (o.origin != Origin::Snapshot) return false;
  auto labels = v.snapshot->node_labels(o.phys);
  return labels && std::find(labels->begin(), labels->end(), label) != labels->end();
}

namespace {

std::optional<PropertyValue> copy_of(const SharedValue& value) {
  if (!value) return std::nullopt;
  return value->clone();
}

}  // namespace

std::optional<PropertyValue> node_prop(const GraphView& v, uint64_t n, uint32_t propkey) {
  const NodeOrigin o = node_origin(v, n);
  if (!exists(o)) return std::nullopt;
  if (v.tx) {
    if (HeldProp change = v.tx->node_prop(n, propkey); change.held) return std::move(change.value);
    if (o.origin == Origin::Tx) return std::nullopt;
  }
  if (v.mvcc) {
    if (auto value = v.mvcc->node_prop(n, propkey)) return copy_of(*value);
  }
  if (v.shared) {
    if (HeldProp change = v.shared->node_prop(n, propkey); change.held) return std::move(change.value);
    if (o.origin == Origin::Shared) return std::nullopt;
  }
  if (o.origin != Origin::Snapshot) return std::nullopt;
  return v.snapshot->node_prop(o.phys, propkey);
}

std::optional<PropertyValue> edge_prop(const GraphView& v, uint64_t s, uint32_t t, uint64_t d, uint32_t propkey) {
  if (!edge_exists(v, s, t, d)) return std::nullopt;
  const EdgeKey key{s, t, d};
  if (v.tx) {
    if (const SharedValue* value = v.tx->edge_prop(key, propkey)) return copy_of(*value);
    if (v.tx->is_edge_deleted(s, t, d)) return std::nullopt;  // added again here: a fresh edge
  }
  // The layers beneath count only while they show the edge themselves (see
  // edge_props).
  if (!edge_seen_beneath_tx(v, s, t, d)) return std::nullopt;
  if (v.mvcc) {
    if (auto value = v.mvcc->edge_prop(key, propkey)) return copy_of(*value);
  }
  if (v.shared && !node_deleted_above(v, s, Layer::Shared) && !node_deleted_above(v, d, Layer::Shared)) {
    if (const SharedValue* value = v.shared->edge_prop(key, propkey)) return copy_of(*value);
  }
  if (!v.snapshot || !edge_visible_from(v, s, t, d, Layer::Snapshot)) return std::nullopt;
  auto sp = snapshot_phys(v.snapshot, s);
  auto dp = snapshot_phys(v.snapshot, d);
  if (!sp || !dp) return std::nullopt;
  auto edge = v.snapshot->find_edge(*sp, t, *dp);
  if (!edge) return std::nullopt;
  return v.snapshot->edge_prop(*edge, propkey);
}

// ---- adjacency ----

namespace {

// (edge type, the node at the other end), ascending.
using EdgeList = std::vector<std::pair<uint32_t, uint64_t>>;

struct Direction {
  bool out;
};
constexpr Direction kOut{true};
constexpr Direction kIn{false};

// The edges at n a delta holds as `kind` in this direction.
template <class Delta>
void held_at(const Delta* d, uint64_t n, const Direction& dir, uint8_t kind, EdgeList& into) {
  into.clear();
  if (d) d->edges_at(n, dir.out, kind, into);
}

bool contains(const EdgeList& list, uint32_t t, uint64_t other) {
  return !list.empty() && std::binary_search(list.begin(), list.end(), std::pair<uint32_t, uint64_t>{t, other});
}

// Under MVCC: every candidate of every layer, and the edges only the chains
// still show, through the gates one by one; then sorted without repeats.
void adjacency_with_chains(const GraphView& v, uint64_t n, const Direction& dir, std::vector<AdjEntry>& out) {
  const auto edge_of = [&](uint32_t t, uint64_t other) {
    return dir.out ? EdgeTriple{n, t, other} : EdgeTriple{other, t, n};
  };
  const auto keep_if = [&](uint32_t t, uint64_t other, Layer level) {
    const EdgeTriple e = edge_of(t, other);
    if (edge_visible_from(v, e.src, e.etype, e.dst, level)) out.push_back(AdjEntry{t, other});
  };
  if (v.snapshot && !node_deleted_above(v, n, Layer::Snapshot)) {
    if (auto phys = snapshot_phys(v.snapshot, n)) {
      const SnapshotReader& s = *v.snapshot;
      const auto ids = s.section_data(section::kNodeIds);
      const ByteSpan id_bytes = ids ? ids->bytes : ByteSpan();
      const auto keep_phys = [&](uint32_t t, uint32_t other_phys) {
        auto other = u64_at(id_bytes, other_phys);
        if (other && s.slot_holds_node(other_phys, *other)) keep_if(t, *other, Layer::Snapshot);
      };
      if (dir.out) {
        SnapshotEdgeIter it = s.out_edges(*phys);
        while (auto e = it.next()) keep_phys(e->etype, e->dst);
      } else {
        SnapshotInEdgeIter it = s.in_edges(*phys);
        while (auto e = it.next()) keep_phys(e->etype, e->src);
      }
    }
  }
  EdgeList added;
  if (v.shared && !node_deleted_above(v, n, Layer::Shared) && !node_dead_from(v, n, Layer::Shared)) {
    held_at(v.shared, n, dir, edge_state::kAdded, added);
    for (const auto& [t, other] : added) keep_if(t, other, Layer::Shared);
  }
  const std::vector<EdgeKey> chained =
      dir.out ? v.mvcc->edge_chains_from(n) : v.mvcc->edge_chains_to(n);
  for (const EdgeKey& e : chained) {
    if (edge_only_in_chains(v, e.src, e.etype, e.dst)) out.push_back(AdjEntry{e.etype, dir.out ? e.dst : e.src});
  }
  held_at(v.tx, n, dir, edge_state::kAdded, added);
  for (const auto& [t, other] : added) {
    if (!node_dead_from(v, other, Layer::Tx)) out.push_back(AdjEntry{t, other});
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

// Scratch lists kept per thread, since a walk reads one node after another.
// Reached through one call per node: in a shared library each use of a
// thread-local costs a lookup, which the compiler would otherwise repeat.
struct AdjacencyScratch {
  EdgeList shared_added, tx_added, shared_deleted, tx_deleted;
};
[[gnu::noinline]] AdjacencyScratch& adjacency_scratch() {
  thread_local AdjacencyScratch scratch;
  return scratch;
}
const EdgeList kNoEdges;

// Whether the node at an edge's far end is live, by the view's own rule
// without MVCC: only a deletion kills, so a layer that deletes nothing is
// passed over.
struct ViewEnds {
  const GraphView& v;
  bool any_shared_deleted = v.shared && v.shared->any_deleted();
  bool any_tx_deleted = v.tx && v.tx->any_deleted();

  static constexpr bool kTestsSlots = true;  // a slot may hold no node in a damaged file
  bool stored_slot(uint32_t) const { return true; }  // the slot's id is tested next
  bool stored(uint64_t other) const {
    if (any_shared_deleted && v.shared->is_node_deleted(other)) return false;
    return !(any_tx_deleted && v.tx->is_node_deleted(other));
  }
  // Whether shared_added may answer false.
  bool may_hide_added() const { return any_shared_deleted || any_tx_deleted; }
  bool shared_added(uint64_t other) const {
    if (any_tx_deleted && v.tx->is_node_deleted(other)) return false;
    return !(any_shared_deleted && node_dead_from(v, other, Layer::Shared));
  }
  bool tx_added(uint64_t other) const { return !node_dead_from(v, other, Layer::Tx); }
};

// The same answered by a caller's record of live nodes (LiveNodes).
struct NotedEnds {
  const GraphView& v;
  const LiveNodes& live;

  static constexpr bool kTestsSlots = false;  // a noted slot holds its node
  bool stored_slot(uint32_t phys) const { return phys < live.by_slot->size() && (*live.by_slot)[phys]; }
  bool stored(uint64_t) const { return true; }  // its slot said so
  bool by_id(uint64_t id) const {
    if (!live.by_id) return node_exists(v, id);
    return id < live.by_id->size() && (*live.by_id)[id];
  }
  bool may_hide_added() const { return true; }
  bool shared_added(uint64_t other) const { return by_id(other); }
  bool tx_added(uint64_t other) const { return by_id(other); }
};

// Appends the additions the runs hold at n that `keep` keeps. On its own
// and flattened: this loop is where a walk over the delta spends its time,
// and the appends must not stay calls.
template <class Entry, class Keep>
[[gnu::flatten]] void append_added(const EdgeRuns& runs, uint64_t n, bool out_dir, std::vector<Entry>& out,
                                   const Keep& keep) {
  runs.for_each_at(n, out_dir, [&](uint32_t etype, uint64_t other, uint8_t state) {
    if ((state & edge_state::kAdded) && keep(etype, other)) out.push_back(entry_of<Entry>(etype, other, kNoSnapshotEdge));
  });
}

// The deltas' edges merged over the snapshot's, without MVCC; `ends` tells
// whether the node at an edge's other end is live.
template <class Ends, class Entry>
void merged_adjacency(const GraphView& v, uint64_t n, const Direction& dir, const Ends& ends,
                      const std::optional<uint32_t>* known_slot, std::vector<Entry>& out) {
  out.clear();
  const SharedDelta* shared = v.shared;
  const TxDelta* tx = v.tx;
  // Without MVCC only a deleted node is dead: with no layer deleting one
  // (most walks over the delta) n's gates are passed over.
  const bool deletes_nodes = (shared && shared->any_deleted()) || (tx && tx->any_deleted());
  // A caller that knows n's slot has found n live: its gates are not asked again.
  if (deletes_nodes && !known_slot && node_dead_from(v, n, Layer::Tx)) return;
  const bool tx_deletes_n = deletes_nodes && deleted_in(tx, n);
  const bool shared_live =
      shared && !tx_deletes_n && (!deletes_nodes || known_slot || !node_dead_from(v, n, Layer::Shared));
  // The shared delta's additions are read from its runs as they are put in
  // the list, without a list of their own, when the runs hold them all.
  const EdgeRuns* sealed = shared ? shared->sealed_edges() : nullptr;
  const EdgeRuns* shared_runs = shared_live ? sealed : nullptr;
  // The lists below stay empty without a transaction when the shared delta
  // is sealed and deletes no edge: a walk over the runs then skips them.
  const bool reads_lists = tx || (shared && (!sealed || shared->deleted_edge_count != 0));
  AdjacencyScratch* const lists = reads_lists ? &adjacency_scratch() : nullptr;
  if (lists) {
    lists->shared_added.clear();
    if (shared_live && !shared_runs) held_at(shared, n, dir, edge_state::kAdded, lists->shared_added);
    held_at(tx, n, dir, edge_state::kAdded, lists->tx_added);
    held_at(shared, n, dir, edge_state::kDeleted, lists->shared_deleted);
    held_at(tx, n, dir, edge_state::kDeleted, lists->tx_deleted);
  }
  const EdgeList& shared_added = lists ? lists->shared_added : kNoEdges;
  const EdgeList& tx_added = lists ? lists->tx_added : kNoEdges;
  const EdgeList& shared_deleted = lists ? lists->shared_deleted : kNoEdges;
  const EdgeList& tx_deleted = lists ? lists->tx_deleted : kNoEdges;
  const bool any_deleted_edges = !shared_deleted.empty() || !tx_deleted.empty();

  // The list is sized for what it may take and written by index (trimmed at
  // the end): a plain store per edge on this hot path.
  size_t count = 0;
  const auto put = [&](uint32_t etype, uint64_t other, uint64_t snapshot_edge) __attribute__((always_inline)) {
    if (count == out.size()) out.resize(std::max<size_t>(2 * count, 16));
    out[count++] = entry_of<Entry>(etype, other, snapshot_edge);
  };
  const size_t added = shared_added.size() + tx_added.size();

  // Snapshot run, read in place; the snapshot holds n's version only while no
  // delta deleted n.
  bool snapshot_sorted = true;
  std::optional<uint32_t> phys;
  if (known_slot) {
    phys = *known_slot;
  } else if (v.snapshot && !(deletes_nodes && deleted_in(shared, n)) && !tx_deletes_n) {
    phys = snapshot_phys(v.snapshot, n);
  }
  if (phys) {
    const SnapshotReader& s = *v.snapshot;
    const ByteSpan id_bytes = s.section_view(section::kNodeIds).value_or(ByteSpan());
    const bool slots_sound = !Ends::kTestsSlots || s.node_slots_sound();
    uint32_t last_type = 0;
    uint64_t last_other = 0;
    // Inlined in both loops: it runs once per stored edge.
    const auto keep = [&](uint32_t etype, uint32_t other_phys, uint64_t edge) __attribute__((always_inline)) {
      if (!ends.stored_slot(other_phys)) return;
      const auto other = u64_at(id_bytes, other_phys);
      if (!other || (!slots_sound && s.phys_of_node(*other) != other_phys)) return;
      if (!ends.stored(*other)) return;
      if (any_deleted_edges && (contains(shared_deleted, etype, *other) || contains(tx_deleted, etype, *other))) return;
      // A damaged file may hold a range out of order (or a repeat): settled below.
      if (count > 0 && !(last_type < etype || (last_type == etype && last_other < *other))) snapshot_sorted = false;
      last_type = etype;
      last_other = *other;
      put(etype, *other, edge);
    };
    if (dir.out) {
      SnapshotEdgeIter it = s.out_edges(*phys);
      out.resize(it.remaining());
      while (auto e = it.next()) keep(e->etype, e->dst, e->edge);
    } else {
      SnapshotInEdgeIter it = s.in_edges(*phys);
      while (auto e = it.next()) keep(e->etype, e->src, kNoSnapshotEdge);
    }
    out.resize(count);
  }
  const size_t snapshot_end = count;
  // The additions are appended: the list keeps its room from call to call,
  // so a walk seldom grows it, and nothing is stored twice.
  if (added > 0) out.reserve(count + added);
  // The shared delta's additions need a test each only while a layer
  // deletes a node or the transaction deletes an edge.
  const bool test_shared = ends.may_hide_added() || !tx_deleted.empty();
  const auto keep_shared = [&](uint32_t etype, uint64_t other) {
    return ends.shared_added(other) && !contains(tx_deleted, etype, other);
  };
  if (shared_runs) {
    if (test_shared) {
      append_added(*shared_runs, n, dir.out, out, keep_shared);
    } else {
      append_added(*shared_runs, n, dir.out, out, [](uint32_t, uint64_t) { return true; });
    }
  } else {
    for (const auto& [etype, other] : shared_added) {
      if (!test_shared || keep_shared(etype, other)) out.push_back(entry_of<Entry>(etype, other, kNoSnapshotEdge));
    }
  }
  const size_t shared_end = out.size();

  for (const auto& [etype, other] : tx_added) {
    if (ends.tx_added(other)) out.push_back(entry_of<Entry>(etype, other, kNoSnapshotEdge));
  }
  // Most nodes have one run only, already in order.
  if (!snapshot_sorted || (snapshot_end > 0) + (shared_end > snapshot_end) + (out.size() > shared_end) > 1) {
    settle(out, snapshot_end, shared_end, snapshot_sorted);
  }
}

void adjacency_into(const GraphView& v, uint64_t n, const Direction& dir, std::vector<AdjEntry>& out) {
  if (v.mvcc) {
    out.clear();
    if (node_dead_from(v, n, Layer::Tx)) return;
    if (dir.out) {
      v.mvcc->note_neighbors_out(n, std::nullopt);
    } else {
      v.mvcc->note_neighbors_in(n, std::nullopt);
    }
    adjacency_with_chains(v, n, dir, out);
    return;
  }
  merged_adjacency(v, n, dir, ViewEnds{v}, nullptr, out);
}

}  // namespace

void out_edges_into(const GraphView& v, uint64_t n, std::vector<AdjEntry>& out) { adjacency_into(v, n, kOut, out); }
void in_edges_into(const GraphView& v, uint64_t n, std::vector<AdjEntry>& out) { adjacency_into(v, n, kIn, out); }

void visible_out_edges_into(const GraphView& v, uint64_t n, std::vector<VisibleOutEdge>& out,
                            const LiveNodes* live, const std::optional<uint32_t>* known_slot) {
  GraphView plain = v;
  plain.mvcc = nullptr;
  if (live) {
    merged_adjacency(plain, n, kOut, NotedEnds{plain, *live}, known_slot, out);
  } else {
    merged_adjacency(plain, n, kOut, ViewEnds{plain}, known_slot, out);
  }
}

std::vector<AdjEntry> out_edges(const GraphView& v, uint64_t n) {
  std::vector<AdjEntry> out;
  out_edges_into(v, n, out);
  return out;
}

std::vector<AdjEntry> in_edges(const GraphView& v, uint64_t n) {
  std::vector<AdjEntry> out;
  in_edges_into(v, n, out);
  return out;
}

}  // namespace morvid
