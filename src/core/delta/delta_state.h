// The in-memory record of changes over the snapshot. One shared delta per open
// database (published by pointer under the database's delta lock, see
// GraphState) holds the committed changes not yet folded into a snapshot;
// each write transaction holds its own, folded into the shared one at commit
// (delta/merge.h). A delta has no lock of its
// own and checks nothing against the layers beneath it: it records what it is
// told. Its nodes and edges are read through the lookups below; change them
// only through the operations below (the three name maps excepted).
//
// What a delta says about a node id n, read before the layers beneath it:
//   n created                     n is live, and its NodeDelta is all of it
//                                 (key, whole label set, property changes);
//   n deleted                     the version of n beneath this delta is gone,
//                                 with its labels, properties, key and edges;
//   both                          n was deleted and created again: a fresh node
//                                 that inherits nothing from beneath;
//   neither                       ask beneath; a record of changes may apply.
// So readers test is_node_created before is_node_deleted, and a key found
// beneath for a deleted node no longer names it.
//
// A transaction's delta records its node changes through the operations
// below, in hash maps of records (it reads its own writes there), except for
// created nodes whose ids come in ascending order and that the delta names
// nowhere else (a load, a batch, the next node of each small commit): those
// are appended to a column in id order, which seals without a sort and
// leaves no map to grow again. The operations change a delta that holds no
// run naming the node (a transaction's, or one made through them alone).
// The shared delta holds its node records as entries of immutable runs
// sorted by id (core/delta/node_runs.h), a run's entry holding all the delta
// holds of its node: a commit combines each node's record with the shared
// delta's newest entry for it into a new entry (core/delta/node_combine.h)
// and pushes them as a run; the log replay keeps a batch of transactions'
// combined entries open (an open entry replaces the runs' entries of its id)
// and seals them into a run together.
// The keys of created nodes are indexed where their records are: those of
// the maps and the column, or of the open entries, in the delta's own
// directory, which a seal hands to the new run whole, and a sealed run's in
// the run; a key lookup reads both, so that a shared delta keeps no key
// index beside its runs.
//
// Edges are identified by (src, etype, dst). The shared delta never holds a
// second copy of an edge visible beneath it: add_edge and delete_edge are
// told whether the edge exists in the layer beneath (`in_base`, before this
// delta's node deletions hide anything), and record an addition only for an
// edge not visible there and a deletion only for one that is. An edge both
// deleted and added is one deleted beneath and added again: a fresh edge
// that inherits no property from the deleted one.
//
// A transaction's delta records its edge writes as they were made
// (note_edge_added, note_edge_deleted), in a flat column with an index
// (core/delta/tx_edges.h): whether an addition is a second copy is settled
// only when the commit merges it into the shared delta, against the state at
// that moment, as the log replay settles it.
// The settled writes (add_edge, delete_edge, add_edges: the shared delta's)
// gather as open writes and are sealed into immutable sorted runs
// (core/delta/edge_runs.h): the commit's merge seals once per transaction,
// the log replay once per batch of replayed transactions (and at its end). A
// delta holds either kind, never both; the reads below see the open writes
// over the runs, and the readers of a published delta see sealed runs only.
// They reach the edges through the functions below.
//
// Edge property changes are kept per edge, all of an edge's changes
// together. A transaction keeps them in a map; the shared delta keeps them
// in immutable runs sorted by edge (core/delta/edge_prop_runs.h). A commit
// lays each touched edge's changes over the shared delta's newest ones
// (core/delta/edge_prop_combine.h), those its node and edge deletions
// removed gone, and seals the edges' whole new changes, or tombstones, into
// a new run; the log replay leaves them open in the map (and the removed
// ones in a set), newer than the runs, until it seals a batch.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "core/delta/edge_prop_runs.h"
#include "core/delta/edge_runs.h"
#include "core/delta/key_directory.h"
#include "core/delta/label_set.h"
#include "core/delta/name_map.h"
#include "core/delta/node_runs.h"
#include "core/delta/prop_map.h"
#include "core/delta/tx_edges.h"
#include "core/edge_key.h"
#include "core/property_value.h"

