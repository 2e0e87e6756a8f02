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
#include "replication/manifest.h"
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

// The refusals of a closed segment that is not what the manifest records, in
// the same words: its file missing, or holding `bytes` where the manifest
// records another size.
DbError segment_missing(const std::string& path, const SegmentMeta& recorded);
// "the manifest records frames S to E in N bytes"
std::string recorded_text(const SegmentMeta& recorded);
DbError segment_size_differs(const std::string& path, const SegmentMeta& recorded, uint64_t bytes);

// Reads a closed segment's frames: each one whole (header, length, the
// payload's CRC where it carries one, a commit payload), of one epoch with
// growing indexes inside the range the manifest records for it, and the
// last one ending where the file ends, at the size the manifest records. A
// missing file fails unless the manifest records the segment empty.
// `before` is the last frame of the segment before it, named when the
// first frame is damaged. Returns the segment's last frame.
Result<std::optional<LogPosition>> check_closed_segment(const std::string& path, const SegmentMeta& recorded,
                                                        const std::optional<LogPosition>& before);

// The refusal of damage a reader met at `offset` of the segment at `path`,
// having read from some frame on: the frames before it are counted from
// the file's start for the frame's number and the position before it (for
// the first frame, the last one of `previous`, the segment before, if any).
DbError damage_met(const std::string& path, uint64_t offset, const std::string& cause,
                   const std::optional<std::string>& previous);

}  // namespace morvid
