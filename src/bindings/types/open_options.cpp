/*
 * Registers OpenOptions, the settings record for opening a database, as a Python class. A single
 * thirty-argument constructor fills every member from an optional argument defaulting to None.
 * Each member but sync_mode is also registered as a writable field with its own docstring, so
 * options can be given at construction or assigned afterwards. Nothing here checks a value's
 * range; limits stated in the docstrings, such as the 0.0-1.0 checkpoint threshold, are not
 * enforced in this code.
 */
#include "bindings/types/open_options.h"

#include "bindings/class_builder.h"
#include "bindings/repr_text.h"

namespace morvid::py {
namespace {

using O = OpenOptions;

// Shows only read_only, create_if_missing and cache_enabled, each through debug, so an unset
// option reads differently from a set one.
std::string open_options_repr(const O& o) {
  return fill("OpenOptions(read_only={}, create_if_missing={}, cache_enabled={})", debug(o.read_only),
              debug(o.create_if_missing), debug(o.cache_enabled));
}

// Constructor built from all thirty members. record_of binds arguments by position, so this member
// order must match the name list passed to constructor below, entry for entry. Adding a member to
// one list and not the other shifts every later argument into the wrong member. For example,
// sync_mode is twentieth in both lists, right after cache_query_ttl_ms.
constexpr auto make_open_options =
    &record_of<&O::read_only, &O::create_if_missing, &O::mvcc, &O::mvcc_gc_interval_ms, &O::mvcc_retention_ms,
               &O::mvcc_max_chain_depth, &O::page_size, &O::wal_size, &O::auto_checkpoint,
               &O::checkpoint_threshold, &O::background_checkpoint, &O::checkpoint_compression,
               &O::cache_snapshot, &O::cache_enabled, &O::cache_max_node_props, &O::cache_max_edge_props,
               &O::cache_max_traversal_entries, &O::cache_max_query_entries, &O::cache_query_ttl_ms,
               &O::sync_mode, &O::group_commit_enabled, &O::group_commit_window_ms, &O::snapshot_parse_mode,
               &O::replication_role, &O::replication_sidecar_path, &O::replication_source_db_path,
               &O::replication_source_sidecar_path, &O::replication_segment_max_bytes,
               &O::replication_retention_min_entries, &O::replication_retention_min_ms>;

}  // namespace

template <>
ClassDef& class_def<OpenOptions>() {
  // Built once on the first call. Fields are registered in member order, except that sync_mode has
  // no field entry: it can be passed to the constructor but is not among the attributes registered
  // here.
  static ClassDef& def =
      ClassBuilder<O>("OpenOptions", "Options for opening a database")
          .constructor<make_open_options>({
              "read_only=None",
              "create_if_missing=None",
              "mvcc=None",
              "mvcc_gc_interval_ms=None",
              "mvcc_retention_ms=None",
              "mvcc_max_chain_depth=None",
              "page_size=None",
              "wal_size=None",
              "auto_checkpoint=None",
              "checkpoint_threshold=None",
              "background_checkpoint=None",
              "checkpoint_compression=None",
              "cache_snapshot=None",
              "cache_enabled=None",
              "cache_max_node_props=None",
              "cache_max_edge_props=None",
              "cache_max_traversal_entries=None",
              "cache_max_query_entries=None",
              "cache_query_ttl_ms=None",
              "sync_mode=None",
              "group_commit_enabled=None",
              "group_commit_window_ms=None",
              "snapshot_parse_mode=None",
              "replication_role=None",
              "replication_sidecar_path=None",
              "replication_source_db_path=None",
              "replication_source_sidecar_path=None",
              "replication_segment_max_bytes=None",
              "replication_retention_min_entries=None",
              "replication_retention_min_ms=None",
          })
          .field<&O::read_only>("read_only", kWritable, "Open in read-only mode")
          .field<&O::create_if_missing>("create_if_missing", kWritable, "Create database if it doesn't exist")
          .field<&O::mvcc>("mvcc", kWritable, "Enable MVCC (snapshot isolation + conflict detection)")
          .field<&O::mvcc_gc_interval_ms>("mvcc_gc_interval_ms", kWritable, "MVCC GC interval in ms")
          .field<&O::mvcc_retention_ms>("mvcc_retention_ms", kWritable, "MVCC retention in ms")
          .field<&O::mvcc_max_chain_depth>("mvcc_max_chain_depth", kWritable, "MVCC max version chain depth")
          .field<&O::page_size>("page_size", kWritable, "Page size in bytes (default 4096)")
          .field<&O::wal_size>("wal_size", kWritable,
                               "WAL size in bytes (default: an existing file's own, 4 MiB for a new one)")
          .field<&O::auto_checkpoint>("auto_checkpoint", kWritable,
                                      "Enable auto-checkpoint when WAL usage exceeds threshold")
          .field<&O::checkpoint_threshold>("checkpoint_threshold", kWritable,
                                           "WAL usage threshold (0.0-1.0) to trigger auto-checkpoint")
          .field<&O::background_checkpoint>("background_checkpoint", kWritable,
                                            "Use background (non-blocking) checkpoint")
          .field<&O::checkpoint_compression>("checkpoint_compression", kWritable,
                                             "Compression options for checkpoint snapshots (single-file only)")
          .field<&O::cache_snapshot>("cache_snapshot", kWritable,
                                     "Cache parsed snapshot in memory (single-file only)")
          .field<&O::cache_enabled>("cache_enabled", kWritable, "Enable caching")
          .field<&O::cache_max_node_props>("cache_max_node_props", kWritable, "Max node properties in cache")
          .field<&O::cache_max_edge_props>("cache_max_edge_props", kWritable, "Max edge properties in cache")
          .field<&O::cache_max_traversal_entries>("cache_max_traversal_entries", kWritable,
                                                  "Max traversal cache entries")
          .field<&O::cache_max_query_entries>("cache_max_query_entries", kWritable, "Max query cache entries")
          .field<&O::cache_query_ttl_ms>("cache_query_ttl_ms", kWritable, "Query cache TTL in milliseconds")
          .field<&O::group_commit_enabled>("group_commit_enabled", kWritable,
                                           "Enable group commit (coalesce WAL flushes across commits)")
          .field<&O::group_commit_window_ms>("group_commit_window_ms", kWritable,
                                             "Group commit window in milliseconds")
          .field<&O::snapshot_parse_mode>("snapshot_parse_mode", kWritable,
                                          "Snapshot parse mode: \"strict\" or \"salvage\" (single-file only)")
          .field<&O::replication_role>("replication_role", kWritable,
                                       "Replication role: \"disabled\", \"primary\", or \"replica\"")
          .field<&O::replication_sidecar_path>("replication_sidecar_path", kWritable,
                                               "Replication sidecar path override")
          .field<&O::replication_source_db_path>("replication_source_db_path", kWritable,
                                                 "Source primary db path (replica role only)")
          .field<&O::replication_source_sidecar_path>("replication_source_sidecar_path", kWritable,
                                                      "Source primary sidecar path (replica role only)")
          .field<&O::replication_segment_max_bytes>("replication_segment_max_bytes", kWritable,
                                                    "Segment rotation threshold in bytes (primary role only)")
          .field<&O::replication_retention_min_entries>("replication_retention_min_entries", kWritable,
                                                        "Minimum retained entries window (primary role only)")
          .field<&O::replication_retention_min_ms>(
              "replication_retention_min_ms", kWritable,
              "Minimum retained segment age in milliseconds (primary role only)")
          .repr<&open_options_repr>()
          .done();
  // Returns the same ClassDef reference on every call.
  return def;
}

}  // namespace morvid::py
