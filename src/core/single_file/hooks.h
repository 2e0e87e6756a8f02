// The points where subsystems built later plug into transactions, commit and
// close: cache invalidation, the replication append, the checkpoints. Until
// they are built these do nothing (and succeed); the checkpoints are built.
#pragma once

#include <cstdint>
#include <optional>

#include "core/single_file/db_state.h"
#include "core/tx/commit_token.h"
#include "util/binary.h"
#include "util/error.h"

namespace morvid {

// Cache invalidation after a write (not in bulk transactions), and the clear
// after a bulk commit.
void invalidate_node_cache(DbState& db, uint64_t node);
void invalidate_edge_cache(DbState& db, uint64_t src, uint32_t etype, uint64_t dst);
void clear_caches(DbState& db);

// Whether the database runs as a replication primary, and the append of a
// committed transaction's records to its replication log. Called with the
// commit, pager and log mutexes and the header lock held, after the log
// pages and the header were written.
bool is_replication_primary(const DbState& db);
Result<std::optional<CommitToken>> replication_append_commit(DbState& db, uint64_t txid, Bytes records);

// The automatic checkpoint after a write commit: whether the active log area
// is used at least `threshold` (a NaN threshold never is, one of 0 or less
// always), whether a background checkpoint is running, and the checkpoint
// itself (background or blocking by the settings), which refuses while any
// other thread has a transaction. Called with no lock held.
bool should_checkpoint(DbState& db, double threshold);
bool is_checkpoint_running(DbState& db);
Status run_automatic_checkpoint(DbState& db);

// The blocking checkpoint with the database's checkpoint compression
// (checkpoint.h), also run by close_with_checkpoint_if_wal_over.
Status checkpoint_single_file(DbState& db);

}  // namespace morvid
