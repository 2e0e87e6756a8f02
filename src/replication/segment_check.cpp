#include "replication/segment_check.h"

#include "platform/file.h"
#include "replication/commit_payload.h"
#include "replication/segment_log.h"
#include "replication/sidecar_files.h"

namespace morvid {
namespace {

std::string position_text(const LogPosition& p) {
  return std::to_string(p.epoch) + ":" + std::to_string(p.log_index);
}

// Closed segments are read whole at open: large reads.
constexpr size_t kCheckBuffer = size_t{1} << 20;

}  // namespace

DbError damaged_segment(const std::string& path, uint64_t frame_number, uint64_t offset,
                        const std::optional<LogPosition>& after, const std::string& cause) {
  std::string text = "replication log segment " + path + " is damaged at its frame " + std::to_string(frame_number);
  if (after) text += " (the one after " + position_text(*after) + ")";
  text += ", byte " + std::to_string(offset) + ": " + cause +
          ". The database file is not affected: put back a copy of that segment file, or move the sidecar "
          "directory aside and replace every replica by a new one bootstrapped from this database";
  return DbError::make(DbError::Kind::InvalidReplication, std::move(text));
}

std::string frame_error_cause(const DbError& e) {
  return e.kind() == DbError::Kind::InvalidWal ? e.text() : e.message();
}

Status check_closed_segment(const std::string& path) {
  SegmentReader reader(MORVID_TRY(open_in_place_file(path)), 0, kCheckBuffer);
  std::optional<LogPosition> prev;
  for (uint64_t number = 1;; ++number) {
    const uint64_t at = reader.position();
    auto damaged = [&](const std::string& cause) { return fail(damaged_segment(path, number, at, prev, cause)); };
    Result<std::optional<RlogFrame>> read = read_rlog_frame(reader);
    if (!read) {
      if (read.error().kind() == DbError::Kind::Io) return fail(read.error());
      return damaged(frame_error_cause(read.error()));
    }
    // The file's end; a closed segment keeps no zeros ahead of its frames.
    if (!*read && reader.position() == at) return {};
    if (!*read) return damaged("the frames end before the file does");
    const RlogFrame& f = **read;
    const LogPosition here{f.epoch, f.log_index};
    if (here.epoch == 0 || here.log_index == 0 ||
        (prev && (here.epoch != prev->epoch || here.log_index <= prev->log_index))) {
      return damaged("frame " + position_text(here) + " does not follow the frame before it");
    }
    if (!parse_rpl1_payload(f.payload)) {
      return damaged("frame " + position_text(here) + " holds no commit payload");
    }
    prev = here;
  }
}

}  // namespace morvid
