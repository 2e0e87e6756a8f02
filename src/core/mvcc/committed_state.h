// The committed state of single items, read from the shared delta and the
// snapshot beneath it: what a base version records before the first change of
// an item is recorded. Read through the view layer's rules (a view of the
// shared delta over the snapshot, without a transaction or version chains).
// The caller holds the delta lock and the snapshot lock (read at least). A
// null snapshot reads as an empty graph.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/delta/shared_delta.h"
#include "core/edge_key.h"
#include "core/mvcc/version_chain.h"
#include "core/property_value.h"
#include "core/view/graph_view.h"

namespace morvid {

struct CommittedState {
  const SharedDelta& shared;
  const SnapshotReader* snapshot = nullptr;

  bool node_exists(uint64_t node) const;
  // The node's key; none for an absent node or one without a key.
  std::optional<std::string> node_key(uint64_t node) const;
  bool edge_exists(const EdgeKey& e) const;
  // Null when the property has no value.
  SharedValue node_prop(uint64_t node, uint32_t propkey) const;
  bool node_has_label(uint64_t node, uint32_t label) const;
  SharedValue edge_prop(const EdgeKey& e, uint32_t propkey) const;

  // Whether the snapshot holds a record of the item, and whether that record
  // has ended: the shared delta deleted it (an edge: or one of its end
  // nodes), so a committed item of that identity is a later life.
  bool snapshot_holds(uint64_t node) const;
  bool snapshot_holds(const EdgeKey& e) const;
  bool snapshot_record_ended(uint64_t node) const;
  bool snapshot_record_ended(const EdgeKey& e) const;
  // The generation of the snapshot (kNoEarlierLife without one).
  uint64_t snapshot_generation() const;

  // The keys of every property of a live edge, ascending.
  std::vector<uint32_t> edge_prop_keys(const EdgeKey& e) const;
  // Every property and label of a live node (any order).
  std::vector<std::pair<uint32_t, SharedValue>> node_props(uint64_t node) const;
  std::vector<uint32_t> node_labels(uint64_t node) const;
  // What the snapshot's own record of an item holds, whatever the shared
  // delta changed since: the keys of its properties, its labels.
  std::vector<uint32_t> snapshot_node_prop_keys(uint64_t node) const;
  std::vector<uint32_t> snapshot_node_labels(uint64_t node) const;
  std::vector<uint32_t> snapshot_edge_prop_keys(const EdgeKey& e) const;
  // Edges at a node that the shared delta added (out, then in).
  std::vector<EdgeKey> delta_edges_at(uint64_t node) const;
  // Edges at a node that the snapshot holds and the shared delta did not
  // delete (the node must not be dead in the shared delta).
  std::vector<EdgeKey> snapshot_edges_at(uint64_t node) const;

 private:
  GraphView view() const;
};

// Equality of two optional values as the version recorder compares them: both
// absent, or both present with the same tag and equal payload (a NaN never
// equals anything).
bool same_value(const SharedValue& a, const SharedValue& b);

}  // namespace morvid
