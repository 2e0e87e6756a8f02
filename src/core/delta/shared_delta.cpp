#include "core/delta/shared_delta.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace morvid {

// ---- lookups ----

bool SharedDelta::sealed_key_holder(uint64_t id, std::string_view key, const NodeRun& run) const {
  const FoundNode found = find_node(id);
  return found.run == &run && found.created() && found.rec->key && *found.rec->key == key;
}

bool SharedDelta::any_keys() const { return !open_keys_.empty() || sealed_keys_any(); }

bool SharedDelta::sealed_keys_any() const {
  return std::any_of(node_runs_.runs().begin(), node_runs_.runs().end(),
                     [](const NodeRunPtr& run) { return !run->keys().empty(); });
}

template <typename Fn>
bool SharedDelta::for_each_held_key(Fn&& fn) const {
  bool go = true;
  open_keys_.for_each([&](std::string_view key, uint64_t) { go = go && fn(key); });
  for (const NodeRunPtr& run : node_runs_.runs()) {
    if (!go) break;
    run->keys().for_each([&](std::string_view key, uint64_t id) {
      if (go && sealed_key_holder(id, key, *run)) go = fn(key);
    });
  }
  return go;
}

size_t SharedDelta::key_count() const {
  if (!sealed_keys_any()) return open_keys_.size();
  // One run and nothing open (a load, or runs merged into one): every entry
  // of its directory is the newest of its id.
  if (open_keys_.empty() && open_nodes_.empty() && node_runs_.run_count() == 1) {
    return node_runs_.runs()[0]->keys().size();
  }
  absl::flat_hash_set<std::string_view> seen;
  for_each_held_key([&](std::string_view key) {
    seen.insert(key);
    return true;
  });
  return seen.size();
}

bool SharedDelta::created_keys_distinct() const {
  if (!open_keys_.distinct()) return false;
  if (!sealed_keys_any()) return true;
  // The holders that count are some of those the directories name: none of
  // them shares a key when a lone directory names no shared key.
  const NodeRunPtr* keyed = nullptr;
  size_t directories = open_keys_.empty() ? 0 : 1;
  for (const NodeRunPtr& run : node_runs_.runs()) {
    if (!run->keys().empty()) {
      keyed = &run;
      ++directories;
    }
  }
  if (directories == 1 && (*keyed)->keys().distinct()) return true;
  // Every holder that counts names a key no other holder named.
  absl::flat_hash_set<std::string_view> seen;
  return for_each_held_key([&](std::string_view key) { return seen.insert(key).second; });
}

void SharedDelta::edges_at(uint64_t n, bool out, uint8_t kind, std::vector<std::pair<uint32_t, uint64_t>>& into) const {
  if (open_edges_.empty()) {
    if (kind == edge_state::kAdded ? added_edge_count == 0 : deleted_edge_count == 0) return;
    edge_runs_.for_each_at(n, out, [&](uint32_t etype, uint64_t other, uint8_t state) {
      if (state & kind) into.emplace_back(etype, other);
    });
    return;
  }
  const size_t start = into.size();
  for (const OpenEdge& o : open_edges_) {
    if ((out ? o.edge.src : o.edge.dst) == n && (o.now & kind)) into.emplace_back(o.edge.etype, out ? o.edge.dst : o.edge.src);
  }
  edge_runs_.for_each_at(n, out, [&](uint32_t etype, uint64_t other, uint8_t state) {
    const EdgeKey e = out ? EdgeKey{n, etype, other} : EdgeKey{other, etype, n};
    if ((state & kind) && !open_index_.contains(e)) into.emplace_back(etype, other);
  });
  std::sort(into.begin() + static_cast<ptrdiff_t>(start), into.end());
}

