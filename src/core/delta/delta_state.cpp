/*
 * Keeps one delta's node, edge and edge-property changes in stages: working maps plus an ascending
 * column of created nodes (fresh_, their values as records in fresh_props_), open write lists, and
 * the sorted runs each seal pushes. The lookups here ask the newest stage first, so an unsealed
 * entry hides what a run says of the same id or edge. Writes keep the edge counts and the key
 * directory in step as they go. seal_nodes, seal_edges and seal_edge_props move working state into
 * a run and empty or free the working containers. Edges written through the note_ functions live
 * apart in noted_ until take_noted_edges hands them over; share() copies runs and whatever
 * unsealed state is not empty, and clear_delta empties every part.
 */
#include "core/delta/delta_state.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace morvid {

// ---- lookups ----

DeltaState::FoundNode DeltaState::find_unsealed(uint64_t id) const {
  FoundNode found;
  // The deletion bit is set first and kept when a creation is found, so an id deleted beneath and
  // created again here reports both bits. The map answers before the column, and a record of
  // changes is asked only when neither holds a creation.
  if (!deleted_.empty() && deleted_.contains(id)) found.state = node_state::kDeleted;
  if (!created_.empty()) {
    if (auto it = created_.find(id); it != created_.end()) {
      found.state |= node_state::kCreated;
      found.rec = &it->second;
      return found;
    }
  }
  // A slot whose state is 0 was created here and removed since; it counts as no creation, and the
  // lookup goes on to the record of changes.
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

const NodeDelta* DeltaState::node_delta(uint64_t id) const { return find_node(id).rec; }

std::vector<uint64_t> DeltaState::created_ids() const {
  std::vector<uint64_t> ids;
  ids.reserve(created_count());
  for_each_created([&](uint64_t id, const NodeDelta&) { ids.push_back(id); });
  // The column and the runs each come ascending.
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  return ids;
}

const NodeDelta* DeltaState::created_record(uint64_t id) const {
  const FoundNode found = find_node(id);
  return found.created() ? found.rec : nullptr;
}

// Each call overwrites lowest and returns true to for_each_key_holder, so the result is the id of
// the last call made; none when no holder is visited.
std::optional<uint64_t> DeltaState::key_holder(std::string_view key) const {
  std::optional<uint64_t> lowest;
  for_each_key_holder(key, [&](uint64_t id) {
    lowest = id;
    return true;
  });
  return lowest;
}

// A run's directory may name an id whose newest entry is elsewhere, or whose key has changed; the
// id counts as holding key only when find_node answers from this very run with a created record
// carrying this key.
bool DeltaState::sealed_key_holder(uint64_t id, std::string_view key, const NodeRun& run) const {
  const FoundNode found = find_node(id);
  return found.run == &run && found.created() && found.rec->key && *found.rec->key == key;
}

// Any non-empty directory answers yes, stale run entries included, so this may say yes where
// key_count would count nothing.
bool DeltaState::any_keys() const {
  if (!keys_.empty()) return true;
  for (const NodeRunPtr& run : node_runs_.runs()) {
    if (!run->keys().empty()) return true;
  }
  return false;
}

bool DeltaState::sealed_keys_any() const {
  return std::any_of(node_runs_.runs().begin(), node_runs_.runs().end(),
                     [](const NodeRunPtr& run) { return !run->keys().empty(); });
}

// Visits every unsealed key, then each run's keys whose holder still holds them there; a key held
// by several ids may be visited more than once. fn returns false to stop, and the result is then
// false.
template <typename Fn>
bool DeltaState::for_each_held_key(Fn&& fn) const {
  bool go = true;
  // The && skips fn once a call has returned false.
  keys_.for_each([&](std::string_view key, uint64_t) { go = go && fn(key); });
  for (const NodeRunPtr& run : node_runs_.runs()) {
    if (!go) break;
    run->keys().for_each([&](std::string_view key, uint64_t id) {
      if (go && sealed_key_holder(id, key, *run)) go = fn(key);
    });
  }
  return go;
}

size_t DeltaState::key_count() const {
  // With no keys in any run, the unsealed directory's size is the count.
  if (!sealed_keys_any()) return keys_.size();
  // One run and nothing unsealed (a load, or runs merged into one): every
  // entry of its directory is the newest of its id.
  if (keys_.empty() && open_nodes_.empty() && node_runs_.run_count() == 1) return node_runs_.runs()[0]->keys().size();
  // Otherwise the distinct keys of every held entry are gathered; the views point into the
  // directories, which the count does not change.
  absl::flat_hash_set<std::string_view> seen;
  for_each_held_key([&](std::string_view key) {
    seen.insert(key);
    return true;
  });
  return seen.size();
}

bool DeltaState::created_keys_distinct() const {
  // Two unsealed holders sharing a key already decide the answer.
  if (!keys_.distinct()) return false;
  if (!sealed_keys_any()) return true;
  // The holders that count are some of those the directories name: none of
  // them shares a key when a lone directory names no shared key.
  const NodeRunPtr* keyed = nullptr;
  // Counts the directories that name any key, remembering the last keyed run; the unsealed
  // directory counts as one when it holds any key.
  size_t directories = keys_.empty() ? 0 : 1;
  for (const NodeRunPtr& run : node_runs_.runs()) {
    if (!run->keys().empty()) {
      keyed = &run;
      ++directories;
    }
  }
  // Some run has keys (the test above returned otherwise), so keyed is set; with one directory it
  // is that run's and keys_ is empty.
  if (directories == 1 && (*keyed)->keys().distinct()) return true;
  // Every holder that counts names a key no other holder named.
  absl::flat_hash_set<std::string_view> seen;
  // insert's second member is false on a repeat, which stops the walk and makes the answer false.
  return for_each_held_key([&](std::string_view key) { return seen.insert(key).second; });
}

const LabelSet* DeltaState::added_labels(uint64_t id) const {
  const NodeDelta* rec = node_delta(id);
  return rec && rec->labels_added ? &*rec->labels_added : nullptr;
}

bool DeltaState::is_label_added(uint64_t id, uint32_t label) const {
  const LabelSet* set = added_labels(id);
  return set && set->contains(label);
}

// Only a record of changes (kModified) is asked; a created record is the whole label set and
// removes nothing.
bool DeltaState::is_label_removed(uint64_t id, uint32_t label) const {
  const FoundNode found = find_node(id);
  const NodeDelta* rec = (found.state & node_state::kModified) ? found.rec : nullptr;
  return rec && rec->labels_removed && rec->labels_removed->contains(label);
}

namespace {

// The same search as prop_change's column case: records are sorted by key, and a deleted tag is
// held with no value.
DeltaState::PropChange record_change(const PropColumn& column, std::span<const PropRecord> props, uint32_t propkey) {
  auto it = std::lower_bound(props.begin(), props.end(), propkey,
                             [](const PropRecord& r, uint32_t key) { return r.key < key; });
  if (it == props.end() || it->key != propkey) return {};
  if (it->tag == kDeletedProp) return DeltaState::PropChange{true, std::nullopt};
  return DeltaState::PropChange{true, column.value_of(*it)};
}

// Empties a working map after a seal. What a large transaction made it hold
// is freed rather than kept: clear() keeps the buckets and would empty every
// one of them again at each later seal.
template <typename Map>
void release_working_map(Map& map) {
  // A map of at most 4096 buckets is cleared and keeps its storage; a larger one is swapped with a
  // new empty map, freeing its buckets.
  constexpr size_t kKeptBuckets = 4096;
  if (map.bucket_count() > kKeptBuckets) {
    Map().swap(map);
  } else {
    map.clear();
  }
}

}  // namespace

// A null value in the map marks a deleted property; a held value is cloned, so the result owns its
// value.
DeltaState::PropChange DeltaState::prop_change(const FoundNode& node, uint32_t propkey) {
  if (node.column) return record_change(*node.column, node.records, propkey);
  const NodeDelta* rec = node.rec;
  if (!rec || !rec->props) return {};
  auto it = rec->props->find(propkey);
  if (it == rec->props->end()) return {};
  if (!it->second) return PropChange{true, std::nullopt};
  return PropChange{true, it->second->clone()};
}

// The settled state (an indexed open write, else the runs) or the noted set may hold the addition;
// the noted set is probed only while it counts any addition.
bool DeltaState::is_edge_added(uint64_t src, uint32_t etype, uint64_t dst) const {
  return (settled_state(src, etype, dst) & edge_state::kAdded) ||
         (noted_.count(edge_state::kAdded) != 0 && (noted_.state(EdgeKey{src, etype, dst}) & edge_state::kAdded));
}

bool DeltaState::is_edge_deleted(uint64_t src, uint32_t etype, uint64_t dst) const {
  return (settled_state(src, etype, dst) & edge_state::kDeleted) ||
         (noted_.count(edge_state::kDeleted) != 0 && (noted_.state(EdgeKey{src, etype, dst}) & edge_state::kDeleted));
}

// Noted edges, sealed runs or open writes: any of them makes the delta hold edges.
bool DeltaState::has_edges() const { return noted_.holds_any() || !edge_runs_.empty() || !open_edges_.empty(); }

// Appends to into the (etype, other end) pairs of the edges at n, outgoing when out is true, whose
// state has the kind bit. The noted set comes first, then the settled writes; what is already in
// into stays untouched.
void DeltaState::edges_at(uint64_t n, bool out, uint8_t kind,
                          std::vector<std::pair<uint32_t, uint64_t>>& into) const {
  const size_t start = into.size();
  // With no open writes and a zero count for this kind, neither the noted set nor the runs can
  // hold any.
  if (open_edges_.empty() && (kind == edge_state::kAdded ? added_edge_count == 0 : deleted_edge_count == 0)) return;
  noted_.edges_at(n, out, kind, into);
  const size_t from_sets = into.size();
  if (open_edges_.empty()) {
    edge_runs_.for_each_at(n, out, [&](uint32_t etype, uint64_t other, uint8_t state) {
      if (state & kind) into.emplace_back(etype, other);
    });
  } else {
    // Open writes are in write order and unindexed by node, so they are scanned whole; an edge
    // with an open write takes its newest state from it.
    for (const OpenEdge& o : open_edges_) {
      if ((out ? o.edge.src : o.edge.dst) == n && (o.now & kind)) into.emplace_back(o.edge.etype, out ? o.edge.dst : o.edge.src);
    }
    edge_runs_.for_each_at(n, out, [&](uint32_t etype, uint64_t other, uint8_t state) {
      const EdgeKey e = out ? EdgeKey{n, etype, other} : EdgeKey{other, etype, n};
      // An edge an indexed open write names was answered from that write above; the run's older
      // state is skipped.
      if ((state & kind) && !open_index_.contains(e)) into.emplace_back(etype, other);
    });
    // Open writes and run entries come in no common order, so the settled part is sorted.
    std::sort(into.begin() + static_cast<ptrdiff_t>(from_sets), into.end());
  }
  // Both kinds at once only while a merge runs: one ascending list still.
  if (from_sets != start && into.size() != from_sets) {
    std::sort(into.begin() + static_cast<ptrdiff_t>(start), into.end());
    into.erase(std::unique(into.begin() + static_cast<ptrdiff_t>(start), into.end()), into.end());
  }
}

std::vector<uint64_t> DeltaState::added_edge_sources() const {
  std::vector<uint64_t> ids;
  // When sealed_edges() gives runs, they list the added sources themselves.
  if (const EdgeRuns* runs = sealed_edges()) {
    runs->for_each_source(edge_state::kAdded, [&](uint64_t src) { ids.push_back(src); });
    return ids;
  }
  noted_.for_each(edge_state::kAdded, [&](uint64_t src, uint32_t, uint64_t) {
    if (ids.empty() || ids.back() != src) ids.push_back(src);
  });
  // The consecutive checks drop repeats only within one ordered walk; when the noted set gave ids
  // or open writes exist, the list may be unordered or repeat, so it is sorted and made unique.
  const bool unordered = !ids.empty() || !open_edges_.empty();
  for_each_settled_edge(edge_state::kAdded, [&](uint64_t src, uint32_t, uint64_t) {
    if (ids.empty() || ids.back() != src) ids.push_back(src);
  });
  if (unordered) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  return ids;
}

// Newest first: an open change answers; then a drop made since the last seal hides the sealed map;
// then the runs' entry, which a dead entry (live false) marks as removed. A zero
// sealed_edge_props_ skips the run lookup.
const PropMap* DeltaState::edge_props(const EdgeKey& e) const {
  if (!edge_props_open_.empty()) {
    if (auto it = edge_props_open_.find(e); it != edge_props_open_.end()) return &it->second;
  }
  if (sealed_edge_props_ == 0) return nullptr;
  if (!edge_props_dropped_.empty() && edge_props_dropped_.contains(e)) return nullptr;
  const EdgePropEntry* sealed = edge_prop_runs_.find(e);
  return sealed && sealed->live ? &sealed->props : nullptr;
}

const SharedValue* DeltaState::edge_prop(const EdgeKey& e, uint32_t propkey) const {
  const PropMap* props = edge_props(e);
  if (!props) return nullptr;
  auto it = props->find(propkey);
  return it == props->end() ? nullptr : &it->second;
}

// Distinct sources plus distinct destinations, so a node that is both counts twice: edges 1→2 and
// 2→3 give sources {1, 2} and destinations {2, 3}, 4 in all.
uint64_t DeltaState::nodes_with_added_edges() const {
  std::vector<uint64_t> dsts;
  dsts.reserve(added_edge_count);
  for_each_edge(edge_state::kAdded, [&](uint64_t, uint32_t, uint64_t dst) { dsts.push_back(dst); });
  std::sort(dsts.begin(), dsts.end());
  const auto distinct_dsts = static_cast<uint64_t>(std::unique(dsts.begin(), dsts.end()) - dsts.begin());
  return added_edge_sources().size() + distinct_dsts;
}

bool DeltaState::empty() const {
  return created_count() == 0 && deleted_count() == 0 && modified_count() == 0 && !has_edges() &&
         !any_edge_props() && new_labels.empty() && new_etypes.empty() && new_propkeys.empty();
}

// ---- nodes ----

namespace {

// The maps give their records in hash order. Each record (some hundred bytes)
// moves once: to a slot per id when the ids are dense, as a load hands them
// out, else by the ids sorted with their places.
void order_by_id(std::vector<NodeEntry>& entries) {
  const auto by_id = [](const NodeEntry& a, const NodeEntry& b) { return a.id < b.id; };
  // Already ascending, as a column or one run's entries come: nothing moves.
  if (std::is_sorted(entries.begin(), entries.end(), by_id)) return;
  uint64_t lo = entries.front().id;
  uint64_t hi = lo;
  for (const NodeEntry& e : entries) {
    lo = std::min(lo, e.id);
    hi = std::max(hi, e.id);
  }
  std::vector<NodeEntry> sorted;
  sorted.reserve(entries.size());
  // Dense ids get a slot table: 1000 entries with ids 5000 to 6999 span 1999, below 2 × 1000 +
  // 1024, so a table of 2000 slots takes each entry's place and is read in order.
  if (hi - lo < 2 * static_cast<uint64_t>(entries.size()) + 1024) {
    constexpr uint32_t kNone = UINT32_MAX;  // node ids stay far below 2^32 entries
    std::vector<uint32_t> at(hi - lo + 1, kNone);
    for (size_t i = 0; i < entries.size(); ++i) at[entries[i].id - lo] = static_cast<uint32_t>(i);
    for (uint32_t i : at) {
      if (i != kNone) sorted.push_back(std::move(entries[i]));
    }
  } else {
    // Sparse ids: (id, place) pairs are sorted instead of the records themselves, and each record
    // then moves once.
    std::vector<std::pair<uint64_t, size_t>> order(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) order[i] = {entries[i].id, i};
    std::sort(order.begin(), order.end());
    for (const auto& [id, at] : order) sorted.push_back(std::move(entries[at]));
  }
  entries = std::move(sorted);
}

}  // namespace

// sign is +1 as entries enter a run and -1 as they leave; cast to size_t, -1 wraps, so adding it
// takes one off.
void DeltaState::count_sealed(uint8_t state, int64_t sign) {
  const auto bit = [&](uint8_t kind) { return static_cast<size_t>((state & kind) != 0 ? sign : 0); };
  sealed_created_ += bit(node_state::kCreated);
  sealed_deleted_ += bit(node_state::kDeleted);
  sealed_modified_ += bit(node_state::kModified);
}

NodeEntry* DeltaState::fresh_slot(uint64_t id) {
  // fresh_ stays ascending by id, and a removed slot keeps its place, so the range test and the
  // dense test count removed slots too.
  if (fresh_.empty() || id < fresh_.front().id || id > fresh_.back().id) return nullptr;
  // Dense while no id was skipped, as a batch or a load hands them out.
  if (fresh_.back().id - fresh_.front().id == fresh_.size() - 1) return &fresh_[id - fresh_.front().id];
  auto it = std::lower_bound(fresh_.begin(), fresh_.end(), id, [](const NodeEntry& e, uint64_t key) { return e.id < key; });
  return it != fresh_.end() && it->id == id ? &*it : nullptr;
}

bool DeltaState::names_node(uint64_t id) const {
  // fresh_ is not asked: create_node reads the slot before calling this, and takes_fresh compares
  // the column ranges itself.
  const auto holds = [id](const auto& map) { return !map.empty() && map.contains(id); };
  return holds(created_) || holds(deleted_) || holds(modified_) || holds(open_index_nodes_) ||
         (!node_runs_.empty() && node_runs_.find(id).entry != nullptr);
}

// The record goes at the column's end with no value records (props_count 0); props_at marks where
// the column stood. Callers ask fresh_takes(id) before appending.
NodeDelta& DeltaState::append_fresh(uint64_t id, NodeDelta&& rec) {
  NodeEntry& e = fresh_.emplace_back();
  e.id = id;
  e.props_at = static_cast<uint32_t>(fresh_props_.size());
  e.state = node_state::kCreated;
  e.rec = std::move(rec);
  ++fresh_live_;
  return e.rec;
}

// A column node's value records become its own map so that a change can edit them; props_count 0
// afterwards sends readers to the map. The records stay in the column, unread.
void DeltaState::unpack_props(NodeEntry& e) {
  if (e.rec.props || e.props_count == 0) return;
  PropMap& props = e.rec.props.emplace();
  props.reserve(e.props_count);
  for (const PropRecord& r : fresh_props_.records(e.props_at, e.props_count)) {
    props.insert_or_assign(r.key, r.tag == kDeletedProp ? nullptr : share_value(fresh_props_.value_of(r)));
  }
  e.props_count = 0;
}

void DeltaState::create_node_with_values(uint64_t id, std::optional<std::string> key,
                                         std::span<const std::pair<uint32_t, PropertyValue>> props) {
  if (key && key->empty()) key.reset();  // the log cannot tell "" from no key
  // Without values, or when the column cannot take id, create_node makes the record and each value
  // is shared into its map.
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
  // settle_from runs over this node's records only; props_count is read afterwards, so it counts
  // the records as the column holds them then.
  for (const auto& [k, value] : props) fresh_props_.add(k, &value);
  fresh_props_.settle_from(e.props_at);
  e.props_count = static_cast<uint32_t>(fresh_props_.size() - e.props_at);
  ++fresh_live_;
}

bool DeltaState::takes_fresh(const DeltaState& from) const {
  // No live node to hand over.
  if (from.fresh_live_ == 0) return false;
  // Every incoming id must lie above this column's last, so that the column stays ascending after
  // an append.
  if (!fresh_.empty() && from.fresh_.front().id <= fresh_.back().id) return false;
  if (created_.empty() && deleted_.empty() && modified_.empty() && node_runs_.all_below(from.fresh_.front().id)) {
    return true;  // a load's ids above all this delta holds
  }
  // A column's ids are new to this delta as a rule: a check per id that
  // costs a few empty-map tests and a range test per run.
  for (const NodeEntry& e : from.fresh_) {
    // Removed slots (state 0) create nothing and need no check.
    if (e.state != 0 && names_node(e.id)) return false;
  }
  return true;
}

void DeltaState::seal_nodes() {
  // Open entries present: they become one run with their own value column, and the other working
  // containers are left for a later seal.
  if (!open_nodes_.empty()) {
    // The open entries' keys are those of keys_, which the run takes (the
    // operations' maps hold none beside them).
    std::vector<NodeEntry> entries = std::move(open_nodes_);
    // A moved-from vector is valid but unspecified; clear() makes it surely empty before reuse.
    open_nodes_.clear();
    release_working_map(open_index_nodes_);
    order_by_id(entries);
    node_runs_.push(std::move(entries), std::move(open_node_props_), &keys_);
    open_node_props_ = PropColumn{};
    return;
  }
  if (fresh_.size() != 0 && created_.empty() && deleted_.empty() && modified_.empty()) {
    // The column alone: in id order already.
    std::vector<NodeEntry> entries = std::move(fresh_);
    fresh_.clear();
    // Removed slots are dropped; the pass is skipped when the live count equals the size, meaning
    // none was removed.
    if (fresh_live_ != entries.size()) std::erase_if(entries, [](const NodeEntry& e) { return e.state == 0; });
    fresh_live_ = 0;
    push_node_run(std::move(entries));
    return;
  }
  // Nothing unsealed: no run is pushed.
  if (created_.empty() && deleted_.empty() && modified_.empty()) return;
  std::vector<NodeEntry> entries;
  entries.reserve(created_.size() + deleted_.size() + modified_.size());
  // A created id also in deleted_ was deleted beneath and created again here: its entry carries
  // both bits.
  for (auto& [id, rec] : created_) {
    const bool deleted = !deleted_.empty() && deleted_.contains(id);
    entries.push_back(NodeEntry{
        .id = id,
        .state = static_cast<uint8_t>(node_state::kCreated | (deleted ? node_state::kDeleted : 0)),
        .rec = std::move(rec)});
  }
  // Deleted ids not created again become bare deletion entries with no record.
  for (uint64_t id : deleted_) {
    if (created_.empty() || !created_.contains(id)) entries.push_back(NodeEntry{.id = id, .state = node_state::kDeleted});
  }
  for (auto& [id, rec] : modified_) entries.push_back(NodeEntry{.id = id, .state = node_state::kModified, .rec = std::move(rec)});
  // The maps go back to empty beside the run.
  release_working_map(created_);
  release_working_map(deleted_);
  release_working_map(modified_);
  if (fresh_live_ != 0) {
    // Both ascending, no id in both: merged in one pass.
    const auto by_id = [](const NodeEntry& a, const NodeEntry& b) { return a.id < b.id; };
    // The column drops its removed slots and the map entries are put in id order, as std::merge
    // needs both inputs sorted.
    std::erase_if(fresh_, [](const NodeEntry& e) { return e.state == 0; });
    order_by_id(entries);
    std::vector<NodeEntry> merged;
    merged.reserve(entries.size() + fresh_.size());
    std::merge(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()),
               std::make_move_iterator(fresh_.begin()), std::make_move_iterator(fresh_.end()),
               std::back_inserter(merged), by_id);
    entries = std::move(merged);
  }
  // Swapping with an empty vector frees the column's storage; its items were moved out by the
  // merge.
  std::vector<NodeEntry>().swap(fresh_);
  fresh_live_ = 0;
  push_node_run(std::move(entries));
}


