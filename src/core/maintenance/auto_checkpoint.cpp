#include "core/maintenance/auto_checkpoint.h"

#include <cstdio>
#include <mutex>

#include "core/db/log_gate.h"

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
  // A checkpoint that holds the gate is about to empty the log.
  if (!db.options.auto_checkpoint || db.log_gate.exclusive_claimed() ||
      !should_checkpoint(db.file, db.options.checkpoint_threshold) || is_checkpoint_running(db.checkpoints)) {
    return;
  }
  if (auto st = run_automatic_checkpoint(db); !st && !ended_at_gate(st.error())) {
    std::fprintf(stderr, "Warning: Auto-checkpoint failed: %s\n", st.error().message().c_str());
  }
}

// run_automatic_checkpoint: background_checkpoint.cpp; checkpoint_single_file:
// checkpoint.cpp.

}  // namespace morvid