namespace morvid {

// Whether the snapshot beneath a shared delta holds the edge (src, etype,
// dst); the shared delta itself applies its own node deletions.
using EdgeInBase = std::function<bool(uint64_t src, uint32_t etype, uint64_t dst)>;

// Node id to record, the records held in the table itself (open addressing):
// no allocation per node. A record's address changes when the table grows.
using NodeRecords = absl::flat_hash_map<uint64_t, NodeDelta>;

struct DeltaState {
  // The number of edges this delta holds as added and as deleted (noted and
  // settled), kept by every change, the merge included, so that statistics read
  // them without walking the edges.
  uint64_t added_edge_count = 0;
  uint64_t deleted_edge_count = 0;
  NameMap new_labels;
  NameMap new_etypes;
  NameMap new_propkeys;

  // ---- lookups ----
  // The node records, counted: created records, deleted versions beneath
  // and records of changes to other nodes (a node deleted and created again
  // counts in the first two).
  size_t created_count() const { return sealed_created_ + created_.size() + fresh_live_; }
  size_t deleted_count() const { return sealed_deleted_ + deleted_.size(); }
  size_t modified_count() const { return sealed_modified_ + modified_.size(); }
  bool any_created() const { return created_count() != 0; }
  bool any_deleted() const { return deleted_count() != 0; }
  // Visit the created records as fn(id, record), the deleted ids as fn(id),
  // the records of changes as fn(id, record): the records in the maps in no
  // particular order, then the column of created ones ascending, then the
  // sealed ones ascending by id. A sealed record, and one a batch put into
  // the column, holds no property map: a node's property changes are read
  // through node_prop and for_each_node_prop.
  template <typename Fn>
  void for_each_created(Fn&& fn) const {
    for (const auto& [id, rec] : created_) fn(id, rec);
    if (fresh_live_ != 0) {
      for (const NodeEntry& e : fresh_) {
        if (e.state != 0) fn(e.id, e.rec);
      }
    }
    for_each_combined(node_state::kCreated, [&](const NodeEntry& e) { fn(e.id, e.rec); });
  }
  template <typename Fn>
  void for_each_deleted(Fn&& fn) const {
    for (uint64_t id : deleted_) fn(id);
    for_each_combined(node_state::kDeleted, [&](const NodeEntry& e) { fn(e.id); });
  }
  template <typename Fn>
  void for_each_modified(Fn&& fn) const {
    for (const auto& [id, rec] : modified_) fn(id, rec);
    for_each_combined(node_state::kModified, [&](const NodeEntry& e) { fn(e.id, e.rec); });
  }
  // The number of sealed node runs (for tests and statistics).
  size_t node_run_count() const { return node_runs_.run_count(); }
  // The sealed node runs; while unsealed_node_count() is 0 they hold every
  // node record of this delta.
  const NodeRuns& node_runs() const { return node_runs_; }
  // The ids of the created nodes, ascending.
  std::vector<uint64_t> created_ids() const;
  // The node's created record; null if it has none here.
  const NodeDelta* created_record(uint64_t id) const;
  // Keys of nodes created here: the number of distinct keys (a walk over
  // them when runs hold some), whether any may be held (cheap; true may
  // still find none), and the lowest created id holding `key` (none for the
  // empty key), as a snapshot's key index names it.
  size_t key_count() const;
  bool any_keys() const;
  std::optional<uint64_t> key_holder(std::string_view key) const;
  // Visits the created ids holding `key`, ascending, as fn(id) until fn
  // returns true.
  template <typename Fn>
  void for_each_key_holder(std::string_view key, Fn&& fn) const;
  // What this delta holds of a node, found by one lookup: its node_state
  // bits (0: nothing, ask beneath; see the top of the file) and, for a
  // created record or a record of changes, the record and where its
  // property changes are kept. Valid until the next change to the node
  // records.
  struct FoundNode {
    uint8_t state = 0;
    // The created record (kCreated), else the record of changes (kModified).
    const NodeDelta* rec = nullptr;
    // The property changes as records (a sealed run's, or those of the
    // column of created records); with no column they are rec->props.
    const PropColumn* column = nullptr;
    std::span<const PropRecord> records;
    // The run whose entry answered; null when the maps or the column did.
    const NodeRun* run = nullptr;

