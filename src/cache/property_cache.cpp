/*
 * Keeps node and edge property values in two LRU caches, and beside them an index from each node
 * or edge to the keys cached for it. Every put keeps that index in step with evictions.
 * Invalidating one item therefore takes one index lookup and removes exactly its entries, without
 * scanning the LRU.
 */
#include "cache/property_cache.h"

#include <limits>
#include <utility>

namespace morvid {

Result<PropertyCache> PropertyCache::create(const PropertyCacheOptions& options) {
  // The node cache comes first, so a zero max_node_props fails before the edge cache is built.
  auto node_props = MORVID_TRY((LruCache<NodePropCacheKey, CachedPropertyValue, CacheKeyHash>::create(options.max_node_props)));
  auto edge_props = MORVID_TRY((LruCache<EdgePropCacheKey, CachedPropertyValue, CacheKeyHash>::create(options.max_edge_props)));
  return PropertyCache{std::move(node_props), std::move(edge_props), {}, {}, 0, 0};
}

void PropertyCache::put_node_property(uint64_t node, uint32_t key_id, CachedPropertyValue value) {
  NodePropCacheKey key{node, key_id};
  // An eviction drops the evicted key from its own node's set, and drops the set when it empties,
  // so the index never names a key the LRU no longer holds. Replacing an existing key evicts
  // nothing, and the insert below is then a no-op.
  if (auto evicted = node_props.put(key, std::move(value))) {
    auto it = node_index.find(evicted->node);
    if (it != node_index.end()) {
      it->second.erase(*evicted);
      if (it->second.empty()) node_index.erase(it);
    }
  }
  node_index[node].insert(key);
}

void PropertyCache::put_edge_property(const EdgeRef& edge, uint32_t key_id, CachedPropertyValue value) {
  EdgePropCacheKey key{edge, key_id};
  // The same bookkeeping as for nodes, keyed by the whole EdgeRef.
  if (auto evicted = edge_props.put(key, std::move(value))) {
    auto it = edge_index.find(evicted->edge);
    if (it != edge_index.end()) {
      it->second.erase(*evicted);
      if (it->second.empty()) edge_index.erase(it);
    }
  }
  edge_index[edge].insert(key);
}

void PropertyCache::invalidate_node(uint64_t node) {
  // extract removes the index entry and hands over its key set in one lookup; a node with nothing
  // cached returns at once.
  auto handle = node_index.extract(node);
  if (handle.empty()) return;
  for (const NodePropCacheKey& key : handle.mapped()) node_props.remove(key);
}

void PropertyCache::invalidate_edge(const EdgeRef& edge) {
  auto handle = edge_index.extract(edge);
  if (handle.empty()) return;
  for (const EdgePropCacheKey& key : handle.mapped()) edge_props.remove(key);
}

uint64_t PropertyCache::max_size() const {
  uint64_t a = node_props.max_size();
  uint64_t b = edge_props.max_size();
  // This saturates instead of wrapping. The defaults give 20000, but a = 2**64 - 5 with b = 10
  // gives 2**64 - 1.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

void PropertyCache::clear() {
  node_props.clear();
  edge_props.clear();
  node_index.clear();
  edge_index.clear();
  hits = 0;
  misses = 0;
}

}  // namespace morvid
