// The reads both kinds of delta answer alike: a transaction's own buffer
// (core/delta/tx_delta.h) and the shared committed delta
// (core/delta/shared_delta.h). Each kind finds a node, an edge or a key in
// what it holds; the rules built on those lookups are stated once here, so
// that a reader asks either layer the same way.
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
// Edges are identified by (src, etype, dst). An edge both deleted and added
// is one deleted beneath and added again: a fresh edge that inherits no
// property from the deleted one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/delta/edge_runs.h"
#include "core/delta/name_map.h"
#include "core/delta/node_runs.h"
#include "core/delta/prop_map.h"
#include "core/edge_key.h"
#include "core/property_value.h"

namespace morvid {

// What a delta holds of a node, found by one lookup: its node_state bits (0:
// nothing, ask beneath) and, for a created record or a record of changes,
// the record and where its property changes are kept. Valid until the next
// change to the delta's node records.
struct FoundNode {
  uint8_t state = 0;
  // The created record (kCreated), else the record of changes (kModified).
  const NodeDelta* rec = nullptr;
  // The property changes as records (a run's, an open entry's, or those of
  // a transaction's column of created records); with no column they are
  // rec->props.
  const PropColumn* column = nullptr;
  std::span<const PropRecord> records;
  // The run whose entry answered; null otherwise.
  const NodeRun* run = nullptr;

  bool created() const { return (state & node_state::kCreated) != 0; }
  bool deleted() const { return (state & node_state::kDeleted) != 0; }
  // Deleted here and not created again.
  bool dead() const { return deleted() && !created(); }
};

// What a delta holds of a node property: nothing (`held` false), a deletion
// (no value) or a value, copied out.
struct HeldProp {
  bool held = false;
  std::optional<PropertyValue> value;
};
HeldProp prop_change(const FoundNode& node, uint32_t propkey);

// What both kinds of delta keep alike, and the reads built on a delta's own
// lookups. `Delta` provides find_node, for_each_created / _deleted /
// _modified, created_count, deleted_count, modified_count,
// for_each_key_holder, for_each_edge, is_edge_added, added_edge_sources,
// edge_props, edge_prop_count and has_edges.
template <class Delta>
struct DeltaReads {
  // The number of edges the delta holds as added and as deleted, kept by
  // every change, so that statistics read them without walking the edges.
  uint64_t added_edge_count = 0;
  uint64_t deleted_edge_count = 0;
  // The names defined since the last checkpoint (changed directly: they
  // follow no rule of the layers).
  NameMap new_labels;
  NameMap new_etypes;
  NameMap new_propkeys;

