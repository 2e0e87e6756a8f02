#include "api/shortest_path.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvid {

PathSearchResult path_not_found() {
  PathSearchResult r;
  r.total_weight = std::numeric_limits<double>::infinity();
  return r;
}

// ---- heap ----

void PathQueue::push(uint64_t node, double cost) {
  *best_.try_emplace(node).first = cost;
  size_t i = heap_.size();
  heap_.push_back(Item{node, cost});
  while (i > 0 && heap_[(i - 1) / 2].cost > cost) {
    heap_[i] = heap_[(i - 1) / 2];
    i = (i - 1) / 2;
  }
  heap_[i] = Item{node, cost};
}

PathQueue::Item PathQueue::remove_top() {
  const Item last = heap_.back();
  heap_.pop_back();
  if (heap_.empty()) return last;
  const Item top = heap_[0];
  const size_t e = heap_.size();
  size_t h = 0;
  size_t k = 1;
  // The hole goes down to a leaf, taking the smaller child each time (the
  // right one on equal costs) ...
  while (k + 1 < e) {
    if (heap_[k + 1].cost <= heap_[k].cost) k = k + 1;
    heap_[h] = heap_[k];
    h = k;
    k = 2 * h + 1;
  }
  if (k == e - 1) {
    heap_[h] = heap_[k];
    h = k;
  }
  // ... and the last element rises from there.
  while (h > 0 && heap_[(h - 1) / 2].cost > last.cost) {
    heap_[h] = heap_[(h - 1) / 2];
    h = (h - 1) / 2;
  }
  heap_[h] = last;
  return top;
}

std::optional<uint64_t> PathQueue::pop() {
  while (!heap_.empty()) {
    const Item item = remove_top();
    double* best = best_.find(item.node);
    if (best && *best != kPopped && std::fabs(item.cost - *best) < std::numeric_limits<double>::epsilon()) {
      *best = kPopped;
      return item.node;
    }
  }
  return std::nullopt;
}

// ---- search ----

PathSearchResult reconstruct_path(IdMap<PathNodeEntry>& entries, uint64_t target, uint64_t source) {
  std::vector<const PathNodeEntry*> chain;
  uint64_t current = target;
  // Predecessors always have a lower cost, so the walk ends; the bound only
  // guards against a map that was not built by the search.
  while (chain.size() <= entries.size()) {
    const PathNodeEntry* entry = entries.find(current);
    if (!entry) break;
    chain.push_back(entry);
    if (current == source || !entry->predecessor) break;
    current = *entry->predecessor;
  }
  if (chain.empty() || chain.back()->node != source) return path_not_found();
  std::reverse(chain.begin(), chain.end());
  PathSearchResult r;
  r.path.reserve(chain.size());
  r.edges.reserve(chain.size() - 1);
  for (size_t i = 0; i < chain.size(); ++i) {
    r.path.push_back(chain[i]->node);
    if (i > 0 && chain[i]->edge) r.edges.push_back(*chain[i]->edge);
  }
  r.total_weight = chain.back()->cost;
  r.found = true;
  return r;
}

PathSearchResult shortest_path_unit(const GraphView& v, uint64_t source, uint64_t target,
                                    std::optional<uint32_t> etype, std::optional<uint32_t> max_depth,
                                    std::optional<std::string_view> direction) {
  const TraversalDirection dir = traversal_direction(direction);
  const uint64_t depth_limit = max_depth.value_or(100);
  IdMap<PathNodeEntry> entries;
  *entries.try_emplace(source).first = PathNodeEntry{std::nullopt, std::nullopt, source, 0.0, 0};
  IdSet settled;
  PathQueue queue;
  queue.push(source, 0.0);
  std::vector<AdjEntry> adjacency;

  const TraversalDirection both[] = {TraversalDirection::Out, TraversalDirection::In};
  const TraversalDirection one[] = {dir};
  const std::span<const TraversalDirection> directions =
      dir == TraversalDirection::Both ? std::span<const TraversalDirection>(both) : std::span<const TraversalDirection>(one);

  while (auto popped = queue.pop()) {
    const uint64_t n = *popped;
    if (!settled.insert(n)) continue;
    if (n == target) return reconstruct_path(entries, n, source);
    const PathNodeEntry* entry = entries.find(n);
    if (!entry || entry->depth >= depth_limit) continue;
    const double cost = entry->cost + 1.0;
    const uint64_t depth = entry->depth + 1;
    for (TraversalDirection d : directions) {
      if (d == TraversalDirection::In) {
        in_edges_into(v, n, adjacency);
      } else {
        out_edges_into(v, n, adjacency);
      }
      for (const AdjEntry& e : adjacency) {
        if (etype && e.etype != *etype) continue;
        const uint64_t m = e.node;
        if (settled.contains(m)) continue;
        auto [slot, fresh] = entries.try_emplace(m);
        if (!fresh && !(cost < slot->cost)) continue;
        const EdgeTriple edge = d == TraversalDirection::In ? EdgeTriple{m, e.etype, n} : EdgeTriple{n, e.etype, m};
        *slot = PathNodeEntry{n, edge, m, cost, depth};
        queue.push(m, cost);
      }
    }
  }
  return path_not_found();
}

}  // namespace morvid
