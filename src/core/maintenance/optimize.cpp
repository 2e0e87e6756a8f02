#include "core/maintenance/optimize.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "core/maintenance/checkpoint.h"

namespace morvid {
namespace {

void wait_for_idle_checkpoint(DbState& db) {
  for (;;) {
    {
      std::lock_guard lock(db.checkpoints.checkpoint_mutex);
      if (db.checkpoints.checkpoint_state == CheckpointState::Idle) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

Status optimize_single_file(DbState& db, const std::optional<CompressionOptions>& compression) {
  MORVID_TRY(refuse_maintenance(db));
  wait_for_idle_checkpoint(db);
  return checkpoint_with_compression(db, compression);
}

}  // namespace morvid
