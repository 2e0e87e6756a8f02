// The traversal layer: cached neighbour lists per (node, direction, edge
// type or any type), with a per-node index for invalidation.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cache/cache_keys.h"
#include "cache/cache_options.h"
#include "cache/lru_cache.h"
#include "util/error.h"

namespace morvid {

struct TraversalCache {
  LruCache<TraversalKey, std::vector<uint64_t>, CacheKeyHash> entries;
  std::unordered_map<uint64_t, std::unordered_set<TraversalKey, CacheKeyHash>> node_index;
  uint64_t max_neighbors_per_entry = 0;
  uint64_t hits = 0;
  uint64_t misses = 0;

  static Result<TraversalCache> create(const TraversalCacheOptions& options);

  // Caches a neighbour list; a list longer than max_neighbors_per_entry is
  // not cached (returns false).
  bool put(const TraversalKey& key, std::vector<uint64_t> neighbors);

  // Drops the entries of (node, direction, edge_type) and of (node,
  // direction, any type).
  void invalidate(uint64_t node, uint8_t direction, uint32_t edge_type);
  // Drops every entry of the node.
  void invalidate_node(uint64_t node);

  uint64_t size() const { return entries.size(); }
  uint64_t max_size() const { return entries.max_size(); }

  // Empties the cache and its index and zeroes the counters.
  void clear();
};

}  // namespace morvid
