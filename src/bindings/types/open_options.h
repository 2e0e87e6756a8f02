// OpenOptions: the 30 open-time settings of a database, each unset or a
// value. Consumers take a full copy (extract_open_options); defaults are
// applied at open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bindings/convert.h"
#include "bindings/instance.h"
#include "bindings/types/compression_options.h"
#include "bindings/types/enums.h"

namespace morvid::py {

struct OpenOptions {
  std::optional<bool> read_only;
  std::optional<bool> create_if_missing;
  std::optional<bool> mvcc;
  std::optional<int64_t> mvcc_gc_interval_ms;
  std::optional<int64_t> mvcc_retention_ms;
  std::optional<int64_t> mvcc_max_chain_depth;
  std::optional<uint32_t> page_size;
  std::optional<uint32_t> wal_size;
  std::optional<bool> auto_checkpoint;
  std::optional<double> checkpoint_threshold;
  std::optional<bool> background_checkpoint;
  std::optional<CompressionOptions> checkpoint_compression;
  std::optional<bool> cache_snapshot;  // accepted and stored; nothing reads it
  std::optional<bool> cache_enabled;
  std::optional<int64_t> cache_max_node_props;
  std::optional<int64_t> cache_max_edge_props;
  std::optional<int64_t> cache_max_traversal_entries;
  std::optional<int64_t> cache_max_query_entries;
  std::optional<int64_t> cache_query_ttl_ms;
  std::optional<SyncMode> sync_mode;  // constructor only: no attribute
  std::optional<bool> group_commit_enabled;
  std::optional<int64_t> group_commit_window_ms;
  std::optional<SnapshotParseMode> snapshot_parse_mode;
  std::optional<std::string> replication_role;
  std::optional<std::string> replication_sidecar_path;
  std::optional<std::string> replication_source_db_path;
  std::optional<std::string> replication_source_sidecar_path;
  std::optional<int64_t> replication_segment_max_bytes;
  std::optional<int64_t> replication_retention_min_entries;
  std::optional<int64_t> replication_retention_min_ms;
};
MORVID_PY_CLASS(OpenOptions);

// Takes an OpenOptions argument as a full copy; any other object (None
// included) is the argument error naming `name`.
inline PyResult<OpenOptions> extract_open_options(PyObject* obj, const char* name) {
  return extract_copy<OpenOptions>(obj, name);
}

}  // namespace morvid::py
