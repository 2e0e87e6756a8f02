// The database's optional cache manager behind its own reader-writer lock.
//
// Lock order: the cache lock is a leaf. Nothing here takes another lock while
// holding it, so callers may hold any database lock (the delta lock during a
// bulk commit, for one) when they invalidate or clear.
//
// Invalidations and clears act only when a manager is present and enabled;
// reset_stats and stats need only a manager.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "cache/cache_manager.h"

namespace morvid {

class CacheSlot {
 public:
  CacheSlot() = default;
  explicit CacheSlot(std::optional<CacheManager> manager)
      : manager_(std::move(manager)) {}
  CacheSlot(const CacheSlot&) = delete;
  CacheSlot& operator=(const CacheSlot&) = delete;

  // Puts the manager built at open in place (before any other use).
  void install(std::optional<CacheManager> manager);

  void invalidate_node(uint64_t node);
  void invalidate_edge(uint64_t src, uint32_t edge_type, uint64_t dst);
  void invalidate_key(std::string_view key_text);
  void clear_all();
  void clear_property();
  void clear_traversal();
  void clear_key();
  void clear_query();
  void reset_stats();

  // True when a manager is present and enabled.
  bool is_enabled() const;
  // None when there is no manager.
  std::optional<CacheStats> stats() const;

  // Runs f(CacheManager&) under the write lock when a manager is present
  // (enabled or not); for callers that need a layer directly.
  template <typename F>
  void with_manager(F&& f) {
    std::unique_lock lock(mutex_);
    if (manager_) f(*manager_);
  }

 private:
  // Runs f on the manager under the write lock when it is present and enabled.
  template <typename F>
  void if_enabled(F&& f) {
    std::unique_lock lock(mutex_);
    if (manager_ && manager_->enabled) f(*manager_);
  }

  mutable std::shared_mutex mutex_;
  std::optional<CacheManager> manager_;
};

}  // namespace morvid
