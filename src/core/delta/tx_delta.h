// A write transaction's own buffer of changes over the layers beneath it
// (the shared delta and the snapshot). The transaction reads its own writes
// here and the commit folds the buffer into the shared delta
// (core/delta/merge.h). It has no lock of its own and checks nothing against
// the layers beneath: it records what it is told, through the operations
// below (the three name maps excepted). The rules of what it says about a
// node or an edge are those of core/delta/delta_reads.h.
//
// Node changes go into hash maps of records, except for created nodes whose
// ids come in ascending order and that the buffer names nowhere else (a
// load, a batch, the next node of each small commit): those are appended to
// a column in id order, which the commit takes over as a run without a sort.
// The keys of created nodes are indexed in the buffer's own directory.
//
// Edge writes are recorded as they were made (note_edge_added,
// note_edge_deleted), in a flat column with an index (core/delta/tx_edges.h):
// whether an addition is a second copy of an edge visible beneath is settled
// only when the commit merges it into the shared delta, against the state at
// that moment, as the log replay settles it.
//
// Edge property changes are kept per edge in a map, all of an edge's changes
// together.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/delta/delta_reads.h"
#include "core/delta/key_directory.h"
#include "core/delta/tx_edges.h"

namespace morvid {

// Node id to record, the records held in the table itself (open addressing):
// no allocation per node. A record's address changes when the table grows.
using NodeRecords = absl::flat_hash_map<uint64_t, NodeDelta>;

class TxDelta : public DeltaReads<TxDelta> {
 public:
  // ---- lookups ----
  // The node records, counted: created records, deleted versions beneath
  // and records of changes to other nodes (a node deleted and created again
  // counts in the first two).
  size_t created_count() const { return created_.size() + fresh_live_; }
  size_t deleted_count() const { return deleted_.size(); }
  size_t modified_count() const { return modified_.size(); }
  // Visit the created records as fn(id, record), the deleted ids as fn(id),
  // the records of changes as fn(id, record): the records in the maps in no
  // particular order, then the column of created ones ascending. A record
  // the column holds keeps its property changes as records (no map): they
  // are read through node_prop and for_each_node_prop.
  template <typename Fn>
  void for_each_created(Fn&& fn) const {
    for (const auto& [id, rec] : created_) fn(id, rec);
    if (fresh_live_ == 0) return;
    for (const NodeEntry& e : fresh_) {
      if (e.state != 0) fn(e.id, e.rec);
    }
  }
  template <typename Fn>
  void for_each_deleted(Fn&& fn) const {
    for (uint64_t id : deleted_) fn(id);
  }
  template <typename Fn>
  void for_each_modified(Fn&& fn) const {
    for (const auto& [id, rec] : modified_) fn(id, rec);
  }
  FoundNode find_node(uint64_t id) const {
    if (created_.empty() && fresh_live_ == 0 && deleted_.empty() && modified_.empty()) return {};
    return find_in_records(id);
  }
  // What the bounds of the column of created nodes alone tell of id, without
  // reading its entry: while every created node here sits live in a dense
  // column and nothing else here names a created or deleted node (a load),
  // the ids within the column are exactly the live created nodes (true) and
  // no other is created or deleted here (false). None when that does not
  // hold; the lookups tell then. A load's edge checks ask this of every
  // endpoint, and reading the entries there costs a cache miss each.
  std::optional<bool> created_by_column_bounds(uint64_t id) const {
    if (fresh_live_ != fresh_.size() || !created_.empty() || !deleted_.empty()) return std::nullopt;
    if (fresh_.empty()) return false;
    const uint64_t low = fresh_.front().id;
    const uint64_t high = fresh_.back().id;
    if (high - low != fresh_.size() - 1) return std::nullopt;
    return id >= low && id <= high;
  }
  // Keys of nodes created here: the number of distinct keys, whether any is
  // held, and the created ids holding `key`, ascending, as fn(id) until fn
  // returns true.
  size_t key_count() const { return keys_.size(); }
  bool any_keys() const { return !keys_.empty(); }
  template <typename Fn>
  void for_each_key_holder(std::string_view key, Fn&& fn) const {
    if (key.empty() || keys_.empty()) return;
    bool done = false;
    keys_.for_each_holder(key, [&](uint64_t id) {
      if (!done) done = fn(id);
    });
  }
  bool is_edge_added(uint64_t src, uint32_t etype, uint64_t dst) const {
    return noted_.count(edge_state::kAdded) != 0 && (noted_.state(EdgeKey{src, etype, dst}) & edge_state::kAdded);
  }
  bool is_edge_deleted(uint64_t src, uint32_t etype, uint64_t dst) const {
    return noted_.count(edge_state::kDeleted) != 0 && (noted_.state(EdgeKey{src, etype, dst}) & edge_state::kDeleted);
  }
  bool has_edges() const { return noted_.holds_any(); }
  // The edges at node n held as added (`kind` edge_state::kAdded) or as
  // deleted (kDeleted), outgoing (`out`) or incoming, as (etype, other end)
  // ascending, appended to `into`.
  void edges_at(uint64_t n, bool out, uint8_t kind, std::vector<std::pair<uint32_t, uint64_t>>& into) const {
    if (kind == edge_state::kAdded ? added_edge_count == 0 : deleted_edge_count == 0) return;
    noted_.edges_at(n, out, kind, into);
  }
  // Visits every edge held as `kind` as fn(src, etype, dst), in the order
  // they were first written.
  template <typename Fn>
  void for_each_edge(uint8_t kind, Fn&& fn) const {
    noted_.for_each(kind, fn);
  }
  // The sources of the edges held as added, ascending.
  std::vector<uint64_t> added_edge_sources() const;
  const PropMap* edge_props(const EdgeKey& e) const {
    if (edge_props_.empty()) return nullptr;
    auto it = edge_props_.find(e);
    return it == edge_props_.end() ? nullptr : &it->second;
  }
  // The number of edges with property changes here.
  size_t edge_prop_count() const { return edge_props_.size(); }
  // Visits every edge with property changes as fn(edge, changes), in no
  // particular order.
  template <typename Fn>
  void for_each_edge_props(Fn&& fn) const {
    for (const auto& [e, props] : edge_props_) fn(e, props);
  }
  // The number of node records (for sizing).
  size_t node_record_count() const { return created_.size() + fresh_live_ + deleted_.size() + modified_.size(); }

