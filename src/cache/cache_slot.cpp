#include "cache/cache_slot.h"

#include <utility>

namespace morvid {

void CacheSlot::install(std::optional<CacheManager> manager) {
  std::unique_lock lock(mutex_);
  manager_ = std::move(manager);
  counting_.store(manager_ && manager_->enabled, std::memory_order_relaxed);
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
  if_enabled([&](CacheManager& m) {
    m.clear_all();
    property_misses_ = 0;
    traversal_misses_ = 0;
  });
}

void CacheSlot::clear_property() {
  if_enabled([&](CacheManager& m) {
    m.property.clear();
    property_misses_ = 0;
  });
}

void CacheSlot::clear_traversal() {
  if_enabled([&](CacheManager& m) {
    m.traversal.clear();
    traversal_misses_ = 0;
  });
}

void CacheSlot::clear_key() {
  if_enabled([](CacheManager& m) { m.key.clear(); });
}

void CacheSlot::clear_query() {
  if_enabled([](CacheManager& m) { m.query.clear(); });
}

void CacheSlot::reset_stats() {
  with_manager([&](CacheManager& m) {
    m.reset_stats();
    property_misses_ = 0;
    traversal_misses_ = 0;
  });
}

bool CacheSlot::is_enabled() const {
  std::shared_lock lock(mutex_);
  return manager_ && manager_->enabled;
}

std::optional<CacheStats> CacheSlot::stats() const {
  std::shared_lock lock(mutex_);
  if (!manager_) return std::nullopt;
  CacheStats s = manager_->stats();
  s.property_cache_misses += property_misses_.load(std::memory_order_relaxed);
  s.traversal_cache_misses += traversal_misses_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace morvid
