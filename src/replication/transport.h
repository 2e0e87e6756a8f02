// A primary's replication log and database file as transport JSON, for a
// caller that carries them elsewhere than through the shared sidecar
// directory. Both exports only read (the log export first writes the
// primary's buffered frames to their segment file).
//
// Log page: one compact JSON object, keys in ascending byte order:
//   {"cursor":..,"eof":..,"epoch":..,"frame_count":..,"frames":[{"bytes":..,
//    "epoch":..,"log_index":..,"payload_base64":..,"segment_id":..,
//    "segment_offset":..},..],"head_log_index":..,"next_cursor":..,
//    "retained_floor":..,"total_bytes":..}
// A log cursor "epoch:segment_id:segment_offset:log_index" names the position
// just after a frame. Every page rescans the listed segments from their
// start; the cursor only selects.
//
// Snapshot description: {"byte_length":..,"checksum_crc32c":..,
// "data_base64":..,"db_path":..,"epoch":..,"format":"single-file-db-copy",
// "generated_at_ms":..,"head_log_index":..,"retained_floor":..,
// "start_cursor":"E:0:0:F"}. "checksum_crc32c" holds the IEEE CRC-32 of the
// bytes read, as 8 lower-case hex digits. The file is copied as it stands on
// disk, without a flush.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "replication/primary.h"
#include "util/error.h"

namespace morvid {

struct LogCursor {
  uint64_t epoch = 0;
  uint64_t segment_id = 0;
  uint64_t segment_offset = 0;
  uint64_t log_index = 0;
};

std::string log_cursor_text(const LogCursor& c);
// The four decimal fields; the error text is what "invalid cursor: {}" shows.
std::expected<LogCursor, std::string> parse_log_cursor(std::string_view text);

inline constexpr uint64_t kMaxInlineSnapshotBytes = 33554432;

// `max_frames` and `max_bytes` are at least 1 (the callers check). A frame
// larger than `max_bytes` fails the page (Invalid query "max_bytes budget {}
// is smaller than frame size {}").
Result<std::string> export_replication_log_transport(PrimaryReplication& primary, std::optional<std::string_view> cursor,
                                                     uint64_t max_frames, uint64_t max_bytes, bool include_payload);

// `db_path` is the primary's database file as the database holds it.
Result<std::string> export_replication_snapshot_transport(const PrimaryReplication& primary, const std::string& db_path,
                                                          bool include_data);

}  // namespace morvid
