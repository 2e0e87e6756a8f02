#include "api/shortest_path.h"

#include <algorithm>
#include <cmath>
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

PathSearchResult reconstruct_path(const IdMap<PathNodeEntry>& entries, uint64_t target, uint64_t source) {
  struct Step {
    uint64_t node;
    const PathNodeEntry* entry;
  };
  std::vector<Step> chain;
  uint64_t current = target;
  // Predecessors always have a lower cost, so the walk ends; the bound only
  // guards against a map that was not built by the search.
  while (chain.size() <= entries.size()) {
    const PathNodeEntry* entry = entries.find(current);
    if (!entry) break;
    chain.push_back({current, entry});
    if (current == source || entry->via == PathNodeEntry::Via::Source) break;
    current = entry->predecessor;
  }
  if (chain.empty() || chain.back().node != source) return path_not_found();
  std::reverse(chain.begin(), chain.end());
  PathSearchResult r;
  r.path.reserve(chain.size());
  r.edges.reserve(chain.size() - 1);
  for (size_t i = 0; i < chain.size(); ++i) {
    r.path.push_back(chain[i].node);
    if (i == 0) continue;
    if (auto edge = chain[i].entry->edge(chain[i].node)) r.edges.push_back(*edge);
  }
  r.total_weight = chain.back().entry->cost;
  r.found = true;
  return r;
}

namespace {

// The working memory of the searches of one thread, kept from one search to
// the next so that a search pays for its growth once, not every call. Room
// beyond kKeptSlots is given back after the search that needed it.
//
// `discovered` is a bit per node id below the snapshot's largest (capped),
// set for every node given an entry: with unit weights an entry is final, so
// one bit answers what would otherwise take a probe of the entry map for
// every edge met. Only the bits a search set are cleared after it.
struct PathScratch {
  IdMap<PathNodeEntry> entries;
  std::vector<PathHeapItem> heap;
  std::vector<AdjEntry> adjacency;
  std::vector<uint64_t> discovered;
  std::vector<uint64_t> marked;  // ids whose bit is set
  bool busy = false;
};

constexpr size_t kKeptSlots = size_t{1} << 16;
constexpr uint64_t kMaxDiscoveredBits = uint64_t{1} << 26;  // 8 MiB

class DiscoveredBits {
 public:
  DiscoveredBits(PathScratch& scratch, uint64_t limit) : bits_(scratch.discovered), marked_(scratch.marked) {
    limit_ = std::min(limit, kMaxDiscoveredBits);
    if (bits_.size() * 64 < limit_) bits_.resize((limit_ + 63) / 64);
  }
  ~DiscoveredBits() {
    for (uint64_t id : marked_) bits_[id / 64] = 0;
    marked_.clear();
  }
  DiscoveredBits(const DiscoveredBits&) = delete;
  DiscoveredBits& operator=(const DiscoveredBits&) = delete;

  // Whether `id` has an entry already; false for ids without a bit.
  bool has(uint64_t id) const { return id < limit_ && (bits_[id / 64] >> (id % 64) & 1) != 0; }
  void mark(uint64_t id) {
    if (id >= limit_) return;
    bits_[id / 64] |= uint64_t{1} << (id % 64);
    marked_.push_back(id);
  }

 private:
  std::vector<uint64_t>& bits_;
  std::vector<uint64_t>& marked_;
  uint64_t limit_ = 0;
};

PathSearchResult search_unit(const GraphView& v, uint64_t source, uint64_t target, std::optional<uint32_t> etype,
                             uint64_t depth_limit, TraversalDirection dir, PathScratch& scratch);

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
  kept.busy = true;
  kept.entries.clear();
  kept.heap.clear();
  PathSearchResult r = search_unit(v, source, target, etype, depth_limit, dir, kept);
  if (kept.entries.capacity() > kKeptSlots) kept.entries.release();
  if (kept.heap.capacity() > kKeptSlots) std::vector<PathHeapItem>().swap(kept.heap);
  if (kept.marked.capacity() > kKeptSlots) std::vector<uint64_t>().swap(kept.marked);
  kept.busy = false;
  return r;
}

namespace {

PathSearchResult search_unit(const GraphView& v, uint64_t source, uint64_t target, std::optional<uint32_t> etype,
                             uint64_t depth_limit, TraversalDirection dir, PathScratch& scratch) {
  // The entry map doubles as the settled set and as the queue's index of
  // current costs: a node's entry holds the cost of its latest push.
  IdMap<PathNodeEntry>& entries = scratch.entries;
  std::vector<PathHeapItem>& heap = scratch.heap;
  std::vector<AdjEntry>& adjacency = scratch.adjacency;
  DiscoveredBits discovered(scratch, v.snapshot ? v.snapshot->max_node_id() + 1 : 0);
  *entries.try_emplace(source).first = PathNodeEntry{};
  discovered.mark(source);
  path_heap_push(heap, {source, 0.0});
  const NeighborReader neighbors(v);

  const TraversalDirection both[] = {TraversalDirection::Out, TraversalDirection::In};
  const TraversalDirection one[] = {dir};
  const std::span<const TraversalDirection> directions =
      dir == TraversalDirection::Both ? std::span<const TraversalDirection>(both) : std::span<const TraversalDirection>(one);

  while (!heap.empty()) {
    const PathHeapItem item = path_heap_remove_top(heap);
    const uint64_t n = item.node;
    PathNodeEntry* entry = entries.find(n);
    // A pair is current while its node is unsettled and the cost matches the
    // latest push; anything else is stale.
    if (!entry || entry->settled || std::fabs(item.cost - entry->cost) >= std::numeric_limits<double>::epsilon()) {
      continue;
    }
    entry->settled = true;
    if (n == target) return reconstruct_path(entries, n, source);
    if (entry->depth >= depth_limit) continue;
    const double cost = entry->cost + 1.0;
    const uint32_t depth = entry->depth + 1;
    for (TraversalDirection d : directions) {
      neighbors.edges_into(n, d, adjacency);
      const auto via = d == TraversalDirection::In ? PathNodeEntry::Via::InEdge : PathNodeEntry::Via::OutEdge;
      for (const AdjEntry& e : adjacency) {
        if (etype && e.etype != *etype) continue;
        const uint64_t m = e.node;
        if (discovered.has(m)) continue;  // settled, or queued at a cost no greater
        // (The slot may move when the map grows: `entry` is not used below.)
        auto [slot, fresh] = entries.try_emplace(m);
        if (!fresh && (slot->settled || !(cost < slot->cost))) continue;
        *slot = PathNodeEntry{n, cost, e.etype, depth, via, false};
        discovered.mark(m);
        // Its chain is final already (see the header): done.
        if (m == target) return reconstruct_path(entries, m, source);
        path_heap_push(heap, {m, cost});
      }
    }
  }
  return path_not_found();
}

}  // namespace
}  // namespace morvid
