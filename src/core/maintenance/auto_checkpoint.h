// The automatic checkpoint a write commit may start, and the blocking
// checkpoint close runs.
#pragma once

#include <cstdint>
#include <optional>

#include "core/db/db_state.h"
#include "util/error.h"

namespace morvid {

// The automatic checkpoint after a write commit: whether the active log area
// is used at least `threshold` (a NaN threshold never is, one of 0 or less
// always), whether a background checkpoint is running, and the checkpoint
// itself (background or blocking by the settings), which carries the other
// threads' open transactions over and takes its turn among the commits
// (core/db/checkpoint_turn.h); when another thread holds the turn, it waits
// for that one's checkpoint instead. Called with no lock held.
bool should_checkpoint(FileState& file, double threshold);
bool is_checkpoint_running(CheckpointControl& checkpoints);
Status run_automatic_checkpoint(DbState& db);
// Runs after a write commit succeeded: the automatic checkpoint when the
// settings ask for it and the log is used past the threshold. A failure is a
// warning on standard error; the commit stands.
void checkpoint_after_commit(DbState& db);

// The blocking checkpoint with the database's checkpoint compression
// (checkpoint.h), also run by close_with_checkpoint_if_wal_over.
Status checkpoint_single_file(DbState& db);

}  // namespace morvid
