// The optional cache manager of a database: property, traversal, query and
// key layers, each with hit and miss counters. Writes invalidate it; reads
// do not consult it, so its layers stay empty and its counters 0: a read no
// layer answers is no miss of one, and counting it would only make the
// health check advise a cache size that cannot help.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "cache/cache_options.h"
#include "cache/key_cache.h"
#include "cache/property_cache.h"
#include "cache/query_cache.h"
#include "cache/traversal_cache.h"
#include "util/error.h"

namespace morvid {

// What the statistics read: the nine reported figures, then the capacities
// the metrics read as well (the property capacity sums both caches,
// saturating). The key layer is not reported.
struct CacheStats {
  uint64_t property_cache_hits = 0;
  uint64_t property_cache_misses = 0;
  uint64_t property_cache_size = 0;
  uint64_t traversal_cache_hits = 0;
  uint64_t traversal_cache_misses = 0;
  uint64_t traversal_cache_size = 0;
  uint64_t query_cache_hits = 0;
  uint64_t query_cache_misses = 0;
  uint64_t query_cache_size = 0;
  uint64_t property_cache_max_size = 0;
  uint64_t traversal_cache_max_size = 0;
  uint64_t query_cache_max_size = 0;
  friend bool operator==(const CacheStats&, const CacheStats&) = default;
};

struct CacheManager {
  PropertyCache property;
  TraversalCache traversal;
  QueryCache query;
  KeyCache key;
  bool enabled = true;

  // No manager when the options are absent; fails when a maximum is 0.
  static Result<std::optional<CacheManager>> create(const std::optional<CacheOptions>& options);

  // Drops the node's cached properties and traversal entries.
  void invalidate_node(uint64_t node);
  // Drops the edge's cached properties, and the traversal entries of the
  // source going out and the destination coming in, for the edge's type and
  // for any type.
  void invalidate_edge(uint64_t src, uint32_t edge_type, uint64_t dst);
  void invalidate_key(std::string_view key_text) { key.invalidate(key_text); }

  // Empties all four layers and zeroes their counters.
  void clear_all();
  // Zeroes the counters of all four layers, keeping the entries.
  void reset_stats();

  CacheStats stats() const;
};

}  // namespace morvid
