/*
 * Reads the sidecar's manifest and scans its active segment up to the last readable frame. When
 * that segment runs past the manifest's head, it raises the head and widens the active segment's
 * recorded bounds and size.
 */
#include "replication/log_head.h"

#include <algorithm>
#include <filesystem>

#include "platform/file.h"
#include "replication/segment_log.h"
#include "replication/sidecar_files.h"

namespace morvid {

Result<ReplicationManifest> read_manifest_at_log_head(const std::string& sidecar) {
  ReplicationManifest m = MORVID_TRY(decode_manifest_envelope((std::filesystem::path(sidecar) / "manifest.json").string()));
  const std::string active = segment_path(sidecar, m.active_segment_id);
  if (!MORVID_TRY(side_file_exists(active))) return m;
  File file = MORVID_TRY(open_in_place_file(active));
  SegmentReader reader(std::move(file));
  uint64_t last_index = 0;
  uint64_t end = 0;
  for (;;) {
    auto frame = read_rlog_frame(reader);
    // A read error and the end of the segment both stop the scan quietly.
    if (!frame || !*frame) break;
    // Only frames of the manifest's epoch move last_index, while end follows every frame read.
    if ((*frame)->epoch == m.epoch) last_index = (*frame)->log_index;
    end = reader.position();
  }
  if (last_index <= m.head_log_index) return m;
  m.head_log_index = last_index;
  if (SegmentMeta* seg = m.find_segment(m.active_segment_id)) {
    seg->end_log_index = std::max(seg->end_log_index, last_index);
    // Keeps start_log_index no greater than the end just raised.
    seg->start_log_index = std::min(seg->start_log_index, seg->end_log_index);
    seg->size_bytes = std::max(seg->size_bytes, end);
  }
  return m;
}

}  // namespace morvid
