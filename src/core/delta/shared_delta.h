// The committed changes over the snapshot not yet folded into it: one per
// open database, published by pointer under the database's delta lock (see
// GraphState). Readers hold the one they found and read it without a lock:
// nobody changes a delta a reader holds. It is a stack of immutable runs,
// changed only by folding a transaction's buffer into it (core/delta/merge.h)
// and replaced whole by a checkpoint. The rules of what it says about a node
// or an edge are those of core/delta/delta_reads.h.
//
// Node records are entries of immutable runs sorted by id
// (core/delta/node_runs.h), a run's entry holding all the delta holds of its
// node: a commit combines each node's record with the delta's newest entry
// for it into a new entry (core/delta/node_combine.h) and pushes them as a
// run; the log replay keeps a batch of transactions' combined entries open
// (an open entry replaces the runs' entries of its id) and seals them into a
// run together. The keys of created nodes are indexed in each run, and those
// of the open entries in a directory beside them; a key lookup reads both.
//
// The delta never holds a second copy of an edge visible beneath it: a
// transaction's edge writes are settled when merged, against the delta and
// the snapshot as they stand then, an addition recorded only for an edge not
// visible there and a deletion only for one that is. The settled writes
// gather as open writes and are sealed into immutable sorted runs
// (core/delta/edge_runs.h): the commit's merge seals once per transaction,
// the log replay once per batch of replayed transactions (and at its end).
// The reads see the open writes over the runs; the readers of a published
// delta see sealed runs only.
//
// Edge property changes are kept per edge in immutable runs sorted by edge
// (core/delta/edge_prop_runs.h). A commit lays each touched edge's changes
// over the delta's newest ones (core/delta/edge_prop_combine.h), those its
// node and edge deletions removed gone, and seals the edges' whole new
// changes, or tombstones, into a new run; the log replay leaves them open in
// a map (and the removed ones in a set), newer than the runs, until it seals
// a batch.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "core/delta/delta_reads.h"
#include "core/delta/edge_prop_runs.h"
#include "core/delta/edge_runs.h"
#include "core/delta/key_directory.h"
#include "core/delta/live_counts.h"
#include "core/delta/tx_delta.h"

namespace morvid {

// Whether the snapshot beneath a shared delta holds the edge (src, etype,
// dst); the shared delta itself applies its own node deletions.
using EdgeInBase = std::function<bool(uint64_t src, uint32_t etype, uint64_t dst)>;

class SharedDelta : public DeltaReads<SharedDelta> {
 public:
  // What a reader sees, as changes to the snapshot's counts: kept by the
  // counting around each merge (core/view/live_counts.h), not by the merge.
  LiveCounts live;

