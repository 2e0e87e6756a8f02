// The database's optional cache manager behind its own reader-writer lock.
//
// Lock order: the cache lock is a leaf. Nothing here takes another lock while
// holding it, so callers may hold any database lock (the delta lock during a
// bulk commit, for one) when they invalidate or clear.
//
// Invalidations and clears act only when a manager is present and enabled;
// reset_stats and stats need only a manager.
#pragma once

#include <atomic>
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
      : manager_(std::move(manager)), counting_(manager_ && manager_->enabled) {}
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

  // A read one of the layers could answer (a single property; a neighbour
  // list of one node, direction and type), answered by the storage: reads
  // never consult the layers, so each such read is a miss of its layer.
  // Counted only when a manager is present and enabled; lock-free.
  void note_property_miss() { note(property_misses_); }
  void note_traversal_miss() { note(traversal_misses_); }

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

  void note(std::atomic<uint64_t>& counter) {
    if (counting_.load(std::memory_order_relaxed)) counter.fetch_add(1, std::memory_order_relaxed);
  }

  mutable std::shared_mutex mutex_;
  std::optional<CacheManager> manager_;
  // The misses noted by reads, kept beside the layers' own counters (which
  // only the layers' lookups would move) and added to them in stats().
  std::atomic<bool> counting_{false};  // a manager is present and enabled
  std::atomic<uint64_t> property_misses_{0};
  std::atomic<uint64_t> traversal_misses_{0};
};

}  // namespace morvid