    bool created() const { return (state & node_state::kCreated) != 0; }
    bool deleted() const { return (state & node_state::kDeleted) != 0; }
    // Deleted here and not created again.
    bool dead() const { return deleted() && !created(); }
  };
  FoundNode find_node(uint64_t id) const;
  bool is_node_created(uint64_t id) const { return find_node(id).created(); }
  bool is_node_deleted(uint64_t id) const { return find_node(id).deleted(); }
  bool is_node_dead(uint64_t id) const { return find_node(id).dead(); }
  // What the bounds of the column of created nodes alone tell of id, without
  // reading its entry: while every created node here sits live in a dense
  // column and nothing else here names a created or deleted node (a load),
  // the ids within the column are exactly the live created nodes (true) and
  // no other is created or deleted here (false). None when that does not
  // hold; the lookups above tell then. A load's edge checks ask this of
  // every endpoint, and reading the entries there costs a cache miss each.
  std::optional<bool> created_by_column_bounds(uint64_t id) const {
    if (fresh_live_ != fresh_.size() || !node_runs_.empty() || !open_nodes_.empty() || !created_.empty() ||
        !deleted_.empty()) {
      return std::nullopt;
    }
    if (fresh_.empty()) return false;
    const uint64_t low = fresh_.front().id;
    const uint64_t high = fresh_.back().id;
    if (high - low != fresh_.size() - 1) return std::nullopt;
    return id >= low && id <= high;
  }
  // The node's record: the created one, else the record of changes; null if
  // none.
  const NodeDelta* node_delta(uint64_t id) const;
  // The created record's or, failing that, the modified record's labels_added.
  const LabelSet* added_labels(uint64_t id) const;
  bool is_label_added(uint64_t id, uint32_t label) const;
  // From the record of changes only: a created node has no removed labels.
  bool is_label_removed(uint64_t id, uint32_t label) const;
  // What this delta holds of a node property: nothing (`held` false), a
  // deletion (no value) or a value, copied out.
  struct PropChange {
    bool held = false;
    std::optional<PropertyValue> value;
  };
  PropChange node_prop(uint64_t id, uint32_t propkey) const { return prop_change(find_node(id), propkey); }
  // The same for a node found already.
  static PropChange prop_change(const FoundNode& node, uint32_t propkey);
  // Visits the node's property changes held here, ascending by key, as
  // fn(key, value), the value null for a deleted property (valid during the
  // call; a value held in the maps is the shared value itself).
  template <typename Fn>
  void for_each_node_prop(uint64_t id, Fn&& fn) const;
  bool is_edge_added(uint64_t src, uint32_t etype, uint64_t dst) const;
  bool is_edge_deleted(uint64_t src, uint32_t etype, uint64_t dst) const;
  // Whether this delta holds any edge addition or deletion.
  bool has_edges() const;
  // The edges at node n held as added (`kind` edge_state::kAdded) or as
  // deleted (kDeleted), outgoing (`out`) or incoming, as (etype, other end)
  // ascending, appended to `into`.
  void edges_at(uint64_t n, bool out, uint8_t kind, std::vector<std::pair<uint32_t, uint64_t>>& into) const;
  // The settled edges when the sealed runs hold them all (no open write, no
  // transaction's edge), for readers that walk the runs themselves; else null.
  const EdgeRuns* sealed_edges() const {
    return open_edges_.empty() && !noted_.holds_any() ? &edge_runs_ : nullptr;
  }
  // Visits every edge held as `kind` as fn(src, etype, dst); a transaction's
  // in the order they were first written, a shared delta's (once sealed)
  // ascending by (src, etype, dst).
  template <typename Fn>
  void for_each_edge(uint8_t kind, Fn&& fn) const;
  // The sources of the edges held as added, ascending.
  std::vector<uint64_t> added_edge_sources() const;
  // The number of sources plus the number of destinations of the edges held
  // as added (a walk over them: for statistics).
  uint64_t nodes_with_added_edges() const;
  const PropMap* edge_props(const EdgeKey& e) const;
  const SharedValue* edge_prop(const EdgeKey& e, uint32_t propkey) const;
  // The number of edges with property changes here.
  size_t edge_prop_count() const { return edge_props_open_.size() + sealed_edge_props_; }
  bool any_edge_props() const { return edge_prop_count() != 0; }
  // Visits every edge with property changes as fn(edge, changes): those not
  // sealed in no particular order, then the sealed ones ascending.
  template <typename Fn>
  void for_each_edge_props(Fn&& fn) const;
  // The sealed edge property changes (while unsealed_edge_prop_count() is 0
  // they hold all of them).
  const EdgePropRuns& edge_prop_runs() const { return edge_prop_runs_; }
  size_t unsealed_edge_prop_count() const { return edge_props_open_.size() + edge_props_dropped_.size(); }
  // Whether no two created nodes here hold the same key (a walk over the
  // keys when runs hold some).
  bool created_keys_distinct() const;
  bool empty() const;
  // A delta that reads as this one does, holding the same runs and name
  // maps (a later change to either copies what it changes first). Cheap
  // while nothing is unsealed, as in a shared delta between commits.
  DeltaState share() const;

