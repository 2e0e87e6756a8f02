#include "core/delta/tx_delta.h"

#include <algorithm>
#include <utility>

namespace morvid {

// ---- lookups ----

FoundNode TxDelta::find_in_records(uint64_t id) const {
  FoundNode found;
  if (!deleted_.empty() && deleted_.contains(id)) found.state = node_state::kDeleted;
  if (!created_.empty()) {
    if (auto it = created_.find(id); it != created_.end()) {
      found.state |= node_state::kCreated;
      found.rec = &it->second;
      return found;
    }
  }
  if (const NodeEntry* e = fresh_slot(id); e && e->state != 0) {
    found.state |= node_state::kCreated;
    found.rec = &e->rec;
    // A batch's node keeps its values as records until a change unpacks them.
    if (!e->rec.props && e->props_count != 0) {
      found.column = &fresh_props_;
      found.records = fresh_props_.records(e->props_at, e->props_count);
    }
    return found;
  }
  if (!modified_.empty()) {
    if (auto it = modified_.find(id); it != modified_.end()) {
      found.state |= node_state::kModified;
      found.rec = &it->second;
    }
  }
  return found;
}

std::vector<uint64_t> TxDelta::added_edge_sources() const {
  std::vector<uint64_t> ids;
  noted_.for_each(edge_state::kAdded, [&](uint64_t src, uint32_t, uint64_t) {
    if (ids.empty() || ids.back() != src) ids.push_back(src);
  });
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// ---- nodes ----

NodeEntry* TxDelta::fresh_slot(uint64_t id) {
  if (fresh_.empty() || id < fresh_.front().id || id > fresh_.back().id) return nullptr;
  // Dense while no id was skipped, as a batch or a load hands them out.
  if (fresh_.back().id - fresh_.front().id == fresh_.size() - 1) return &fresh_[id - fresh_.front().id];
  auto it = std::lower_bound(fresh_.begin(), fresh_.end(), id, [](const NodeEntry& e, uint64_t key) { return e.id < key; });
  return it != fresh_.end() && it->id == id ? &*it : nullptr;
}

bool TxDelta::names_node(uint64_t id) const {
  const auto holds = [id](const auto& map) { return !map.empty() && map.contains(id); };
  return holds(created_) || holds(deleted_) || holds(modified_);
}

NodeDelta& TxDelta::append_fresh(uint64_t id, NodeDelta&& rec) {
  NodeEntry& e = fresh_.emplace_back();
  e.id = id;
  e.props_at = static_cast<uint32_t>(fresh_props_.size());
  e.state = node_state::kCreated;
  e.rec = std::move(rec);
  ++fresh_live_;
  return e.rec;
}

void TxDelta::unpack_props(NodeEntry& e) {
  if (e.rec.props || e.props_count == 0) return;
  PropMap& props = e.rec.props.emplace();
  props.reserve(e.props_count);
  for (const PropRecord& r : fresh_props_.records(e.props_at, e.props_count)) {
    props.insert_or_assign(r.key, r.tag == kDeletedProp ? nullptr : share_value(fresh_props_.value_of(r)));
  }
  e.props_count = 0;
}

void TxDelta::create_node_with_values(uint64_t id, std::optional<std::string> key,
                                      std::span<const std::pair<uint32_t, PropertyValue>> props) {
  if (key && key->empty()) key.reset();  // the log cannot tell "" from no key
  if (props.empty() || !fresh_takes(id)) {
    NodeDelta& rec = create_node(id, std::move(key));
    if (props.empty()) return;
    rec.props.emplace();
    rec.props->reserve(props.size());
    for (const auto& [k, value] : props) rec.props->insert_or_assign(k, share_value(value.clone()));
    return;
  }
  if (key) index_key(id, *key);
  NodeEntry& e = fresh_.emplace_back();
  e.id = id;
  e.state = node_state::kCreated;
  e.rec.key = std::move(key);
  e.props_at = static_cast<uint32_t>(fresh_props_.size());
  for (const auto& [k, value] : props) fresh_props_.add(k, &value);
  fresh_props_.settle_from(e.props_at);
  e.props_count = static_cast<uint32_t>(fresh_props_.size() - e.props_at);
  ++fresh_live_;
}

NodeDelta& TxDelta::create_node(uint64_t id, std::optional<std::string> key) {
  if (key && key->empty()) key.reset();  // the log cannot tell "" from no key
  if (NodeEntry* slot = fresh_slot(id); slot && (slot->state != 0 || !names_node(id))) {
    // Created here before (and maybe removed since): the slot takes the
    // fresh record.
    if (slot->state != 0 && slot->rec.key) unindex_key(id, *slot->rec.key);
    if (slot->state == 0) ++fresh_live_;
    slot->state = node_state::kCreated;
    slot->rec = NodeDelta{};
    slot->props_count = 0;
    if (key) {
      index_key(id, *key);
      slot->rec.key = std::move(key);
    }
    return slot->rec;
  }
  if (fresh_takes(id)) {
    if (key) index_key(id, *key);
    return append_fresh(id, NodeDelta{.key = std::move(key)});
  }
  NodeDelta& rec = created_[id];
  if (rec.key) unindex_key(id, *rec.key);
  rec = NodeDelta{};
  if (key) {
    index_key(id, *key);
    rec.key = std::move(key);
  }
  if (!modified_.empty()) modified_.erase(id);
  return rec;
}

void TxDelta::prefetch_create(uint64_t id, const std::optional<std::string>& key) const {
  if (!created_.empty()) created_.prefetch(id);
  if (key && !key->empty()) keys_.prefetch(*key);
}

void TxDelta::reserve_created(size_t nodes, size_t keys, size_t values) {
  // Grown as appending would grow it, so that many small batches into one
  // buffer stay linear.
  if (fresh_.capacity() < fresh_.size() + nodes) fresh_.reserve(std::max(fresh_.size() + nodes, 2 * fresh_.capacity()));
  if (values != 0) fresh_props_.reserve(fresh_props_.size() + values);
  if (keys != 0) reserve_keys(keys);
}

void TxDelta::delete_node(uint64_t id) {
  auto it = created_.find(id);
  if (it != created_.end()) {
    if (it->second.key) unindex_key(id, *it->second.key);  // other holders keep the key
    created_.erase(it);
  } else if (NodeEntry* slot = fresh_slot(id); slot && slot->state != 0) {
    if (slot->rec.key) unindex_key(id, *slot->rec.key);
    slot->state = 0;
    slot->rec = NodeDelta{};
    slot->props_count = 0;
    --fresh_live_;
  } else {
    deleted_.insert(id);
    modified_.erase(id);
  }
  added_edge_count -= noted_.drop_added_at(id);
  drop_edge_props_at(id);
}

NodeDelta* TxDelta::record_for_change(uint64_t id) {
  if (auto it = created_.find(id); it != created_.end()) return &it->second;
  if (NodeEntry* e = fresh_slot(id); e && e->state != 0) {
    unpack_props(*e);
    return &e->rec;
  }
  if (deleted_.contains(id)) return nullptr;
  return &modified_[id];
}

void TxDelta::add_node_label(uint64_t id, uint32_t label) {
  NodeDelta* rec = record_for_change(id);
  if (!rec) return;
  if (rec->labels_removed) rec->labels_removed->erase(label);
  if (!rec->labels_added) rec->labels_added.emplace();
  rec->labels_added->insert(label);
}

void TxDelta::remove_node_label(uint64_t id, uint32_t label) {
  NodeDelta* rec = record_for_change(id);
  if (!rec) return;
  if (rec->labels_added) rec->labels_added->erase(label);
  if (find_node(id).created()) return;  // a created node only has its current label set
  if (!rec->labels_removed) rec->labels_removed.emplace();
  rec->labels_removed->insert(label);
}

void TxDelta::set_node_prop(uint64_t id, uint32_t propkey, SharedValue value) {
  NodeDelta* rec = record_for_change(id);
  if (!rec) return;
  if (!rec->props) rec->props.emplace();
  rec->props->insert_or_assign(propkey, std::move(value));
}

PropMap* TxDelta::props_for_change(uint64_t id, size_t count) {
  NodeDelta* rec = record_for_change(id);
  if (!rec) return nullptr;
  if (!rec->props) rec->props.emplace();
  rec->props->reserve(rec->props->size() + count);
  return &*rec->props;
}

// ---- edges ----

void TxDelta::put_noted_state(const EdgeKey& e, uint8_t now) { count_change(noted_.set(e, now), now); }

void TxDelta::note_edge_added(uint64_t src, uint32_t etype, uint64_t dst) {
  if (any_deleted() && (is_node_dead(src) || is_node_dead(dst))) return;
  const uint8_t was = noted_.add_bits(EdgeKey{src, etype, dst}, edge_state::kAdded);
  count_change(was, was | edge_state::kAdded);
}

void TxDelta::note_edge_deleted(uint64_t src, uint32_t etype, uint64_t dst) {
  const EdgeKey e{src, etype, dst};
  erase_edge_props(e);
  // A deletion cancels an addition made here; it is recorded as a deletion
  // only while the endpoints' versions beneath are not deleted here.
  auto now = static_cast<uint8_t>(noted_.state(e) & ~edge_state::kAdded);
  if (!is_node_deleted(src) && !is_node_deleted(dst)) now |= edge_state::kDeleted;
  put_noted_state(e, now);
}

void TxDelta::note_edges_added(std::vector<EdgeKey>&& edges) {
  if (!noted_.holds_any() && !any_deleted()) {
    added_edge_count += noted_.load_added(std::move(edges));
    return;
  }
  note_edges_added(std::span<const EdgeKey>(edges));
}

void TxDelta::note_edges_added(std::span<const EdgeKey> edges) {
  if (!noted_.holds_any() && !any_deleted()) {
    // The first edges of a transaction: loaded in order, with no index
    // until a read or another write asks for one.
    added_edge_count += noted_.load_added(edges);
    return;
  }
  noted_.reserve(edges.size());
  // A large batch probes an index far larger than the caches at random
  // places: the probes a few edges ahead are started early so that their
  // loads overlap.
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < edges.size(); ++i) {
    if (i + kAhead < edges.size()) noted_.prefetch(edges[i + kAhead]);
    note_edge_added(edges[i].src, edges[i].etype, edges[i].dst);
  }
}

TxDelta::NotedEdges TxDelta::take_noted_edges() {
  NotedEdges noted;
  noted.deleted.reserve(noted_.count(edge_state::kDeleted));
  noted_.for_each(edge_state::kDeleted, [&](uint64_t src, uint32_t etype, uint64_t dst) {
    noted.deleted.push_back(EdgeKey{src, etype, dst});
  });
  added_edge_count -= noted_.count(edge_state::kAdded);
  deleted_edge_count -= noted_.count(edge_state::kDeleted);
  noted.added = noted_.take_added_sorted();  // leaves the column cleared
  return noted;
}

// ---- edge properties ----

void TxDelta::set_edge_prop(const EdgeKey& e, uint32_t propkey, SharedValue value) {
  if (is_node_dead(e.src) || is_node_dead(e.dst)) return;
  auto [it, inserted] = edge_props_.try_emplace(e);
  if (inserted && !edge_props_at_.empty()) index_edge_props_at(e);
  it->second.insert_or_assign(propkey, std::move(value));
}

void TxDelta::index_edge_props_at(const EdgeKey& e) {
  edge_props_at_[e.src].push_back(e);
  if (e.dst != e.src) edge_props_at_[e.dst].push_back(e);
}

void TxDelta::drop_edge_props_at(uint64_t id) {
  if (edge_props_.empty()) return;
  // The index is made at the first deletion that needs it: most
  // transactions change edge properties without deleting a node after.
  if (edge_props_at_.empty()) {
    for (const auto& [e, props] : edge_props_) index_edge_props_at(e);
  }
  auto it = edge_props_at_.find(id);
  if (it == edge_props_at_.end()) return;
  // It may name edges whose changes went since, or one twice.
  for (const EdgeKey& e : it->second) edge_props_.erase(e);
  edge_props_at_.erase(it);
}

void TxDelta::clear() {
  // Most of them are empty already when the log replay clears its buffer
  // after every transaction: a clear costs even then.
  const auto clear = [](auto& container) {
    if (!container.empty()) container.clear();
  };
  clear(created_);
  if (fresh_.capacity() > 4096) {
    std::vector<NodeEntry>().swap(fresh_);
  } else {
    clear(fresh_);
  }
  fresh_live_ = 0;
  fresh_props_ = PropColumn{};
  clear(deleted_);
  clear(modified_);
  keys_.clear();
  noted_.clear();
  added_edge_count = 0;
  deleted_edge_count = 0;
  clear(edge_props_);
  clear(edge_props_at_);
  clear(new_labels);
  clear(new_etypes);
  clear(new_propkeys);
}

}  // namespace morvid
