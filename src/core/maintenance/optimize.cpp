#include "core/maintenance/optimize.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "core/maintenance/checkpoint.h"
#include "platform/blocking_region.h"

namespace morvid {
namespace {

// A background checkpoint ends on its own thread; its end is looked for
// often, Ctrl-C once per interval.
Status wait_for_idle_checkpoint(DbState& db) {
  BlockingRegion waiting;
  auto next_check = std::chrono::steady_clock::now() + kInterruptPollInterval;
  for (;;) {
    {
      std::lock_guard lock(db.checkpoints.checkpoint_mutex);
      if (db.checkpoints.checkpoint_state == CheckpointState::Idle) return {};
    }
    if (const auto now = std::chrono::steady_clock::now(); now >= next_check) {
      if (waiting.interrupted()) return fail(interrupted_wait_error());
      next_check = now + kInterruptPollInterval;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

Status optimize_single_file(DbState& db, const std::optional<CompressionOptions>& compression) {
  MORVID_TRY(refuse_maintenance(db));
  MORVID_TRY(wait_for_idle_checkpoint(db));
  // Sections stored as they are read in place, except a sparse node-id
  // map: 4 bytes for every id up to the largest, which the checkpoint's
  // compression keeps small and readers then do not read.
  return checkpoint_with_compression(db, compression, OpenTransactions::Refuse, SparseIdMap::Compressed);
}

}  // namespace morvid
