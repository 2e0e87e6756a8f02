// The key layer: node-key text to the result of its lookup. Its size is
// fixed; its counters are kept but not reported.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cache/cache_keys.h"
#include "cache/lru_cache.h"
#include "util/error.h"

namespace morvid {

struct KeyCache {
  static constexpr uint64_t kMaxEntries = 10000;

  // The node found for a key, or none when the key was known to be absent.
  LruCache<std::string, std::optional<uint64_t>, CacheTextHash, std::equal_to<>> entries;
  uint64_t hits = 0;
  uint64_t misses = 0;

  static Result<KeyCache> create() {
    auto entries = MORVID_TRY((LruCache<std::string, std::optional<uint64_t>, CacheTextHash, std::equal_to<>>::create(kMaxEntries)));
    return KeyCache{std::move(entries), 0, 0};
  }

  void invalidate(std::string_view key) { entries.remove(key); }

  // Empties the cache and zeroes the counters.
  void clear() {
    entries.clear();
    hits = 0;
    misses = 0;
  }
};

}  // namespace morvid
