// The traversal engine: breadth-first from a start node within a depth
// window along one direction, reporting every node reached once, with the
// edge that first reached it and its depth.
//
// Order: all hits of depth k before those of depth k + 1; within a depth, by
// the order in which the parents were expanded, and for one parent in
// adjacency order (edge type, then neighbour; with Both all out-edges before
// all in-edges). A node closer than the minimum depth is not reported but is
// expanded and marked visited, so it is not reported deeper either. The
// start node is never reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "api/adjacency.h"
#include "api/id_map.h"
#include "core/view/graph_view.h"

namespace morvid {

// One variable-depth step.
struct TraversalStep {
  std::optional<uint32_t> etype;
  uint64_t min_depth = 1;
  uint64_t max_depth = 0;
  TraversalDirection direction = TraversalDirection::Out;
  // Kept for callers; it cannot change the result, since every node reported
  // is also in the traversal-wide visited set.
  bool unique = true;
};

struct TraversalHit {
  std::optional<EdgeTriple> edge;  // the edge as stored; absent only for a queue seed
  uint64_t node = 0;
  uint32_t depth = 0;
};

// State of one traversal: the steps, the queue of pending hits and the
// traversal-wide visited set. Borrows the view.
struct TraversalState {
  struct Entry {
    std::optional<EdgeTriple> edge;
    uint64_t node = 0;
    uint64_t depth = 0;
  };

  const GraphView* view = nullptr;
  std::vector<TraversalStep> steps;
  size_t next_step = 0;
  std::vector<Entry> queue;
  size_t queue_head = 0;
  IdSet visited;
  bool finished = false;
};

// A state holding one step, the queue seeded with `start` (depth 0) and the
// visited set holding `start`.
TraversalState begin_traversal(const GraphView& v, uint64_t start, TraversalStep step);
// Applies every remaining step, then hands out the queue one hit at a time;
// absent once finished.
std::optional<TraversalHit> traversal_next(TraversalState& state);

// `direction` as traversal_direction reads it; `min_depth` defaults to 1 and
// `unique` to true. A start node without edges gives an empty list.
std::vector<TraversalHit> run_traversal(const GraphView& v, uint64_t start, uint32_t max_depth,
                                        std::optional<uint32_t> etype = std::nullopt,
                                        std::optional<uint32_t> min_depth = std::nullopt,
                                        std::optional<std::string_view> direction = std::nullopt,
                                        std::optional<bool> unique = std::nullopt);

// The nodes reachable from `source` within `max_depth` outgoing hops
// (minimum depth 1), in traversal order.
std::vector<uint64_t> reachable_nodes(const GraphView& v, uint64_t source, uint32_t max_depth,
                                      std::optional<uint32_t> etype = std::nullopt);

}  // namespace morvid
