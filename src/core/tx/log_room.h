// Making room in the log for a write that does not fit: a transaction larger
// than what is left of the log, after committed records the automatic
// checkpoint has not folded yet (it runs after commits, past a threshold),
// gets the room a checkpoint would give it instead of failing, and so does
// its retry after a rollback.
#pragma once

#include <cstdint>

#include "core/db/db_state.h"
#include "core/tx/full_log_advice.h"

namespace morvid {

// For a write of `need` bytes that found the active log area full: runs the
// automatic checkpoint, which folds the log into a new snapshot and writes
// the open write transactions' records again at the start of the emptied
// log, when the settings ask for automatic checkpoints and those records
// leave room for `need` bytes (waiting first for a background checkpoint
// under way, or for another thread's automatic one, which may have made the
// room). Returns true once there is room, so that the write may be tried
// again; the other threads may fill it first, and the caller then asks
// again. False means the write fails as it did: a transaction that alone
// does not fit, automatic checkpoints off, a checkpoint that failed, or a
// caller inside the log's gate (a checkpoint takes it alone). An error is a
// wait at the gate that Ctrl-C or close ended. Called with no lock held,
// out of the gate, and without the transaction's pending frame in its
// record buffer (the checkpoint copies that buffer as logged).
Result<bool> make_log_room(DbState& db, uint64_t need);

// A write's or commit's result as the caller sees it: a full log advises
// what helps from `where` (full_log_advice.h).
Status advise_on_full_log(const DbState& db, Status st, FullLogAt where = FullLogAt::Write);

}  // namespace morvid