std::vector<uint64_t> SharedDelta::added_edge_sources() const {
  std::vector<uint64_t> ids;
  if (const EdgeRuns* runs = sealed_edges()) {
    runs->for_each_source(edge_state::kAdded, [&](uint64_t src) { ids.push_back(src); });
    return ids;
  }
  for_each_edge(edge_state::kAdded, [&](uint64_t src, uint32_t, uint64_t) {
    if (ids.empty() || ids.back() != src) ids.push_back(src);
  });
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

uint64_t SharedDelta::nodes_with_added_edges() const {
  // Open writes are there only while a merge or a replay runs.
  if (!open_edges_.empty()) return DeltaReads::nodes_with_added_edges();
  return edge_runs_.count_nodes(true, edge_state::kAdded) + edge_runs_.count_nodes(false, edge_state::kAdded);
}

const PropMap* SharedDelta::edge_props(const EdgeKey& e) const {
  if (!edge_props_open_.empty()) {
    if (auto it = edge_props_open_.find(e); it != edge_props_open_.end()) return &it->second;
  }
  if (sealed_edge_props_ == 0) return nullptr;
  if (!edge_props_dropped_.empty() && edge_props_dropped_.contains(e)) return nullptr;
  const EdgePropEntry* sealed = edge_prop_runs_.find(e);
  return sealed && sealed->live ? &sealed->props : nullptr;
}

namespace {

// Empties a working map after a seal. What a large batch made it hold is
// freed rather than kept: clear() keeps the buckets and would empty every
// one of them again at each later seal.
template <typename Map>
void release_working_map(Map& map) {
  constexpr size_t kKeptBuckets = 4096;
  if (map.bucket_count() > kKeptBuckets) {
    Map().swap(map);
  } else {
    map.clear();
  }
}

// The open entries come in the order the merges made them. Each entry (some
// hundred bytes) moves once: to a slot per id when the ids are dense, as a
// load hands them out, else by the ids sorted with their places.
void order_by_id(std::vector<NodeEntry>& entries) {
  const auto by_id = [](const NodeEntry& a, const NodeEntry& b) { return a.id < b.id; };
  if (std::is_sorted(entries.begin(), entries.end(), by_id)) return;
  uint64_t lo = entries.front().id;
  uint64_t hi = lo;
  for (const NodeEntry& e : entries) {
    lo = std::min(lo, e.id);
    hi = std::max(hi, e.id);
  }
  std::vector<NodeEntry> sorted;
  sorted.reserve(entries.size());
  if (hi - lo < 2 * static_cast<uint64_t>(entries.size()) + 1024) {
    constexpr uint32_t kNone = UINT32_MAX;  // node ids stay far below 2^32 entries
    std::vector<uint32_t> at(hi - lo + 1, kNone);
    for (size_t i = 0; i < entries.size(); ++i) at[entries[i].id - lo] = static_cast<uint32_t>(i);
    for (uint32_t i : at) {
      if (i != kNone) sorted.push_back(std::move(entries[i]));
    }
  } else {
    std::vector<std::pair<uint64_t, size_t>> order(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) order[i] = {entries[i].id, i};
    std::sort(order.begin(), order.end());
    for (const auto& [id, at] : order) sorted.push_back(std::move(entries[at]));
  }
  entries = std::move(sorted);
}

}  // namespace

// ---- nodes ----

void SharedDelta::count_entry(uint8_t state, int64_t sign) {
  const auto bit = [&](uint8_t kind) { return static_cast<size_t>((state & kind) != 0 ? sign : 0); };
  created_ += bit(node_state::kCreated);
  deleted_ += bit(node_state::kDeleted);
  modified_ += bit(node_state::kModified);
}

bool SharedDelta::names_node(uint64_t id) const {
  return (!open_index_nodes_.empty() && open_index_nodes_.contains(id)) ||
         (!node_runs_.empty() && node_runs_.find(id).entry != nullptr);
}

bool SharedDelta::takes_column(const TxDelta& tx) const {
  if (tx.fresh_live_ == 0) return false;
  if (open_index_nodes_.empty() && node_runs_.all_below(tx.fresh_.front().id)) {
    return true;  // a load's ids above all this delta holds
  }
  // A column's ids are new to this delta as a rule: a check per id that
  // costs an empty-map test and a range test per run.
  for (const NodeEntry& e : tx.fresh_) {
    if (e.state != 0 && names_node(e.id)) return false;
  }
  return true;
}

void SharedDelta::seal_nodes() {
  if (open_nodes_.empty()) return;
  std::vector<NodeEntry> entries = std::move(open_nodes_);
  open_nodes_.clear();
  release_working_map(open_index_nodes_);
  order_by_id(entries);
  // The run takes the open entries' keys whole.
  node_runs_.push(std::move(entries), std::move(open_node_props_), &open_keys_);
  open_node_props_ = PropColumn{};
}

void SharedDelta::put_open_node(NodeEntry&& e) {
  auto [it, inserted] = open_index_nodes_.try_emplace(e.id, static_cast<uint32_t>(open_nodes_.size()));
  NodeEntry* slot = nullptr;
  if (inserted) {
    slot = &open_nodes_.emplace_back();
  } else {
    slot = &open_nodes_[it->second];
    if ((slot->state & node_state::kCreated) && slot->rec.key) open_keys_.remove(slot->id, *slot->rec.key);
  }
  *slot = std::move(e);
  if ((slot->state & node_state::kCreated) && slot->rec.key) open_keys_.add(slot->id, *slot->rec.key);
}

// ---- edges ----

void SharedDelta::put_settled_state(const EdgeKey& e, uint8_t now) {
  if (now & edge_state::kAdded) open_adds_ = true;
  if (auto it = open_index_.find(e); it != open_index_.end()) {
    count_change(open_edges_[it->second].now, now);
    open_edges_[it->second].now = now;
    return;
  }
  const uint8_t before = edge_runs_.state(e.src, e.etype, e.dst);
  if (before == now) return;
  count_change(before, now);
  open_index_.emplace(e, static_cast<uint32_t>(open_edges_.size()));
  open_edges_.push_back(OpenEdge{e, before, now});
}

void SharedDelta::settle_edge_deletion(uint64_t src, uint32_t etype, uint64_t dst, bool in_base) {
  const bool hidden = is_node_deleted(src) || is_node_deleted(dst);
  uint8_t state = settled_state(src, etype, dst) & ~edge_state::kAdded;
  if (in_base && !hidden) state |= edge_state::kDeleted;
  put_settled_state(EdgeKey{src, etype, dst}, state);
}

void SharedDelta::add_edges(std::span<const EdgeKey> edges, const EdgeInBase& in_base, bool open) {
  if (open) {
    settle_additions(edges, in_base, true, nullptr);
    return;
  }
  if (open_edges_.empty()) {
    // With no open writes, each new one goes straight into the entries of
    // the run it seals into (a commit's edges come ascending: no sort either).
    std::vector<EdgeEntry> entries;
    entries.reserve(edges.size());
    settle_additions(edges, in_base, false, &entries);
    if (!std::is_sorted(entries.begin(), entries.end(), src_order_less)) {
      std::sort(entries.begin(), entries.end(), src_order_less);
    }
    edge_runs_.push(std::move(entries));
    return;
  }
  settle_additions(edges, in_base, false, nullptr);
  seal_edges();
}

void SharedDelta::settle_additions(std::span<const EdgeKey> edges, const EdgeInBase& in_base, bool indexed,
                                   std::vector<EdgeEntry>* entries) {
  if (!entries && open_edges_.capacity() < open_edges_.size() + edges.size()) {
    open_edges_.reserve(std::max(open_edges_.size() + edges.size(), 2 * open_edges_.capacity()));
  }
  const bool deletes = any_deleted();
  for (const EdgeKey& e : edges) {
    // One read of the settled state per edge.
    if (deletes && (is_node_dead(e.src) || is_node_dead(e.dst))) continue;
    const uint8_t state = settled_state(e.src, e.etype, e.dst);
    if (state & edge_state::kAdded) continue;
    // Deleted here: the edge comes back as a fresh one, the deletion still
    // hiding the version beneath with its properties. Otherwise an edge
    // visible beneath gets no second copy here.
    if (!(state & edge_state::kDeleted)) {
      const bool hidden = deletes && (is_node_deleted(e.src) || is_node_deleted(e.dst));
      if (in_base(e.src, e.etype, e.dst) && !hidden) continue;
    }
    if (!open_index_.empty()) {
      if (auto it = open_index_.find(e); it != open_index_.end()) {
        count_change(open_edges_[it->second].now, open_edges_[it->second].now | edge_state::kAdded);
        open_edges_[it->second].now |= edge_state::kAdded;
        continue;
      }
    }
    // No two alike: a new open write, left out of open_index_ when the seal
    // comes before any other read.
    const uint8_t before = edge_runs_.state(e.src, e.etype, e.dst);
    const auto now = static_cast<uint8_t>(before | edge_state::kAdded);
    count_change(before, now);
    if (entries) {
      entries->push_back(EdgeEntry{e.src, e.dst, e.etype, now});
      continue;
    }
    if (indexed) open_index_.emplace(e, static_cast<uint32_t>(open_edges_.size()));
    open_edges_.push_back(OpenEdge{e, before, now});
  }
  if (!entries) open_adds_ = true;
}

void SharedDelta::seal_edges() {
  if (open_edges_.empty()) return;
  const auto less = [](const OpenEdge& a, const OpenEdge& b) {
    return std::tie(a.edge.src, a.edge.etype, a.edge.dst) < std::tie(b.edge.src, b.edge.etype, b.edge.dst);
  };
  if (!std::is_sorted(open_edges_.begin(), open_edges_.end(), less)) std::sort(open_edges_.begin(), open_edges_.end(), less);
  std::vector<EdgeEntry> entries;
  entries.reserve(open_edges_.size());
  for (const OpenEdge& o : open_edges_) {
    if (o.now != o.before) entries.push_back(EdgeEntry{o.edge.src, o.edge.dst, o.edge.etype, o.now});
  }
  // A commit's merge seals the whole transaction at once: what held its
  // writes goes, instead of staying allocated beside the run.
  release_open_edges();
  edge_runs_.push(std::move(entries));
}

void SharedDelta::release_open_edges() {
  constexpr size_t kKeptOpenEdges = 4096;
  if (open_edges_.capacity() > kKeptOpenEdges) {
    std::vector<OpenEdge>().swap(open_edges_);
  } else {
    open_edges_.clear();
  }
  if (open_index_.bucket_count() > kKeptOpenEdges) {
    decltype(open_index_)().swap(open_index_);
  } else {
    open_index_.clear();
  }
  open_adds_ = false;
}

void SharedDelta::drop_additions_at(uint64_t id) {
  if (edge_runs_.empty() && open_edges_.empty()) return;
  // The runs list the edges at id; an open addition is sealed first so that
  // they list it too.
  if (open_adds_) seal_edges();
  std::vector<EdgeKey> at;
  edge_runs_.for_each_at(id, true, [&](uint32_t etype, uint64_t dst, uint8_t state) {
    if (state & edge_state::kAdded) at.push_back(EdgeKey{id, etype, dst});
  });
  edge_runs_.for_each_at(id, false, [&](uint32_t etype, uint64_t src, uint8_t state) {
    if ((state & edge_state::kAdded) && src != id) at.push_back(EdgeKey{src, etype, id});
  });
  for (const EdgeKey& e : at) {
    put_settled_state(e, settled_state(e.src, e.etype, e.dst) & ~edge_state::kAdded);
  }
}

bool SharedDelta::edge_visible(uint64_t src, uint32_t etype, uint64_t dst, bool in_base) const {
  if (is_node_dead(src) || is_node_dead(dst)) return false;
  if (is_edge_added(src, etype, dst)) return true;
  if (is_edge_deleted(src, etype, dst) || is_node_deleted(src) || is_node_deleted(dst)) return false;
  return in_base;
}

// ---- edge properties ----

std::vector<EdgeKey> SharedDelta::edges_with_props_at(uint64_t id) {
  std::vector<EdgeKey> at;
  // The index is made at the first deletion that needs it: most batches
  // change edge properties without deleting a node after.
  if (edge_props_at_.empty() && !edge_props_open_.empty()) {
    for (const auto& [e, props] : edge_props_open_) index_edge_props_at(e);
  }
  if (auto it = edge_props_at_.find(id); it != edge_props_at_.end()) {
    // It may name edges whose changes went since, or one twice.
    for (const EdgeKey& e : it->second) {
      if (edge_props_open_.contains(e)) at.push_back(e);
    }
  }
  // The runs newest first: an entry counts while no newer run names its
  // edge and the open changes do not hide it.
  const std::span<const EdgePropRunPtr> runs = edge_prop_runs_.runs();
  for (size_t r = runs.size(); r-- > 0;) {
    runs[r]->for_each_at(id, [&](const EdgePropEntry& entry) {
      if (!entry.live || find_newest_edge_props(runs.subspan(r + 1), entry.edge)) return;
      if (edge_props_open_.contains(entry.edge) || edge_props_dropped_.contains(entry.edge)) return;
      at.push_back(entry.edge);
    });
  }
  std::sort(at.begin(), at.end(), edge_key_less);
  at.erase(std::unique(at.begin(), at.end()), at.end());
  return at;
}

void SharedDelta::put_combined_edge_props(const EdgeKey& e, std::optional<PropMap> props) {
  const bool hidden = edge_props_open_.contains(e) || edge_props_dropped_.contains(e);
  const EdgePropEntry* sealed = edge_prop_runs_.empty() ? nullptr : edge_prop_runs_.find(e);
  const bool sealed_live = sealed && sealed->live;
  if (sealed_live && !hidden) --sealed_edge_props_;
  if (props) {
    edge_props_open_.insert_or_assign(e, std::move(*props));
    if (!hidden && !edge_props_at_.empty()) index_edge_props_at(e);
    if (!edge_props_dropped_.empty()) edge_props_dropped_.erase(e);
  } else {
    edge_props_open_.erase(e);
    if (sealed_live) edge_props_dropped_.insert(e);
  }
}

void SharedDelta::index_edge_props_at(const EdgeKey& e) {
  edge_props_at_[e.src].push_back(e);
  if (e.dst != e.src) edge_props_at_[e.dst].push_back(e);
}

void SharedDelta::seal_edge_props() {
  if (edge_props_open_.empty() && edge_props_dropped_.empty()) return;
  std::vector<EdgePropEntry> entries;
  entries.reserve(edge_props_open_.size() + edge_props_dropped_.size());
  for (auto& [e, props] : edge_props_open_) entries.push_back(EdgePropEntry{e, true, std::move(props)});
  for (const EdgeKey& e : edge_props_dropped_) entries.push_back(EdgePropEntry{e, false, {}});
  std::sort(entries.begin(), entries.end(),
            [](const EdgePropEntry& a, const EdgePropEntry& b) { return edge_key_less(a.edge, b.edge); });
  sealed_edge_props_ += edge_props_open_.size();
  release_working_map(edge_props_open_);
  release_working_map(edge_props_dropped_);
  release_working_map(edge_props_at_);
  edge_prop_runs_.push(std::move(entries));
}

// ---- the whole ----

SharedDelta SharedDelta::share() const {
  SharedDelta d;
  d.live = live;
  d.added_edge_count = added_edge_count;
  d.deleted_edge_count = deleted_edge_count;
  d.new_labels = new_labels;
  d.new_etypes = new_etypes;
  d.new_propkeys = new_propkeys;
  d.node_runs_ = node_runs_;
  d.created_ = created_;
  d.deleted_ = deleted_;
  d.modified_ = modified_;
  d.edge_prop_runs_ = edge_prop_runs_;
  d.sealed_edge_props_ = sealed_edge_props_;
  d.edge_runs_ = edge_runs_;
  // What is open is copied; empty containers are left alone, so that no
  // bucket array is copied for nothing.
  const auto copy = [](auto& to, const auto& from) {
    if (!from.empty()) to = from;
  };
  copy(d.open_nodes_, open_nodes_);
  copy(d.open_index_nodes_, open_index_nodes_);
  if (!open_nodes_.empty()) d.open_node_props_ = open_node_props_;
  if (!open_keys_.empty()) d.open_keys_ = open_keys_;
  copy(d.edge_props_open_, edge_props_open_);
  copy(d.edge_props_dropped_, edge_props_dropped_);
  copy(d.edge_props_at_, edge_props_at_);
  copy(d.open_edges_, open_edges_);
  copy(d.open_index_, open_index_);
  d.open_adds_ = open_adds_;
  return d;
}

void SharedDelta::clear() {
  const auto clear = [](auto& container) {
    if (!container.empty()) container.clear();
  };
  node_runs_.clear();
  clear(open_nodes_);
  clear(open_index_nodes_);
  open_node_props_ = PropColumn{};
  open_keys_.clear();
  created_ = deleted_ = modified_ = 0;
  edge_runs_.clear();
  clear(open_edges_);
  clear(open_index_);
  open_adds_ = false;
  added_edge_count = 0;
  deleted_edge_count = 0;
  live = LiveCounts{};
  clear(edge_props_open_);
  clear(edge_props_dropped_);
  clear(edge_props_at_);
  edge_prop_runs_.clear();
  sealed_edge_props_ = 0;
  clear(new_labels);
  clear(new_etypes);
  clear(new_propkeys);
}

}  // namespace morvid
