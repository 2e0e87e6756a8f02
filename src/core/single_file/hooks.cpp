/*
 * Cache invalidation and clearing pass straight to the database's cache. The replication hooks
 * report no primary and append nothing, returning no token. The two checkpoint questions each read
 * one value under that value's own mutex.
 */
#include "core/single_file/hooks.h"

#include <mutex>

namespace morvid {

void invalidate_node_cache(DbState& db, uint64_t node) { db.cache.invalidate_node(node); }
void invalidate_edge_cache(DbState& db, uint64_t src, uint32_t etype, uint64_t dst) {
  db.cache.invalidate_edge(src, etype, dst);
}
void clear_caches(DbState& db) { db.cache.clear_all(); }

bool is_replication_primary(const DbState&) { return false; }
Result<std::optional<CommitToken>> replication_append_commit(DbState&, uint64_t, Bytes) { return std::nullopt; }

bool should_checkpoint(DbState& db, double threshold) {
  // The log mutex keeps a commit from changing the log's fill while it is measured.
  std::lock_guard log(db.log_mutex);
  return db.wal.used_fraction() >= threshold;  // NaN never triggers
}

bool is_checkpoint_running(DbState& db) {
  std::lock_guard lock(db.checkpoint_mutex);
  return db.checkpoint_state != CheckpointState::Idle;
}

// run_automatic_checkpoint: background_checkpoint.cpp; checkpoint_single_file:
// checkpoint.cpp.

}  // namespace morvid
