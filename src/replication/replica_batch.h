// Applying a run of a source's commits to a replica in one transaction of
// the replica's own, with its position: the transaction logs the batch's end
// as the replica database's position (SingleFileDB::tx_set_replica_position),
// so one commit makes the data and the position durable together, and a
// checkpoint carries the position on with the data. A crash at any moment
// leaves a position that names exactly the commits the data holds: a commit
// is never replayed over later state (where "add edge a->b" after b's
// deletion would bring the edge back) and never skipped.
//
// One transaction and one flush per batch (the commit's; no side file is
// written for it) is also what lets a replica keep up with its primary.
//
// Builds before this one kept the position in the cursor file alone, naming
// a batch and its transaction there before the commit; such a file is
// settled at open by asking the database whether it holds that transaction
// (held_commits.h).
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "core/single_file/db.h"
#include "platform/blocking_region.h"
#include "replication/replica.h"
#include "util/binary.h"
#include "util/error.h"

namespace morvid {

struct ReplicaFrame {
  LogPosition at;
  Bytes payload;
  bool crc_checked = false;  // the payload matched its frame's CRC when read
};

struct BatchRun {
  size_t applied = 0;  // frames committed, from the first
  // A frame that failed: its index, and its error. Nothing of the run was
  // committed then.
  std::optional<std::pair<size_t, DbError>> frame_failed;
  // A failure to log the position, or of the commit: nothing committed.
  std::optional<DbError> not_committed;
  // Ctrl-C ended the run: its first `applied` frames are committed, the
  // batch it cut short was rolled back (a commit interrupted in its group's
  // wait went through, and counts among them).
  bool interrupted = false;
};

// Applies frames from the first, in one transaction, until they are all in
// or the replica's log is half used (at least one frame goes in), and
// commits them with their position. `region`, when given, is the caller's
// blocking region, asked while the frames are replayed whether Ctrl-C ends
// the run.
BatchRun apply_frame_batch(SingleFileDB& db, ReplicaReplication& replica, std::span<const ReplicaFrame> frames,
                           BlockingRegion* region = nullptr);

// Whether a run failed for want of log room on its first frame: that frame
// alone is more than the replica's log holds as it stands.
bool wants_log_room(const BatchRun& run);

// One frame the replica's log had no room for, in a transaction of its own
// after a checkpoint has emptied the log. A commit larger than the whole log
// is replayed in a bulk transaction, which logs nothing, and folded into the
// file by a checkpoint with its position, as a bulk load is: data and
// position appear together at the header switch, or neither does. That path
// is closed to a replica with MVCC and to a commit that writes vectors, and
// waits for no other thread's transaction (the checkpoint refuses to run
// beside one): such a frame fails, saying why and what to do.
BatchRun apply_large_frame(SingleFileDB& db, ReplicaReplication& replica, const ReplicaFrame& frame,
                           BlockingRegion* region = nullptr);

// At open: the position the replica's database holds, when it holds one
// (it wins over the cursor file, which the commits no longer rewrite);
// otherwise the cursor file's, with a batch it names settled.
Status take_applied_position(SingleFileDB& db, ReplicaReplication& replica);

// At open: settles a batch the cursor file names. Writes nothing when there
// is none, or when the database is read-only (the position then stays where
// the file has it, before the batch).
Status settle_pending_batch(SingleFileDB& db, ReplicaReplication& replica);

}  // namespace morvid
