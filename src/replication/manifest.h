// "manifest.json", the bookkeeping of a primary's replication log: epoch, the
// last log index written, the retention floor, the segment receiving appends
// and the range of every segment. The file is one compact line
//   {"version":1,"payload_crc32":C,"manifest":{...}}
// where C is the CRC-32 of the manifest's own compact text exactly as it
// stands there. Keys are written in the declared field order; "epoch_starts"
// only when it holds an entry, so a manifest without one is byte for byte
// what it was before the key existed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "replication/log_position.h"
#include "util/error.h"

namespace morvid {

struct SegmentMeta {
  uint64_t id = 0;
  uint64_t start_log_index = 0;
  uint64_t end_log_index = 0;  // start_log_index - 1 while the segment is empty
  uint64_t size_bytes = 0;
  bool operator==(const SegmentMeta&) const = default;
};

// An epoch that began after frames its primary's database did not hold (the
// primary was killed at sync off before its log pages reached the file): its
// first log index, and the position of an earlier epoch it follows (0:0: the
// empty database). Frames of earlier epochs after `follows` belong to no
// history; a replica that applied one holds commits its primary lost.
// Written as
//   {"epoch":2,"first_log_index":270,"follows_epoch":1,"follows_log_index":250}
// An epoch may also begin on data no position of the history names (changed
// while no log saw it, or restored from a branch the history dropped):
// `follows` is none, and every position of an earlier epoch, 0:0 included,
// is left out. Written with both follows fields 0 and "follows_none":true
// after them (a build that predates the key finds the manifest's CRC wrong
// and refuses it, rather than read it as following the empty database).
struct EpochStart {
  uint64_t epoch = 0;
  uint64_t first_log_index = 0;
  std::optional<LogPosition> follows;
  bool operator==(const EpochStart&) const = default;
};

struct ReplicationManifest {
  uint32_t version = 1;
  uint64_t epoch = 1;
  uint64_t head_log_index = 0;  // log indexes start at 1; 0 before the first frame
  uint64_t retained_floor = 0;
  uint64_t active_segment_id = 1;
  std::vector<SegmentMeta> segments;  // in the order they were added
  std::vector<EpochStart> epoch_starts;  // in epoch order
  bool operator==(const ReplicationManifest&) const = default;

  // The manifest of a new sidecar: epoch 1, one empty segment 1.
  static ReplicationManifest initial();
  const SegmentMeta* find_segment(uint64_t id) const;
  SegmentMeta* find_segment(uint64_t id);
  // Adds an empty entry for the active segment when it has none, starting
  // after `after_log_index`.
  void ensure_active_segment(uint64_t after_log_index);
};

inline constexpr uint32_t kManifestEnvelopeVersion = 1;

// The manifest's compact JSON text (the bytes the envelope's CRC covers).
std::string encode_manifest(const ReplicationManifest& m);
// The whole file's text.
std::string encode_manifest_envelope(const ReplicationManifest& m);
// The manifest of the text read from the file at `path`: Serialization
// "decode replication manifest envelope: {} in {path}" for text that is not
// an envelope, VersionMismatch for an envelope version other than 1,
// CrcMismatch when the CRC of the manifest's re-encoding differs from the
// stored one, InvalidReplication for an epoch (its own, or of an epoch
// start) past kMaxReplicationEpoch.
Result<ReplicationManifest> parse_manifest_envelope(std::string_view text, const std::string& path);

// Atomic rewrite (creating the directory when missing), on stable storage
// with its directory (and so every name made there before) before it
// returns, and the verified read (a missing file fails naming it).
Status write_replication_manifest(const std::string& path, const ReplicationManifest& m);
Result<ReplicationManifest> decode_manifest_envelope(const std::string& path);

}  // namespace morvid
