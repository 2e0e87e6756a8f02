// The query layer: query text to a result of a type the cache does not know
// (an owning, type-erased pointer that destroys its value), with an optional
// time-to-live.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cache/cache_keys.h"
#include "cache/cache_options.h"
#include "cache/lru_cache.h"
#include "util/error.h"

namespace morvid {

struct QueryCache {
  LruCache<std::string, std::shared_ptr<const void>, CacheTextHash, std::equal_to<>> entries;
  std::optional<CacheTtl> ttl;
  uint64_t hits = 0;
  uint64_t misses = 0;

  static Result<QueryCache> create(const QueryCacheOptions& options) {
    auto entries = MORVID_TRY((LruCache<std::string, std::shared_ptr<const void>, CacheTextHash, std::equal_to<>>::create(options.max_entries)));
    std::optional<CacheTtl> ttl;
    if (options.ttl_ms) ttl = CacheTtl::from_ms(*options.ttl_ms);
    return QueryCache{std::move(entries), ttl, 0, 0};
  }

  uint64_t size() const { return entries.size(); }
  uint64_t max_size() const { return entries.max_size(); }

  // Empties the cache and zeroes the counters.
  void clear() {
    entries.clear();
    hits = 0;
    misses = 0;
  }
};

}  // namespace morvid