void DeltaState::push_node_run(std::vector<NodeEntry> entries) {
  // Counted after ordering, as the run holds them; each entry's bits raise the sealed counts once.
  order_by_id(entries);
  for (const NodeEntry& e : entries) count_sealed(e.state, 1);
  // The unsealed keys are those of the run's created entries.
  node_runs_.push(std::move(entries), std::move(fresh_props_), &keys_);
  fresh_props_ = PropColumn{};
}

void DeltaState::put_open_node(NodeEntry&& e) {
  // The map gives each id its place in open_nodes_, so a second put for an id replaces its entry
  // instead of appending.
  auto [it, inserted] = open_index_nodes_.try_emplace(e.id, static_cast<uint32_t>(open_nodes_.size()));
  NodeEntry* slot = nullptr;
  if (inserted) {
    slot = &open_nodes_.emplace_back();
  } else {
    slot = &open_nodes_[it->second];
    // The old entry's key leaves the directory before the new one's enters, so a key kept across
    // the replacement ends up indexed once.
    if ((slot->state & node_state::kCreated) && slot->rec.key) unindex_key(slot->id, *slot->rec.key);
  }
  *slot = std::move(e);
  if ((slot->state & node_state::kCreated) && slot->rec.key) index_key(slot->id, *slot->rec.key);
}

