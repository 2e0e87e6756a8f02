#include "core/delta/merge.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>
#include <utility>
#include <vector>

namespace morvid {

// The node part of a merge: reads the transaction's maps of records, which
// it may take apart.
struct NodeMerge {
  static void apply(DeltaState& shared, DeltaState& tx);
};

// The edge property part: reads the transaction's map of changes, which it
// may take apart, and holds the shared delta's apart while edges settle.
struct EdgePropMerge {
  static std::unordered_map<EdgeKey, PropMap, EdgeKeyHash> take_open(DeltaState& d) {
    auto open = std::move(d.edge_props_open_);
    d.edge_props_open_.clear();
    return open;
  }
  static void put_back_open(DeltaState& d, std::unordered_map<EdgeKey, PropMap, EdgeKeyHash>&& open) {
    d.edge_props_open_ = std::move(open);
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

constexpr size_t kSealedOnTheirOwn = 4096;

// A created record of the transaction into the shared delta: laid over a
// node the shared delta created too, else taken whole.
void merge_created(DeltaState& shared, uint64_t id, NodeDelta& rec) {
  if (shared.is_node_created(id)) {
    shared.create_node(id, std::move(rec.key));
    apply_node_changes(shared, id, rec);
  } else {
    shared.adopt_created(id, std::move(rec));
  }
}

// The transaction's edge writes, settled against the shared delta and the
// snapshot as they stand now and, when `seal`, sealed into one run: an edge
// both deleted and added was deleted first.
void merge_edges(DeltaState& shared, DeltaState::NotedEdges noted, const EdgeInBase& in_snapshot, bool seal) {
  if (noted.deleted.empty() && noted.added.empty()) {
    if (seal) shared.seal_edges();  // what the node deletions settled
    return;
  }
  for (const EdgeKey& e : noted.deleted) shared.delete_edge(e.src, e.etype, e.dst, in_snapshot(e.src, e.etype, e.dst));
  std::vector<EdgeKey>().swap(noted.deleted);
  // A large transaction's additions are sealed at once, as a run of their own
  // (with what is open): entering each in the open writes' index would cost
  // more than the run.
  if (seal || noted.added.size() >= kSealedOnTheirOwn) {
    // Ascending already, so the run is sealed without sorting them again.
    shared.add_edges(noted.added, in_snapshot);
  } else {
    shared.add_edges_open(noted.added, in_snapshot);
  }
}

// Lays the transaction's edge property changes over the shared delta's; those
// of an edge that is not visible afterwards go.
void merge_edge_props(DeltaState& shared, std::unordered_map<EdgeKey, PropMap, EdgeKeyHash> changes,
                      const EdgeInBase& in_snapshot) {
  if (changes.empty()) return;
  std::vector<EdgeKey> touched;
  touched.reserve(changes.size());
  for (auto& [edge, props] : changes) {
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

// Whether the shared delta holds nothing but names (which the durable name
// definitions enter directly, and which no other change depends on).
bool holds_only_names(const DeltaState& d) {
  return d.created_count() == 0 && d.deleted_count() == 0 && d.modified_count() == 0 && !d.has_edges() &&
         !d.any_edge_props();
}

// The shared delta holds no changes: the transaction's delta becomes it, its
// names laid over the shared ones; then its edge writes are settled against
// the snapshot.
void take_whole(DeltaState& shared, DeltaState&& tx, const EdgeInBase& in_snapshot, bool seal) {
  auto labels = std::move(shared.new_labels);
  auto etypes = std::move(shared.new_etypes);
  auto propkeys = std::move(shared.new_propkeys);
  shared = std::move(tx);
  move_names(labels, std::move(shared.new_labels));
  move_names(etypes, std::move(shared.new_etypes));
  move_names(propkeys, std::move(shared.new_propkeys));
  shared.new_labels = std::move(labels);
  shared.new_etypes = std::move(etypes);
  shared.new_propkeys = std::move(propkeys);

  // Its edge writes then go in as into a delta holding nothing. Its edge
  // property changes stay where they are: laid one by one over a delta with
  // the transaction's own node records, they would come out the same (the
  // transaction recorded none at a node it deleted), so only those of edges
  // not visible once the writes are settled go.
  // They are held apart while the writes settle: a settled deletion takes
  // the edge's properties with it, while the transaction's are those of the
  // edge it added again after deleting it.
  DeltaState::NotedEdges noted = shared.take_noted_edges();
  auto edge_props = EdgePropMerge::take_open(shared);
  merge_edges(shared, std::move(noted), in_snapshot, seal);
  EdgePropMerge::put_back_open(shared, std::move(edge_props));
  shared.drop_props_of_absent_edges(in_snapshot);
  if (seal) {
    shared.seal_nodes();
    shared.seal_edge_props();
  }
}

void merge_into(DeltaState& shared, DeltaState& tx, const EdgeInBase& in_snapshot, bool seal) {
  if (holds_only_names(shared)) {
    take_whole(shared, std::move(tx), in_snapshot, seal);
    return;
  }
  move_names(shared.new_labels, std::move(tx.new_labels));
  move_names(shared.new_etypes, std::move(tx.new_etypes));
  move_names(shared.new_propkeys, std::move(tx.new_propkeys));

  NodeMerge::apply(shared, tx);
  merge_edges(shared, tx.take_noted_edges(), in_snapshot, seal);
  merge_edge_props(shared, EdgePropMerge::take_open(tx), in_snapshot);
  if (seal) {
    shared.seal_nodes();
    shared.seal_edge_props();
  }
}

}  // namespace

void NodeMerge::apply(DeltaState& shared, DeltaState& tx) {
  for (uint64_t id : tx.deleted_) shared.delete_node(id);
  if (!tx.keys_.empty()) shared.reserve_keys(tx.keys_.size());
  // The transaction's column of new nodes (a batch, a load, the next node of
  // a small commit) goes on the shared one whole, each record moved once at
  // most; else record by record, in id order.
  if (shared.takes_fresh(tx)) {
    shared.take_fresh(tx);
  } else {
    for (NodeEntry& e : tx.fresh_) {
      if (e.state == 0) continue;
      tx.unpack_props(e);
      merge_created(shared, e.id, e.rec);
    }
  }
  reserve_for(shared.created_, tx.created_);
  for (auto& [id, rec] : tx.created_) merge_created(shared, id, rec);
  for (auto& [id, rec] : tx.modified_) apply_node_changes(shared, id, rec);
}

void merge_tx_delta(DeltaState& shared, DeltaState&& tx_in, const EdgeInBase& in_snapshot) {
  DeltaState tx = std::move(tx_in);
  merge_into(shared, tx, in_snapshot, true);
}

void merge_tx_delta_reusing(DeltaState& shared, DeltaState& tx, const EdgeInBase& in_snapshot) {
  merge_into(shared, tx, in_snapshot, false);
  clear_delta(tx);
}

}  // namespace morvid
