// The hooks the engine installs in the database it opens: writes and bulk
// commits invalidate the cache.
#pragma once

#include <cstdint>
#include <optional>

#include "cache/cache_manager.h"
#include "cache/cache_slot.h"
#include "core/db/engine_hooks.h"

namespace morvid {

class EngineHookSet final : public EngineHooks {
 public:
  explicit EngineHookSet(std::optional<CacheManager> cache) : cache_(std::move(cache)) {}

  CacheSlot& cache() { return cache_; }

  void node_written(uint64_t node) override { cache_.invalidate_node(node); }
  void edge_written(uint64_t src, uint32_t etype, uint64_t dst) override { cache_.invalidate_edge(src, etype, dst); }
  void committed(const CommitDone& tx) override {
    if (tx.bulk) cache_.clear_all();  // a bulk transaction's writes were not reported one by one
  }

 private:
  CacheSlot cache_;  // behind its own (leaf) lock
};

}  // namespace morvid
