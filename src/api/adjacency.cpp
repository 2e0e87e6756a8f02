/*
 * Turns direction texts into direction codes and builds one-hop results from a node's merged
 * adjacency. Each one-hop method reads one fresh adjacency list through adjacency_of, then keeps
 * only edges of the given type when a type is given.
 */
#include "api/adjacency.h"

namespace morvid {

// An absent text compares unequal to both literals, so it falls through to Out; "Both" or " in"
// also give Out.
TraversalDirection traversal_direction(std::optional<std::string_view> text) {
  if (text == "in") return TraversalDirection::In;
  if (text == "both") return TraversalDirection::Both;
  return TraversalDirection::Out;
}

// The fallback here is Both, so an empty text or "OUT" walks both directions.
TraversalDirection step_direction(std::string_view text) {
  if (text == "in") return TraversalDirection::In;
  if (text == "out") return TraversalDirection::Out;
  return TraversalDirection::Both;
}

namespace {

// Only In asks for in-edges; Out and Both both read the out-edges.
void adjacency_of(const GraphView& v, uint64_t n, TraversalDirection dir, std::vector<AdjEntry>& out) {
  if (dir == TraversalDirection::In) {
    in_edges_into(v, n, out);
  } else {
    out_edges_into(v, n, out);
  }
}

}  // namespace

std::vector<EdgeTriple> neighbor_edges(const GraphView& v, uint64_t n, TraversalDirection dir,
                                       std::optional<uint32_t> etype) {
  std::vector<AdjEntry> adjacency;
  adjacency_of(v, n, dir, adjacency);
  std::vector<EdgeTriple> edges;
  edges.reserve(adjacency.size());
  for (const AdjEntry& e : adjacency) {
    if (etype && e.etype != *etype) continue;
    // For an in-edge the listed node is the source, so the triple is rebuilt as (other, type, n);
    // an out-edge gives (n, type, other).
    edges.push_back(dir == TraversalDirection::In ? EdgeTriple{e.node, e.etype, n} : EdgeTriple{n, e.etype, e.node});
  }
  return edges;
}

std::vector<uint64_t> neighbor_ids(const GraphView& v, uint64_t n, TraversalDirection dir,
                                   std::optional<uint32_t> etype) {
  std::vector<AdjEntry> adjacency;
  adjacency_of(v, n, dir, adjacency);
  std::vector<uint64_t> ids;
  ids.reserve(adjacency.size());
  for (const AdjEntry& e : adjacency) {
    if (!etype || e.etype == *etype) ids.push_back(e.node);
  }
  return ids;
}

uint64_t neighbor_count(const GraphView& v, uint64_t n, TraversalDirection dir, std::optional<uint32_t> etype) {
  std::vector<AdjEntry> adjacency;
  adjacency_of(v, n, dir, adjacency);
  // With no type filter the degree is the list length, and no scan is needed.
  if (!etype) return adjacency.size();
  uint64_t count = 0;
  // The comparison adds 1 for each matching edge and 0 otherwise.
  for (const AdjEntry& e : adjacency) count += e.etype == *etype;
  return count;
}

}  // namespace morvid
