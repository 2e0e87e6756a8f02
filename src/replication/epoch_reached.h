// The highest epoch the replication logs of the database at a path used, as
// far as the file and its default sidecar tell: its page 0 records every
// epoch a log of it moved to (header.h: the primary epoch reached), and a
// sidecar beside it names its log's epoch. A file restored over that path
// carries it on (the backup's page 0 may predate those epochs), so that a
// log begun afresh for the restored file, once its sidecar is moved aside,
// begins above them.
#pragma once

#include <cstdint>
#include <string>

namespace morvid {

// The epoch, and the primary epoch flags (kEpochHistoryCut where an epoch
// began after a frame other than its log's last). 0 and none when neither
// tells: nothing at the path (or no regular file, which is not followed),
// no database file, no readable manifest in the default sidecar, a recorded
// epoch past the last one a replica accepts (damage). A sidecar
// elsewhere (replication_sidecar_path) is not found.
struct EpochsReached {
  uint64_t epoch = 0;
  uint32_t flags = 0;
};
EpochsReached epochs_reached_at(const std::string& db_path);

}  // namespace morvid
