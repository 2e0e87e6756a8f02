/*
 * Moves a start list through a sequence of steps, each step replacing the frontier by the distinct
 * nodes one hop away from it. One NeighborReader serves every node of every step, and one
 * adjacency buffer is reused because edges_into clears it on each call. The keyed and counting
 * forms both run the same walk and differ only in what they return.
 */
#include "api/multi_step.h"

#include "api/id_map.h"
#include "api/neighbor_reader.h"

namespace morvid {

std::vector<uint64_t> traverse_multi(const GraphView& v, std::span<const uint64_t> start,
                                     std::span<const MultiStep> steps) {
  std::vector<uint64_t> frontier(start.begin(), start.end());
  std::vector<uint64_t> next;
  std::vector<AdjEntry> adjacency;
  const NeighborReader neighbors(v);
  for (const MultiStep& step : steps) {
    next.clear();
    // A fresh set for each step removes repeats within that step only.
    IdSet seen;
    const auto follow = [&](const std::vector<AdjEntry>& entries) {
      for (const AdjEntry& e : entries) {
        if (step.etype && e.etype != *step.etype) continue;
        if (seen.insert(e.node)) next.push_back(e.node);
      }
    };
    for (uint64_t n : frontier) {
      // For Both, out-edges are read before in-edges, so a node's out-neighbours are discovered
      // before its in-neighbours.
      if (step.direction != TraversalDirection::In) {
        neighbors.edges_into(n, TraversalDirection::Out, adjacency);
        follow(adjacency);
      }
      if (step.direction != TraversalDirection::Out) {
        neighbors.edges_into(n, TraversalDirection::In, adjacency);
        follow(adjacency);
      }
    }
    // The old frontier becomes the next buffer, and the clear at the top of the loop empties it.
    frontier.swap(next);
  }
  return frontier;
}

std::vector<std::pair<uint64_t, std::optional<std::string>>> traverse_multi_with_keys(
    const GraphView& v, std::span<const uint64_t> start, std::span<const MultiStep> steps) {
  const std::vector<uint64_t> frontier = traverse_multi(v, start, steps);
  std::vector<std::pair<uint64_t, std::optional<std::string>>> out;
  out.reserve(frontier.size());
  for (uint64_t n : frontier) out.emplace_back(n, node_key(v, n));
  return out;
}

uint64_t traverse_multi_count(const GraphView& v, std::span<const uint64_t> start, std::span<const MultiStep> steps) {
  // The whole frontier is still built; only the key lookups are skipped.
  return traverse_multi(v, start, steps).size();
}

}  // namespace morvid