  // ---- changes ----
  // A fresh record for id (replacing any created record; any modified record
  // goes), keyed when a key is given; returns it, valid until the next
  // change to the node records. Its deletion is left as is, so a node
  // deleted here and created again is a fresh node.
  NodeDelta& create_node(uint64_t id, std::optional<std::string> key);
  // What create_node(id, key) and then set_node_prop for each of `props`, in
  // order, would make (the values copied): a batch's node. One that goes into
  // the column of created records keeps its values there as records, with
  // no map and no shared value.
  void create_node_with_values(uint64_t id, std::optional<std::string> key,
                               std::span<const std::pair<uint32_t, PropertyValue>> props);
  // Starts loading the table slots create_node(id, key) will touch, so that a
  // batch overlaps the cache misses of nodes to come with the work on this one.
  void prefetch_create(uint64_t id, const std::optional<std::string>& key) const;
  // Enters id as a holder of key.
  void index_key(uint64_t id, const std::string& key) { keys_.add(id, key); }
  // Room for `keys` more keyed created records.
  void reserve_keys(size_t keys) { keys_.reserve(keys_.size() + keys); }
  // Room for `nodes` more created nodes, `keys` of them keyed, with `values`
  // property values, for a batch whose ids come ascending (into the column).
  void reserve_created(size_t nodes, size_t keys, size_t values = 0);
  // Created here: the record and its key entry go (the entry only while it
  // still names id) and id is not marked deleted. Otherwise id is marked
  // deleted and its record of changes goes. Either way the edges noted here
  // as added at id and the property changes of edges at id go, so that
  // nothing of them returns if id is created again.
  void delete_node(uint64_t id);
  // The edge writes, recorded as made. An edge deleted and then added is
  // both: a fresh edge over the old one. Nothing is recorded for an addition
  // at a node deleted here and not created again; a deletion cancels an
  // addition made here and drops the edge's property changes.
  void note_edge_added(uint64_t src, uint32_t etype, uint64_t dst);
  // note_edge_added for each edge.
  void note_edges_added(std::span<const EdgeKey> edges);
  // The same, taking the vector over where it can instead of copying it.
  void note_edges_added(std::vector<EdgeKey>&& edges);
  void note_edge_deleted(uint64_t src, uint32_t etype, uint64_t dst);
  // Label and property changes of a node. On a node deleted here and not
  // created again they record nothing (it has no labels or properties).
  void add_node_label(uint64_t id, uint32_t label);
  void remove_node_label(uint64_t id, uint32_t label);
  void set_node_prop(uint64_t id, uint32_t propkey, SharedValue value);
  // The property changes of a node about to get `count` more of them, for
  // set_node_prop's effect with one lookup per node; null for a node deleted
  // here and not created again.
  PropMap* props_for_change(uint64_t id, size_t count);
  void delete_node_prop(uint64_t id, uint32_t propkey) { set_node_prop(id, propkey, nullptr); }
  // Edge property changes; none are recorded for an edge with an endpoint
  // deleted here and not created again. Existence is the caller's concern.
  void set_edge_prop(const EdgeKey& e, uint32_t propkey, SharedValue value);
  void delete_edge_prop(const EdgeKey& e, uint32_t propkey) { set_edge_prop(e, propkey, nullptr); }
  // The edge writes as made, handed over whole: this buffer holds no edge
  // any more.
  struct NotedEdges {
    std::vector<EdgeKey> deleted;  // in no order
    std::vector<EdgeKey> added;    // ascending by (src, etype, dst)
  };
  NotedEdges take_noted_edges();
  // Empties every map, keeping the room of small ones (the log replay
  // reuses one buffer for transaction after transaction).
  void clear();

