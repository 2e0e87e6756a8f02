#include "core/maintenance/collect.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/vectors/store_sections.h"

namespace morvid {
namespace {

std::map<uint32_t, std::string> name_map(const NameDictionary& dict) {
  std::map<uint32_t, std::string> out;
  for (auto& [id, name] : dict.entries()) out.emplace_hint(out.end(), id, std::move(name));
  return out;
}

// Applies a delta's property changes: a value sets, a null pointer removes.
void apply_prop_changes(SnapshotProps& props, const PropMap* changes) {
  if (!changes) return;
  for (const auto& [key, value] : *changes) {
    auto it = std::find_if(props.begin(), props.end(), [key](const auto& p) { return p.first == key; });
    if (!value) {
      if (it != props.end()) props.erase(it);
    } else if (it != props.end()) {
      it->second = value->clone();
    } else {
      props.emplace_back(key, value->clone());
    }
  }
}

SnapshotProps values_of(const PropMap* changes) {
  SnapshotProps props;
  if (!changes) return props;
  props.reserve(changes->size());
  for (const auto& [key, value] : *changes) {
    if (value) props.emplace_back(key, value->clone());
  }
  return props;
}

std::vector<uint32_t> sorted_labels(std::vector<uint32_t> labels) {
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

// The delta's view of the snapshot beneath it: which snapshot nodes and edges
// are still live.
struct Layers {
  const SnapshotReader* snapshot;
  const DeltaState& delta;

  // A snapshot node whose stored version is still the live one.
  bool snapshot_node_live(uint64_t id) const {
    return !delta.is_node_deleted(id) && !delta.is_node_created(id);
  }
  bool node_live(uint64_t id) const {
    if (delta.is_node_created(id)) return true;
    return snapshot && !delta.is_node_deleted(id) && snapshot->phys_of_node(id).has_value();
  }
  // Whether the snapshot pass collected this edge.
  bool collected_from_snapshot(uint64_t src, uint32_t etype, uint64_t dst) const {
    if (!snapshot || !snapshot_node_live(src) || !snapshot_node_live(dst)) return false;
    if (delta.is_edge_deleted(src, etype, dst)) return false;
    auto s = snapshot->phys_of_node(src);
    auto d = snapshot->phys_of_node(dst);
    return s && d && snapshot->find_edge(*s, etype, *d).has_value();
  }
};

SnapshotNodeInput snapshot_node(const SnapshotReader& r, uint32_t phys, uint64_t id, const DeltaState& delta) {
  SnapshotNodeInput node;
  node.id = id;
  node.key = r.node_key(phys);
  if (auto props = r.node_props(phys)) node.props = std::move(*props);
  std::vector<uint32_t> labels = r.node_labels(phys).value_or(std::vector<uint32_t>{});
  if (const NodeDelta* nd = delta.node_delta(id)) {
    apply_prop_changes(node.props, nd->props ? &*nd->props : nullptr);
    if (nd->labels_removed) {
      std::erase_if(labels, [&](uint32_t l) { return nd->labels_removed->contains(l); });
    }
    if (nd->labels_added) labels.insert(labels.end(), nd->labels_added->begin(), nd->labels_added->end());
  }
  node.labels = sorted_labels(std::move(labels));
  return node;
}

void collect_snapshot_edges(const SnapshotReader& r, uint32_t phys, uint64_t src, const Layers& layers,
                            std::vector<SnapshotEdgeInput>& edges) {
  SnapshotEdgeIter it = r.out_edges(phys);
  std::optional<std::pair<uint32_t, uint32_t>> previous;
  while (auto e = it.next()) {
    // A range is ordered by (type, destination): a repeat is adjacent.
    const std::pair<uint32_t, uint32_t> here{e->etype, e->dst};
    if (previous == here) continue;
    previous = here;
    auto dst = r.node_id(e->dst);
    if (!dst || !layers.snapshot_node_live(*dst)) continue;
    if (layers.delta.is_edge_deleted(src, e->etype, *dst)) continue;
    SnapshotEdgeInput edge;
    edge.src = src;
    edge.etype = e->etype;
    edge.dst = *dst;
    if (auto props = r.edge_props(e->edge)) edge.props = std::move(*props);
    apply_prop_changes(edge.props, layers.delta.edge_props(EdgeKey{src, e->etype, *dst}));
    edges.push_back(std::move(edge));
  }
}

void collect_snapshot(const Layers& layers, SnapshotInput& in) {
  const SnapshotReader& r = *layers.snapshot;
  const uint64_t count = std::min<uint64_t>(r.node_count(), UINT32_MAX);
  in.nodes.reserve(count + layers.delta.created_nodes.size());
  in.edges.reserve(r.edge_count());
  for (uint64_t p = 0; p < count; ++p) {
    const auto phys = static_cast<uint32_t>(p);
    auto id = r.node_id(phys);
    if (!id || !layers.snapshot_node_live(*id)) continue;
    in.nodes.push_back(snapshot_node(r, phys, *id, layers.delta));
    collect_snapshot_edges(r, phys, *id, layers, in.edges);
  }
}

void collect_delta(const Layers& layers, SnapshotInput& in) {
  const DeltaState& d = layers.delta;
  for (const auto& [id, nd] : d.created_nodes) {
    SnapshotNodeInput node;
    node.id = id;
    node.key = nd.key;
    if (nd.labels_added) node.labels = sorted_labels({nd.labels_added->begin(), nd.labels_added->end()});
    node.props = values_of(nd.props ? &*nd.props : nullptr);
    in.nodes.push_back(std::move(node));
  }
  d.for_each_edge(edge_state::kAdded, [&](uint64_t src, uint32_t etype, uint64_t dst) {
    if (!layers.node_live(src) || !layers.node_live(dst) || layers.collected_from_snapshot(src, etype, dst)) return;
    SnapshotEdgeInput edge;
    edge.src = src;
    edge.etype = etype;
    edge.dst = dst;
    edge.props = values_of(d.edge_props(EdgeKey{src, etype, dst}));
    in.edges.push_back(std::move(edge));
  });
}

// Loads every store still held in the snapshot, then saves all of them.
// Vector-valued properties stay ordinary properties beside them: a store
// keeps its own (normalised) copy of a vector set with set_node_vector, never
// the property, so dropping the property would lose what a read returns.
Result<VectorStoreSections> collect_vector_stores(DbState& db, const SnapshotReader* snapshot) {
  std::optional<SectionBytes> blob;
  if (snapshot) blob = snapshot->section_data(kVectorStoreBlobSection);
  const std::optional<ByteSpan> blob_span = blob ? std::optional<ByteSpan>(blob->bytes) : std::nullopt;
  std::unique_lock stores(db.vector_mutex);
  std::vector<uint32_t> lazy;
  lazy.reserve(db.lazy_vector_stores.size());
  for (const auto& entry : db.lazy_vector_stores) lazy.push_back(entry.first);
  for (uint32_t key : lazy) {
    MORVID_TRY(materialize_vector_store_entry(blob_span, db.vector_stores, db.lazy_vector_stores, key));
  }
  return encode_vector_store_sections(db.vector_stores);
}

}  // namespace

Result<SnapshotInput> collect_snapshot_input(DbState& db) {
  SnapshotInput in;
  std::shared_lock delta(db.delta_mutex);
  in.label_names = name_map(db.names.labels);
  in.etype_names = name_map(db.names.etypes);
  in.propkey_names = name_map(db.names.propkeys);

  std::shared_lock snapshot(db.snapshot_mutex);
  const Layers layers{db.snapshot.get(), db.delta};
  if (layers.snapshot) collect_snapshot(layers, in);
  collect_delta(layers, in);

  in.vector_stores = MORVID_TRY(collect_vector_stores(db, layers.snapshot));
  return in;
}

}  // namespace morvid
