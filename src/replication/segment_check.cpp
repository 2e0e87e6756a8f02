/*
 * Checks a closed replication log segment frame by frame against what the manifest records for it,
 * and gives every refusal of a missing, resized or damaged segment the same wording.
 * check_closed_segment reads frames through a SegmentReader, checks their order, range and
 * payload, and once the frames end compares the offset reached with the recorded size. It returns
 * the last frame's position, which the caller passes as `before` when checking the next segment.
 * damage_met rebuilds the frame number and the preceding position for damage found elsewhere, by
 * rereading the file up to the damaged offset.
 */
#include "replication/segment_check.h"

#include <cerrno>
#include <utility>

#include "platform/file.h"
#include "replication/commit_payload.h"
#include "replication/segment_log.h"
#include "replication/sidecar_files.h"

namespace morvid {
namespace {

// Written as epoch:index, e.g. 2:41.
std::string position_text(const LogPosition& p) {
  return std::to_string(p.epoch) + ":" + std::to_string(p.log_index);
}

// Closed segments are read whole at open: large reads.
constexpr size_t kCheckBuffer = size_t{1} << 20;

}  // namespace

// Starts with ". " because it is appended straight after the cause.
constexpr const char* kWhatToDo =
    ". The database file is not affected: put back a copy of that segment file, or move the sidecar "
    "directory aside and replace every replica by a new one bootstrapped from this database";

DbError damaged_segment(const std::string& path, uint64_t frame_number, uint64_t offset,
                        const std::optional<LogPosition>& after, const std::string& cause) {
  // E.g. frame 3 after 2:41 at byte 120 reads "… is damaged at its frame 3 (the one after 2:41),
  // byte 120: <cause>. The database file …".
  std::string text = "replication log segment " + path + " is damaged at its frame " + std::to_string(frame_number);
  if (after) text += " (the one after " + position_text(*after) + ")";
  text += ", byte " + std::to_string(offset) + ": " + cause + kWhatToDo;
  return DbError::make(DbError::Kind::InvalidReplication, std::move(text));
}

std::string recorded_text(const SegmentMeta& recorded) {
  // A range with its end below its start means an empty segment, e.g. start 5, end 4 gives "no
  // frame".
  const std::string frames = recorded.end_log_index < recorded.start_log_index
                                 ? std::string("no frame")
                                 : "frames " + std::to_string(recorded.start_log_index) + " to " +
                                       std::to_string(recorded.end_log_index);
  return "the manifest records " + frames + " in " + std::to_string(recorded.size_bytes) + " bytes";
}

namespace {

DbError not_as_recorded(const std::string& path, const std::string& what) {
  return DbError::make(DbError::Kind::InvalidReplication, "replication log segment " + path + " " + what + kWhatToDo);
}

}  // namespace

DbError segment_missing(const std::string& path, const SegmentMeta& recorded) {
  return not_as_recorded(path, "is missing, where " + recorded_text(recorded));
}

DbError segment_size_differs(const std::string& path, const SegmentMeta& recorded, uint64_t bytes) {
  return not_as_recorded(path, "holds " + std::to_string(bytes) + " bytes, where " +
                                   recorded_text(recorded));
}

std::string frame_error_cause(const DbError& e) {
  return e.kind() == DbError::Kind::InvalidWal ? e.text() : e.message();
}

Result<std::optional<LogPosition>> check_closed_segment(const std::string& path, const SegmentMeta& recorded,
                                                        const std::optional<LogPosition>& before) {
  Result<File> file = open_in_place_file(path);
  // Only ENOENT counts as missing; any other open error is returned by MORVID_TRY below.
  if (!file && file.error().os_code() == ENOENT) {
    if (recorded.end_log_index < recorded.start_log_index && recorded.size_bytes == 0) return before;
    return fail(segment_missing(path, recorded));
  }
  SegmentReader reader(MORVID_TRY(std::move(file)), 0, kCheckBuffer);
  std::optional<LogPosition> prev;
  for (uint64_t number = 1;; ++number) {
    // Taken before the read, so a damage report points at the start of the failing frame.
    const uint64_t at = reader.position();
    auto damaged = [&](const std::string& cause) {
      return fail(damaged_segment(path, number, at, prev ? prev : before, cause));
    };
    Result<std::optional<RlogFrame>> read = read_rlog_frame(reader);
    if (!read) {
      // I/O errors pass through unchanged, because they say nothing about the segment's contents.
      if (read.error().kind() == DbError::Kind::Io) return fail(read.error());
      return damaged(frame_error_cause(read.error()));
    }
    // The file's end; a closed segment keeps no zeros ahead of its frames.
    if (!*read && reader.position() == at) {
      // Frames cut off at a frame's end, or dropped whole, leave no damage
      // to see: the size the manifest recorded tells.
      if (at == recorded.size_bytes) return prev ? prev : before;
      return fail(segment_size_differs(path, recorded, at));
    }
    // The reader moved but no frame came back: a zero magic, or fewer than four bytes left, after
    // the last frame.
    if (!*read) return damaged("the frames end before the file does");
    const RlogFrame& f = **read;
    const LogPosition here{f.epoch, f.log_index};
    // Inside one segment the epoch stays the same and the indexes strictly grow; gaps pass, so 2:5
    // followed by 2:7 is accepted, but 2:7 followed by 2:7 is not.
    if (here.epoch == 0 || here.log_index == 0 ||
        (prev && (here.epoch != prev->epoch || here.log_index <= prev->log_index))) {
      return damaged("frame " + position_text(here) + " does not follow the frame before it");
    }
    if (here.log_index < recorded.start_log_index || here.log_index > recorded.end_log_index) {
      return damaged("frame " + position_text(here) + " is out of place, where " + recorded_text(recorded));
    }
    if (!parse_rpl1_payload(f.payload)) {
      return damaged("frame " + position_text(here) + " holds no commit payload");
    }
    prev = here;
  }
}

namespace {

// The frames of the segment at `path` up to `offset` (all of them without
// one): how many, and the last one's position.
std::pair<uint64_t, std::optional<LogPosition>> frames_up_to(const std::string& path,
                                                             std::optional<uint64_t> offset) {
  uint64_t count = 0;
  std::optional<LogPosition> last;
  if (auto file = open_in_place_file(path)) {
    SegmentReader reader(std::move(*file), 0, kCheckBuffer);
    // Stops at the first read error or at the end of the frames; a file that fails to open gives a
    // count of 0 and no position.
    while (!offset || reader.position() < *offset) {
      auto read = read_rlog_frame(reader);
      if (!read || !*read) break;
      last = LogPosition{(*read)->epoch, (*read)->log_index};
      ++count;
    }
  }
  return {count, last};
}

}  // namespace

DbError damage_met(const std::string& path, uint64_t offset, const std::string& cause,
                   const std::optional<std::string>& previous) {
  // The damaged frame is the one after the last whole frame, so its number is count + 1. When the
  // damage lies in this file's first frame, the position before it is the last frame of the whole
  // previous segment.
  auto [count, prev] = frames_up_to(path, offset);
  if (!prev && previous) prev = frames_up_to(*previous, std::nullopt).second;
  return damaged_segment(path, count + 1, offset, prev, cause);
}

}  // namespace morvid