NodeDelta& DeltaState::create_node(uint64_t id, std::optional<std::string> key) {
  if (key && key->empty()) key.reset();  // the log cannot tell "" from no key
  // The slot answers when it holds a live creation, or a removed one whose id nothing else here
  // names; a removed slot for an id named elsewhere falls through to the paths below.
  if (NodeEntry* slot = fresh_slot(id); slot && (slot->state != 0 || !names_node(id))) {
    // Created here before (and maybe removed since): the slot takes the
    // fresh record.
    if (slot->state != 0 && slot->rec.key) unindex_key(id, *slot->rec.key);
    if (slot->state == 0) ++fresh_live_;
    slot->state = node_state::kCreated;
    // A new creation inherits nothing: record, value records (props_count 0) and key all start
    // afresh.
    slot->rec = NodeDelta{};
    slot->props_count = 0;
    if (key) {
      index_key(id, *key);
      slot->rec.key = std::move(key);
    }
    return slot->rec;
  }
  // The column can take id: appended, with the key indexed first.
  if (fresh_takes(id)) {
    if (key) index_key(id, *key);
    return append_fresh(id, NodeDelta{.key = std::move(key)});
  }
  // created_[id] may hold an earlier creation of this id; its key leaves the directory before the
  // record is reset.
  NodeDelta& rec = created_[id];
  if (rec.key) unindex_key(id, *rec.key);
  rec = NodeDelta{};
  if (key) {
    index_key(id, *key);
    rec.key = std::move(key);
  }
  // A record of changes no longer applies, the created record being all of the node; a deletion in
  // deleted_ stays, giving both bits.
  if (!modified_.empty()) modified_.erase(id);
  return rec;
}

