#include "core/delta/merge.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/delta/edge_prop_combine.h"
#include "core/delta/node_combine.h"

namespace morvid {

// A transaction's new nodes or edge additions from this many on are sealed
// as a run of their own, also where the merge leaves the rest open.
constexpr size_t kSealedOnTheirOwn = 4096;

// The node part of a merge: the transaction's records, combined with the
// shared delta's entries, become a run; a column of new nodes may be taken
// over whole.
struct NodeMerge {
  // `open`: the new entries stay open in `shared` (the log replay seals a
  // batch of transactions' together); else they are pushed as a run.
  static void apply(SharedDelta& shared, TxDelta& tx, bool open, MergedNodes* merged);
};

// The edge property part: the changes a commit removes from the shared
// delta, then each touched edge's combined changes.
struct EdgePropMerge {
  // The shared delta's changes of edges at the nodes the transaction
  // deleted (read before the merge changes anything).
  static std::vector<EdgeKey> removed_at_nodes(SharedDelta& shared, const TxDelta& tx) {
    std::vector<EdgeKey> removed;
    if (tx.deleted_.empty() || !shared.any_edge_props()) return removed;
    for (uint64_t id : tx.deleted_) {
      for (const EdgeKey& e : shared.edges_with_props_at(id)) removed.push_back(e);
    }
    return removed;
  }
  // Lays the transaction's changes over the shared delta's, the removed
  // ones gone, once the commit's nodes and edges are settled.
  static void apply(SharedDelta& shared, TxDelta& tx, std::vector<EdgeKey> removed, const EdgeInBase& in_snapshot) {
    if (removed.empty() && tx.edge_props_.empty()) return;
    std::sort(removed.begin(), removed.end(), edge_key_less);
    removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
    const auto is_removed = [&](const EdgeKey& e) {
      return std::binary_search(removed.begin(), removed.end(), e, edge_key_less);
    };
    for (const EdgeKey& e : removed) {
      if (!tx.edge_props_.contains(e)) shared.put_combined_edge_props(e, std::nullopt);
    }
    for (auto& [e, props] : tx.edge_props_) {
      const bool visible = shared.edge_visible(e.src, e.etype, e.dst, in_snapshot(e.src, e.etype, e.dst));
      shared.put_combined_edge_props(e, combine_edge_props(shared.edge_props(e), is_removed(e), &props, visible));
    }
    tx.edge_props_.clear();
  }
};

// The edge part: the transaction's edge writes, settled against the shared
// delta and the snapshot as they stand now and, when `seal`, sealed into one
// run: an edge both deleted and added was deleted first.
struct EdgeMerge {
  static void apply(SharedDelta& shared, TxDelta::NotedEdges noted, const EdgeInBase& in_snapshot, bool seal) {
    if (noted.deleted.empty() && noted.added.empty()) {
      if (seal) shared.seal_edges();  // what the node deletions settled
      return;
    }
    for (const EdgeKey& e : noted.deleted) {
      shared.settle_edge_deletion(e.src, e.etype, e.dst, in_snapshot(e.src, e.etype, e.dst));
    }
    std::vector<EdgeKey>().swap(noted.deleted);
    // A large transaction's additions are sealed at once, as a run of their
    // own (with what is open): entering each in the open writes' index would
    // cost more than the run. They come ascending, so the run is sealed
    // without sorting them again.
    shared.add_edges(noted.added, in_snapshot, !seal && noted.added.size() < kSealedOnTheirOwn);
  }
};

namespace {

void move_names(NameMap& to, NameMap&& from) {
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  for (const auto& [id, name] : from) to.insert_or_assign(id, name);
  from.clear();
}

void merge_into(SharedDelta& shared, TxDelta& tx, const EdgeInBase& in_snapshot, bool seal, MergedNodes* merged) {
  move_names(shared.new_labels, std::move(tx.new_labels));
  move_names(shared.new_etypes, std::move(tx.new_etypes));
  move_names(shared.new_propkeys, std::move(tx.new_propkeys));

  std::vector<EdgeKey> removed = EdgePropMerge::removed_at_nodes(shared, tx);
  NodeMerge::apply(shared, tx, !seal, merged);
  TxDelta::NotedEdges noted = tx.take_noted_edges();
  // A deleted edge's changes go with it.
  if (shared.any_edge_props()) {
    for (const EdgeKey& e : noted.deleted) {
      if (shared.edge_props(e)) removed.push_back(e);
    }
  }
  EdgeMerge::apply(shared, std::move(noted), in_snapshot, seal);
  EdgePropMerge::apply(shared, tx, std::move(removed), in_snapshot);
  if (seal) shared.seal_edge_props();
}

}  // namespace

void NodeMerge::apply(SharedDelta& shared, TxDelta& tx, bool open, MergedNodes* merged) {
  // A merge that seals leaves nothing open, the replay's entries before it
  // included.
  if (!open) shared.seal_nodes();
  // The edges added at a deleted node go, so that nothing of them returns
  // if the node is created again.
  for (uint64_t id : tx.deleted_) shared.drop_additions_at(id);
  if (tx.created_.empty() && tx.deleted_.empty() && tx.modified_.empty()) {
    if (tx.fresh_live_ == 0) return;
    // New nodes only, none of which the shared delta names (a batch, a
    // load, the next node of a small commit): each combines with nothing
    // into its own record, so the column is the run, with its keys. A small
    // column to be left open joins the open entries instead (a run each
    // would cost a build and a merge).
    if ((!open || tx.fresh_live_ >= kSealedOnTheirOwn) && shared.takes_column(tx)) {
      std::vector<NodeEntry> entries = std::move(tx.fresh_);
      tx.fresh_.clear();
      if (tx.fresh_live_ != entries.size()) std::erase_if(entries, [](const NodeEntry& e) { return e.state == 0; });
      tx.fresh_live_ = 0;
      shared.created_ += entries.size();
      if (merged) merged->taken_new += entries.size();
      shared.node_runs_.push(std::move(entries), std::move(tx.fresh_props_), &tx.keys_);
      tx.fresh_props_ = PropColumn{};
      return;
    }
  }
  std::vector<NodeEntry> entries;
  PropColumn run_props, scratch;
  const auto combine = [&](uint64_t id) {
    const FoundNode below = shared.find_node(id);
    // Open entries' records go into the open column, sealed ones' into the
    // run's; an open entry's records the combination reads are written apart
    // first, as the column they come from may move while it grows.
    const bool apart = open && below.column == &shared.open_node_props_;
    PropColumn& props = !open ? run_props : apart ? scratch : shared.open_node_props_;
    NodeEntry e;
    e.id = id;
    if (!combine_node(below, tx.find_node(id), e, props)) return;
    constexpr uint8_t kCounted = node_state::kCreated | node_state::kDeleted;
    if (merged && ((below.state ^ e.state) & kCounted) != 0) merged->changed.push_back({id, below.state, e.state});
    shared.count_entry(below.state, -1);
    shared.count_entry(e.state, 1);
    if (!open) {
      entries.push_back(std::move(e));
    } else if (apart) {
      e.props_at = shared.open_node_props_.append(scratch);
      scratch.clear();
      shared.put_open_node(std::move(e));
    } else {
      shared.put_open_node(std::move(e));
    }
  };
  if (tx.created_.empty() && tx.deleted_.empty() && tx.modified_.empty()) {
    // The column alone comes ascending.
    if (!open) entries.reserve(tx.fresh_live_);
    for (const NodeEntry& e : tx.fresh_) {
      if (e.state != 0) combine(e.id);
    }
  } else {
    std::vector<uint64_t> ids;
    ids.reserve(tx.node_record_count());
    for (uint64_t id : tx.deleted_) ids.push_back(id);
    for (const auto& [id, rec] : tx.created_) ids.push_back(id);
    for (const NodeEntry& e : tx.fresh_) {
      if (e.state != 0) ids.push_back(e.id);
    }
    for (const auto& [id, rec] : tx.modified_) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (!open) entries.reserve(ids.size());
    for (uint64_t id : ids) combine(id);
  }
  if (!open) {
    shared.node_runs_.push(std::move(entries), std::move(run_props));
  }
}

void merge_tx_delta(SharedDelta& shared, TxDelta&& tx_in, const EdgeInBase& in_snapshot, MergedNodes* merged) {
  TxDelta tx = std::move(tx_in);
  merge_into(shared, tx, in_snapshot, true, merged);
}

void merge_tx_delta_reusing(SharedDelta& shared, TxDelta& tx, const EdgeInBase& in_snapshot) {
  merge_into(shared, tx, in_snapshot, false, nullptr);
  tx.clear();
}

}  // namespace morvid