 private:
  // The merge takes the records over, the column whole where it can.
  friend class SharedDelta;
  friend struct NodeMerge;
  friend struct EdgePropMerge;
  // find_node once some record is held.
  FoundNode find_in_records(uint64_t id) const;
  // The column's slot for id (a removed one included); null if it has none.
  NodeEntry* fresh_slot(uint64_t id);
  const NodeEntry* fresh_slot(uint64_t id) const { return const_cast<TxDelta*>(this)->fresh_slot(id); }
  // A column entry's property records become its map (before a change).
  void unpack_props(NodeEntry& e);
  // Whether the maps name id.
  bool names_node(uint64_t id) const;
  // Whether a created record for id may be appended to the column.
  bool fresh_takes(uint64_t id) const { return (fresh_.empty() || id > fresh_.back().id) && !names_node(id); }
  // Appends a created record to the column (fresh_takes(id) holds); its key
  // is the caller's to index.
  NodeDelta& append_fresh(uint64_t id, NodeDelta&& rec);
  NodeDelta* record_for_change(uint64_t id);
  void unindex_key(uint64_t id, const std::string& key) { keys_.remove(id, key); }
  // Sets what the column of edges holds of an edge, keeping the counts.
  void put_noted_state(const EdgeKey& e, uint8_t now);
  // The edge's changes go from the map.
  void erase_edge_props(const EdgeKey& e) {
    if (!edge_props_.empty()) edge_props_.erase(e);
  }
  void drop_edge_props_at(uint64_t id);
  void index_edge_props_at(const EdgeKey& e);

  // The node records. Created records in the map, or in the column in
  // ascending id order (state kCreated), each of an id the maps do not
  // name; a removed one's slot stays with state 0 and means nothing (its id
  // may be in the maps since).
  NodeRecords created_;
  std::vector<NodeEntry> fresh_;
  size_t fresh_live_ = 0;
  // The property changes of column entries without a map, as records.
  PropColumn fresh_props_;
  std::unordered_set<uint64_t> deleted_;
  NodeRecords modified_;  // never holds a created node
  // The keys of the created records.
  KeyDirectory keys_;

  std::unordered_map<EdgeKey, PropMap, EdgeKeyHash> edge_props_;
  // node -> edges at it that have an entry in edge_props_ (may name edges
  // whose entry is gone already); made at the first node deletion that
  // needs it, kept from then on: while it is empty and the map is not, it is
  // not made yet.
  std::unordered_map<uint64_t, std::vector<EdgeKey>> edge_props_at_;
  // The edge writes as made.
  TxEdges noted_;
};

}  // namespace morvid