// Starts the memory loads a create of id would make in the created map and the key directory; an
// empty map or empty key is skipped, as create_node never touches them then.
void DeltaState::prefetch_create(uint64_t id, const std::optional<std::string>& key) const {
  if (!created_.empty()) created_.prefetch(id);
  if (key && !key->empty()) keys_.prefetch(*key);
}

void DeltaState::index_key(uint64_t id, const std::string& key) { keys_.add(id, key); }

void DeltaState::unindex_key(uint64_t id, const std::string& key) { keys_.remove(id, key); }

void DeltaState::reserve_created(size_t nodes, size_t keys, size_t values) {
  // Grown as appending would grow it, so that many small batches into one
  // delta stay linear.
  if (fresh_.capacity() < fresh_.size() + nodes) fresh_.reserve(std::max(fresh_.size() + nodes, 2 * fresh_.capacity()));
  if (values != 0) fresh_props_.reserve(fresh_props_.size() + values);
  if (keys != 0) reserve_keys(keys);
}

void DeltaState::delete_node(uint64_t id) {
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
  // Edges added here at id go with the node: the noted ones (their count falls by what noted_
  // drops), the settled ones, and every edge-property change at id.
  added_edge_count -= noted_.drop_added_at(id);
  drop_settled_additions_at(id);
  drop_edge_props_at(id);
}

