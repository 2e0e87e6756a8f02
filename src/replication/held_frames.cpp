/*
 * Scans the frames of every segment file in segment-id order, skipping superseded ones. It looks
 * for the first live frame and for the last one whose commit the database holds. last_held_frame
 * reduces that to one position, falling back to just before the first frame when none is held.
 */
#include "replication/held_frames.h"

#include <algorithm>
#include <vector>

#include "platform/file.h"
#include "platform/fs.h"
#include "replication/commit_payload.h"
#include "replication/epoch_history.h"
#include "replication/segment_check.h"
#include "replication/segment_log.h"
#include "replication/sidecar_files.h"

namespace morvid {

Result<HeldFrames> find_held_frames(const std::string& sidecar, const ReplicationManifest& m,
                                    const HeldCommits& held) {
  std::vector<SegmentMeta> segments = m.segments;
  // Segment ids give log order; a local copy is sorted so the manifest stays as it is.
  std::sort(segments.begin(), segments.end(), [](const SegmentMeta& a, const SegmentMeta& b) { return a.id < b.id; });
  std::optional<LogPosition> first;
  std::optional<FrameCommit> last_held;
  std::optional<LogPosition> prev;  // the frame before, also across segments
  for (const SegmentMeta& seg : segments) {
    const std::string path = segment_path(sidecar, seg.id);
    // A segment the manifest names but the disk lacks is skipped, not an error.
    if (!stat_path(path)) continue;
    SegmentReader reader(MORVID_TRY(open_in_place_file(path)));
    for (uint64_t number = 1;; ++number) {
      const uint64_t offset = reader.position();
      Result<std::optional<RlogFrame>> read = read_rlog_frame(reader);
      // A malformed frame fails as damage, reporting its frame number, its offset and the frame
      // before it; an Io error instead passes up unchanged through the next line.
      if (!read && read.error().kind() != DbError::Kind::Io) {
        return fail(damaged_segment(path, number, offset, prev, frame_error_cause(read.error())));
      }
      std::optional<RlogFrame> frame = MORVID_TRY(std::move(read));
      if (!frame) break;
      const LogPosition at{frame->epoch, frame->log_index};
      prev = at;
      if (is_superseded(m, at)) continue;
      if (!first) first = at;
      const std::optional<FrameCommit> commit = frame_commit(at, frame->payload);
      if (commit && held.holds_frame(*commit)) last_held = commit;
    }
  }
  return HeldFrames{first, last_held};
}

Result<std::optional<LogPosition>> last_held_frame(const std::string& sidecar, const ReplicationManifest& m,
                                                   const HeldCommits& held) {
  const HeldFrames found = MORVID_TRY(find_held_frames(sidecar, m, held));
  if (found.last_held) return found.last_held->at;
  if (const auto& first = found.first) {
    // Index 0 has no predecessor, so the result stays at 0 rather than wrapping to the top of the
    // range.
    return LogPosition{first->epoch, first->log_index == 0 ? 0 : first->log_index - 1};
  }
  return std::optional<LogPosition>();
}

}  // namespace morvid
