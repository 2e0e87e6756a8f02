// The keys of the cache layers and their hashes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvid {

// A strong 64-bit mix (the splitmix64 finaliser), so that ids that differ in
// few bits still spread over the buckets.
inline uint64_t cache_mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

inline uint64_t cache_hash_combine(uint64_t seed, uint64_t value) {
  return cache_mix64(seed ^ (value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2)));
}

struct NodePropCacheKey {
  uint64_t node = 0;
  uint32_t key_id = 0;
  friend bool operator==(const NodePropCacheKey&, const NodePropCacheKey&) = default;
};

struct EdgeRef {
  uint64_t src = 0;
  uint32_t edge_type = 0;
  uint64_t dst = 0;
  friend bool operator==(const EdgeRef&, const EdgeRef&) = default;
};

struct EdgePropCacheKey {
  EdgeRef edge;
  uint32_t key_id = 0;
  friend bool operator==(const EdgePropCacheKey&, const EdgePropCacheKey&) = default;
};

// The traversal key of (node, direction, edge type), kept as separate fields
// rather than packed into one integer: packing (node << 11 | direction |
// 2 * type) lets large node ids and edge types above 1022 collide.
struct TraversalKey {
  uint64_t node = 0;
  uint32_t edge_type = 0;
  uint8_t direction = 0;  // 0 outgoing, 1 incoming
  bool any_type = false;  // the entry holds neighbours over every edge type

  static TraversalKey of(uint64_t node, uint8_t direction, uint32_t edge_type) {
    return TraversalKey{node, edge_type, direction, false};
  }
  static TraversalKey any(uint64_t node, uint8_t direction) { return TraversalKey{node, 0, direction, true}; }
  friend bool operator==(const TraversalKey&, const TraversalKey&) = default;
};

struct CacheKeyHash {
  size_t operator()(const NodePropCacheKey& k) const { return cache_hash_combine(cache_mix64(k.node), k.key_id); }
  size_t operator()(const EdgeRef& e) const {
    return cache_hash_combine(cache_hash_combine(cache_mix64(e.src), e.edge_type), e.dst);
  }
  size_t operator()(const EdgePropCacheKey& k) const { return cache_hash_combine((*this)(k.edge), k.key_id); }
  size_t operator()(const TraversalKey& k) const {
    uint64_t tag = (uint64_t{k.edge_type} << 9) | (uint64_t{k.direction} << 1) | (k.any_type ? 1u : 0u);
    return cache_hash_combine(cache_mix64(k.node), tag);
  }
};

// Text keys hash the same as their views, so a lookup by std::string_view
// needs no copy.
struct CacheTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace morvid