  // ---- lookups ----
  // The node records, counted: created records, deleted versions beneath
  // and records of changes to other nodes (a node deleted and created again
  // counts in the first two).
  size_t created_count() const { return created_; }
  size_t deleted_count() const { return deleted_; }
  size_t modified_count() const { return modified_; }
  // Visit the newest entry of each node as fn(id, record) for the created
  // records, fn(id) for the deleted ids and fn(id, record) for the records
  // of changes: the open entries first, then the sealed ones ascending by
  // id. An entry's record holds no property map: a node's property changes
  // are read through node_prop and for_each_node_prop.
  template <typename Fn>
  void for_each_created(Fn&& fn) const {
    for_each_combined(node_state::kCreated, [&](const NodeEntry& e) { fn(e.id, e.rec); });
  }
  template <typename Fn>
  void for_each_deleted(Fn&& fn) const {
    for_each_combined(node_state::kDeleted, [&](const NodeEntry& e) { fn(e.id); });
  }
  template <typename Fn>
  void for_each_modified(Fn&& fn) const {
    for_each_combined(node_state::kModified, [&](const NodeEntry& e) { fn(e.id, e.rec); });
  }
  // The number of sealed node runs (for tests and statistics).
  size_t node_run_count() const { return node_runs_.run_count(); }
  // The sealed node runs; while open_node_count() is 0 they hold every node
  // record of this delta.
  const NodeRuns& node_runs() const { return node_runs_; }
  // find_node(id).state, without reading a sealed entry itself.
  uint8_t node_state_of(uint64_t id) const {
    if (const NodeEntry* e = open_node(id)) return e->state;
    if (node_runs_.empty()) return 0;
    return node_runs_.state_of(id).value_or(0);
  }
  // The open entries first (the newest), then the runs; inline up to the
  // runs: a reader asking only for the state leaves the rest of the answer
  // unmade, and a delta between commits holds everything in its runs.
  FoundNode find_node(uint64_t id) const {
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
    if (node_runs_.empty()) return {};
    const NodeRuns::Found sealed = node_runs_.find(id);
    if (!sealed.entry) return {};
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
  // Keys of created nodes: the number of distinct keys (a walk over them
  // when several directories hold some), whether any may be held (cheap;
  // true may still find none), and the created ids holding `key`,
  // ascending, as fn(id) until fn returns true.
  size_t key_count() const;
  bool any_keys() const;
  template <typename Fn>
  void for_each_key_holder(std::string_view key, Fn&& fn) const;
  // Whether no two created nodes here hold the same key (a walk over the
  // keys when several directories hold some).
  bool created_keys_distinct() const;
  bool is_edge_added(uint64_t src, uint32_t etype, uint64_t dst) const {
    return (settled_state(src, etype, dst) & edge_state::kAdded) != 0;
  }
  bool is_edge_deleted(uint64_t src, uint32_t etype, uint64_t dst) const {
    return (settled_state(src, etype, dst) & edge_state::kDeleted) != 0;
  }
  bool has_edges() const { return !edge_runs_.empty() || !open_edges_.empty(); }
  // The edges at node n held as added (`kind` edge_state::kAdded) or as
  // deleted (kDeleted), outgoing (`out`) or incoming, as (etype, other end)
  // ascending, appended to `into`.
  void edges_at(uint64_t n, bool out, uint8_t kind, std::vector<std::pair<uint32_t, uint64_t>>& into) const;
  // The edges when the sealed runs hold them all (no open write), for
  // readers that walk the runs themselves; else null.
  const EdgeRuns* sealed_edges() const { return open_edges_.empty() ? &edge_runs_ : nullptr; }
  // Visits every edge held as `kind` as fn(src, etype, dst): the open writes
  // first, then the sealed ones ascending by (src, etype, dst).
  template <typename Fn>
  void for_each_edge(uint8_t kind, Fn&& fn) const;
  // The sources of the edges held as added, ascending.
  std::vector<uint64_t> added_edge_sources() const;
  // The number of sources plus the number of destinations of the edges held
  // as added, counted in the runs without copying an edge (a walk over the
  // runs' nodes at most; none when one run of additions holds them all).
  uint64_t nodes_with_added_edges() const;
  const PropMap* edge_props(const EdgeKey& e) const;
  // The number of edges with property changes here.
  size_t edge_prop_count() const { return edge_props_open_.size() + sealed_edge_props_; }
  // Visits every edge with property changes as fn(edge, changes): the open
  // ones in no particular order, then the sealed ones ascending.
  template <typename Fn>
  void for_each_edge_props(Fn&& fn) const;
  // The sealed edge property changes (while unsealed_edge_prop_count() is 0
  // they hold all of them).
  const EdgePropRuns& edge_prop_runs() const { return edge_prop_runs_; }
  size_t unsealed_edge_prop_count() const { return edge_props_open_.size() + edge_props_dropped_.size(); }
  // The number of open node entries and of open edge writes (not sealed yet).
  size_t open_node_count() const { return open_nodes_.size(); }
  size_t open_edge_count() const { return open_edges_.size(); }

  // ---- the merge's and the checkpoint's ----
  // A delta that reads as this one does, holding the same runs and name
  // maps (a later change to either copies what it changes first). Cheap
  // while nothing is open, as between commits.
  SharedDelta share() const;
  // Seal what a merge left open (the log replay's, once per batch of
  // transactions): the node entries, the edge writes, the edge property
  // changes, each into a new run.
  void seal_nodes();
  void seal_edges();
  void seal_edge_props();
  // Empties everything, as a checkpoint leaves the delta.
  void clear();

 private:
  friend struct NodeMerge;
  friend struct EdgeMerge;
  friend struct EdgePropMerge;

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
  // Whether the open entries or the runs hold anything of id.
  bool names_node(uint64_t id) const;
  // Whether a transaction's column of created nodes can become a run whole:
  // none of its ids named here.
  bool takes_column(const TxDelta& tx) const;
  void count_entry(uint8_t state, int64_t sign);
  // Whether the newest entry of id is run's and a created record holding
  // `key` (a run's directory may name an id whose entry a newer run
  // replaced).
  bool sealed_key_holder(uint64_t id, std::string_view key, const NodeRun& run) const;
  bool sealed_keys_any() const;
  // Visits every (key, holder) that counts as fn(key) (a key once per
  // holder) while fn returns true; returns whether it ran to the end.
  template <typename Fn>
  bool for_each_held_key(Fn&& fn) const;

  // The settled state of an edge: the open writes, then the runs.
  uint8_t settled_state(uint64_t src, uint32_t etype, uint64_t dst) const {
    if (!open_index_.empty()) {
      if (auto it = open_index_.find(EdgeKey{src, etype, dst}); it != open_index_.end()) return open_edges_[it->second].now;
    }
    return edge_runs_.empty() ? 0 : edge_runs_.state(src, etype, dst);
  }
  void put_settled_state(const EdgeKey& e, uint8_t now);
  // A deletion the commit made of an edge, settled: a recorded addition is
  // cancelled; the edge is recorded as deleted only when it is visible
  // beneath (`in_base`, before this delta's node deletions hide anything).
  void settle_edge_deletion(uint64_t src, uint32_t etype, uint64_t dst, bool in_base);
  // The commit's additions (no two alike), settled: nothing is recorded when
  // an endpoint is deleted here and not created again, or the edge is added
  // here already. An edge deleted here is recorded as added again (a fresh
  // edge); otherwise the addition is recorded only when the edge is not
  // visible beneath. Sealed at once, or left open (`open`) for a caller that
  // settles many transactions one after another and seals them together.
  void add_edges(std::span<const EdgeKey> edges, const EdgeInBase& in_base, bool open);
  // The new open writes are indexed when `indexed` (else the caller seals
  // before any other read), or, with `entries`, go there as the entries of
  // a run instead of becoming open writes.
  void settle_additions(std::span<const EdgeKey> edges, const EdgeInBase& in_base, bool indexed,
                        std::vector<EdgeEntry>* entries);
  void drop_additions_at(uint64_t id);
  // Empties the open writes, freeing what a large batch of them took.
  void release_open_edges();
  // Whether the edge is visible at this delta, given whether it is beneath.
  bool edge_visible(uint64_t src, uint32_t etype, uint64_t dst, bool in_base) const;
  // The edges at id whose changes this delta holds (in the open map or as
  // the newest live entry of the runs that the map does not hide), ascending.
  std::vector<EdgeKey> edges_with_props_at(uint64_t id);
  // An edge's combined changes (none: they go, hiding what the runs hold)
  // as the open ones, newer than the runs, keeping the counts.
  void put_combined_edge_props(const EdgeKey& e, std::optional<PropMap> props);
  void index_edge_props_at(const EdgeKey& e);

  // The node entries a merge combined: sealed in runs, and, while a log
  // replay merges a batch of transactions, open (in the order they came,
  // found by open_index_nodes_, their property changes in
  // open_node_props_): an open entry replaces the runs' entries of its id.
  NodeRuns node_runs_;
  std::vector<NodeEntry> open_nodes_;
  absl::flat_hash_map<uint64_t, uint32_t> open_index_nodes_;
  PropColumn open_node_props_;
  // The keys of the open entries; the runs keep those of their entries.
  KeyDirectory open_keys_;
  // What the open entries and the runs hold, the run entries the open ones
  // replace left out.
  size_t created_ = 0;
  size_t deleted_ = 0;
  size_t modified_ = 0;

  // Edge property changes a merge left open, and the edges whose sealed
  // changes a merge removed (never in the map as well). An edge either
  // names hides the runs' entry.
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
};

template <typename Fn>
void SharedDelta::for_each_edge_props(Fn&& fn) const {
  for (const auto& [e, props] : edge_props_open_) fn(e, props);
  if (sealed_edge_props_ == 0) return;
  edge_prop_runs_.for_each([&](const EdgePropEntry& entry) {
    if (!edge_props_open_.empty() && edge_props_open_.contains(entry.edge)) return;
    if (!edge_props_dropped_.empty() && edge_props_dropped_.contains(entry.edge)) return;
    fn(entry.edge, entry.props);
  });
}

template <typename Fn>
void SharedDelta::for_each_key_holder(std::string_view key, Fn&& fn) const {
  if (key.empty()) return;
  // Each directory lists its holders ascending; the open ones all count, a
  // sealed one while its entry is the newest for the id.
  absl::InlinedVector<uint64_t, 4> ids;
  size_t sources = 0;
  if (!open_keys_.empty()) {
    open_keys_.for_each_holder(key, [&](uint64_t id) { ids.push_back(id); });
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
void SharedDelta::for_each_edge(uint8_t kind, Fn&& fn) const {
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

}  // namespace morvid
