// Shortest paths with unit weights: a best-first search over a binary
// min-heap of (node, cost) pairs in which every edge weighs 1.0, within a
// depth limit, along one direction or both, optionally along one edge type.
//
// Which of several shortest paths comes back is decided by the order in which
// equal costs leave the heap, so the heap's moves are fixed exactly (see
// path_heap_push) and neighbours are pushed in adjacency order (edge type,
// then node; with Both all out-edges before all in-edges).
//
// With unit weights the costs leave the heap in ascending order, so a node's
// first entry is never improved: its predecessor chain is final the moment it
// is discovered. The search therefore returns as soon as it discovers the
// target, with the very path it would return when the target surfaced.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api/adjacency.h"
#include "api/id_map.h"
#include "core/view/graph_view.h"

namespace morvid {

struct PathSearchResult {
  std::vector<uint64_t> path;     // source to target, both included
  std::vector<EdgeTriple> edges;  // one per hop, in path order, as stored
  double total_weight = 0;
  bool found = false;
};

// The not-found result: empty lists, weight +infinity.
PathSearchResult path_not_found();

// One discovered node. A search keeps its entries in discovery order (the
// source first, at 0) and names them by position: the heap holds positions,
// and so does `predecessor`. The edge that reached a node is (predecessor,
// etype, node) along an out-edge and (node, etype, predecessor) along an
// in-edge; the source has neither. The cost of a path with unit weights is
// its depth.
struct PathNodeEntry {
  enum class Via : uint8_t { Source, OutEdge, InEdge };
  uint64_t node = 0;
  uint64_t predecessor = 0;
  uint32_t etype = 0;
  uint32_t depth = 0;  // never above the depth limit, a u32
  Via via = Via::Source;
};

// The heap's moves, on an array A indexed from 0 (parent (i - 1) / 2,
// children 2i + 1 and 2i + 2), ordered by cost alone:
//   push: sift the new pair up past every parent of strictly greater cost;
//   remove the top: move the hole at the top down to a leaf, always taking
//   the smaller child (the right one on equal costs), then sift the last
//   element up from there.
// The moves are the same for any item with a `cost` (the unit search keeps
// integer depths in a smaller item).
struct PathHeapItem {
  uint64_t node;  // a node id in PathQueue, an entry's position in the search
  double cost;
};

template <class Item>
void path_heap_push(std::vector<Item>& heap, Item item) {
  size_t i = heap.size();
  heap.push_back(item);
  while (i > 0 && heap[(i - 1) / 2].cost > item.cost) {
    heap[i] = heap[(i - 1) / 2];
    i = (i - 1) / 2;
  }
  heap[i] = item;
}

// The top pair; the heap must not be empty.
template <class Item>
Item path_heap_remove_top(std::vector<Item>& heap) {
  const Item last = heap.back();
  heap.pop_back();
  if (heap.empty()) return last;
  const Item top = heap[0];
  const size_t e = heap.size();
  size_t h = 0;
  size_t k = 1;
  // The hole goes down to a leaf, taking the smaller child each time (the
  // right one on equal costs) ...
  while (k + 1 < e) {
    if (heap[k + 1].cost <= heap[k].cost) k = k + 1;
    heap[h] = heap[k];
    h = k;
    k = 2 * h + 1;
  }
  if (k == e - 1) {
    heap[h] = heap[k];
    h = k;
  }
  // ... and the last element rises from there.
  while (h > 0 && heap[(h - 1) / 2].cost > last.cost) {
    heap[h] = heap[(h - 1) / 2];
    h = (h - 1) / 2;
  }
  heap[h] = last;
  return top;
}

// The priority queue: the heap plus the cost of each node's latest push. An
// improved node is pushed again; its older pair is stale and dropped when it
// surfaces.
class PathQueue {
 public:
  using Item = PathHeapItem;

  void push(uint64_t node, double cost);
  // The next node whose pair is current, or absent when the heap runs dry.
  std::optional<uint64_t> pop();
  size_t heap_size() const { return heap_.size(); }

 private:
  std::vector<Item> heap_;
  IdMap<double> best_;
  // IdMap has no erase: a popped node's best cost is set to this mark.
  static constexpr double kPopped = -1.0;
};

// Walks predecessors from the entry at `target` back to the source (entry 0).
PathSearchResult reconstruct_path(std::span<const PathNodeEntry> entries, uint64_t target);

// `direction` as traversal_direction reads it; `max_depth` defaults to 100.
// source = target is found at once with the path [source] and weight 0.
PathSearchResult shortest_path_unit(const GraphView& v, uint64_t source, uint64_t target,
                                    std::optional<uint32_t> etype = std::nullopt,
                                    std::optional<uint32_t> max_depth = std::nullopt,
                                    std::optional<std::string_view> direction = std::nullopt);

}  // namespace morvid
