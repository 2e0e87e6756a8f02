// Whether a closed segment of a primary's replication log still holds its
// frames whole, and the one wording of damage found in a segment file.
//
// A closed segment ends with its last frame: the writer forced it to stable
// storage and cut the zeros ahead before the manifest moved past it, so no
// crash tears it. Damage there (the media's, not a power loss's) would make
// readers stop short of frames the log holds, and an open that took the
// frame before the damage for the last one would append its commits again
// under new indexes. Such a log is refused, naming the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "replication/log_position.h"
#include "util/error.h"

namespace morvid {

// The refusal of a damaged segment: names the file as the replication log's,
// the frame (its number in the file, from 1, and the position of the frame
// before it when known), the byte offset, the cause, and what to do.
DbError damaged_segment(const std::string& path, uint64_t frame_number, uint64_t offset,
                        const std::optional<LogPosition>& after, const std::string& cause);
// The cause as a frame reader's error tells it (its text alone where its
// kind's prefix would name the database's own log).
std::string frame_error_cause(const DbError& e);

// Reads a closed segment's frames: each one whole (header, length, the
// payload's CRC where it carries one, a commit payload), of one epoch with
// growing indexes, and the last one ending where the file ends.
Status check_closed_segment(const std::string& path);

}  // namespace morvid
