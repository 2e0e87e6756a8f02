// Where a database stands on its primary's replication log: the last frame
// of the log's history whose transaction the database holds. Asked by a
// bootstrap of the source it copies, and by a primary reopened after a crash
// that may have lost commits whose frames were already written.
//
// The frames are read in log order, superseded ones (epoch_history.h)
// skipped. A frame's commit is told by its txid and its records together
// (held_commits.h): a restored older copy of the database draws txids
// again. The last held frame counts, not the first
// missing one: a bulk transaction that spanned a checkpoint makes a few
// earlier transactions read as not held although the snapshot has them.
#pragma once

#include <optional>
#include <string>

#include "replication/held_commits.h"
#include "replication/log_position.h"
#include "replication/manifest.h"
#include "util/error.h"

namespace morvid {

// The first frame of the history the segment files hold, and the last one
// whose transaction the database holds (none when it holds none of them).
struct HeldFrames {
  std::optional<LogPosition> first;
  std::optional<FrameCommit> last_held;
};
Result<HeldFrames> find_held_frames(const std::string& sidecar, const ReplicationManifest& m,
                                    const HeldCommits& held);

// None when the segment files hold no frame of the history; the position
// just before the first one when the database holds none of them.
Result<std::optional<LogPosition>> last_held_frame(const std::string& sidecar, const ReplicationManifest& m,
                                                   const HeldCommits& held);

}  // namespace morvid