std::vector<EdgeKey> DeltaState::edges_with_props_at(uint64_t id) {
  std::vector<EdgeKey> at;
  // The index is made at the first deletion that needs it: most deltas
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
      // An entry counts only while live and while no newer run (those after r) has an entry for
      // its edge.
      if (!entry.live || find_newest_edge_props(runs.subspan(r + 1), entry.edge)) return;
      if (edge_props_open_.contains(entry.edge) || edge_props_dropped_.contains(entry.edge)) return;
      at.push_back(entry.edge);
    });
  }
  // The index may name an edge twice, so the list is sorted and made unique.
  std::sort(at.begin(), at.end(), edge_key_less);
  at.erase(std::unique(at.begin(), at.end()), at.end());
  return at;
}

void DeltaState::drop_edge_props_at(uint64_t id) {
  for (const EdgeKey& e : edges_with_props_at(id)) erase_edge_props(e);
  // The index list at id goes with them; the other endpoint's list may still name these edges,
  // which is why edges_with_props_at checks edge_props_open_ before taking one.
  edge_props_at_.erase(id);
}

PropMap& DeltaState::open_edge_props(const EdgeKey& e) {
  auto [it, inserted] = edge_props_open_.try_emplace(e);
  // A new open map joins the node index only once the index exists; until then edges_with_props_at
  // builds it from all open maps when first needed.
  if (inserted && !edge_props_at_.empty()) index_edge_props_at(e);
  return it->second;
}

void DeltaState::put_combined_edge_props(const EdgeKey& e, std::optional<PropMap> props) {
  // hidden: an open change or a drop already hides any sealed map of e.
  const bool hidden = edge_props_open_.contains(e) || edge_props_dropped_.contains(e);
  const EdgePropEntry* sealed = edge_prop_runs_.empty() ? nullptr : edge_prop_runs_.find(e);
  const bool sealed_live = sealed && sealed->live;
  // A live sealed map stops counting as visible the first time something hides it, so the count
  // falls once.
  if (sealed_live && !hidden) --sealed_edge_props_;
  if (props) {
    edge_props_open_.insert_or_assign(e, std::move(*props));
    // An edge already open was indexed when its map opened.
    if (!hidden && !edge_props_at_.empty()) index_edge_props_at(e);
    if (!edge_props_dropped_.empty()) edge_props_dropped_.erase(e);
  } else {
    edge_props_open_.erase(e);
    // A removal needs a drop mark only when a live sealed map would otherwise show through.
    if (sealed_live) edge_props_dropped_.insert(e);
  }
}

void DeltaState::index_edge_props_at(const EdgeKey& e) {
  edge_props_at_[e.src].push_back(e);
  // Listed under both endpoints; a self-loop once.
  if (e.dst != e.src) edge_props_at_[e.dst].push_back(e);
}

void DeltaState::erase_edge_props(const EdgeKey& e) {
  if (!edge_props_open_.empty()) edge_props_open_.erase(e);
}

void DeltaState::seal_edge_props() {
  // Open maps become live entries and drops dead ones (live false), sorted by edge into one new
  // run; the node index goes with the maps, as it names only open edges.
  if (edge_props_open_.empty() && edge_props_dropped_.empty()) return;
  std::vector<EdgePropEntry> entries;
  entries.reserve(edge_props_open_.size() + edge_props_dropped_.size());
  for (auto& [e, props] : edge_props_open_) entries.push_back(EdgePropEntry{e, true, std::move(props)});
  for (const EdgeKey& e : edge_props_dropped_) entries.push_back(EdgePropEntry{e, false, {}});
  std::sort(entries.begin(), entries.end(),
            [](const EdgePropEntry& a, const EdgePropEntry& b) { return edge_key_less(a.edge, b.edge); });
  // The open maps now count as visible sealed maps.
  sealed_edge_props_ += edge_props_open_.size();
  release_working_map(edge_props_open_);
  release_working_map(edge_props_dropped_);
  release_working_map(edge_props_at_);
  edge_prop_runs_.push(std::move(entries));
}

NodeDelta* DeltaState::record_for_change(uint64_t id) {
  // Picks the record a change edits: the created record (map, then column), else the record of
  // changes, made on first use.
  if (auto it = created_.find(id); it != created_.end()) return &it->second;
  if (NodeEntry* e = fresh_slot(id); e && e->state != 0) {
    // The column's value records become a map before the record is handed out, so the change and
    // later reads agree.
    unpack_props(*e);
    return &e->rec;
  }
  // Deleted here and not created again: no record, and each caller drops the change on null.
  if (deleted_.contains(id)) return nullptr;
  return &modified_[id];
}

