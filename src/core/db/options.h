// The core open settings of a single-file database: every field has a value
// (the defaults below) except `page_size` and `wal_size`, which an open may
// leave to the file; the Python layer fills them from its OpenOptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/compression.h"
#include "util/error.h"

namespace morvid {

enum class SyncMode : uint8_t { Full = 0, Normal = 1, Off = 2 };
enum class SnapshotParseMode : uint8_t { Strict = 0, Salvage = 1 };
enum class ReplicationRole : uint8_t { Disabled = 0, Primary = 1, Replica = 2 };

class Env;

inline constexpr uint64_t kDefaultWalSize = 4194304;
inline constexpr uint64_t kDefaultPageSize = 4096;

struct SingleFileOpenOptions {
  // The page size in bytes. Unset: an existing file's own, kDefaultPageSize
  // for a new one. Set: an existing file of another page size is refused.
  // After an open the database's copy always holds the file's.
  std::optional<uint64_t> page_size;
  // The log region's size in bytes. Unset: an existing file's own (a file
  // vacuumed or restored keeps opening as it was written), kDefaultWalSize
  // for a new one. Set: an existing file whose log differs is refused. After
  // an open the database's copy always holds the file's size.
  std::optional<uint64_t> wal_size;
  double checkpoint_threshold = 0.5;  // clamped into [0, 1] by the caller; NaN never triggers
  bool auto_checkpoint = true;
  bool background_checkpoint = true;
  bool read_only = false;
  bool create_if_missing = true;
  bool mvcc = false;
  std::optional<uint64_t> mvcc_gc_interval_ms;
  std::optional<uint64_t> mvcc_retention_ms;
  std::optional<uint64_t> mvcc_max_chain_depth;
  SyncMode sync_mode = SyncMode::Full;
  SnapshotParseMode snapshot_parse_mode = SnapshotParseMode::Strict;
  bool group_commit_enabled = false;
  uint64_t group_commit_window_ms = 2;
  CompressionOptions checkpoint_compression{true, CompressionType::Zstd, 64, 3};
  ReplicationRole replication_role = ReplicationRole::Disabled;
  std::optional<std::string> replication_sidecar_path;
  std::optional<std::string> replication_source_db_path;
  std::optional<std::string> replication_source_sidecar_path;
  std::optional<uint64_t> replication_segment_max_bytes;
  std::optional<uint64_t> replication_retention_min_entries;
  std::optional<uint64_t> replication_retention_min_ms;
  // The database file's writes, syncs and size changes go through it (the
  // operating system's when null); a test passes a FaultEnv. Must outlive the database.
  Env* env = nullptr;
};

// The checks that must pass before an open touches the file system, in order:
//  - the page size, when given (InvalidQuery "Invalid page size: {}. Must be
//    power of 2 between 4KB and 64KB");
//  - a log of at least one page (InvalidQuery "Must allocate at least 1 page");
//  - a log that ends before the reserved lock-byte range at 1 GiB (InvalidQuery
//    "WAL size {} reaches the reserved range at 1 GiB").
Status validate_open_options(const SingleFileOpenOptions& options);

// The last two checks above, of a log size in bytes for a valid
// `page_size`: an open's wal_size, and vacuum's min_wal_size, which sets the
// size of an open file's log.
Status check_wal_size(uint64_t wal_size, uint64_t page_size);

// The text the Python layer raises (as a ValueError inside "Failed to parse
// options: {}") for a negative value of an unsigned setting, e.g.
// "mvcc_gc_interval_ms must be non-negative".
std::string non_negative_setting_message(const std::string& setting);

}  // namespace morvid
