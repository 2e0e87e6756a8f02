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
// A search names its entries (see PathNodeEntry) by position and keeps
// them lean, in columns: what it needs of each while it runs is how it was
// reached (a link, 12 bytes with 32-bit positions) and the node; the depth
// is the heap item's cost. The PathNodeEntry chain of the path found is made
// at the end, in `entries`.
//
// The search over the merged lists keeps each entry's node id
// (`entry_nodes`) and finds a node again through `discovered`, a bit per
// node id below the largest of the snapshot and the database's id counter
// (capped), or through `overflow` for the ids above it. With unit weights
// the costs leave the heap in ascending order, so a node's entry is never
// improved once made: whether a node has an entry is all the search needs
// to know of a neighbour. Only the bits a search set are cleared after it.
//
// A search over the snapshot alone keeps its entries as positions
// (`entry_phys`) instead, and finds a node again through `seen`, a bit per
// snapshot position; `marked` lists the bits it set.
struct UnitHeapItem {
  uint32_t node;  // an entry's position
  uint32_t cost;  // its depth
};

struct Candidate {
  AdjEntry edge;
  uint32_t phys;
};

// How a search reached an entry (see PathNodeEntry), its predecessor named
// by position.
template <class Index>
struct SearchLink {
  Index predecessor = 0;
  uint32_t etype = 0;
  PathNodeEntry::Via via = PathNodeEntry::Via::Source;
};
using DirectLink = SearchLink<uint32_t>;

struct PathScratch {
  std::vector<PathNodeEntry> entries;
  std::vector<PathHeapItem> heap;
  std::vector<AdjEntry> adjacency;
  std::vector<uint64_t> discovered;
  IdMap<uint32_t> overflow;
  std::vector<UnitHeapItem> unit_heap;
  std::vector<Candidate> candidates;
  std::vector<uint64_t> seen;
  std::vector<uint32_t> marked;
  std::vector<uint32_t> entry_phys;
  std::vector<DirectLink> links;
  std::vector<uint64_t> entry_nodes;
  std::vector<SearchLink<uint64_t>> wide_links;
  bool busy = false;

  void reset() {
    entries.clear();
    heap.clear();
    overflow.clear();
    unit_heap.clear();
    candidates.clear();
    marked.clear();
    entry_phys.clear();
    links.clear();
    entry_nodes.clear();
    wide_links.clear();
  }
};

constexpr size_t kKeptItems = size_t{1} << 18;
constexpr uint64_t kMaxDiscoveredBits = uint64_t{1} << 26;  // 8 MiB

