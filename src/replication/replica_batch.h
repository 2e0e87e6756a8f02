// Applying a run of a source's commits to a replica in one transaction of
// the replica's own, with its position: the cursor file names the batch and
// the transaction's id before the transaction commits, and the position
// moves to the batch's end after it. A crash at any moment between leaves a
// file whose batch the next open settles by asking the replica's database
// whether it holds that transaction (held_commits.h): the position always
// names exactly the commits the data holds, so a commit is never replayed
// over later state (where "add edge a->b" after b's deletion would bring the
// edge back) and never skipped.
//
// One transaction and one flush per batch instead of per commit is also what
// lets a replica keep up with its primary.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "core/single_file/db.h"
#include "replication/replica.h"
#include "util/binary.h"
#include "util/error.h"

namespace morvid {

struct ReplicaFrame {
  LogPosition at;
  Bytes payload;
};

struct BatchRun {
  size_t applied = 0;  // frames committed, from the first
  // A frame that failed: its index, and its error. Nothing of the run was
  // committed then.
  std::optional<std::pair<size_t, DbError>> frame_failed;
  // A failure to record the batch before the commit, or of the commit
  // itself: nothing committed.
  std::optional<DbError> not_committed;
  // The batch committed (and the position moved in memory) but the cursor
  // file could not be rewritten: it still names the batch, which the next
  // open settles. The error, to be reported.
  std::optional<DbError> cursor_unwritten;
};

// Applies frames from the first, in one transaction, until they are all in
// or the replica's log is half used (at least one frame goes in), and
// commits them with their position.
BatchRun apply_frame_batch(SingleFileDB& db, ReplicaReplication& replica, std::span<const ReplicaFrame> frames);

// At open: settles a batch the cursor file names. Writes nothing when there
// is none, or when the database is read-only (the position then stays where
// the file has it, before the batch).
Status settle_pending_batch(SingleFileDB& db, ReplicaReplication& replica);

}  // namespace morvid
