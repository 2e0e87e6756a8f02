#include "core/maintenance/auto_checkpoint.h"

#include <cstdio>
#include <mutex>

#include "core/db/checkpoint_turn.h"

namespace morvid {

bool should_checkpoint(FileState& file, double threshold) {
  std::lock_guard log(file.log_mutex);
  return file.wal.used_fraction() >= threshold;  // NaN never triggers
}

bool is_checkpoint_running(CheckpointControl& checkpoints) {
  std::lock_guard lock(checkpoints.checkpoint_mutex);
  return checkpoints.checkpoint_state != CheckpointState::Idle;
}

void checkpoint_after_commit(DbState& db) {
  // A checkpoint that holds its turn is about to empty the log.
  if (!db.options.auto_checkpoint || checkpoint_turn_wanted(db) ||
      !should_checkpoint(db.file, db.options.checkpoint_threshold) || is_checkpoint_running(db.checkpoints)) {
    return;
  }
  if (auto st = run_automatic_checkpoint(db); !st) {
    std::fprintf(stderr, "Warning: Auto-checkpoint failed: %s\n", st.error().message().c_str());
  }
}

// run_automatic_checkpoint: background_checkpoint.cpp; checkpoint_single_file:
// checkpoint.cpp.

}  // namespace morvid
