#include "api/shortest_path.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <span>

#include "api/neighbor_reader.h"

namespace morvid {

PathSearchResult path_not_found() {
  PathSearchResult r;
  r.total_weight = std::numeric_limits<double>::infinity();
  return r;
}

// ---- heap ----

void path_heap_push(std::vector<PathHeapItem>& heap, PathHeapItem item) {
  size_t i = heap.size();
  heap.push_back(item);
  while (i > 0 && heap[(i - 1) / 2].cost > item.cost) {
    heap[i] = heap[(i - 1) / 2];
    i = (i - 1) / 2;
  }
  heap[i] = item;
}

PathHeapItem path_heap_remove_top(std::vector<PathHeapItem>& heap) {
  const PathHeapItem last = heap.back();
  heap.pop_back();
  if (heap.empty()) return last;
  const PathHeapItem top = heap[0];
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

void PathQueue::push(uint64_t node, double cost) {
  *best_.try_emplace(node).first = cost;
  path_heap_push(heap_, Item{node, cost});
}

std::optional<uint64_t> PathQueue::pop() {
  while (!heap_.empty()) {
    const Item item = path_heap_remove_top(heap_);
    double* best = best_.find(item.node);
    if (best && *best != kPopped && std::fabs(item.cost - *best) < std::numeric_limits<double>::epsilon()) {
      *best = kPopped;
      return item.node;
    }
  }
  return std::nullopt;
}

// ---- search ----

PathSearchResult reconstruct_path(std::span<const PathNodeEntry> entries, uint64_t target) {
  std::vector<uint64_t> chain;
  uint64_t current = target;
  // Predecessors are always discovered earlier, so the walk ends; the bound
  // only guards against entries that were not built by the search.
  while (current < entries.size() && chain.size() <= entries.size()) {
    chain.push_back(current);
    const PathNodeEntry& e = entries[current];
    if (current == 0 || e.via == PathNodeEntry::Via::Source || e.predecessor >= current) break;
    current = e.predecessor;
  }
  if (chain.empty() || chain.back() != 0) return path_not_found();
  std::reverse(chain.begin(), chain.end());
  PathSearchResult r;
  r.path.reserve(chain.size());
  r.edges.reserve(chain.size() - 1);
  for (size_t i = 0; i < chain.size(); ++i) {
    const PathNodeEntry& e = entries[chain[i]];
    r.path.push_back(e.node);
    if (i == 0) continue;
    const uint64_t pred = entries[e.predecessor].node;
    switch (e.via) {
      case PathNodeEntry::Via::OutEdge: r.edges.push_back(EdgeTriple{pred, e.etype, e.node}); break;
      case PathNodeEntry::Via::InEdge: r.edges.push_back(EdgeTriple{e.node, e.etype, pred}); break;
      case PathNodeEntry::Via::Source: break;
    }
  }
  r.total_weight = static_cast<double>(entries[chain.back()].depth);
  r.found = true;
  return r;
}

namespace {

// The working memory of the searches of one thread, kept from one search to
// the next so that a search pays for its growth once, not every call. Room
// beyond kKeptItems is given back after the search that needed it.
//
// A node is found again through `discovered`, a bit per node id below the
// snapshot's largest (capped), or through `overflow` for the ids above it.
// With unit weights the costs leave the heap in ascending order, so a node's
// entry is never improved once made: whether a node has an entry is all the
// search needs to know of a neighbour. Only the bits a search set are
// cleared after it.
struct PathScratch {
  std::vector<PathNodeEntry> entries;
  std::vector<PathHeapItem> heap;
  std::vector<AdjEntry> adjacency;
  std::vector<uint64_t> discovered;
  IdMap<uint32_t> overflow;
  bool busy = false;

  void reset() {
    entries.clear();
    heap.clear();
    overflow.clear();
  }
};

constexpr size_t kKeptItems = size_t{1} << 16;
constexpr uint64_t kMaxDiscoveredBits = uint64_t{1} << 26;  // 8 MiB

// The set of discovered node ids of one search over the scratch's bits.
class DiscoveredSet {
 public:
  DiscoveredSet(PathScratch& scratch, uint64_t limit) : scratch_(scratch) {
    limit_ = std::min(limit, kMaxDiscoveredBits);
    if (scratch_.discovered.size() * 64 < limit_) scratch_.discovered.resize((limit_ + 63) / 64);
  }
  ~DiscoveredSet() {
    for (const PathNodeEntry& e : scratch_.entries) {
      if (e.node < limit_) scratch_.discovered[e.node / 64] = 0;
    }
  }
  DiscoveredSet(const DiscoveredSet&) = delete;
  DiscoveredSet& operator=(const DiscoveredSet&) = delete;

  // Adds `id`; false when it was there already.
  bool insert(uint64_t id) {
    if (id >= limit_) return scratch_.overflow.try_emplace(id).second;
    uint64_t& word = scratch_.discovered[id / 64];
    const uint64_t bit = uint64_t{1} << (id % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
  }

 private:
  PathScratch& scratch_;
  uint64_t limit_ = 0;
};

PathSearchResult search_unit(const GraphView& v, uint64_t source, uint64_t target, std::optional<uint32_t> etype,
                             uint64_t depth_limit, TraversalDirection dir, PathScratch& scratch) {
  std::vector<PathNodeEntry>& entries = scratch.entries;
  std::vector<PathHeapItem>& heap = scratch.heap;
  std::vector<AdjEntry>& adjacency = scratch.adjacency;
  DiscoveredSet discovered(scratch, v.snapshot ? v.snapshot->max_node_id() + 1 : 0);
  discovered.insert(source);
  entries.push_back(PathNodeEntry{source});
  path_heap_push(heap, {0, 0.0});
  const NeighborReader neighbors(v);

  const TraversalDirection both[] = {TraversalDirection::Out, TraversalDirection::In};
  const TraversalDirection one[] = {dir};
  const std::span<const TraversalDirection> directions =
      dir == TraversalDirection::Both ? std::span<const TraversalDirection>(both) : std::span<const TraversalDirection>(one);

  while (!heap.empty()) {
    const PathHeapItem item = path_heap_remove_top(heap);
    const uint64_t at = item.node;
    // Every entry is pushed once, so no pair goes stale; a settled one is
    // skipped all the same.
    if (entries[at].settled) continue;
    entries[at].settled = true;
    const uint64_t n = entries[at].node;
    if (n == target) return reconstruct_path(entries, at);
    if (entries[at].depth >= depth_limit) continue;
    const uint32_t depth = entries[at].depth + 1;
    const double cost = static_cast<double>(depth);
    for (TraversalDirection d : directions) {
      neighbors.edges_into(n, d, adjacency);
      const auto via = d == TraversalDirection::In ? PathNodeEntry::Via::InEdge : PathNodeEntry::Via::OutEdge;
      for (const AdjEntry& e : adjacency) {
        if (etype && e.etype != *etype) continue;
        if (!discovered.insert(e.node)) continue;  // settled, or queued at a cost no greater
        const uint64_t index = entries.size();
        entries.push_back(PathNodeEntry{e.node, at, e.etype, depth, via, false});
        // Its chain is final already (see the header): done.
        if (e.node == target) return reconstruct_path(entries, index);
        path_heap_push(heap, {index, cost});
      }
    }
  }
  return path_not_found();
}

}  // namespace

PathSearchResult shortest_path_unit(const GraphView& v, uint64_t source, uint64_t target,
                                    std::optional<uint32_t> etype, std::optional<uint32_t> max_depth,
                                    std::optional<std::string_view> direction) {
  const TraversalDirection dir = traversal_direction(direction);
  const uint64_t depth_limit = max_depth.value_or(100);
  thread_local PathScratch kept;
  if (kept.busy) {  // never expected (nothing calls back in); a fresh scratch keeps it safe
    PathScratch own;
    return search_unit(v, source, target, etype, depth_limit, dir, own);
  }
  // Holds the thread's scratch for one search. A search cut short by an
  // exception may leave a bit set for a node it never entered: the bits go.
  struct Lease {
    PathScratch& scratch;
    int exceptions = std::uncaught_exceptions();
    ~Lease() {
      if (std::uncaught_exceptions() > exceptions) std::vector<uint64_t>().swap(scratch.discovered);
      if (scratch.entries.capacity() > kKeptItems) std::vector<PathNodeEntry>().swap(scratch.entries);
      if (scratch.heap.capacity() > kKeptItems) std::vector<PathHeapItem>().swap(scratch.heap);
      if (scratch.overflow.capacity() > kKeptItems) scratch.overflow.release();
      scratch.busy = false;
    }
  };
  kept.busy = true;
  const Lease lease{kept};
  kept.reset();
  return search_unit(v, source, target, etype, depth_limit, dir, kept);
}

}  // namespace morvid
