/*
 * Wraps the optional manager in a reader-writer lock. Every call that changes the layers or their
 * counters takes the exclusive lock, while is_enabled and stats read under the shared lock.
 * Invalidations and clears run through if_enabled, so they do nothing when the manager is absent
 * or disabled.
 */
#include "cache/cache_slot.h"

#include <utility>

namespace morvid {

void CacheSlot::install(std::optional<CacheManager> manager) {
  std::unique_lock lock(mutex_);
  // Replaces any manager already present; an empty optional makes every later call on the slot a
  // no-op or a none.
  manager_ = std::move(manager);
}

void CacheSlot::invalidate_node(uint64_t node) {
  if_enabled([&](CacheManager& m) { m.invalidate_node(node); });
}

void CacheSlot::invalidate_edge(uint64_t src, uint32_t edge_type, uint64_t dst) {
  if_enabled([&](CacheManager& m) { m.invalidate_edge(src, edge_type, dst); });
}

void CacheSlot::invalidate_key(std::string_view key_text) {
  if_enabled([&](CacheManager& m) { m.invalidate_key(key_text); });
}

void CacheSlot::clear_all() {
  if_enabled([](CacheManager& m) { m.clear_all(); });
}

void CacheSlot::clear_property() {
  if_enabled([](CacheManager& m) { m.property.clear(); });
}

void CacheSlot::clear_traversal() {
  if_enabled([](CacheManager& m) { m.traversal.clear(); });
}

void CacheSlot::clear_key() {
  if_enabled([](CacheManager& m) { m.key.clear(); });
}

void CacheSlot::clear_query() {
  if_enabled([](CacheManager& m) { m.query.clear(); });
}

void CacheSlot::reset_stats() {
  // This goes through with_manager, not if_enabled, so the counters reset even while the manager
  // is disabled.
  with_manager([](CacheManager& m) { m.reset_stats(); });
}

bool CacheSlot::is_enabled() const {
  std::shared_lock lock(mutex_);
  return manager_ && manager_->enabled;
}

std::optional<CacheStats> CacheSlot::stats() const {
  std::shared_lock lock(mutex_);
  if (!manager_) return std::nullopt;
  // The figures are copied out under the shared lock, so a reader gets one consistent snapshot of
  // every counter.
  return manager_->stats();
}

}  // namespace morvid