void DeltaState::add_node_label(uint64_t id, uint32_t label) {
  NodeDelta* rec = record_for_change(id);
  if (!rec) return;
  // An add cancels an earlier removal made here, so the two label sets stay disjoint.
  if (rec->labels_removed) rec->labels_removed->erase(label);
  if (!rec->labels_added) rec->labels_added.emplace();
  rec->labels_added->insert(label);
}

void DeltaState::remove_node_label(uint64_t id, uint32_t label) {
  NodeDelta* rec = record_for_change(id);
  if (!rec) return;
  if (rec->labels_added) rec->labels_added->erase(label);
  if (created_.contains(id) || fresh_record(id)) return;  // a created node only has its current label set
  if (!rec->labels_removed) rec->labels_removed.emplace();
  rec->labels_removed->insert(label);
}

void DeltaState::set_node_prop(uint64_t id, uint32_t propkey, SharedValue value) {
  NodeDelta* rec = record_for_change(id);
  if (!rec) return;
  // The map is made on the first property change; a null value marks a deletion, as
  // delete_node_prop writes it.
  if (!rec->props) rec->props.emplace();
  rec->props->insert_or_assign(propkey, std::move(value));
}

PropMap* DeltaState::props_for_change(uint64_t id, size_t count) {
  NodeDelta* rec = record_for_change(id);
  if (!rec) return nullptr;
  if (!rec->props) rec->props.emplace();
  // Room for count more entries, reserved before the caller inserts them into the returned map.
  rec->props->reserve(rec->props->size() + count);
  return &*rec->props;
}

void DeltaState::delete_node_prop(uint64_t id, uint32_t propkey) { set_node_prop(id, propkey, nullptr); }

// ---- edges ----

void DeltaState::add_edge(uint64_t src, uint32_t etype, uint64_t dst, bool in_base) {
  // settle_added_edge decides whether this delta must record the addition; the added bit then
  // joins any deletion bit (deleted beneath and added again).
  if (!settle_added_edge(src, etype, dst, in_base)) return;
  put_settled_state(EdgeKey{src, etype, dst}, settled_state(src, etype, dst) | edge_state::kAdded);
}

void DeltaState::add_edges(std::span<const EdgeKey> edges, const EdgeInBase& in_base) {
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
  // With open writes, the additions join them unindexed, and everything seals at once into one
  // run.
  settle_additions(edges, in_base, false, nullptr);
  seal_edges();
}

void DeltaState::add_edges_open(std::span<const EdgeKey> edges, const EdgeInBase& in_base) {
  // Additions stay open and indexed, so later writes and reads in this delta find them.
  settle_additions(edges, in_base, true, nullptr);
}

