/*
 * Puts a whole in-memory graph, and property lists, into the order the snapshot writer pulls them
 * in. normalize_props sorts a list by key and keeps the last value of a repeated key.
 * in_memory_source sorts index lists over the input, nodes by id and edges by (source, type,
 * destination), and gives every copy of an edge the same properties. Two closures then hand out
 * records through shared cursors, pointing into the input, which must outlive the source.
 */
#include "core/snapshot/input.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <tuple>

namespace morvid {

void normalize_props(SnapshotProps& props) {
  bool ordered = true;
  // The scan stops at the first pair not strictly ascending, so a sorted, unique list costs one
  // pass; a repeated key counts as unordered.
  for (size_t i = 1; i < props.size() && ordered; ++i) ordered = props[i - 1].first < props[i].first;
  if (ordered) return;
  std::stable_sort(props.begin(), props.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t out = 0;
  for (size_t i = 0; i < props.size(); ++i) {
    // Equal keys keep input order after the stable sort, so only each run's last survives: keys
    // 3,3,5 with values a,b,c become 3→b, 5→c.
    if (i + 1 < props.size() && props[i + 1].first == props[i].first) continue;
    if (out != i) props[out] = std::move(props[i]);
    ++out;
  }
  props.resize(out);
}


SnapshotSource in_memory_source(SnapshotInput& input) {
  struct Order {
    std::vector<uint32_t> nodes, edges;  // positions in the input, in pulling order
    size_t next_node = 0, next_edge = 0;
  };
  // Shared so both closures, copied into std::function, keep one order and its cursors alive.
  auto order = std::make_shared<Order>();
  const auto& nodes = input.nodes;
  auto& edges = input.edges;
  order->nodes.resize(nodes.size());
  std::iota(order->nodes.begin(), order->nodes.end(), 0u);
  std::stable_sort(order->nodes.begin(), order->nodes.end(),
                   [&](uint32_t a, uint32_t b) { return nodes[a].id < nodes[b].id; });
  const auto triple = [&](uint32_t i) { return std::tie(edges[i].src, edges[i].etype, edges[i].dst); };
  order->edges.resize(edges.size());
  std::iota(order->edges.begin(), order->edges.end(), 0u);
  std::stable_sort(order->edges.begin(), order->edges.end(),
                   [&](uint32_t a, uint32_t b) { return triple(a) < triple(b); });
  // Copies of one edge are adjacent now; each takes the properties of the
  // last one with any.
  for (size_t run = 0; run < order->edges.size();) {
    size_t end = run + 1;
    while (end < order->edges.size() && triple(order->edges[end]) == triple(order->edges[run])) ++end;
    if (end - run > 1) {
      std::optional<uint32_t> chosen;
      for (size_t i = run; i < end; ++i) {
        // Overwritten at every copy with properties, so the last such copy is chosen.
        if (!edges[order->edges[i]].props.empty()) chosen = order->edges[i];
      }
      if (chosen) {
        for (size_t i = run; i < end; ++i) {
          SnapshotEdgeInput& copy = edges[order->edges[i]];
          if (order->edges[i] == *chosen) continue;
          copy.props.clear();
          for (const auto& [key, value] : edges[*chosen].props) copy.props.emplace_back(key, value.clone());
        }
      }
    }
    run = end;
  }
  SnapshotSource source;
  source.next_node = [order, &input]() -> SnapshotNodeInput* {
    // At the end the cursor stays put, so later calls keep returning null.
    if (order->next_node == order->nodes.size()) return nullptr;
    return &input.nodes[order->nodes[order->next_node++]];
  };
  source.next_edge = [order, &input]() -> SnapshotEdgeInput* {
    if (order->next_edge == order->edges.size()) return nullptr;
    return &input.edges[order->edges[order->next_edge++]];
  };
  return source;
}

}  // namespace morvid
