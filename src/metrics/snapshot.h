// One complete reading of an open database: graph counts, the three measured
// cache layers, MVCC counters, the replication role and status with the lag
// figures derived from it, memory estimates and the time of collection. What
// collect_metrics hands to Python and what the replication metric set is
// rendered from.
//
// Counts are 64-bit and signed, as Python reads them; they come from unsigned
// counters and sizes and are carried bit for bit. The snapshot owns its texts
// and stays valid after the database is closed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "replication/status.h"

namespace morvid {

class Engine;

struct DataMetrics {
  int64_t node_count = 0;  // snapshot + created - deleted
  int64_t edge_count = 0;  // snapshot + added - deleted
  int64_t delta_nodes_created = 0;
  int64_t delta_nodes_deleted = 0;
  int64_t delta_edges_added = 0;
  int64_t delta_edges_deleted = 0;
  int64_t snapshot_generation = 0;
  int64_t max_node_id = 0;  // of the loaded snapshot; later nodes are not considered
  // Names defined since the delta was last cleared (by a checkpoint).
  int64_t schema_labels = 0;
  int64_t schema_etypes = 0;
  int64_t schema_prop_keys = 0;
};

struct CacheLayerMetrics {
  int64_t hits = 0;
  int64_t misses = 0;
  double hit_rate = 0.0;  // hits / (hits + misses); 0 without lookups
  int64_t size = 0;
  int64_t max_size = 0;
  double utilization_percent = 0.0;  // size / max_size * 100; 0 without capacity
};

struct CacheMetrics {
  bool enabled = false;  // the database has its cache manager; else all zeros
  CacheLayerMetrics property_cache;  // node and edge property caches together
  CacheLayerMetrics traversal_cache;
  CacheLayerMetrics query_cache;
};

struct MvccMetrics {
  bool enabled = true;
  int64_t active_transactions = 0;
  int64_t versions_pruned = 0;
  int64_t gc_runs = 0;
  int64_t min_active_timestamp = 0;
  int64_t committed_writes_size = 0;
  int64_t committed_writes_pruned = 0;
};

struct PrimaryReplicationMetrics {
  int64_t epoch = 0;
  int64_t head_log_index = 0;
  int64_t retained_floor = 0;
  int64_t replica_count = 0;
  int64_t stale_epoch_replica_count = 0;
  int64_t max_replica_lag = 0;
  std::optional<int64_t> min_replica_applied_log_index;  // over replicas of the current epoch
  std::string sidecar_path;
  std::optional<std::string> last_token;  // "{epoch}:{log_index}"
  int64_t append_attempts = 0;
  int64_t append_failures = 0;
  int64_t append_successes = 0;
};

struct ReplicaReplicationMetrics {
  int64_t applied_epoch = 0;
  int64_t applied_log_index = 0;
  bool needs_reseed = false;
  std::optional<std::string> last_error;
};

struct ReplicationMetrics {
  bool enabled = false;  // false exactly for role "disabled"
  std::string role = "disabled";
  std::optional<PrimaryReplicationMetrics> primary;
  std::optional<ReplicaReplicationMetrics> replica;
};

// Rough sizing figures with fixed per-entry weights, not measured allocations.
struct MemoryMetrics {
  int64_t delta_estimate_bytes = 0;
  int64_t cache_estimate_bytes = 0;
  int64_t snapshot_bytes = 0;
  int64_t total_estimate_bytes = 0;  // the sum of the three
};

struct MetricsSnapshot {
  std::string path;  // the database path as text (invalid sequences become U+FFFD)
  bool is_single_file = true;
  bool read_only = false;
  DataMetrics data;
  CacheMetrics cache;
  std::optional<MvccMetrics> mvcc;  // present exactly with MVCC on
  ReplicationMetrics replication;
  MemoryMetrics memory;
  int64_t collected_at = 0;  // ms since the Unix epoch
};

// Only reads. Takes the statistics first (collect_db_stats), then the delta
// counts of one published delta (the delta lock held only to take it), the
// cache lock (read, released at once), the replication runtime's own lock,
// then the TxManager and the MVCC GC state. Every figure is a kept counter
// or a map size: nothing is walked but the MVCC transaction table and the
// replicas.
MetricsSnapshot collect_metrics_snapshot(Engine& engine);

// The figures of a primary from its status: the copied counters, and the
// replica count, stale-epoch count, maximum lag and minimum applied index
// derived from the replicas' reported progress.
PrimaryReplicationMetrics primary_metrics(const PrimaryReplicationStatus& status);

}  // namespace morvid
