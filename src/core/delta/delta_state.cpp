#include "core/delta/delta_state.h"

#include <algorithm>
#include <utility>

namespace morvid {
namespace {

bool set_contains(const std::unordered_map<uint64_t, EdgeSet>& map, uint64_t node, uint32_t etype, uint64_t other) {
  auto it = map.find(node);
  return it != map.end() && it->second.contains({etype, other});
}

// Returns whether the edge was new.
bool set_insert(std::unordered_map<uint64_t, EdgeSet>& map, uint64_t node, uint32_t etype, uint64_t other) {
  return map[node].emplace(etype, other).second;
}

// Removes (etype, other) from the set under node, dropping the set when it
// empties. Returns whether it was there.
bool set_erase(std::unordered_map<uint64_t, EdgeSet>& map, uint64_t node, uint32_t etype, uint64_t other) {
  auto it = map.find(node);
  if (it == map.end()) return false;
  bool erased = it->second.erase({etype, other}) != 0;
  if (it->second.empty()) map.erase(it);
  return erased;
}

}  // namespace

// ---- lookups ----

const NodeDelta* DeltaState::node_delta(uint64_t id) const {
  if (auto it = created_nodes.find(id); it != created_nodes.end()) return &it->second;
  if (auto it = modified_nodes.find(id); it != modified_nodes.end()) return &it->second;
  return nullptr;
}

const LabelSet* DeltaState::added_labels(uint64_t id) const {
  const NodeDelta* rec = node_delta(id);
  return rec && rec->labels_added ? &*rec->labels_added : nullptr;
}

bool DeltaState::is_label_added(uint64_t id, uint32_t label) const {
  const LabelSet* set = added_labels(id);
  return set && set->contains(label);
}

bool DeltaState::is_label_removed(uint64_t id, uint32_t label) const {
  auto it = modified_nodes.find(id);
  return it != modified_nodes.end() && it->second.labels_removed && it->second.labels_removed->contains(label);
}

const SharedValue* DeltaState::node_prop(uint64_t id, uint32_t propkey) const {
  const NodeDelta* rec = node_delta(id);
  if (!rec || !rec->props) return nullptr;
  auto it = rec->props->find(propkey);
  return it == rec->props->end() ? nullptr : &it->second;
}

bool DeltaState::is_edge_added(uint64_t src, uint32_t etype, uint64_t dst) const {
  return set_contains(out_edges_added, src, etype, dst);
}

bool DeltaState::is_edge_deleted(uint64_t src, uint32_t etype, uint64_t dst) const {
  return set_contains(out_edges_deleted, src, etype, dst);
}

const PropMap* DeltaState::edge_props(const EdgeKey& e) const {
  auto it = edge_prop_changes.find(e);
  return it == edge_prop_changes.end() ? nullptr : &it->second;
}

const SharedValue* DeltaState::edge_prop(const EdgeKey& e, uint32_t propkey) const {
  const PropMap* props = edge_props(e);
  if (!props) return nullptr;
  auto it = props->find(propkey);
  return it == props->end() ? nullptr : &it->second;
}

const SharedVector* DeltaState::pending_vector(uint64_t node, uint32_t propkey) const {
  auto it = pending_vectors.find(NodeVectorKey{node, propkey});
  return it == pending_vectors.end() ? nullptr : &it->second;
}

bool DeltaState::empty() const {
  return created_nodes.empty() && deleted_nodes.empty() && modified_nodes.empty() && out_edges_added.empty() &&
         out_edges_deleted.empty() && in_edges_added.empty() && in_edges_deleted.empty() &&
         edge_prop_changes.empty() && new_labels.empty() && new_etypes.empty() && new_propkeys.empty() &&
         key_index.empty() && pending_vectors.empty();
}

// ---- nodes ----

void DeltaState::create_node(uint64_t id, std::optional<std::string> key) {
  if (key && key->empty()) key.reset();  // the log cannot tell "" from no key
  NodeDelta& rec = created_nodes[id];
  if (rec.key) unindex_key(id, *rec.key);
  rec = NodeDelta{};
  if (key) {
    index_key(id, *key);
    rec.key = std::move(key);
  }
  modified_nodes.erase(id);
}

void DeltaState::index_key(uint64_t id, const std::string& key) {
  auto [it, inserted] = key_index.try_emplace(key, id);
  if (inserted || it->second == id) return;
  // A second holder: all of them are kept, and the index names the lowest.
  auto& holders = duplicate_keys_[key];
  holders.insert(it->second);
  holders.insert(id);
  it->second = *holders.begin();
}

void DeltaState::unindex_key(uint64_t id, const std::string& key) {
  auto it = key_index.find(key);
  if (it == key_index.end()) return;
  auto dup = duplicate_keys_.find(key);
  if (dup == duplicate_keys_.end()) {
    if (it->second == id) key_index.erase(it);
    return;
  }
  dup->second.erase(id);
  it->second = *dup->second.begin();
  if (dup->second.size() == 1) duplicate_keys_.erase(dup);
}

const std::set<uint64_t>* DeltaState::key_holders(std::string_view key) const {
  auto it = duplicate_keys_.find(key);
  return it == duplicate_keys_.end() ? nullptr : &it->second;
}

void DeltaState::reserve_created(size_t nodes, size_t keys) {
  created_nodes.reserve(created_nodes.size() + nodes);
  if (keys != 0) key_index.reserve(key_index.size() + keys);
}

void DeltaState::delete_node(uint64_t id) {
  auto it = created_nodes.find(id);
  if (it != created_nodes.end()) {
    if (it->second.key) unindex_key(id, *it->second.key);  // other holders keep the key
    created_nodes.erase(it);
  } else {
    deleted_nodes.insert(id);
    modified_nodes.erase(id);
  }
  drop_added_edges_at(id);
  drop_edge_props_at(id);
  drop_pending_vectors_at(id);
  vector_dropped_nodes.insert(id);
}

void DeltaState::drop_pending_vectors_at(uint64_t id) {
  auto it = pending_vector_keys_at_.find(id);
  if (it == pending_vector_keys_at_.end()) return;
  for (uint32_t propkey : it->second) pending_vectors.erase(NodeVectorKey{id, propkey});
  pending_vector_keys_at_.erase(it);
}

void DeltaState::drop_added_edges_at(uint64_t id) {
  if (auto out = out_edges_added.find(id); out != out_edges_added.end()) {
    for (const auto& [etype, dst] : out->second) {
      if (dst != id) set_erase(in_edges_added, dst, etype, id);
    }
    added_edge_count -= out->second.size();
    out_edges_added.erase(out);
  }
  if (auto in = in_edges_added.find(id); in != in_edges_added.end()) {
    for (const auto& [etype, src] : in->second) {
      if (src != id && set_erase(out_edges_added, src, etype, id)) --added_edge_count;
    }
    in_edges_added.erase(in);
  }
}

void DeltaState::drop_edge_props_at(uint64_t id) {
  auto it = edge_props_at_.find(id);
  if (it == edge_props_at_.end()) return;
  for (const EdgeKey& e : it->second) edge_prop_changes.erase(e);
  edge_props_at_.erase(it);
}

NodeDelta* DeltaState::record_for_change(uint64_t id) {
  if (auto it = created_nodes.find(id); it != created_nodes.end()) return &it->second;
  if (deleted_nodes.contains(id)) return nullptr;
  return &modified_nodes[id];
}

void DeltaState::add_node_label(uint64_t id, uint32_t label) {
  NodeDelta* rec = record_for_change(id);
  if (!rec) return;
  if (rec->labels_removed) rec->labels_removed->erase(label);
  if (!rec->labels_added) rec->labels_added.emplace();
  rec->labels_added->insert(label);
}

void DeltaState::remove_node_label(uint64_t id, uint32_t label) {
  NodeDelta* rec = record_for_change(id);
  if (!rec) return;
  if (rec->labels_added) rec->labels_added->erase(label);
  if (created_nodes.contains(id)) return;  // a created node only has its current label set
  if (!rec->labels_removed) rec->labels_removed.emplace();
  rec->labels_removed->insert(label);
}

void DeltaState::set_node_prop(uint64_t id, uint32_t propkey, SharedValue value) {
  NodeDelta* rec = record_for_change(id);
  if (!rec) return;
  if (!rec->props) rec->props.emplace();
  rec->props->insert_or_assign(propkey, std::move(value));
}

void DeltaState::delete_node_prop(uint64_t id, uint32_t propkey) { set_node_prop(id, propkey, nullptr); }

// ---- edges ----

void DeltaState::add_edge(uint64_t src, uint32_t etype, uint64_t dst, bool in_base) {
  if (!settle_added_edge(src, etype, dst, in_base)) return;
  if (set_insert(out_edges_added, src, etype, dst)) ++added_edge_count;
  set_insert(in_edges_added, dst, etype, src);
}

bool DeltaState::settle_added_edge(uint64_t src, uint32_t etype, uint64_t dst, bool in_base) const {
  if (is_node_dead(src) || is_node_dead(dst)) return false;
  if (is_edge_added(src, etype, dst)) return false;
  // Deleted here: the edge comes back as a fresh one, the deletion still
  // hiding the version beneath with its properties.
  if (is_edge_deleted(src, etype, dst)) return true;
  const bool hidden = is_node_deleted(src) || is_node_deleted(dst);
  return !in_base || hidden;  // visible beneath: no second copy here
}

void DeltaState::forget_deleted_edge(uint64_t src, uint32_t etype, uint64_t dst) {
  if (set_erase(out_edges_deleted, src, etype, dst)) {
    set_erase(in_edges_deleted, dst, etype, src);
    --deleted_edge_count;
  }
}

void DeltaState::drop_added_edge(uint64_t src, uint32_t etype, uint64_t dst) {
  if (set_erase(out_edges_added, src, etype, dst)) {
    set_erase(in_edges_added, dst, etype, src);
    --added_edge_count;
  }
}

void DeltaState::delete_edge(uint64_t src, uint32_t etype, uint64_t dst, bool in_base) {
  drop_added_edge(src, etype, dst);
  edge_prop_changes.erase(EdgeKey{src, etype, dst});
  const bool hidden = is_node_deleted(src) || is_node_deleted(dst);
  if (!in_base || hidden) return;
  if (set_insert(out_edges_deleted, src, etype, dst)) ++deleted_edge_count;
  set_insert(in_edges_deleted, dst, etype, src);
}

void DeltaState::note_edge_added(uint64_t src, uint32_t etype, uint64_t dst) {
  if (is_node_dead(src) || is_node_dead(dst)) return;
  if (set_insert(out_edges_added, src, etype, dst)) ++added_edge_count;
  set_insert(in_edges_added, dst, etype, src);
}

namespace {

// Orders the edges by one of their endpoints, stably: a radix sort on the
// bits in which those ids differ, eleven bits a pass (two passes for ids
// below four million).
template <typename NodeOf>
void group_by_node(std::vector<EdgeKey>& edges, std::vector<EdgeKey>& spare, NodeOf node_of) {
  uint64_t any = 0;
  uint64_t all = ~uint64_t{0};
  for (const EdgeKey& e : edges) {
    any |= node_of(e);
    all &= node_of(e);
  }
  const uint64_t varying = any ^ all;
  constexpr int kBits = 11;
  constexpr size_t kBuckets = size_t{1} << kBits;
  std::vector<size_t> start(kBuckets);
  spare.resize(edges.size());
  for (int shift = 0; shift < 64; shift += kBits) {
    if (((varying >> shift) & (kBuckets - 1)) == 0) continue;
    std::fill(start.begin(), start.end(), 0);
    for (const EdgeKey& e : edges) ++start[(node_of(e) >> shift) & (kBuckets - 1)];
    size_t at = 0;
    for (size_t& s : start) at += std::exchange(s, at);
    for (const EdgeKey& e : edges) spare[start[(node_of(e) >> shift) & (kBuckets - 1)]++] = e;
    edges.swap(spare);
  }
}

// Inserts the (etype, other) pairs of `edges`, grouped by node, into the
// sets under their node; returns how many were new.
template <typename NodeOf, typename OtherOf>
uint64_t insert_grouped(std::unordered_map<uint64_t, EdgeSet>& map, std::span<const EdgeKey> edges, NodeOf node_of,
                        OtherOf other_of) {
  uint64_t added = 0;
  for (size_t i = 0; i < edges.size();) {
    const uint64_t node = node_of(edges[i]);
    EdgeSet& set = map[node];
    const size_t before = set.size();
    // A pair above all the set holds goes in at the end in constant time;
    // another finds its place as an unhinted insertion would.
    for (; i < edges.size() && node_of(edges[i]) == node; ++i) {
      set.emplace_hint(set.end(), edges[i].etype, other_of(edges[i]));
    }
    added += set.size() - before;
  }
  return added;
}

}  // namespace

void DeltaState::note_edges_added(std::span<const EdgeKey> edges) {
  std::vector<EdgeKey> live;
  live.reserve(edges.size());
  for (const EdgeKey& e : edges) {
    if (!deleted_nodes.empty() && (is_node_dead(e.src) || is_node_dead(e.dst))) continue;
    live.push_back(e);
  }
  const auto src_of = [](const EdgeKey& e) { return e.src; };
  const auto dst_of = [](const EdgeKey& e) { return e.dst; };
  std::vector<EdgeKey> spare;
  group_by_node(live, spare, src_of);
  added_edge_count += insert_grouped(out_edges_added, live, src_of, dst_of);
  group_by_node(live, spare, dst_of);
  insert_grouped(in_edges_added, live, dst_of, src_of);
}

void DeltaState::note_edge_deleted(uint64_t src, uint32_t etype, uint64_t dst) { delete_edge(src, etype, dst, true); }

bool DeltaState::edge_visible(uint64_t src, uint32_t etype, uint64_t dst, bool in_base) const {
  if (is_node_dead(src) || is_node_dead(dst)) return false;
  if (is_edge_added(src, etype, dst)) return true;
  if (is_edge_deleted(src, etype, dst) || is_node_deleted(src) || is_node_deleted(dst)) return false;
  return in_base;
}

void DeltaState::drop_props_of_absent_edges(std::span<const EdgeKey> edges, const EdgeInBase& in_base) {
  for (const EdgeKey& e : edges) {
    if (!edge_prop_changes.contains(e)) continue;
    if (!edge_visible(e.src, e.etype, e.dst, in_base(e.src, e.etype, e.dst))) edge_prop_changes.erase(e);
  }
}

void DeltaState::put_edge_prop(const EdgeKey& e, uint32_t propkey, SharedValue value) {
  if (is_node_dead(e.src) || is_node_dead(e.dst)) return;
  auto [it, inserted] = edge_prop_changes.try_emplace(e);
  if (inserted) {
    edge_props_at_[e.src].push_back(e);
    if (e.dst != e.src) edge_props_at_[e.dst].push_back(e);
  }
  it->second.insert_or_assign(propkey, std::move(value));
}

void DeltaState::set_edge_prop(const EdgeKey& e, uint32_t propkey, SharedValue value) {
  put_edge_prop(e, propkey, std::move(value));
}

void DeltaState::delete_edge_prop(const EdgeKey& e, uint32_t propkey) { put_edge_prop(e, propkey, nullptr); }

void DeltaState::set_pending_vector(uint64_t node, uint32_t propkey, SharedVector values) {
  auto [it, inserted] = pending_vectors.insert_or_assign(NodeVectorKey{node, propkey}, std::move(values));
  (void)it;
  if (inserted) pending_vector_keys_at_[node].push_back(propkey);
}

void DeltaState::clear_pending_vectors() {
  pending_vectors.clear();
  pending_vector_keys_at_.clear();
}

void clear_delta(DeltaState& d) {
  d.created_nodes.clear();
  d.deleted_nodes.clear();
  d.modified_nodes.clear();
  d.out_edges_added.clear();
  d.out_edges_deleted.clear();
  d.in_edges_added.clear();
  d.in_edges_deleted.clear();
  d.added_edge_count = 0;
  d.deleted_edge_count = 0;
  d.edge_prop_changes.clear();
  d.new_labels.clear();
  d.new_etypes.clear();
  d.new_propkeys.clear();
  d.key_index.clear();
  d.duplicate_keys_.clear();
  d.pending_vectors.clear();
  d.vector_dropped_nodes.clear();
  d.edge_props_at_.clear();
  d.pending_vector_keys_at_.clear();
}

}  // namespace morvid