  bool any_created() const { return self().created_count() != 0; }
  bool any_deleted() const { return self().deleted_count() != 0; }
  // A delta that answers a node's state more cheaply than find_node does
  // hides this with its own.
  uint8_t node_state_of(uint64_t id) const { return self().find_node(id).state; }
  bool is_node_created(uint64_t id) const { return FoundNode{self().node_state_of(id)}.created(); }
  bool is_node_deleted(uint64_t id) const { return FoundNode{self().node_state_of(id)}.deleted(); }
  bool is_node_dead(uint64_t id) const { return FoundNode{self().node_state_of(id)}.dead(); }
  // The node's record: the created one, else the record of changes; null if
  // none.
  const NodeDelta* node_delta(uint64_t id) const { return self().find_node(id).rec; }
  // The node's created record; null if it has none here.
  const NodeDelta* created_record(uint64_t id) const {
    const FoundNode found = self().find_node(id);
    return found.created() ? found.rec : nullptr;
  }
  // The created record's or, failing that, the modified record's labels_added.
  const LabelSet* added_labels(uint64_t id) const {
    const NodeDelta* rec = node_delta(id);
    return rec && rec->labels_added ? &*rec->labels_added : nullptr;
  }
  bool is_label_added(uint64_t id, uint32_t label) const {
    const LabelSet* set = added_labels(id);
    return set && set->contains(label);
  }
  // From the record of changes only: a created node has no removed labels.
  bool is_label_removed(uint64_t id, uint32_t label) const {
    const FoundNode found = self().find_node(id);
    const NodeDelta* rec = (found.state & node_state::kModified) ? found.rec : nullptr;
    return rec && rec->labels_removed && rec->labels_removed->contains(label);
  }
  HeldProp node_prop(uint64_t id, uint32_t propkey) const { return prop_change(self().find_node(id), propkey); }
  // Visits the node's property changes held here, ascending by key, as
  // fn(key, value), the value null for a deleted property (valid during the
  // call; a value held in a map is the shared value itself).
  template <typename Fn>
  void for_each_node_prop(uint64_t id, Fn&& fn) const {
    const FoundNode found = self().find_node(id);
    if (found.column) {
      for (const PropRecord& r : found.records) {
        if (r.tag == kDeletedProp) {
          fn(r.key, static_cast<const PropertyValue*>(nullptr));
        } else {
          const PropertyValue value = found.column->value_of(r);
          fn(r.key, &value);
        }
      }
      return;
    }
    if (!found.rec || !found.rec->props) return;
    for (const auto& [key, value] : *found.rec->props) fn(key, value.get());
  }
  // The ids of the created nodes, ascending.
  std::vector<uint64_t> created_ids() const {
    std::vector<uint64_t> ids;
    ids.reserve(self().created_count());
    self().for_each_created([&](uint64_t id, const NodeDelta&) { ids.push_back(id); });
    // The column and the runs each come ascending.
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
    return ids;
  }
  // The lowest created id holding `key` (none for the empty key), as a
  // snapshot's key index names it.
  std::optional<uint64_t> key_holder(std::string_view key) const {
    std::optional<uint64_t> lowest;
    self().for_each_key_holder(key, [&](uint64_t id) {
      lowest = id;
      return true;
    });
    return lowest;
  }
  const SharedValue* edge_prop(const EdgeKey& e, uint32_t propkey) const {
    const PropMap* props = self().edge_props(e);
    if (!props) return nullptr;
    auto it = props->find(propkey);
    return it == props->end() ? nullptr : &it->second;
  }
  bool any_edge_props() const { return self().edge_prop_count() != 0; }
  // The number of sources plus the number of destinations of the edges held
  // as added (a walk over them, copying every destination; a delta that
  // counts them more cheaply hides this with its own).
  uint64_t nodes_with_added_edges() const {
    std::vector<uint64_t> dsts;
    dsts.reserve(added_edge_count);
    self().for_each_edge(edge_state::kAdded, [&](uint64_t, uint32_t, uint64_t dst) { dsts.push_back(dst); });
    std::sort(dsts.begin(), dsts.end());
    const auto distinct_dsts = static_cast<uint64_t>(std::unique(dsts.begin(), dsts.end()) - dsts.begin());
    return self().added_edge_sources().size() + distinct_dsts;
  }
  bool empty() const {
    const Delta& d = self();
    return d.created_count() == 0 && d.deleted_count() == 0 && d.modified_count() == 0 && !d.has_edges() &&
           !any_edge_props() && new_labels.empty() && new_etypes.empty() && new_propkeys.empty();
  }

 protected:
  // Keeps the edge counts as an edge's state goes from `was` to `now`.
  void count_change(uint8_t was, uint8_t now) {
    const auto bit = [](uint8_t state, uint8_t kind) -> uint64_t { return (state & kind) != 0 ? 1 : 0; };
    added_edge_count += bit(now, edge_state::kAdded) - bit(was, edge_state::kAdded);
    deleted_edge_count += bit(now, edge_state::kDeleted) - bit(was, edge_state::kDeleted);
  }

 private:
  const Delta& self() const { return static_cast<const Delta&>(*this); }
};

}  // namespace morvid