// The set of discovered node ids of one search over the scratch's bits.
class DiscoveredSet {
 public:
  DiscoveredSet(PathScratch& scratch, uint64_t limit) : scratch_(scratch) {
    limit_ = std::min(limit, kMaxDiscoveredBits);
    if (scratch_.discovered.size() * 64 < limit_) scratch_.discovered.resize((limit_ + 63) / 64);
  }
  ~DiscoveredSet() {
    for (const uint64_t node : scratch_.entry_nodes) {
      if (node < limit_) scratch_.discovered[node / 64] = 0;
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

// The path to entry `last` at `depth`, its chain of entries laid out in
// `chain` (which holds the source's entry first) as PathNodeEntry, each
// entry's node given by node_of.
template <class Index, class NodeOf>
PathSearchResult path_through(const std::vector<SearchLink<Index>>& links, Index last, uint32_t depth,
                              NodeOf node_of, std::vector<PathNodeEntry>& chain) {
  chain.resize(size_t{depth} + 1);
  Index i = last;
  for (uint32_t d = depth; d > 0; i = links[i].predecessor, --d) {
    chain[d] = PathNodeEntry{node_of(i), d - 1, links[i].etype, d, links[i].via};
  }
  return reconstruct_path(chain, depth);
}

// The bits of `seen` one search sets, cleared when it ends.
class SeenSet {
 public:
  SeenSet(PathScratch& scratch, uint64_t count) : scratch_(scratch) {
    if (scratch_.seen.size() * 64 < count) scratch_.seen.resize((count + 63) / 64);
  }
  ~SeenSet() {
    for (uint32_t phys : scratch_.marked) scratch_.seen[phys / 64] = 0;
  }
  SeenSet(const SeenSet&) = delete;
  SeenSet& operator=(const SeenSet&) = delete;

  bool contains(uint32_t phys) const { return (scratch_.seen[phys / 64] >> (phys % 64)) & 1; }
  void insert(uint32_t phys) {
    uint64_t& word = scratch_.seen[phys / 64];
    const uint64_t bit = uint64_t{1} << (phys % 64);
    if (word & bit) return;
    word |= bit;
    scratch_.marked.push_back(phys);
  }

 private:
  PathScratch& scratch_;
};

// The search when every list it reads comes straight from the snapshot. It
// makes the entries of search_unit in the same order, with the same heap
// moves, so it finds the same path, but keeps them small: a node is known by
// its snapshot position (phys), met in a list or, for the source, through
// the id map; it is expanded from that position and told apart from the
// others by it (the writer gives every id one position), and its id is read
// only for ordering a list and for the path. A neighbour seen already is
// passed over before its id is read; the rest of a list keeps its stored
// order when that is ascending by (edge type, id), as the sorted list of the
// merged read gives them, and is sorted otherwise (passing over entries
// first changes nothing: they are skipped wherever they stand).
PathSearchResult search_unit_direct(const NeighborReader& neighbors, uint64_t source, uint64_t target,
                                    std::optional<uint32_t> etype, uint64_t depth_limit,
                                    std::span<const TraversalDirection> directions, PathScratch& scratch) {
  if (source == target) return reconstruct_path(scratch.entries, 0);
  std::vector<uint32_t>& phys_of_entry = scratch.entry_phys;
  std::vector<DirectLink>& links = scratch.links;
  std::vector<UnitHeapItem>& heap = scratch.unit_heap;
  std::vector<Candidate>& candidates = scratch.candidates;
  const uint64_t count = neighbors.node_count();
  SeenSet seen(scratch, count);
  const std::optional<uint32_t> source_phys = neighbors.phys_of(source);
  if (!source_phys) return path_not_found();  // no edges to leave by
  seen.insert(*source_phys);
  phys_of_entry.push_back(*source_phys);
  links.push_back(DirectLink{});

  const auto path_to = [&](uint32_t last, uint32_t depth) {
    return path_through(links, last, depth, [&](uint32_t i) { return neighbors.id_at(phys_of_entry[i]); },
                        scratch.entries);
  };

  path_heap_push(heap, UnitHeapItem{0, 0});
  while (!heap.empty()) {
    const UnitHeapItem item = path_heap_remove_top(heap);
    // The next node to leave the heap is known already: its position is
    // fetched while this one is expanded.
    if (!heap.empty()) __builtin_prefetch(&phys_of_entry[heap[0].node]);
    if (item.cost >= depth_limit) continue;
    const uint32_t at = item.node;
    const uint32_t depth = item.cost + 1;
    for (TraversalDirection d : directions) {
      const NeighborReader::Run run = neighbors.run_of(phys_of_entry[at], d);
      candidates.clear();
      bool ascending = true;
      for (uint64_t i = run.begin; i < run.end; ++i) {
        const uint32_t other = load_le<uint32_t>(run.others + 4 * i);
        if (other >= count || seen.contains(other)) continue;
        const uint32_t type = load_le<uint32_t>(run.types + 4 * i);
        if (etype && type != *etype) continue;
        const Candidate c{AdjEntry{type, neighbors.id_at(other)}, other};
        if (!candidates.empty() && !(candidates.back().edge < c.edge)) ascending = false;
        candidates.push_back(c);
      }
      if (!ascending) {
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.edge < b.edge; });
        candidates.erase(std::unique(candidates.begin(), candidates.end(),
                                     [](const Candidate& a, const Candidate& b) { return a.edge == b.edge; }),
                         candidates.end());
      }
      const auto via = d == TraversalDirection::In ? PathNodeEntry::Via::InEdge : PathNodeEntry::Via::OutEdge;
      for (const Candidate& c : candidates) {
        if (seen.contains(c.phys)) continue;  // met earlier in this list
        seen.insert(c.phys);
        const auto index = static_cast<uint32_t>(phys_of_entry.size());
        phys_of_entry.push_back(c.phys);
        links.push_back(DirectLink{at, c.edge.etype, via});
        if (c.edge.node == target) return path_to(index, depth);
        path_heap_push(heap, UnitHeapItem{index, depth});
      }
    }
    if (!heap.empty()) {
      for (TraversalDirection d : directions) neighbors.prefetch_run(phys_of_entry[heap[0].node], d);
    }
  }
  return path_not_found();
}

// The search over the merged lists. `Item` is UnitHeapItem when every entry
// position fits 32 bits (the smaller item and links make the heap's moves
// and the entries cheaper), PathHeapItem otherwise; the moves are the same.
template <class Item>
PathSearchResult search_unit_merged(const NeighborReader& neighbors, uint64_t target, std::optional<uint32_t> etype,
                                    uint64_t depth_limit, std::span<const TraversalDirection> directions,
                                    DiscoveredSet& discovered, std::vector<Item>& heap, PathScratch& scratch) {
  using Index = decltype(Item::node);
  using Cost = decltype(Item::cost);
  std::vector<uint64_t>& nodes = scratch.entry_nodes;  // holds the source's node
  std::vector<SearchLink<Index>>* links_of = nullptr;
  if constexpr (sizeof(Index) == sizeof(uint32_t)) {
    links_of = &scratch.links;
  } else {
    links_of = &scratch.wide_links;
  }
  std::vector<SearchLink<Index>>& links = *links_of;
  links.push_back(SearchLink<Index>{});
  std::vector<AdjEntry>& adjacency = scratch.adjacency;
  const auto path_to = [&](Index last, uint64_t depth) {
    return path_through(links, last, static_cast<uint32_t>(depth), [&](Index i) { return nodes[i]; },
                        scratch.entries);
  };
  path_heap_push(heap, Item{0, 0});

  while (!heap.empty()) {
    const Item item = path_heap_remove_top(heap);
    // The next entries to leave the heap are among its first three, the
    // very next at the top: they are fetched while this one is expanded,
    // and after it what their lists read first (where the lists start, and
    // the top's list itself). Pushes in between go below them.
    const auto next_entries = [&] { return std::min<size_t>(heap.size(), 3); };
    for (size_t h = 0; h < next_entries(); ++h) __builtin_prefetch(&nodes[heap[h].node]);
    const auto fetch_next_lists = [&] {
      for (size_t h = next_entries(); h-- > 0;) {
        for (TraversalDirection d : directions) neighbors.prefetch_added(nodes[heap[h].node], d, h == 0);
      }
    };
    // Every entry is pushed once, when it is made, so no pair goes stale.
    const Index at = item.node;
    const auto cost = static_cast<uint64_t>(item.cost);
    const uint64_t n = nodes[at];
    if (n == target) return path_to(at, cost);  // the source
    if (cost >= depth_limit) continue;
    const uint64_t depth = cost + 1;
    for (TraversalDirection d : directions) {
      neighbors.edges_into(n, d, adjacency);
      const auto via = d == TraversalDirection::In ? PathNodeEntry::Via::InEdge : PathNodeEntry::Via::OutEdge;
      for (const AdjEntry& e : adjacency) {
        if (etype && e.etype != *etype) continue;
        if (!discovered.insert(e.node)) continue;  // settled, or queued at a cost no greater
        const auto index = static_cast<Index>(nodes.size());
        nodes.push_back(e.node);
        links.push_back(SearchLink<Index>{at, e.etype, via});
        // Its chain is final already (see the header): done.
        if (e.node == target) return path_to(index, depth);
        path_heap_push(heap, Item{index, static_cast<Cost>(depth)});
      }
    }
    fetch_next_lists();
  }
  return path_not_found();
}

PathSearchResult search_unit(const GraphView& v, uint64_t source, uint64_t target, std::optional<uint32_t> etype,
                             uint64_t depth_limit, TraversalDirection dir, PathScratch& scratch) {
  const uint64_t snapshot_bound = v.snapshot ? v.snapshot->max_node_id() + 1 : 0;
  DiscoveredSet discovered(scratch, std::max(snapshot_bound, v.node_id_bound));
  discovered.insert(source);
  scratch.entries.push_back(PathNodeEntry{source});
  scratch.entry_nodes.push_back(source);
  const NeighborReader neighbors(v);

  const TraversalDirection both[] = {TraversalDirection::Out, TraversalDirection::In};
  const TraversalDirection one[] = {dir};
  const std::span<const TraversalDirection> directions =
      dir == TraversalDirection::Both ? std::span<const TraversalDirection>(both) : std::span<const TraversalDirection>(one);
  // Entry positions fit the small heap item: at most one entry per snapshot
  // node besides the source.
  const bool direct = std::all_of(directions.begin(), directions.end(),
                                  [&](TraversalDirection d) { return neighbors.direct(d); });
  if (direct && neighbors.node_count() <= kMaxDiscoveredBits) {
    return search_unit_direct(neighbors, source, target, etype, depth_limit, directions, scratch);
  }
  // At most one entry per node of the view; under MVCC the version chains
  // may show nodes no layer counts, so the wide item is kept there.
  const auto size_of = [](const auto* d) { return d ? uint64_t{d->created_count()} : 0; };
  uint64_t snapshot_nodes = 0;
  if (v.snapshot) {
    const auto ids = v.snapshot->section_data(section::kNodeIds);
    snapshot_nodes = std::max(v.snapshot->node_count(), ids ? uint64_t{ids->size() / 8} : 0);
  }
  const uint64_t nodes = snapshot_nodes + size_of(v.shared) + size_of(v.tx);
  if (!v.mvcc && nodes < std::numeric_limits<uint32_t>::max()) {
    return search_unit_merged(neighbors, target, etype, depth_limit, directions, discovered, scratch.unit_heap,
                              scratch);
  }
  return search_unit_merged(neighbors, target, etype, depth_limit, directions, discovered, scratch.heap, scratch);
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
      if (std::uncaught_exceptions() > exceptions) {
        std::vector<uint64_t>().swap(scratch.discovered);
        std::vector<uint64_t>().swap(scratch.seen);
      }
      if (scratch.entries.capacity() > kKeptItems) std::vector<PathNodeEntry>().swap(scratch.entries);
      if (scratch.heap.capacity() > kKeptItems) std::vector<PathHeapItem>().swap(scratch.heap);
      if (scratch.unit_heap.capacity() > kKeptItems) std::vector<UnitHeapItem>().swap(scratch.unit_heap);
      if (scratch.candidates.capacity() > kKeptItems) std::vector<Candidate>().swap(scratch.candidates);
      if (scratch.marked.capacity() > kKeptItems) std::vector<uint32_t>().swap(scratch.marked);
      if (scratch.entry_phys.capacity() > kKeptItems) std::vector<uint32_t>().swap(scratch.entry_phys);
      if (scratch.links.capacity() > kKeptItems) std::vector<DirectLink>().swap(scratch.links);
      if (scratch.entry_nodes.capacity() > kKeptItems) std::vector<uint64_t>().swap(scratch.entry_nodes);
      if (scratch.wide_links.capacity() > kKeptItems) std::vector<SearchLink<uint64_t>>().swap(scratch.wide_links);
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
