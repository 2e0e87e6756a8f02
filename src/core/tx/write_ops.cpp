/*
 * Applies each log record's effect to a transaction's delta by forwarding to TxDelta,
 * PendingVectors or ValueArena, so live writes and replay share one definition. Functions taking
 * non-const spans move keys and values out, leaving the caller's entries moved-from. Batch forms
 * size the delta up front before applying their items in order.
 */
#include "core/tx/write_ops.h"

#include <algorithm>
#include <utility>

namespace morvid {

void apply_create_node(TxDelta& d, uint64_t id, std::optional<std::string> key) { d.create_node(id, std::move(key)); }

void apply_create_nodes(TxDelta& d, std::span<NewNode> nodes) {
  // Only keyed nodes are counted so reserve_created gets both totals at once, e.g. 1000 nodes of
  // which 400 have keys give reserve_created(1000, 400).
  const auto keyed = std::count_if(nodes.begin(), nodes.end(), [](const NewNode& n) { return n.key.has_value(); });
  d.reserve_created(nodes.size(), static_cast<size_t>(keyed));
  for (NewNode& n : nodes) d.create_node(n.id, std::move(n.key));
}

void apply_create_node_with_props(TxDelta& d, NewNode& node, std::span<PropEntry> props, ValueArena* arena) {
  if (!arena) {
    d.create_node_with_values(node.id, std::move(node.key), props);
    return;
  }
  NodeDelta& rec = d.create_node(node.id, std::move(node.key));
  // With no properties the record's props stays unset rather than an empty map.
  if (props.empty()) return;
  rec.props.emplace();
  rec.props->reserve(props.size());
  // insert_or_assign makes the later entry win when a key appears twice in props.
  for (auto& [key, value] : props) rec.props->insert_or_assign(key, arena->add(std::move(value)));
}

void apply_delete_node(TxDelta& d, PendingVectors& v, uint64_t id) {
  // Both are cleared because a node's vector writes are held in PendingVectors, apart from the
  // delta.
  d.delete_node(id);
  v.drop_node(id);
}

void apply_add_edge(TxDelta& d, const EdgeKey& e) { d.note_edge_added(e.src, e.etype, e.dst); }

void apply_add_edges(TxDelta& d, std::span<const EdgeKey> edges) { d.note_edges_added(edges); }

void apply_add_edges(TxDelta& d, std::vector<EdgeKey>&& edges) { d.note_edges_added(std::move(edges)); }

void apply_delete_edge(TxDelta& d, const EdgeKey& e) { d.note_edge_deleted(e.src, e.etype, e.dst); }

void apply_edge_props(TxDelta& d, const EdgeKey& e, std::span<const PropEntry> props) {
  // The span is const, so each value is shared from the entry without moving it out.
  for (const auto& [key, value] : props) d.set_edge_prop(e, key, share_value(value));
}

void apply_add_edge_with_props(TxDelta& d, const EdgeWithProps& e) {
  apply_add_edge(d, e.edge);
  apply_edge_props(d, e.edge, e.props);
}

void apply_add_node_label(TxDelta& d, uint64_t node, uint32_t label) { d.add_node_label(node, label); }

void apply_remove_node_label(TxDelta& d, uint64_t node, uint32_t label) { d.remove_node_label(node, label); }

void apply_set_node_prop(TxDelta& d, uint64_t node, uint32_t key, SharedValue value) {
  d.set_node_prop(node, key, std::move(value));
}

void apply_set_node_props(TxDelta& d, uint64_t node, std::span<PropEntry> props) {
  if (props.empty()) return;
  // The property count is passed so props_for_change can size the node's change map once.
  PropMap* changes = d.props_for_change(node, props.size());
  // A null map leaves the delta unchanged and the values unmoved.
  if (!changes) return;
  for (auto& [key, value] : props) changes->insert_or_assign(key, share_value(std::move(value)));
}

void apply_delete_node_prop(TxDelta& d, uint64_t node, uint32_t key) { d.delete_node_prop(node, key); }

void apply_set_edge_prop(TxDelta& d, const EdgeKey& e, uint32_t key, SharedValue value) {
  d.set_edge_prop(e, key, std::move(value));
}

void apply_delete_edge_prop(TxDelta& d, const EdgeKey& e, uint32_t key) { d.delete_edge_prop(e, key); }

void apply_node_vector(PendingVectors& v, uint64_t node, uint32_t key, SharedVector values) {
  v.write(node, key, std::move(values));
}

}  // namespace morvid
