/*
 * Builds the JSON exports that carry replication data out of a primary: the colon-separated log
 * cursor text and its parser, a page of log frames, and a copy of the database file. The log
 * export flushes the log, reads the manifest, walks the segments in id order through a
 * SegmentReader and checks each frame's header and CRC. It keeps the frames after the cursor that
 * were not superseded, up to a frame count and a byte budget, and returns a next_cursor from which
 * a later call resumes. The snapshot export streams the database file in 64 KiB chunks for its
 * length and CRC, and inlines it as base64 on request.
 */
#include "replication/transport.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "replication/commit_payload.h"
#include "replication/epoch_history.h"
#include "replication/manifest.h"
#include "replication/segment_log.h"
#include "replication/sidecar_files.h"
#include "util/base64.h"
#include "util/checksum.h"
#include "util/json_writer.h"
#include "util/utf8.h"

namespace morvid {
namespace {

// The chunk size for reading payloads that are not kept and for reading the snapshot file.
constexpr size_t kScratchBytes = 65536;


std::string hex_upper(uint64_t v, int digits) {
  char buf[24];
  // Zero-pads to `digits` upper-case hex digits: a magic is shown with 8 and flags with 4.
  std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(v));
  return buf;
}

std::string at_text(uint64_t segment, uint64_t offset) {
  return " in segment " + std::to_string(segment) + " at byte " + std::to_string(offset);
}

struct ExportedFrame {
  uint64_t bytes = 0;
  uint64_t epoch = 0;
  uint64_t log_index = 0;
  std::optional<std::string> payload_base64;
  uint64_t segment_id = 0;
  uint64_t segment_offset = 0;
};

bool after_cursor(const LogCursor& c, uint64_t epoch, uint64_t log_index, uint64_t segment, uint64_t offset) {
  // Tuples compare field by field: epoch first, then log_index, segment and offset. Only frames
  // strictly after the cursor qualify, so a frame at the cursor's exact position is left out.
  return std::tie(epoch, log_index, segment, offset) > std::tie(c.epoch, c.log_index, c.segment_id, c.segment_offset);
}

void write_optional_string(JsonWriter& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

}  // namespace

std::string log_cursor_text(const LogCursor& c) {
  // The text order is epoch:segment_id:segment_offset:log_index, the same order that
  // parse_log_cursor reads.
  return std::to_string(c.epoch) + ":" + std::to_string(c.segment_id) + ":" + std::to_string(c.segment_offset) + ":" +
         std::to_string(c.log_index);
}

std::expected<LogCursor, std::string> parse_log_cursor(std::string_view text) {
  std::vector<std::string_view> parts;
  // Splits at every colon and keeps empty pieces: "1::2:3" gives four parts, the second of them
  // empty.
  for (size_t at = 0;;) {
    const size_t colon = text.find(':', at);
    parts.push_back(text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  static constexpr std::string_view kNames[] = {"epoch", "segment_id", "segment_offset", "log_index"};
  uint64_t values[4] = {};
  for (size_t i = 0; i < 4; ++i) {
    // Too few parts names the first missing field; for "5:1", segment_offset is reported.
    if (i >= parts.size()) {
      return std::unexpected("invalid replication identifier (" + std::string(kNames[i]) + " missing): " +
                             std::string(text));
    }
    auto v = parse_cursor_part(parts[i], kNames[i], text);
    if (!v) return std::unexpected(v.error().text());
    values[i] = *v;
  }
  // Extra parts are checked only after the first four parse, so a bad value among the first four
  // is reported ahead of the extra parts.
  if (parts.size() > 4) return std::unexpected("invalid cursor format: " + std::string(text));
  return LogCursor{values[0], values[1], values[2], values[3]};
}

Result<std::string> export_replication_log_transport(PrimaryReplication& primary, std::optional<std::string_view> cursor_text,
                                                     uint64_t max_frames, uint64_t max_bytes, bool include_payload) {
  // Flushing first puts every appended frame into the segment files before they are read.
  MORVID_TRY(primary.flush_log());
  const std::string sidecar = primary.status().sidecar_path;
  const ReplicationManifest m =
      MORVID_TRY(decode_manifest_envelope((std::filesystem::path(sidecar) / "manifest.json").string()));

  std::optional<LogCursor> cursor;
  if (cursor_text) {
    // An empty or all-whitespace cursor means no cursor: the export starts from the first retained
    // frame.
    const bool blank = std::all_of(cursor_text->begin(), cursor_text->end(), [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    });
    if (!blank) {
      auto c = parse_log_cursor(*cursor_text);
      if (!c) return invalid_replication("invalid cursor: " + c.error());
      cursor = *c;
    }
  }

  std::vector<SegmentMeta> segments = m.segments;
  // Sorting by id walks the segments in the order their names sort.
  std::sort(segments.begin(), segments.end(), [](const SegmentMeta& a, const SegmentMeta& b) { return a.id < b.id; });
  std::vector<ExportedFrame> frames;
  uint64_t total = 0;
  std::optional<LogCursor> next;
  bool eof = true;
  std::vector<uint8_t> scratch;
  for (const SegmentMeta& seg : segments) {
    const std::string path = segment_path(sidecar, seg.id);
    // A segment that the manifest names but that cannot be stat'ed is skipped.
    if (!stat_path(path)) continue;
    File file = MORVID_TRY(open_in_place_file(path));
    SegmentReader reader(std::move(file), 0);
    uint64_t offset = 0;
    bool stop = false;
    for (;;) {
      uint8_t h[kRlogHeaderSize];
      const size_t got = MORVID_TRY(reader.read(h, sizeof h));
      if (got == 0) break;
      // Zeros written ahead of the frames end them (segment_log.h).
      if (std::all_of(h, h + std::min<size_t>(got, 4), [](uint8_t b) { return b == 0; })) break;
      // A partial header that does not start with zeros is a truncated frame.
      if (got < sizeof h) return invalid_replication("replication frame truncated" + at_text(seg.id, offset));
      const uint32_t magic = load_le<uint32_t>(h);
      const uint16_t version = load_le<uint16_t>(h + 4);
      const uint16_t flags = load_le<uint16_t>(h + 6);
      const uint64_t epoch = load_le<uint64_t>(h + 8);
      const uint64_t log_index = load_le<uint64_t>(h + 16);
      const uint32_t payload_len = load_le<uint32_t>(h + 24);
      const uint32_t stored_crc = load_le<uint32_t>(h + 28);
      if (magic != kRlogMagic) {
        return invalid_replication("invalid replication frame magic 0x" + hex_upper(magic, 8) +
                                   at_text(seg.id, offset));
      }
      if (version != kRlogVersion) return fail(DbError::version_mismatch(version, kRlogVersion));
      if (flags >= 2) {
        return invalid_replication("unsupported replication frame flags 0x" + hex_upper(flags, 4) +
                                   at_text(seg.id, offset));
      }
      if (payload_len > kMaxFramePayload) {
        return invalid_replication("frame payload exceeds limit: " + std::to_string(payload_len));
      }
      const uint64_t size = kRlogHeaderSize + uint64_t{payload_len};
      // Guards `offset + size`, which later advances the offset and forms next_cursor.
      if (offset > UINT64_MAX - size) return invalid_replication("replication frame payload overflow");

      // Frames of commits the primary lost are left out (epoch_history.h).
      const bool eligible = (!cursor || after_cursor(*cursor, epoch, log_index, seg.id, offset)) &&
                            !is_superseded(m, LogPosition{epoch, log_index});
      if (eligible) {
        // A single frame larger than the whole byte budget is an error rather than a stop, or no
        // export with that budget could ever return it.
        if (size > max_bytes) {
          return fail(DbError::Kind::InvalidQuery, "max_bytes budget " + std::to_string(max_bytes) +
                                                       " is smaller than frame size " + std::to_string(size));
        }
        // A full page stops before this frame: eof becomes false and next_cursor stays at the end
        // of the last frame taken. With max_frames 2, the third eligible frame ends the page.
        if (frames.size() >= max_frames || total + size > max_bytes) {
          stop = true;
          break;
        }
      }
      const bool keep = eligible && include_payload;
      Bytes payload;
      uint32_t crc = 0;
      // A skipped payload is still read, in 64 KiB pieces, so that its CRC is checked without
      // holding it all in memory.
      if (keep) {
        payload.resize(payload_len);
        if (MORVID_TRY(reader.read(payload.data(), payload.size())) < payload.size()) {
          return invalid_replication("replication frame truncated" + at_text(seg.id, offset));
        }
        crc = crc32(payload);
      } else {
        scratch.resize(kScratchBytes);
        for (uint64_t left = payload_len; left > 0;) {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(left, scratch.size()));
          if (MORVID_TRY(reader.read(scratch.data(), n)) < n) {
            return invalid_replication("replication frame truncated" + at_text(seg.id, offset));
          }
          crc = crc32_update(crc, scratch.data(), n);
          left -= n;
        }
      }
      // Flag bit 0 set means the frame carries no CRC; by the check above, flags are only 0 or 1
      // here.
      if ((flags & 1) == 0 && crc != stored_crc) return fail(DbError::crc_mismatch(stored_crc, crc));
      if (eligible) {
        ExportedFrame f;
        f.bytes = size;
        f.epoch = epoch;
        f.log_index = log_index;
        if (keep) f.payload_base64 = base64_encode(payload);
        f.segment_id = seg.id;
        f.segment_offset = offset;
        frames.push_back(std::move(f));
        // Saturates at UINT64_MAX instead of wrapping.
        total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
        // The cursor names this frame's own epoch and log index with the offset just past it, so
        // the frame compares as not after it and a resumed export begins with the next frame.
        next = LogCursor{epoch, seg.id, offset + size, log_index};
      }
      offset += size;
    }
    if (stop) {
      eof = false;
      break;
    }
  }

  std::string out;
  JsonWriter w(out, JsonLayout::Compact);
  // Keys are written in alphabetical order, here and in each frame object.
  w.begin_object();
  w.key("cursor");
  // Echoes the cursor as it was parsed; null when none was given or the text was blank.
  write_optional_string(w, cursor ? std::optional<std::string>(log_cursor_text(*cursor)) : std::nullopt);
  w.key("eof");
  w.boolean(eof);
  w.key("epoch");
  w.unsigned_number(m.epoch);
  w.key("frame_count");
  w.unsigned_number(frames.size());
  w.key("frames");
  w.begin_array();
  for (const ExportedFrame& f : frames) {
    w.begin_object();
    w.key("bytes");
    w.unsigned_number(f.bytes);
    w.key("epoch");
    w.unsigned_number(f.epoch);
    w.key("log_index");
    w.unsigned_number(f.log_index);
    w.key("payload_base64");
    write_optional_string(w, f.payload_base64);
    w.key("segment_id");
    w.unsigned_number(f.segment_id);
    w.key("segment_offset");
    w.unsigned_number(f.segment_offset);
    w.end_object();
  }
  w.end_array();
  w.key("head_log_index");
  w.unsigned_number(m.head_log_index);
  w.key("next_cursor");
  write_optional_string(w, next ? std::optional<std::string>(log_cursor_text(*next)) : std::nullopt);
  w.key("retained_floor");
  w.unsigned_number(m.retained_floor);
  w.key("total_bytes");
  w.unsigned_number(total);
  w.end_object();
  return out;
}

Result<std::string> export_replication_snapshot_transport(const PrimaryReplication& primary, const std::string& db_path,
                                                          bool include_data) {
  // The status is copied once, so the epoch, head and floor below all come from the same copy.
  const PrimaryReplicationStatus status = primary.status();
  const PathInfo info = MORVID_TRY(stat_path(db_path));
  auto too_large = [](uint64_t n) {
    return invalid_replication("snapshot size " + std::to_string(n) + " exceeds max inline payload " +
                               std::to_string(kMaxInlineSnapshotBytes) + " bytes");
  };
  // Checks the size reported by stat before reading; the loop checks again because the file can
  // grow while it is being read.
  if (include_data && info.size > kMaxInlineSnapshotBytes) return too_large(info.size);
  File file = MORVID_TRY(File::open(db_path, OpenMode::ReadOnly));
  std::vector<uint8_t> chunk(kScratchBytes);
  std::string data;
  Base64Encoder encoder(data);
  if (include_data) data.reserve(Base64Encoder::encoded_size(info.size));
  uint64_t count = 0;
  uint32_t crc = 0;
  for (;;) {
    // Reads at the running byte count until a read returns nothing; the CRC covers every byte
    // read, even when no data is inlined.
    const size_t got = MORVID_TRY(file.read_at(count, chunk.data(), chunk.size()));
    if (got == 0) break;
    count += got;
    if (include_data && count > kMaxInlineSnapshotBytes) return too_large(count);
    crc = crc32_update(crc, chunk.data(), got);
    if (include_data) encoder.update(std::span(chunk.data(), got));
  }
  // Writes out the last, partial base64 group.
  encoder.finish();

  char crc_text[9];
  // Eight lower-case hex digits, zero-padded.
  std::snprintf(crc_text, sizeof crc_text, "%08x", crc);
  const uint64_t now = wall_clock_ms();
  std::string out;
  JsonWriter w(out, JsonLayout::Compact);
  w.begin_object();
  w.key("byte_length");
  w.unsigned_number(count);
  w.key("checksum_crc32c");
  w.string(crc_text);
  w.key("data_base64");
  if (include_data) {
    w.string(data);
  } else {
    w.null();
  }
  w.key("db_path");
  // The path may not be valid UTF-8, so it is converted before it goes into the JSON string.
  w.string(to_valid_utf8(db_path));
  w.key("epoch");
  w.unsigned_number(status.epoch);
  w.key("format");
  w.string("single-file-db-copy");
  w.key("generated_at_ms");
  w.unsigned_number(now);
  w.key("head_log_index");
  w.unsigned_number(status.head_log_index);
  w.key("retained_floor");
  w.unsigned_number(status.retained_floor);
  w.key("start_cursor");
  // A replica seeded from this copy resumes at this epoch and retained_floor, at segment 0 and
  // offset 0; with epoch 3 and floor 120 the cursor is "3:0:0:120".
  w.string(log_cursor_text({status.epoch, 0, 0, status.retained_floor}));
  w.end_object();
  return out;
}

}  // namespace morvid