  // ---- changes ----
  // A fresh record for id (replacing any created record; any modified record
  // goes), keyed in key_index when a key is given; returns it, valid until the
  // next change to the node records. Its deletion is left as is, so a node
  // deleted here and created again is a fresh node.
  NodeDelta& create_node(uint64_t id, std::optional<std::string> key);
  // What create_node(id, key) and then set_node_prop for each of `props`, in
  // order, would make (the values copied): a batch's node. One that goes into
  // the column of created records keeps its values there as records, with
  // no map and no shared value.
  void create_node_with_values(uint64_t id, std::optional<std::string> key,
                               std::span<const std::pair<uint32_t, PropertyValue>> props);
  // Seals the node records into a new run: those in the maps (of a delta
  // made through the operations) or the entries a merge combined and left
  // open (the log replay's, once per batch of transactions).
  void seal_nodes();
  // Starts loading the table slots create_node(id, key) will touch, so that a
  // batch overlaps the cache misses of nodes to come with the work on this one.
  void prefetch_create(uint64_t id, const std::optional<std::string>& key) const;
  // Enters id as a holder of key.
  void index_key(uint64_t id, const std::string& key);
  // Room for `keys` more keyed created records.
  void reserve_keys(size_t keys) { keys_.reserve(keys_.size() + keys); }
  // Room for `nodes` more created nodes, `keys` of them keyed, with `values`
  // property values, for a batch whose ids come ascending (into the column).
  void reserve_created(size_t nodes, size_t keys, size_t values = 0);
  // Created here: the record and its key_index entry go (the entry only while
  // it still names id) and id is not marked deleted. Otherwise id is marked
  // deleted and its record of changes goes. Either way the edges
  // recorded here as added at id and the property changes of edges at id go,
  // so that nothing of them returns if id is created again.
  void delete_node(uint64_t id);
  // `in_base`: the edge exists in the layer beneath this delta. Nothing is
  // recorded when an endpoint is deleted here and not created again, or the
  // edge is added here already. An edge deleted here is recorded as added
  // again (a fresh edge); otherwise the addition is recorded only when the
  // edge is not visible beneath (absent there, or an endpoint's version there
  // is deleted here).
  void add_edge(uint64_t src, uint32_t etype, uint64_t dst, bool in_base);
  // Whether add_edge would record the addition.
  bool settle_added_edge(uint64_t src, uint32_t etype, uint64_t dst, bool in_base) const;
  // add_edge for each of these edges (no two alike), then seal_edges.
  void add_edges(std::span<const EdgeKey> edges, const EdgeInBase& in_base);
  // add_edge for each of these edges (no two alike), left open: for a caller
  // that settles many transactions one after another and seals them together.
  void add_edges_open(std::span<const EdgeKey> edges, const EdgeInBase& in_base);
  // Seals the open settled edge writes into a run.
  void seal_edges();
  // Seals the edge property changes not sealed yet into a run.
  void seal_edge_props();
  // The number of open settled edge writes (not sealed yet).
  size_t open_edge_count() const { return open_edges_.size(); }
  // The number of node records not sealed yet.
  size_t unsealed_node_count() const {
    return created_.size() + fresh_live_ + deleted_.size() + modified_.size() + open_nodes_.size();
  }
  // A recorded addition is cancelled and the edge's property changes go; the
  // edge is recorded as deleted only when it is visible beneath.
  void delete_edge(uint64_t src, uint32_t etype, uint64_t dst, bool in_base);
  // The same, leaving the property changes to the caller (a merge combines
  // them apart).
  void settle_edge_deletion(uint64_t src, uint32_t etype, uint64_t dst, bool in_base);
  // A transaction's edge writes, recorded as made (see the top of the file).
  // An edge deleted and then added is both: a fresh edge over the old one.
  void note_edge_added(uint64_t src, uint32_t etype, uint64_t dst);
  // note_edge_added for each edge.
  void note_edges_added(std::span<const EdgeKey> edges);
  // The same, taking the vector over where it can instead of copying it.
  void note_edges_added(std::vector<EdgeKey>&& edges);
  void note_edge_deleted(uint64_t src, uint32_t etype, uint64_t dst);
  // Whether the edge is visible at this delta, given whether it is beneath.
  bool edge_visible(uint64_t src, uint32_t etype, uint64_t dst, bool in_base) const;
  // Drops the property changes of those edges that are not visible here: a
  // property set on an edge that a concurrent commit deleted goes with it.
  void drop_props_of_absent_edges(std::span<const EdgeKey> edges, const EdgeInBase& in_base);
  // The same for every edge with property changes here.
  void drop_props_of_absent_edges(const EdgeInBase& in_base);
  // Label and property changes of a node. On a node deleted here and not
  // created again they record nothing (it has no labels or properties).
  void add_node_label(uint64_t id, uint32_t label);
  void remove_node_label(uint64_t id, uint32_t label);
  void set_node_prop(uint64_t id, uint32_t propkey, SharedValue value);
  // The property changes of a node about to get `count` more of them, for
  // set_node_prop's effect with one lookup per node; null for a node deleted
  // here and not created again.
  PropMap* props_for_change(uint64_t id, size_t count);
  void delete_node_prop(uint64_t id, uint32_t propkey);
  // Edge property changes; none are recorded for an edge with an endpoint
  // deleted here and not created again. Existence is the caller's concern.
  void set_edge_prop(const EdgeKey& e, uint32_t propkey, SharedValue value);
  void delete_edge_prop(const EdgeKey& e, uint32_t propkey);
  // A transaction's edge writes as made (its settled ones counted as made
  // too), handed over whole: this delta holds no edge any more.
  struct NotedEdges {
    std::vector<EdgeKey> deleted;  // in no order
    std::vector<EdgeKey> added;    // ascending by (src, etype, dst)
  };
  NotedEdges take_noted_edges();

