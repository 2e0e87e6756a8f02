/*
 * Two lock-guarded queries: whether the log's used fraction has reached a threshold, and whether a
 * checkpoint is under way.
 */
#include "core/single_file/auto_checkpoint.h"

#include <mutex>

namespace morvid {

bool should_checkpoint(DbState& db, double threshold) {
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
