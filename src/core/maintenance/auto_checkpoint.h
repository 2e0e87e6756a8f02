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
// threads' open transactions over and takes the log's gate alone (core/db/
// log_gate.h); when another thread holds or claims it, it waits for that
// one's work instead. It runs as long work: the embedding program's other
// threads go on meanwhile (their reads; their writes wait at the gate), and
// it does not stop on a signal, but a wait at the gate does (the error says
// so, ended_at_gate). Called with no lock held, out of the gate.
bool should_checkpoint(FileState& file, double threshold);
bool is_checkpoint_running(CheckpointControl& checkpoints);
Status run_automatic_checkpoint(DbState& db);
// Runs after a write commit succeeded: the automatic checkpoint when the
// settings ask for it and the log is used past the threshold. A failure is a
// warning on standard error (an interrupted wait at the gate is none: the
// next commit tries again); the commit stands.
void checkpoint_after_commit(DbState& db);

// The blocking checkpoint with the database's checkpoint compression
// (checkpoint.h), also run by close_with_checkpoint_if_wal_over.
Status checkpoint_single_file(DbState& db);

}  // namespace morvid