 private:
  friend void clear_delta(DeltaState& delta);
  friend struct NodeMerge;
  friend struct EdgePropMerge;
  // find_node in the maps and the column, for an id no run answers for.
  FoundNode find_unsealed(uint64_t id) const;
  // The open entry for id; null if none.
  const NodeEntry* open_node(uint64_t id) const {
    if (open_index_nodes_.empty()) return nullptr;
    auto it = open_index_nodes_.find(id);
    return it == open_index_nodes_.end() ? nullptr : &open_nodes_[it->second];
  }
  // Visits the newest combined entry (open, else sealed) of every id whose
  // state has a bit of `kind`, as fn(entry): the open ones first.
  template <typename Fn>
  void for_each_combined(uint8_t kind, Fn&& fn) const {
    for (const NodeEntry& e : open_nodes_) {
      if (e.state & kind) fn(e);
    }
    if (node_runs_.empty()) return;
    node_runs_.for_each([&](const NodeEntry& e, const NodeRun&) {
      if ((e.state & kind) && (open_index_nodes_.empty() || !open_index_nodes_.contains(e.id))) fn(e);
    });
  }
  // Puts a combined entry, its property changes in open_node_props_, into
  // the open ones, replacing any open entry of id.
  void put_open_node(NodeEntry&& e);
  // The column's slot for id (a removed one included); null if it has none.
  NodeEntry* fresh_slot(uint64_t id);
  const NodeEntry* fresh_slot(uint64_t id) const { return const_cast<DeltaState*>(this)->fresh_slot(id); }
  // The created record the column holds for id; null if none.
  NodeDelta* fresh_record(uint64_t id) {
    NodeEntry* e = fresh_slot(id);
    return e && e->state != 0 ? &e->rec : nullptr;
  }
  const NodeDelta* fresh_record(uint64_t id) const { return const_cast<DeltaState*>(this)->fresh_record(id); }
  // A column entry's property records become its map (before a change).
  void unpack_props(NodeEntry& e);
  // Whether the maps, the open entries or the runs hold anything of id.
  bool names_node(uint64_t id) const;
  // Whether a created record for id may be appended to the column.
  bool fresh_takes(uint64_t id) const { return (fresh_.empty() || id > fresh_.back().id) && !names_node(id); }
  // Appends a created record to the column (fresh_takes(id) holds); its key
  // is the caller's to index.
  NodeDelta& append_fresh(uint64_t id, NodeDelta&& rec);
  // Whether the column of another delta can be appended to this one whole:
  // its ids above this column's, none named here.
  bool takes_fresh(const DeltaState& from) const;
  void count_sealed(uint8_t state, int64_t sign);
  // Counts the entries (ordered by id, no two alike) and pushes them as a run.
  void push_node_run(std::vector<NodeEntry> entries);
  NodeDelta* record_for_change(uint64_t id);
  void unindex_key(uint64_t id, const std::string& key);
  // Whether the newest entry of id is run's and a
  // created record holding `key` (a run's directory may name an id whose
  // entry a newer run replaced).
  bool sealed_key_holder(uint64_t id, std::string_view key, const NodeRun& run) const;
  bool sealed_keys_any() const;
  // Visits every (key, holder) that counts as fn(key) (a key once per
  // holder) while fn returns true; returns whether it ran to the end.
  template <typename Fn>
  bool for_each_held_key(Fn&& fn) const;
  // Sets what the transaction's column holds of an edge, keeping the counts.
  void put_noted_state(const EdgeKey& e, uint8_t now);
  // The settled state of an edge: the open writes, then the runs.
  uint8_t settled_state(uint64_t src, uint32_t etype, uint64_t dst) const;
  void put_settled_state(const EdgeKey& e, uint8_t now);
  void count_change(uint8_t was, uint8_t now);
  // add_edges' settling; the new open writes are indexed when `indexed`
  // (else the caller seals before any other read), or, with `entries`, go
  // there as the entries of a run instead of becoming open writes.
  void settle_additions(std::span<const EdgeKey> edges, const EdgeInBase& in_base, bool indexed,
                        std::vector<EdgeEntry>* entries);
  void drop_settled_additions_at(uint64_t id);
  // Empties the open settled writes, freeing what a large batch of them took.
  void release_open_edges();
  // The settled edges held as `kind`, the open writes first.
  template <typename Fn>
  void for_each_settled_edge(uint8_t kind, Fn&& fn) const;
  void put_edge_prop(const EdgeKey& e, uint32_t propkey, SharedValue value);
  // The edge's changes in the map.
  PropMap& open_edge_props(const EdgeKey& e);
  // The edge's changes go from the map.
  void erase_edge_props(const EdgeKey& e);
  void drop_edge_props_at(uint64_t id);
  // The edges at id whose changes this delta holds (in the map or as the
  // newest live entry of the runs that the map does not hide), ascending.
  std::vector<EdgeKey> edges_with_props_at(uint64_t id);
  // An edge's combined changes (none: they go, hiding what the runs hold)
  // as the open ones, newer than the runs, keeping the counts.
  void put_combined_edge_props(const EdgeKey& e, std::optional<PropMap> props);
  void index_edge_props_at(const EdgeKey& e);

