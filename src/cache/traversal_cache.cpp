/*
 * Keeps node_index in step with entries: every key that put caches is added to its node's set, and
 * a key that put evicts is dropped from its node's set, so the invalidation calls only need to
 * look up one node.
 */
#include "cache/traversal_cache.h"

#include <utility>

namespace morvid {

Result<TraversalCache> TraversalCache::create(const TraversalCacheOptions& options) {
  auto entries = MORVID_TRY((LruCache<TraversalKey, std::vector<uint64_t>, CacheKeyHash>::create(options.max_entries)));
  return TraversalCache{std::move(entries), {}, options.max_neighbors_per_entry, 0, 0};
}

bool TraversalCache::put(const TraversalKey& key, std::vector<uint64_t> neighbors) {
  if (neighbors.size() > max_neighbors_per_entry) return false;
  // entries.put yields the key it evicted, if any; removing an emptied set keeps invalidate's
  // lookup a quick miss.
  if (auto evicted = entries.put(key, std::move(neighbors))) {
    auto it = node_index.find(evicted->node);
    if (it != node_index.end()) {
      it->second.erase(*evicted);
      if (it->second.empty()) node_index.erase(it);
    }
  }
  node_index[key.node].insert(key);
  return true;
}

void TraversalCache::invalidate(uint64_t node, uint8_t direction, uint32_t edge_type) {
  auto it = node_index.find(node);
  if (it == node_index.end()) return;
  for (const TraversalKey& key : {TraversalKey::of(node, direction, edge_type), TraversalKey::any(node, direction)}) {
    // Only keys found in the node's set are removed from entries.
    if (it->second.erase(key) != 0) entries.remove(key);
  }
  if (it->second.empty()) node_index.erase(it);
}

void TraversalCache::invalidate_node(uint64_t node) {
  // Takes the whole set out of the index at once, then removes each of its keys from entries.
  auto handle = node_index.extract(node);
  if (handle.empty()) return;
  for (const TraversalKey& key : handle.mapped()) entries.remove(key);
}

void TraversalCache::clear() {
  entries.clear();
  node_index.clear();
  hits = 0;
  misses = 0;
}

}  // namespace morvid
