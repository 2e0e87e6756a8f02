/*
 * Runs an optimize pass. It first returns any refusal that refuse_maintenance reports. Otherwise
 * it polls checkpoint_state under checkpoint_mutex, sleeping one millisecond between checks, until
 * it reads Idle. Then it runs a checkpoint with the given compression options.
 */
#include "core/single_file/optimize.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "core/single_file/checkpoint.h"
#include "core/single_file/db.h"

namespace morvid {
namespace {

void wait_for_idle_checkpoint(DbState& db) {
  for (;;) {
    {
      std::lock_guard lock(db.checkpoint_mutex);
      if (db.checkpoint_state == CheckpointState::Idle) return;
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

Status SingleFileDB::optimize(std::optional<CompressionOptions> compression) {
  return optimize_single_file(*state_, compression);
}

}  // namespace morvid