  // The node records a transaction makes through the operations, in the
  // maps and the column. The maps and the column of a delta never name an
  // id its runs or its open entries name.
  NodeRecords created_;
  // Created records in ascending id order (state kCreated), each of an id the
  // maps and the runs do not name; a removed one's slot stays with state 0
  // and means nothing (its id may be in the maps since).
  std::vector<NodeEntry> fresh_;
  size_t fresh_live_ = 0;
  // The property changes of column entries without a map, as records.
  PropColumn fresh_props_;
  std::unordered_set<uint64_t> deleted_;
  NodeRecords modified_;  // never holds a created node
  // The node entries a merge combined: sealed in runs, and, while a log
  // replay merges a batch of transactions, open (in the order they came,
  // found by open_index_nodes_, their property changes in
  // open_node_props_): an open entry replaces the runs' entries of its id.
  NodeRuns node_runs_;
  std::vector<NodeEntry> open_nodes_;
  absl::flat_hash_map<uint64_t, uint32_t> open_index_nodes_;
  PropColumn open_node_props_;
  // What the open entries and the runs hold, the run entries the open ones
  // replace left out.
  size_t sealed_created_ = 0;
  size_t sealed_deleted_ = 0;
  size_t sealed_modified_ = 0;

  // The keys of the created records in the maps and the column, or of the
  // open entries; the runs keep those of their entries.
  KeyDirectory keys_;

