// The hooks the engine installs in the database it opens: writes and bulk
// commits invalidate the cache; then every call goes on to the hooks of the
// subsystem opened above the engine, when there is one (replication).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "cache/cache_manager.h"
#include "cache/cache_slot.h"
#include "core/db/engine_hooks.h"

namespace morvid {

class EngineHookSet final : public EngineHooks {
 public:
  EngineHookSet(std::optional<CacheManager> cache, std::shared_ptr<EngineHooks> extension)
      : cache_(std::move(cache)), extension_(extension ? std::move(extension) : no_engine_hooks()) {}

  CacheSlot& cache() { return cache_; }
  EngineHooks* extension() const { return extension_.get(); }
  // Keeps the extension alive for the rest of the process, unreleased.
  void leave_extension() { (void)new std::shared_ptr<EngineHooks>(extension_); }

  void node_written(uint64_t node) override {
    cache_.invalidate_node(node);
    extension_->node_written(node);
  }
  void edge_written(uint64_t src, uint32_t etype, uint64_t dst) override {
    cache_.invalidate_edge(src, etype, dst);
    extension_->edge_written(src, etype, dst);
  }
  bool allows_group_commit() const override { return extension_->allows_group_commit(); }
  Status commit_allowed(uint64_t records_len) override { return extension_->commit_allowed(records_len); }
  Status commit_flushing(uint64_t txid, const Bytes& records) override {
    return extension_->commit_flushing(txid, records);
  }
  void commit_abandoned(uint64_t txid) override { extension_->commit_abandoned(txid); }
  Result<std::optional<CommitToken>> commit_logged(uint64_t txid, Bytes records) override {
    return extension_->commit_logged(txid, std::move(records));
  }
  Status log_emptying() override { return extension_->log_emptying(); }
  void log_emptied() override { extension_->log_emptied(); }
  std::optional<CommitToken> logged_through() const override { return extension_->logged_through(); }
  Status closed() override { return extension_->closed(); }
  bool reads_commit_records() const override { return extension_->reads_commit_records(); }
  void committed(const CommitDone& tx) override {
    if (tx.bulk) cache_.clear_all();  // a bulk transaction's writes were not reported one by one
    extension_->committed(tx);
  }

 private:
  CacheSlot cache_;  // behind its own (leaf) lock
  std::shared_ptr<EngineHooks> extension_;
};

}  // namespace morvid
