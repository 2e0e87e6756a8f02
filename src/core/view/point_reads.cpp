#include "core/view/point_reads.h"

namespace morvid {
namespace {

// Whether the transaction's own delta settles the existence of a node.
bool tx_settles_node(const GraphView& v, uint64_t n) {
  if (!v.tx) return false;
  const FoundNode found = v.tx->find_node(n);
  return found.created() || found.deleted();
}

// Whether it settles the existence of an edge: it added or deleted the edge,
// or deleted an end node (which hides every edge beneath, even when created
// again).
bool tx_settles_edge(const GraphView& v, uint64_t s, uint32_t t, uint64_t d) {
  return v.tx && (v.tx->is_edge_added(s, t, d) || v.tx->is_edge_deleted(s, t, d) || v.tx->is_node_deleted(s) ||
                  v.tx->is_node_deleted(d));
}

}  // namespace

bool point_node_exists(const GraphView& v, uint64_t n) {
  if (v.mvcc && !tx_settles_node(v, n)) v.mvcc->note_node(n);
  return node_exists(v, n);
}

bool point_edge_exists(const GraphView& v, uint64_t s, uint32_t t, uint64_t d) {
  if (v.mvcc && !tx_settles_edge(v, s, t, d)) v.mvcc->note_edge(s, t, d);
  return edge_exists(v, s, t, d);
}

bool point_node_has_label(const GraphView& v, uint64_t n, uint32_t label) {
  if (v.mvcc) {
    const bool settled =
        tx_settles_node(v, n) || (v.tx && (v.tx->is_label_added(n, label) || v.tx->is_label_removed(n, label)));
    if (!settled) {
      v.mvcc->note_node_labels(n);
      v.mvcc->note_node_label(n, label);
    }
  }
  return node_has_label(v, n, label);
}

std::vector<uint32_t> point_node_labels(const GraphView& v, uint64_t n) {
  std::vector<uint32_t> labels = node_labels(v, n).value_or(std::vector<uint32_t>{});
  // A node gone by a deletion read nothing worth holding (the reader keeps
  // the deletion its chain records); one the transaction deleted read
  // nothing committed at all.
  if (v.mvcc && !(labels.empty() && (node_dead_from(v, n, Layer::Tx) || v.mvcc->node_gone(n)))) {
    v.mvcc->note_node_labels(n);
    for (uint32_t l : labels) v.mvcc->note_node_label(n, l);
  }
  return labels;
}

std::optional<PropertyValue> point_node_prop(const GraphView& v, uint64_t n, uint32_t propkey) {
  if (v.mvcc) {
    bool settled = false;
    if (v.tx) {
      const FoundNode found = v.tx->find_node(n);
      settled = found.created() || found.deleted() || prop_change(found, propkey).held;
    }
    if (!settled) v.mvcc->note_node_prop(n, propkey);
  }
  return node_prop(v, n, propkey);
}

std::optional<PropertyValue> point_edge_prop(const GraphView& v, uint64_t s, uint32_t t, uint64_t d,
                                             uint32_t propkey) {
  if (v.mvcc) {
    // Settled here: the edge or an end node deleted (and not added again),
    // or the edge added here with the property set or as a fresh edge.
    bool settled = false;
    if (v.tx) {
      const bool added = v.tx->is_edge_added(s, t, d);
      const bool gone = !added && (v.tx->is_edge_deleted(s, t, d) || v.tx->is_node_deleted(s) || v.tx->is_node_deleted(d));
      settled = gone || (added && (v.tx->edge_prop(EdgeKey{s, t, d}, propkey) || v.tx->is_edge_deleted(s, t, d)));
    }
    if (!settled) v.mvcc->note_edge_prop(s, t, d, propkey);
  }
  return edge_prop(v, s, t, d, propkey);
}

}  // namespace morvid
