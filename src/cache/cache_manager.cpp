/*
 * Builds the four cache layers from the open's options and fans write and maintenance calls out to
 * them. create returns either no manager, a manager with all four layers, or the first layer's
 * failure. Invalidations touch only the property and traversal layers, and stats reports three
 * layers.
 */
#include "cache/cache_manager.h"

#include <utility>

namespace morvid {

Result<std::optional<CacheManager>> CacheManager::create(const std::optional<CacheOptions>& options) {
  // Absent options count as success with no manager, not as an error.
  if (!options) return std::optional<CacheManager>();
  // Built in this order so that the first zero maximum stops the rest.
  auto property = MORVID_TRY(PropertyCache::create(options->property.value_or(PropertyCacheOptions{})));
  auto traversal = MORVID_TRY(TraversalCache::create(options->traversal.value_or(TraversalCacheOptions{})));
  auto query = MORVID_TRY(QueryCache::create(options->query.value_or(QueryCacheOptions{})));
  // The key layer's size is fixed, so it takes no options.
  auto key = MORVID_TRY(KeyCache::create());
  return std::optional<CacheManager>(
      CacheManager{std::move(property), std::move(traversal), std::move(query), std::move(key), options->enabled});
}

void CacheManager::invalidate_node(uint64_t node) {
  property.invalidate_node(node);
  traversal.invalidate_node(node);
}

void CacheManager::invalidate_edge(uint64_t src, uint32_t edge_type, uint64_t dst) {
  property.invalidate_edge(EdgeRef{src, edge_type, dst});
  // Direction 0 is outgoing at the source and 1 is incoming at the destination, matching
  // TraversalKey.
  traversal.invalidate(src, 0, edge_type);
  traversal.invalidate(dst, 1, edge_type);
}

void CacheManager::clear_all() {
  property.clear();
  traversal.clear();
  query.clear();
  key.clear();
}

void CacheManager::reset_stats() {
  // The key layer's counters are zeroed too, even though stats does not report them.
  property.hits = property.misses = 0;
  traversal.hits = traversal.misses = 0;
  query.hits = query.misses = 0;
  key.hits = key.misses = 0;
}

CacheStats CacheManager::stats() const {
  CacheStats s;
  s.property_cache_hits = property.hits;
  s.property_cache_misses = property.misses;
  s.property_cache_size = property.size();
  s.traversal_cache_hits = traversal.hits;
  s.traversal_cache_misses = traversal.misses;
  s.traversal_cache_size = traversal.size();
  s.query_cache_hits = query.hits;
  s.query_cache_misses = query.misses;
  s.query_cache_size = query.size();
  // The property capacity is the saturating sum of the node and edge caches.
  s.property_cache_max_size = property.max_size();
  s.traversal_cache_max_size = traversal.max_size();
  s.query_cache_max_size = query.max_size();
  return s;
}

}  // namespace morvid
