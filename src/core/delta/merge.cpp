#include "core/delta/merge.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>
#include <utility>
#include <vector>

namespace morvid {
namespace {

using EdgeMap = std::unordered_map<uint64_t, EdgeSet>;

void move_names(std::unordered_map<uint32_t, std::string>& to, std::unordered_map<uint32_t, std::string>& from) {
  for (auto& [id, name] : from) to.insert_or_assign(id, std::move(name));
}

void apply_node_changes(DeltaState& shared, uint64_t id, NodeDelta& rec) {
  if (rec.labels_added) {
    for (uint32_t label : *rec.labels_added) shared.add_node_label(id, label);
  }
  if (rec.labels_removed) {
    for (uint32_t label : *rec.labels_removed) shared.remove_node_label(id, label);
  }
  if (rec.props) {
    for (auto& [key, value] : *rec.props) {
      if (value) {
        shared.set_node_prop(id, key, std::move(value));
      } else {
        shared.delete_node_prop(id, key);
      }
    }
  }
}

// Room for what `from` adds. reserve() rehashes whenever the bucket count it
// picks differs from the current one, smaller ones included, and picks one
// just large enough: it is asked only when the map must grow, and then for
// twice its size at least, so that many small merges grow it geometrically
// as single insertions would.
void reserve_for(auto& to, const auto& from) {
  const size_t want = to.size() + from.size();
  if (from.empty() || static_cast<float>(want) <= static_cast<float>(to.bucket_count()) * to.max_load_factor()) return;
  to.reserve(std::max(want, 2 * to.size()));
}

// Moves the sets of `from` into `to`: whole when `to` has no set for the node
// and none of the node's edges is in `skip`, edge by edge otherwise (leaving
// out those in `skip`). `skip_nodes` holds every node with an edge in `skip`;
// `key` makes the edge key of (node, etype, other). Returns the number of
// edges that were new to `to`.
template <typename KeyOf>
uint64_t move_edge_sets(EdgeMap& to, EdgeMap& from, const std::unordered_set<EdgeKey, EdgeKeyHash>& skip,
                    const std::unordered_set<uint64_t>& skip_nodes, KeyOf key) {
  reserve_for(to, from);
  uint64_t added = 0;
  for (auto it = from.begin(); it != from.end();) {
    const auto next = std::next(it);
    const uint64_t node = it->first;
    if (!skip_nodes.contains(node) && !to.contains(node)) {
      added += it->second.size();
      to.insert(from.extract(it));
    } else {
      for (const auto& [etype, other] : it->second) {
        if (!skip.contains(key(node, etype, other)) && to[node].emplace(etype, other).second) ++added;
      }
      if (auto t = to.find(node); t != to.end() && t->second.empty()) to.erase(t);
    }
    it = next;
  }
  return added;
}

// The transaction's added edges, each settled once against the shared delta;
// those to record then go in by whole sets where they can.
void merge_added_edges(DeltaState& shared, DeltaState& tx, const EdgeInBase& in_snapshot) {
  std::unordered_set<EdgeKey, EdgeKeyHash> skip;
  std::unordered_set<uint64_t> skip_src, skip_dst;
  for (const auto& [src, set] : tx.out_edges_added) {
    for (const auto& [etype, dst] : set) {
      if (shared.settle_added_edge(src, etype, dst, in_snapshot(src, etype, dst))) continue;
      skip.insert(EdgeKey{src, etype, dst});
      skip_src.insert(src);
      skip_dst.insert(dst);
    }
  }
  shared.added_edge_count +=
      move_edge_sets(shared.out_edges_added, tx.out_edges_added, skip, skip_src,
                     [](uint64_t src, uint32_t etype, uint64_t dst) { return EdgeKey{src, etype, dst}; });
  move_edge_sets(shared.in_edges_added, tx.in_edges_added, skip, skip_dst,
                 [](uint64_t dst, uint32_t etype, uint64_t src) { return EdgeKey{src, etype, dst}; });
}

// Whether the shared delta holds nothing but names (which the durable name
// definitions enter directly, and which no other change depends on).
bool holds_only_names(const DeltaState& d) {
  return d.created_nodes.empty() && d.deleted_nodes.empty() && d.modified_nodes.empty() &&
         d.out_edges_added.empty() && d.out_edges_deleted.empty() && d.in_edges_added.empty() &&
         d.in_edges_deleted.empty() && d.edge_prop_changes.empty() && d.key_index.empty() &&
         d.pending_vectors.empty();
}

// The shared delta holds no changes: the transaction's delta becomes it, its
// names laid over the shared ones; then its edge writes are settled against
// the snapshot.
void take_whole(DeltaState& shared, DeltaState&& tx, const EdgeInBase& in_snapshot) {
  std::unordered_set<uint64_t> dropped = std::move(shared.vector_dropped_nodes);
  auto labels = std::move(shared.new_labels);
  auto etypes = std::move(shared.new_etypes);
  auto propkeys = std::move(shared.new_propkeys);
  shared = std::move(tx);
  move_names(labels, shared.new_labels);
  move_names(etypes, shared.new_etypes);
  move_names(propkeys, shared.new_propkeys);
  shared.new_labels = std::move(labels);
  shared.new_etypes = std::move(etypes);
  shared.new_propkeys = std::move(propkeys);

  // The transaction's edge writes, settled against the snapshot as the
  // merge into a delta holding nothing would: an addition of an edge visible
  // there records nothing, nor does a deletion of one that is not; an edge
  // both deleted and added keeps its deletion only over a snapshot edge.
  auto hidden = [&shared](uint64_t src, uint64_t dst) {
    return shared.is_node_deleted(src) || shared.is_node_deleted(dst);
  };
  std::vector<EdgeKey> stale_added, stale_deleted;
  for (const auto& [src, set] : shared.out_edges_deleted) {
    for (const auto& [etype, dst] : set) {
      if (!in_snapshot(src, etype, dst) || hidden(src, dst)) stale_deleted.push_back(EdgeKey{src, etype, dst});
    }
  }
  for (const EdgeKey& e : stale_deleted) shared.forget_deleted_edge(e.src, e.etype, e.dst);
  for (const auto& [src, set] : shared.out_edges_added) {
    for (const auto& [etype, dst] : set) {
      if (shared.is_node_dead(src) || shared.is_node_dead(dst)) {
        stale_added.push_back(EdgeKey{src, etype, dst});
      } else if (!shared.is_edge_deleted(src, etype, dst) && in_snapshot(src, etype, dst) && !hidden(src, dst)) {
        stale_added.push_back(EdgeKey{src, etype, dst});
      }
    }
  }
  for (const EdgeKey& e : stale_added) {
    if (shared.is_node_dead(e.src) || shared.is_node_dead(e.dst)) {
      shared.delete_edge(e.src, e.etype, e.dst, false);
    } else {
      // Visible in the snapshot: drop the second copy, keep its properties.
      PropMap props;
      if (auto it = shared.edge_prop_changes.find(e); it != shared.edge_prop_changes.end()) props = std::move(it->second);
      shared.delete_edge(e.src, e.etype, e.dst, false);
      for (auto& [key, value] : props) shared.set_edge_prop(e, key, std::move(value));
    }
  }
  std::vector<EdgeKey> touched;
  touched.reserve(shared.edge_prop_changes.size());
  for (const auto& [e, props] : shared.edge_prop_changes) touched.push_back(e);
  shared.drop_props_of_absent_edges(touched, in_snapshot);

  shared.clear_pending_vectors();
  // The replay deletes (and so marks) only the nodes in deleted_nodes.
  dropped.insert(shared.deleted_nodes.begin(), shared.deleted_nodes.end());
  shared.vector_dropped_nodes = std::move(dropped);
}

}  // namespace

void merge_tx_delta(DeltaState& shared, DeltaState&& tx_in, const EdgeInBase& in_snapshot) {
  DeltaState tx = std::move(tx_in);
  if (holds_only_names(shared)) {
    take_whole(shared, std::move(tx), in_snapshot);
    return;
  }
  move_names(shared.new_labels, tx.new_labels);
  move_names(shared.new_etypes, tx.new_etypes);
  move_names(shared.new_propkeys, tx.new_propkeys);

  for (uint64_t id : tx.deleted_nodes) shared.delete_node(id);
  reserve_for(shared.created_nodes, tx.created_nodes);
  reserve_for(shared.key_index, tx.key_index);
  for (auto it = tx.created_nodes.begin(); it != tx.created_nodes.end();) {
    const auto next = std::next(it);
    const uint64_t id = it->first;
    if (shared.created_nodes.contains(id)) {
      shared.create_node(id, std::move(it->second.key));
      apply_node_changes(shared, id, it->second);
    } else {
      // What create_node and the changes would make of a fresh record.
      auto node = tx.created_nodes.extract(it);
      if (node.mapped().key) shared.index_key(id, *node.mapped().key);
      shared.modified_nodes.erase(id);
      shared.created_nodes.insert(std::move(node));
    }
    it = next;
  }
  for (auto& [id, rec] : tx.modified_nodes) apply_node_changes(shared, id, rec);

  // An edge both deleted and added by the transaction was deleted first.
  for (const auto& [src, set] : tx.out_edges_deleted) {
    for (const auto& [etype, dst] : set) shared.delete_edge(src, etype, dst, in_snapshot(src, etype, dst));
  }
  merge_added_edges(shared, tx, in_snapshot);
  std::vector<EdgeKey> touched;
  touched.reserve(tx.edge_prop_changes.size());
  for (auto& [edge, props] : tx.edge_prop_changes) {
    touched.push_back(edge);
    for (auto& [key, value] : props) {
      if (value) {
        shared.set_edge_prop(edge, key, std::move(value));
      } else {
        shared.delete_edge_prop(edge, key);
      }
    }
  }
  shared.drop_props_of_absent_edges(touched, in_snapshot);
}

}  // namespace morvid
