// The property layer: cached node and edge property values, with per-node
// and per-edge indexes so that a write can drop everything cached for the
// item it changed.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "cache/cache_keys.h"
#include "cache/cache_options.h"
#include "cache/lru_cache.h"
#include "util/error.h"

namespace morvid {

class PropertyValue;
// Shared and immutable, like the values the delta holds; the cache never
// needs to look inside one.
using CachedPropertyValue = std::shared_ptr<const PropertyValue>;

struct PropertyCache {
  LruCache<NodePropCacheKey, CachedPropertyValue, CacheKeyHash> node_props;
  LruCache<EdgePropCacheKey, CachedPropertyValue, CacheKeyHash> edge_props;
  std::unordered_map<uint64_t, std::unordered_set<NodePropCacheKey, CacheKeyHash>> node_index;
  std::unordered_map<EdgeRef, std::unordered_set<EdgePropCacheKey, CacheKeyHash>, CacheKeyHash> edge_index;
  uint64_t hits = 0;
  uint64_t misses = 0;

  static Result<PropertyCache> create(const PropertyCacheOptions& options);

  void put_node_property(uint64_t node, uint32_t key_id, CachedPropertyValue value);
  void put_edge_property(const EdgeRef& edge, uint32_t key_id, CachedPropertyValue value);

  // Drop every cached property of the node / the edge.
  void invalidate_node(uint64_t node);
  void invalidate_edge(const EdgeRef& edge);

  // Entries of both caches, and their summed capacity (saturating).
  uint64_t size() const { return node_props.size() + edge_props.size(); }
  uint64_t max_size() const;

  // Empties both caches and both indexes and zeroes the counters.
  void clear();
};

}  // namespace morvid
