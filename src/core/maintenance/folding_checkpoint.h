// The blocking checkpoint that folds changes no commit ever logged (a bulk
// transaction's, taken with take_bulk_changes) into the new snapshot, so that
// they reach the file with one snapshot write instead of passing through the
// log (a large import).
//
// The snapshot it writes holds the live graph and the given changes; they
// become visible, and durable, together at the header switch. Any failure
// before it leaves the database as it was, in memory and in the file; a
// failed header write, as for every checkpoint, also refuses writes until a
// reopen, after the old header is written back so that the file keeps what
// memory holds. A stop at any moment leaves a file that opens with or without
// all of the changes, never part of them.
#pragma once

#include "core/db/db_state.h"
#include "core/tx/transaction.h"
#include "util/error.h"

namespace morvid {

// Refused (TransactionInProgress) while any thread has a transaction; waits
// for a checkpoint that runs, and holds the log's gate alone. When the
// shared delta holds changes of the graph, a plain checkpoint folds them
// first, so that the changes are collected over a snapshot with nothing but
// names above it. Consumes `changes` whatever the outcome.
Status checkpoint_with_changes(DbState& db, BulkChanges&& changes);

}  // namespace morvid
