// Shortest paths with unit weights: a best-first search over a binary
// min-heap of (node, cost) pairs in which every edge weighs 1.0, within a
// depth limit, along one direction or both, optionally along one edge type.
//
// Which of several shortest paths comes back is decided by the order in which
// equal costs leave the heap, so the heap's moves are fixed exactly (see
// PathQueue) and neighbours are pushed in adjacency order (edge type, then
// node; with Both all out-edges before all in-edges).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "api/adjacency.h"
#include "api/id_map.h"
#include "api/read_view.h"

namespace morvid {

struct PathSearchResult {
  std::vector<uint64_t> path;     // source to target, both included
  std::vector<EdgeTriple> edges;  // one per hop, in path order, as stored
  double total_weight = 0;
  bool found = false;
};

// The not-found result: empty lists, weight +infinity.
PathSearchResult path_not_found();

// One discovered node.
struct PathNodeEntry {
  std::optional<uint64_t> predecessor;
  std::optional<EdgeTriple> edge;
  uint64_t node = 0;
  double cost = 0;
  uint64_t depth = 0;
};

// The priority queue: an array min-heap ordered by cost alone, plus the cost
// of each node's latest push. An improved node is pushed again; its older
// pair is stale and dropped when it surfaces.
class PathQueue {
 public:
  struct Item {
    uint64_t node;
    double cost;
  };

  void push(uint64_t node, double cost);
  // The next node whose pair is current, or absent when the heap runs dry.
  std::optional<uint64_t> pop();
  size_t heap_size() const { return heap_.size(); }

 private:
  Item remove_top();

  std::vector<Item> heap_;
  IdMap<double> best_;
  // IdMap has no erase: a popped node's best cost is set to this mark.
  static constexpr double kPopped = -1.0;
};

// Walks predecessors from `target` back to `source`.
PathSearchResult reconstruct_path(IdMap<PathNodeEntry>& entries, uint64_t target, uint64_t source);

// `direction` as traversal_direction reads it; `max_depth` defaults to 100.
// source = target is found at once with the path [source] and weight 0.
PathSearchResult shortest_path_unit(const GraphView& v, uint64_t source, uint64_t target,
                                    std::optional<uint32_t> etype = std::nullopt,
                                    std::optional<uint32_t> max_depth = std::nullopt,
                                    std::optional<std::string_view> direction = std::nullopt);

}  // namespace morvid