  // Edge property changes not sealed: in the map (a transaction's, or the
  // combined changes a merge left open), and the edges whose sealed changes
  // a merge removed (never in the map as well). An edge either names hides
  // the runs' entry.
  std::unordered_map<EdgeKey, PropMap, EdgeKeyHash> edge_props_open_;
  absl::flat_hash_set<EdgeKey, EdgeKeyHash> edge_props_dropped_;
  // node -> edges at it that have an entry in edge_props_open_ (may name
  // edges whose entry is gone already); made at the first node deletion
  // that needs it, kept from then on: while it is empty and the map is not,
  // it is not made yet.
  std::unordered_map<uint64_t, std::vector<EdgeKey>> edge_props_at_;
  EdgePropRuns edge_prop_runs_;
  // The live newest entries of the runs, hidden ones left out.
  size_t sealed_edge_props_ = 0;

  // The settled edge writes: sealed runs, and the open writes not yet sealed
  // (one per edge, with its state in the runs beneath; open_index_ finds
  // those written one by one: open addressing, as the log replay enters
  // every settled edge of a batch of transactions there).
  struct OpenEdge {
    EdgeKey edge;
    uint8_t before = 0;
    uint8_t now = 0;
  };
  EdgeRuns edge_runs_;
  std::vector<OpenEdge> open_edges_;
  absl::flat_hash_map<EdgeKey, uint32_t, EdgeKeyHash> open_index_;
  bool open_adds_ = false;  // an open write holds an addition
  // A transaction's edge writes as made.
  TxEdges noted_;
};

// The maps and the column hold no id the open entries or the runs name, so
// those are asked first (the open entries newest) and, when they name the
// id, alone. Inline up to the maps: a reader asking only for the state
// leaves the rest of the answer unmade, and a shared delta between commits
// holds everything in its runs.
inline DeltaState::FoundNode DeltaState::find_node(uint64_t id) const {
  if (const NodeEntry* e = open_node(id)) {
    FoundNode found;
    found.state = e->state;
    if (e->state & (node_state::kCreated | node_state::kModified)) {
      found.rec = &e->rec;
      found.column = &open_node_props_;
      found.records = open_node_props_.records(e->props_at, e->props_count);
    }
    return found;
  }
  if (const NodeRuns::Found sealed = node_runs_.empty() ? NodeRuns::Found{} : node_runs_.find(id); sealed.entry) {
    const NodeEntry& e = *sealed.entry;
    FoundNode found;
    found.state = e.state;
    found.run = sealed.run;
    if (e.state & (node_state::kCreated | node_state::kModified)) {
      found.rec = &e.rec;
      found.column = &sealed.run->props();
      found.records = sealed.run->props_of(e);
    }
    return found;
  }
  if (created_.empty() && fresh_live_ == 0 && deleted_.empty() && modified_.empty()) return {};
  return find_unsealed(id);
}

template <typename Fn>
void DeltaState::for_each_node_prop(uint64_t id, Fn&& fn) const {
  const auto visit = [&fn](const PropColumn& column, std::span<const PropRecord> records) {
    for (const PropRecord& r : records) {
      if (r.tag == kDeletedProp) {
        fn(r.key, static_cast<const PropertyValue*>(nullptr));
      } else {
        const PropertyValue value = column.value_of(r);
        fn(r.key, &value);
      }
    }
  };
  const FoundNode found = find_node(id);
  if (found.column) {
    visit(*found.column, found.records);
    return;
  }
  if (!found.rec || !found.rec->props) return;
  for (const auto& [key, value] : *found.rec->props) fn(key, value.get());
}

template <typename Fn>
void DeltaState::for_each_edge_props(Fn&& fn) const {
  for (const auto& [e, props] : edge_props_open_) fn(e, props);
  if (sealed_edge_props_ == 0) return;
  edge_prop_runs_.for_each([&](const EdgePropEntry& entry) {
    if (!edge_props_open_.empty() && edge_props_open_.contains(entry.edge)) return;
    if (!edge_props_dropped_.empty() && edge_props_dropped_.contains(entry.edge)) return;
    fn(entry.edge, entry.props);
  });
}

template <typename Fn>
void DeltaState::for_each_key_holder(std::string_view key, Fn&& fn) const {
  if (key.empty()) return;
  // Each directory lists its holders ascending; the unsealed ones all
  // count, a sealed one while its entry is the newest for the id.
  absl::InlinedVector<uint64_t, 4> ids;
  size_t sources = 0;
  if (!keys_.empty()) {
    keys_.for_each_holder(key, [&](uint64_t id) { ids.push_back(id); });
    sources += !ids.empty();
  }
  for (const NodeRunPtr& run : node_runs_.runs()) {
    if (run->keys().empty()) continue;
    const size_t before = ids.size();
    run->keys().for_each_holder(key, [&](uint64_t id) {
      if (sealed_key_holder(id, key, *run)) ids.push_back(id);
    });
    sources += ids.size() != before;
  }
  if (sources > 1) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  for (uint64_t id : ids) {
    if (fn(id)) return;
  }
}

template <typename Fn>
void DeltaState::for_each_edge(uint8_t kind, Fn&& fn) const {
  noted_.for_each(kind, fn);
  for_each_settled_edge(kind, fn);
}

template <typename Fn>
void DeltaState::for_each_settled_edge(uint8_t kind, Fn&& fn) const {
  // Open writes are read only while a merge or a replayed transaction runs.
  for (const OpenEdge& o : open_edges_) {
    if (o.now & kind) fn(o.edge.src, o.edge.etype, o.edge.dst);
  }
  edge_runs_.for_each([&](uint64_t src, uint32_t etype, uint64_t dst, uint8_t state) {
    if ((state & kind) && (open_index_.empty() || !open_index_.contains(EdgeKey{src, etype, dst}))) {
      fn(src, etype, dst);
    }
  });
}

// Empties every map, keeping their allocated buckets.
void clear_delta(DeltaState& delta);

}  // namespace morvid