void DeltaState::settle_additions(std::span<const EdgeKey> edges, const EdgeInBase& in_base, bool indexed,
                                  std::vector<EdgeEntry>* entries) {
  // Grows as appending would, doubling, so that many small batches stay linear.
  if (!entries && open_edges_.capacity() < open_edges_.size() + edges.size()) {
    open_edges_.reserve(std::max(open_edges_.size() + edges.size(), 2 * open_edges_.capacity()));
  }
  // Read once: additions change neither the deletions nor the noted set.
  const bool deletes = any_deleted();
  const bool noted = noted_.holds_any();
  for (const EdgeKey& e : edges) {
    // settle_added_edge with one read of the settled state (a merge hands
    // over no noted edges).
    if (deletes && (is_node_dead(e.src) || is_node_dead(e.dst))) continue;
    uint8_t state = settled_state(e.src, e.etype, e.dst);
    if (noted) state |= noted_.state(e);
    if (state & edge_state::kAdded) continue;
    // Never deleted here: an edge present beneath whose endpoints are not deleted here is visible
    // already and needs no copy.
    if (!(state & edge_state::kDeleted)) {
      const bool hidden = deletes && (is_node_deleted(e.src) || is_node_deleted(e.dst));
      if (in_base(e.src, e.etype, e.dst) && !hidden) continue;
    }
    if (!open_index_.empty()) {
      if (auto it = open_index_.find(e); it != open_index_.end()) {
        // An open write for e exists: the added bit joins its state, and the counts follow.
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
  // open_adds_ tells drop_settled_additions_at that the runs miss an addition and must be sealed
  // first.
  if (!entries) open_adds_ = true;
}

uint8_t DeltaState::settled_state(uint64_t src, uint32_t etype, uint64_t dst) const {
  // An indexed open write holds the newest state, else the runs'. Unindexed open writes come only
  // from add_edges, which seals straight after making them.
  if (!open_index_.empty()) {
    if (auto it = open_index_.find(EdgeKey{src, etype, dst}); it != open_index_.end()) return open_edges_[it->second].now;
  }
  return edge_runs_.empty() ? 0 : edge_runs_.state(src, etype, dst);
}

void DeltaState::count_change(uint8_t was, uint8_t now) {
  // Example: was kDeleted, now kDeleted | kAdded adds one to the added count and leaves the
  // deleted count; a bit that goes wraps the unsigned sum down by one.
  const auto bit = [](uint8_t state, uint8_t kind) -> uint64_t { return (state & kind) != 0 ? 1 : 0; };
  added_edge_count += bit(now, edge_state::kAdded) - bit(was, edge_state::kAdded);
  deleted_edge_count += bit(now, edge_state::kDeleted) - bit(was, edge_state::kDeleted);
}

void DeltaState::put_settled_state(const EdgeKey& e, uint8_t now) {
  if (now & edge_state::kAdded) open_adds_ = true;
  // An indexed open write takes the new state in place.
  if (auto it = open_index_.find(e); it != open_index_.end()) {
    count_change(open_edges_[it->second].now, now);
    open_edges_[it->second].now = now;
    return;
  }
  const uint8_t before = edge_runs_.state(e.src, e.etype, e.dst);
  // Back to what the runs hold with no open write: nothing to record.
  if (before == now) return;
  count_change(before, now);
  open_index_.emplace(e, static_cast<uint32_t>(open_edges_.size()));
  open_edges_.push_back(OpenEdge{e, before, now});
}

void DeltaState::seal_edges() {
  if (open_edges_.empty()) return;
  const auto less = [](const OpenEdge& a, const OpenEdge& b) {
    return std::tie(a.edge.src, a.edge.etype, a.edge.dst) < std::tie(b.edge.src, b.edge.etype, b.edge.dst);
  };
  // Runs list edges by (src, etype, dst), and an open write list comes in write order unless it
  // happens to be sorted.
  if (!std::is_sorted(open_edges_.begin(), open_edges_.end(), less)) std::sort(open_edges_.begin(), open_edges_.end(), less);
  std::vector<EdgeEntry> entries;
  entries.reserve(open_edges_.size());
  for (const OpenEdge& o : open_edges_) {
    // A write that ends where it began changes nothing the runs hold.
    if (o.now != o.before) entries.push_back(EdgeEntry{o.edge.src, o.edge.dst, o.edge.etype, o.now});
  }
  // A commit's merge seals the whole transaction at once: what held its
  // writes goes, instead of staying allocated beside the run.
  release_open_edges();
  edge_runs_.push(std::move(entries));
}

void DeltaState::release_open_edges() {
  constexpr size_t kKeptOpenEdges = 4096;
  // 4096 is the size kept for reuse: a vector or index larger than that is swapped with an empty
  // one, freeing its storage; a smaller one is cleared.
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

void DeltaState::drop_settled_additions_at(uint64_t id) {
  // Neither runs nor open writes: no settled edge at id to drop.
  if (edge_runs_.empty() && open_edges_.empty()) return;
  // The runs list the edges at id; an open addition is sealed first so that
  // they list it too.
  if (open_adds_) seal_edges();
  std::vector<EdgeKey> at;
  edge_runs_.for_each_at(id, true, [&](uint32_t etype, uint64_t dst, uint8_t state) {
    if (state & edge_state::kAdded) at.push_back(EdgeKey{id, etype, dst});
  });
  edge_runs_.for_each_at(id, false, [&](uint32_t etype, uint64_t src, uint8_t state) {
    // A self-loop was taken by the outgoing walk already.
    if ((state & edge_state::kAdded) && src != id) at.push_back(EdgeKey{src, etype, id});
  });
  for (const EdgeKey& e : at) {
    // Clearing the added bit keeps any deletion bit, so an edge deleted beneath stays deleted.
    put_settled_state(e, settled_state(e.src, e.etype, e.dst) & ~edge_state::kAdded);
  }
}

bool DeltaState::settle_added_edge(uint64_t src, uint32_t etype, uint64_t dst, bool in_base) const {
  // An edge at a node deleted here and not created again is never added.
  if (is_node_dead(src) || is_node_dead(dst)) return false;
  if (is_edge_added(src, etype, dst)) return false;
  // Deleted here: the edge comes back as a fresh one, the deletion still
  // hiding the version beneath with its properties.
  if (is_edge_deleted(src, etype, dst)) return true;
  const bool hidden = is_node_deleted(src) || is_node_deleted(dst);
  return !in_base || hidden;  // visible beneath: no second copy here
}

DeltaState::NotedEdges DeltaState::take_noted_edges() {
  // Hands over the noted writes as lists and takes their counts off; settled writes join them when
  // any exist.
  NotedEdges noted;
  noted.deleted.reserve(noted_.count(edge_state::kDeleted));
  noted_.for_each(edge_state::kDeleted, [&](uint64_t src, uint32_t etype, uint64_t dst) {
    noted.deleted.push_back(EdgeKey{src, etype, dst});
  });
  added_edge_count -= noted_.count(edge_state::kAdded);
  deleted_edge_count -= noted_.count(edge_state::kDeleted);
  noted.added = noted_.take_added_sorted();  // leaves the column cleared
  // Settled writes of this delta count as made too.
  if (!edge_runs_.empty() || !open_edges_.empty()) {
    for_each_settled_edge(edge_state::kDeleted, [&](uint64_t src, uint32_t etype, uint64_t dst) {
      noted.deleted.push_back(EdgeKey{src, etype, dst});
    });
    for_each_settled_edge(edge_state::kAdded, [&](uint64_t src, uint32_t etype, uint64_t dst) {
      noted.added.push_back(EdgeKey{src, etype, dst});
    });
    const auto key_less = [](const EdgeKey& a, const EdgeKey& b) {
      return std::tie(a.src, a.etype, a.dst) < std::tie(b.src, b.etype, b.dst);
    };
    // Both lists may repeat an edge from the two sources, so each is sorted and made unique; all
    // edge writes and both counts are then cleared.
    for (std::vector<EdgeKey>* edges : {&noted.deleted, &noted.added}) {
      std::sort(edges->begin(), edges->end(), key_less);
      edges->erase(std::unique(edges->begin(), edges->end()), edges->end());
    }
    edge_runs_.clear();
    open_edges_.clear();
    open_index_.clear();
    open_adds_ = false;
    added_edge_count = 0;
    deleted_edge_count = 0;
  }
  return noted;
}

// noted_.set returns the state e held before, which count_change needs to move the counts.
void DeltaState::put_noted_state(const EdgeKey& e, uint8_t now) { count_change(noted_.set(e, now), now); }

void DeltaState::delete_edge(uint64_t src, uint32_t etype, uint64_t dst, bool in_base) {
  // Props go first: the deleted edge keeps no property change.
  erase_edge_props(EdgeKey{src, etype, dst});
  settle_edge_deletion(src, etype, dst, in_base);
}

void DeltaState::settle_edge_deletion(uint64_t src, uint32_t etype, uint64_t dst, bool in_base) {
  const bool hidden = is_node_deleted(src) || is_node_deleted(dst);
  // The added bit goes; the deleted bit is set only for an edge beneath whose endpoints are not
  // deleted here. Example: an edge added only here ends at state 0 and vanishes.
  uint8_t state = settled_state(src, etype, dst) & ~edge_state::kAdded;
  if (in_base && !hidden) state |= edge_state::kDeleted;
  put_settled_state(EdgeKey{src, etype, dst}, state);
}

void DeltaState::note_edge_added(uint64_t src, uint32_t etype, uint64_t dst) {
  // An edge at a node deleted here and not created again is dropped.
  if (any_deleted() && (is_node_dead(src) || is_node_dead(dst))) return;
  // add_bits returns the state before the bit, so the count rises only on a first addition.
  const uint8_t was = noted_.add_bits(EdgeKey{src, etype, dst}, edge_state::kAdded);
  count_change(was, was | edge_state::kAdded);
}

void DeltaState::note_edge_deleted(uint64_t src, uint32_t etype, uint64_t dst) {
  const EdgeKey e{src, etype, dst};
  erase_edge_props(e);
  // A deletion cancels an addition made here; it is recorded as a deletion
  // only while the endpoints' versions beneath are not deleted here.
  auto now = static_cast<uint8_t>(noted_.state(e) & ~edge_state::kAdded);
  if (!is_node_deleted(src) && !is_node_deleted(dst)) now |= edge_state::kDeleted;
  put_noted_state(e, now);
}

void DeltaState::note_edges_added(std::vector<EdgeKey>&& edges) {
  // Nothing noted and nothing deleted: the batch is loaded whole into noted_ by move; otherwise
  // each edge takes the checked path.
  if (!noted_.holds_any() && !any_deleted()) {
    added_edge_count += noted_.load_added(std::move(edges));
    return;
  }
  note_edges_added(std::span<const EdgeKey>(edges));
}

void DeltaState::note_edges_added(std::span<const EdgeKey> edges) {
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

bool DeltaState::edge_visible(uint64_t src, uint32_t etype, uint64_t dst, bool in_base) const {
  // A dead endpoint shows nothing; an addition here wins over anything beneath; then a deletion of
  // the edge, or of an endpoint's older version, hides it; only then does the base decide.
  if (is_node_dead(src) || is_node_dead(dst)) return false;
  if (is_edge_added(src, etype, dst)) return true;
  if (is_edge_deleted(src, etype, dst) || is_node_deleted(src) || is_node_deleted(dst)) return false;
  return in_base;
}

void DeltaState::drop_props_of_absent_edges(std::span<const EdgeKey> edges, const EdgeInBase& in_base) {
  for (const EdgeKey& e : edges) {
    // Only edges with property changes can leave any to drop.
    if (!edge_props(e)) continue;
    if (!edge_visible(e.src, e.etype, e.dst, in_base(e.src, e.etype, e.dst))) erase_edge_props(e);
  }
}

void DeltaState::drop_props_of_absent_edges(const EdgeInBase& in_base) {
  std::vector<EdgeKey> absent;
  // Collected first and erased after, so the walk never sees its own maps change.
  for_each_edge_props([&](const EdgeKey& e, const PropMap&) {
    if (!edge_visible(e.src, e.etype, e.dst, in_base(e.src, e.etype, e.dst))) absent.push_back(e);
  });
  for (const EdgeKey& e : absent) erase_edge_props(e);
}

void DeltaState::put_edge_prop(const EdgeKey& e, uint32_t propkey, SharedValue value) {
  // A node deleted here and not created again takes no edge-property change.
  if (is_node_dead(e.src) || is_node_dead(e.dst)) return;
  open_edge_props(e).insert_or_assign(propkey, std::move(value));
}

void DeltaState::set_edge_prop(const EdgeKey& e, uint32_t propkey, SharedValue value) {
  put_edge_prop(e, propkey, std::move(value));
}

void DeltaState::delete_edge_prop(const EdgeKey& e, uint32_t propkey) { put_edge_prop(e, propkey, nullptr); }

DeltaState DeltaState::share() const {
  DeltaState d;
  d.added_edge_count = added_edge_count;
  d.deleted_edge_count = deleted_edge_count;
  d.new_labels = new_labels;
  d.new_etypes = new_etypes;
  d.new_propkeys = new_propkeys;
  // Runs and sealed counts are copied as they stand; the unsealed parts follow.
  d.node_runs_ = node_runs_;
  d.sealed_created_ = sealed_created_;
  d.sealed_deleted_ = sealed_deleted_;
  d.sealed_modified_ = sealed_modified_;
  d.edge_prop_runs_ = edge_prop_runs_;
  d.sealed_edge_props_ = sealed_edge_props_;
  d.edge_runs_ = edge_runs_;
  // What is not sealed is copied; empty containers are left alone, so that
  // no bucket array is copied for nothing.
  const auto copy = [](auto& to, const auto& from) {
    if (!from.empty()) to = from;
  };
  copy(d.created_, created_);
  copy(d.fresh_, fresh_);
  d.fresh_live_ = fresh_live_;
  // The value column is copied only with the column entries that index it; the same holds for the
  // open entries' column below.
  if (!fresh_.empty()) d.fresh_props_ = fresh_props_;
  copy(d.deleted_, deleted_);
  copy(d.modified_, modified_);
  copy(d.open_nodes_, open_nodes_);
  copy(d.open_index_nodes_, open_index_nodes_);
  if (!open_nodes_.empty()) d.open_node_props_ = open_node_props_;
  if (!keys_.empty()) d.keys_ = keys_;
  copy(d.edge_props_open_, edge_props_open_);
  copy(d.edge_props_dropped_, edge_props_dropped_);
  copy(d.edge_props_at_, edge_props_at_);
  copy(d.open_edges_, open_edges_);
  copy(d.open_index_, open_index_);
  d.open_adds_ = open_adds_;
  // The noted set is copied only when it holds anything.
  if (noted_.holds_any()) d.noted_ = noted_;
  return d;
}

void clear_delta(DeltaState& d) {
  // Most of them are empty already when the log replay clears its delta
  // after every transaction: a clear costs even then.
  const auto clear = [](auto& container) {
    if (!container.empty()) container.clear();
  };
  clear(d.created_);
  // A column that grew past 4096 entries is freed rather than kept; a smaller one is cleared.
  if (d.fresh_.capacity() > 4096) {
    std::vector<NodeEntry>().swap(d.fresh_);
  } else {
    clear(d.fresh_);
  }
  d.fresh_live_ = 0;
  // The value columns are replaced by new empty ones.
  d.fresh_props_ = PropColumn{};
  clear(d.deleted_);
  clear(d.modified_);
  d.node_runs_.clear();
  clear(d.open_nodes_);
  clear(d.open_index_nodes_);
  d.open_node_props_ = PropColumn{};
  d.sealed_created_ = d.sealed_deleted_ = d.sealed_modified_ = 0;
  d.noted_.clear();
  d.edge_runs_.clear();
  clear(d.open_edges_);
  clear(d.open_index_);
  d.open_adds_ = false;
  d.added_edge_count = 0;
  d.deleted_edge_count = 0;
  clear(d.edge_props_open_);
  clear(d.edge_props_dropped_);
  d.edge_prop_runs_.clear();
  d.sealed_edge_props_ = 0;
  clear(d.new_labels);
  clear(d.new_etypes);
  clear(d.new_propkeys);
  // The key directory is cleared whether or not it holds anything.
  d.keys_.clear();
  clear(d.edge_props_at_);
}

}  // namespace morvid
