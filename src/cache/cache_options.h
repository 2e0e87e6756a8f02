// The settings of the optional cache manager, as the open hands them over.
// Absent parts take the defaults below; the whole record is absent when
// caching is off.
#pragma once

#include <cstdint>
#include <optional>

namespace morvid {

struct PropertyCacheOptions {
  uint64_t max_node_props = 10000;
  uint64_t max_edge_props = 10000;
};

struct TraversalCacheOptions {
  uint64_t max_entries = 5000;
  // Longest neighbour list worth caching; no option sets it.
  uint64_t max_neighbors_per_entry = 100;
};

struct QueryCacheOptions {
  uint64_t max_entries = 1000;
  std::optional<uint64_t> ttl_ms;  // none: entries never expire
};

struct CacheOptions {
  std::optional<PropertyCacheOptions> property;
  std::optional<TraversalCacheOptions> traversal;
  std::optional<QueryCacheOptions> query;
  bool enabled = true;
};

// The query time-to-live as a duration: whole seconds and the remaining
// nanoseconds, so that any millisecond count fits without overflow.
struct CacheTtl {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;

  static CacheTtl from_ms(uint64_t ms) {
    return CacheTtl{ms / 1000, static_cast<uint32_t>(ms % 1000) * 1000000u};
  }
  friend bool operator==(const CacheTtl&, const CacheTtl&) = default;
};

}  // namespace morvid
