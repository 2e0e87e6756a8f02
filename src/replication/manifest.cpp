/*
 * Serializes the replication manifest to compact JSON and wraps it in an envelope that carries a
 * format version and the CRC-32 of that payload text. Parsing reads the envelope with table-driven
 * field readers, then checks the CRC against a re-encoding of the parsed manifest. It also rejects
 * epochs past kMaxReplicationEpoch. The check holds only while encoding the parsed manifest gives
 * back the same text, so every written field must be read back and written again the same way.
 * Writes go through a durable file-and-directory replace.
 */
#include "replication/manifest.h"

#include <cerrno>
#include <cstring>

#include "core/header.h"
#include "platform/fs.h"
#include "replication/sidecar_files.h"
#include "util/binary.h"
#include "util/checksum.h"
#include "util/json_fields.h"
#include "util/json_writer.h"

namespace morvid {
namespace {

// Field order here fixes the payload bytes that payload_crc32 covers. epoch_starts is written only
// when non-empty, so a manifest without it re-encodes to the same text.
void write_manifest(JsonWriter& w, const ReplicationManifest& m) {
  w.begin_object();
  w.key("version");
  w.unsigned_number(m.version);
  w.key("epoch");
  w.unsigned_number(m.epoch);
  w.key("head_log_index");
  w.unsigned_number(m.head_log_index);
  w.key("retained_floor");
  w.unsigned_number(m.retained_floor);
  w.key("active_segment_id");
  w.unsigned_number(m.active_segment_id);
  w.key("segments");
  w.begin_array();
  for (const SegmentMeta& s : m.segments) {
    w.begin_object();
    w.key("id");
    w.unsigned_number(s.id);
    w.key("start_log_index");
    w.unsigned_number(s.start_log_index);
    w.key("end_log_index");
    w.unsigned_number(s.end_log_index);
    w.key("size_bytes");
    w.unsigned_number(s.size_bytes);
    w.end_object();
  }
  w.end_array();
  if (!m.epoch_starts.empty()) {
    w.key("epoch_starts");
    w.begin_array();
    for (const EpochStart& e : m.epoch_starts) {
      w.begin_object();
      w.key("epoch");
      w.unsigned_number(e.epoch);
      w.key("first_log_index");
      w.unsigned_number(e.first_log_index);
      // With no predecessor, the follows fields are written as zeros and follows_none marks the
      // absence, so a real follows of epoch 0, index 0 stays distinct from none.
      const LogPosition follows = e.follows.value_or(LogPosition{});
      w.key("follows_epoch");
      w.unsigned_number(follows.epoch);
      w.key("follows_log_index");
      w.unsigned_number(follows.log_index);
      if (!e.follows) {
        w.key("follows_none");
        w.boolean(true);
      }
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

// Templating on a member pointer gives one reader per u64 member without a lambda for each.
template <uint64_t SegmentMeta::*F>
bool segment_u64(JsonReader& r, SegmentMeta& s) {
  return read_json_u64(r, s.*F);
}
template <uint64_t ReplicationManifest::*F>
bool manifest_u64(JsonReader& r, ReplicationManifest& m) {
  return read_json_u64(r, m.*F);
}

// None of these fields is marked optional, because write_manifest writes all four for every
// segment.
constexpr JsonField<SegmentMeta> kSegmentFields[] = {
    {"id", &segment_u64<&SegmentMeta::id>},
    {"start_log_index", &segment_u64<&SegmentMeta::start_log_index>},
    {"end_log_index", &segment_u64<&SegmentMeta::end_log_index>},
    {"size_bytes", &segment_u64<&SegmentMeta::size_bytes>},
};

// Appends each element to m.segments; the envelope's reader clears the list before each manifest
// read.
bool read_segments(JsonReader& r, ReplicationManifest& m) {
  return read_json_seq(r, [&m](JsonReader& rr) {
    SegmentMeta s;
    if (!read_json_record(rr, "SegmentMeta", kSegmentFields, s)) return false;
    m.segments.push_back(s);
    return true;
  });
}

// An epoch start as the file gives it.
struct EpochStartFields {
  uint64_t epoch = 0;
  uint64_t first_log_index = 0;
  LogPosition follows;
  // JSON here has no null, so a missing predecessor is this flag beside the zeroed follows fields.
  // The trailing false in the table marks a field the writer may omit.
  bool follows_none = false;
};

constexpr JsonField<EpochStartFields> kEpochStartFields[] = {
    {"epoch", [](JsonReader& r, EpochStartFields& e) { return read_json_u64(r, e.epoch); }},
    {"first_log_index", [](JsonReader& r, EpochStartFields& e) { return read_json_u64(r, e.first_log_index); }},
    {"follows_epoch", [](JsonReader& r, EpochStartFields& e) { return read_json_u64(r, e.follows.epoch); }},
    {"follows_log_index", [](JsonReader& r, EpochStartFields& e) { return read_json_u64(r, e.follows.log_index); }},
    {"follows_none", [](JsonReader& r, EpochStartFields& e) { return read_json_bool(r, e.follows_none); }, false},
};

bool read_epoch_starts(JsonReader& r, ReplicationManifest& m) {
  return read_json_seq(r, [&m](JsonReader& rr) {
    EpochStartFields e;
    if (!read_json_record(rr, "EpochStart", kEpochStartFields, e)) return false;
    std::optional<LogPosition> follows;
    // A true follows_none overrides whatever the follows fields carry; when the flag is absent, it
    // stays false and the position is kept.
    if (!e.follows_none) follows = e.follows;
    m.epoch_starts.push_back(EpochStart{e.epoch, e.first_log_index, follows});
    return true;
  });
}

// version is read as 32 bits, and the other scalar fields as 64.
constexpr JsonField<ReplicationManifest> kManifestFields[] = {
    {"version", [](JsonReader& r, ReplicationManifest& m) { return read_json_u32(r, m.version); }},
    {"epoch", &manifest_u64<&ReplicationManifest::epoch>},
    {"head_log_index", &manifest_u64<&ReplicationManifest::head_log_index>},
    {"retained_floor", &manifest_u64<&ReplicationManifest::retained_floor>},
    {"active_segment_id", &manifest_u64<&ReplicationManifest::active_segment_id>},
    {"segments", &read_segments},
    {"epoch_starts", &read_epoch_starts, false},
};

// The outer object: its version and CRC are checked against the manifest read inside it.
struct Envelope {
  uint32_t version = 0;
  uint32_t payload_crc32 = 0;
  ReplicationManifest manifest;
};

constexpr JsonField<Envelope> kEnvelopeFields[] = {
    {"version", [](JsonReader& r, Envelope& e) { return read_json_u32(r, e.version); }},
    {"payload_crc32", [](JsonReader& r, Envelope& e) { return read_json_u32(r, e.payload_crc32); }},
    {"manifest",
     [](JsonReader& r, Envelope& e) {
       // Cleared so each reading of the manifest key starts from empty lists instead of appending
       // to earlier ones.
       e.manifest.segments.clear();
       e.manifest.epoch_starts.clear();
       return read_json_record(r, "ReplicationManifest", kManifestFields, e.manifest);
     }},
};

// A CRC-32 of the exact text, so any change of a single byte in the encoding changes it.
uint32_t text_crc(const std::string& s) { return crc32(s.data(), s.size()); }

}  // namespace

// One segment, id 1, starting at index 1 and ending at 0: an empty segment is one whose end lies
// just below its start.
ReplicationManifest ReplicationManifest::initial() {
  ReplicationManifest m;
  m.segments.push_back(SegmentMeta{1, 1, 0, 0});
  return m;
}

const SegmentMeta* ReplicationManifest::find_segment(uint64_t id) const {
  for (const SegmentMeta& s : segments) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

SegmentMeta* ReplicationManifest::find_segment(uint64_t id) {
  for (SegmentMeta& s : segments) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// Adds the active segment only when the list lacks it, as an empty segment starting just after
// after_log_index. For example, 41 gives start 42 and end 41. UINT64_MAX would wrap, so it is kept
// as the start instead.
void ReplicationManifest::ensure_active_segment(uint64_t after_log_index) {
  if (find_segment(active_segment_id)) return;
  const uint64_t start = after_log_index == UINT64_MAX ? UINT64_MAX : after_log_index + 1;
  segments.push_back(SegmentMeta{active_segment_id, start, start - 1, 0});
}

std::string encode_manifest(const ReplicationManifest& m) {
  std::string out;
  JsonWriter w(out, JsonLayout::Compact);
  write_manifest(w, m);
  return out;
}

// The payload is spliced in verbatim after its CRC is taken, so the stored text is the text the
// CRC was computed over.
std::string encode_manifest_envelope(const ReplicationManifest& m) {
  const std::string payload = encode_manifest(m);
  std::string out = "{\"version\":";
  append_json_unsigned(out, kManifestEnvelopeVersion);
  out += ",\"payload_crc32\":";
  append_json_unsigned(out, text_crc(payload));
  out += ",\"manifest\":";
  out += payload;
  out += '}';
  return out;
}

Result<ReplicationManifest> parse_manifest_envelope(std::string_view text, const std::string& path) {
  JsonReader r(text);
  Envelope e;
  if (!read_json_record(r, "ManifestEnvelope", kEnvelopeFields, e) || !r.finish()) {
    return fail(DbError::Kind::Serialization,
                "decode replication manifest envelope: " + r.error().text() + " in " + path);
  }
  // Only the current envelope version is accepted.
  if (e.version != kManifestEnvelopeVersion) return fail(DbError::version_mismatch(e.version, kManifestEnvelopeVersion));
  // Comparing against a re-encoding rather than the raw text also catches a field the reader would
  // drop or alter.
  const uint32_t computed = text_crc(encode_manifest(e.manifest));
  if (computed != e.payload_crc32) return fail(DbError::crc_mismatch(e.payload_crc32, computed));
  // No log hands out an epoch past the last one a replica follows.
  const auto beyond = [&](const char* field, uint64_t epoch) {
    return fail(DbError::Kind::InvalidReplication,
                beyond_last_epoch("replication manifest " + path + ": " + field + " " + std::to_string(epoch)));
  };
  if (e.manifest.epoch > kMaxReplicationEpoch) return beyond("epoch", e.manifest.epoch);
  for (const EpochStart& s : e.manifest.epoch_starts) {
    if (s.epoch > kMaxReplicationEpoch) return beyond("epoch_starts epoch", s.epoch);
    // A follows of none carries no epoch to check.
    if (s.follows && s.follows->epoch > kMaxReplicationEpoch) {
      return beyond("epoch_starts follows_epoch", s.follows->epoch);
    }
  }
  return std::move(e.manifest);
}

Status write_replication_manifest(const std::string& path, const ReplicationManifest& m) {
  // The sidecar directory is created on the first write if it does not exist yet.
  MORVID_TRY(create_directories(parent_directory(path)));
  const std::string text = encode_manifest_envelope(m);
  // The rename is on stable storage before anything goes on from the new
  // manifest (retention deletes segments it no longer names), and so is
  // the name of a segment created just before it: a power loss must not
  // bring back a manifest that names another epoch, a lower retained floor
  // or segments deleted since, nor lose a segment it names.
  return replace_side_file(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                           Durability::FileAndDirectory);
}

Result<ReplicationManifest> decode_manifest_envelope(const std::string& path) {
  const std::optional<std::string> text = MORVID_TRY(read_side_file(path));
  // A missing manifest is an Io error carrying the ENOENT text, not an empty result.
  if (!text) return fail(DbError::io(path + ": " + std::strerror(ENOENT)));
  return parse_manifest_envelope(*text, path);
}

}  // namespace morvid
