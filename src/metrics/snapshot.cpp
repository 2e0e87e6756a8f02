/*
 * Reads an open engine's database, cache and replication runtime once, and fills a self-contained
 * MetricsSnapshot. The helpers turn unsigned counters into signed 64-bit values bit for bit. They
 * derive hit rates, lags and byte estimates from those counters with fixed weights. The function
 * primary_metrics is shared with other callers, while collect_metrics_snapshot drives the whole
 * reading. Texts are copied or re-encoded into owned strings, so no view into the database
 * survives.
 */
#include "metrics/snapshot.h"

#include <algorithm>
#include <limits>

#include "core/single_file/db.h"
#include "engine/engine.h"
#include "platform/clock.h"
#include "util/utf8.h"

namespace morvid {
namespace {

// Uses the modular conversion, so a value of 2^63 or more reads as negative; for example, 2^63
// becomes -2^63.
int64_t as_signed(uint64_t v) { return static_cast<int64_t>(v); }

// Wrapping, as the unsigned counters they come from.
int64_t sum_of(uint64_t a, uint64_t b) { return as_signed(a + b); }
// For example, 3 - 5 wraps to 2^64 - 2, which reads as -2.
int64_t difference_of(uint64_t a, uint64_t b) { return as_signed(a - b); }

// Derives the rates from the raw counts. For example, 3 hits and 1 miss give a hit rate of 0.75,
// and a size of 50 with a max_size of 200 gives 25.0 percent.
CacheLayerMetrics layer(uint64_t hits, uint64_t misses, uint64_t size, uint64_t max_size) {
  CacheLayerMetrics m;
  m.hits = as_signed(hits);
  m.misses = as_signed(misses);
  m.size = as_signed(size);
  m.max_size = as_signed(max_size);
  const uint64_t lookups = hits + misses;
  m.hit_rate = lookups == 0 ? 0.0 : static_cast<double>(m.hits) / static_cast<double>(as_signed(lookups));
  m.utilization_percent =
      max_size == 0 ? 0.0 : (static_cast<double>(m.size) / static_cast<double>(m.max_size)) * 100.0;
  return m;
}

// Without cache stats, the layers stay at zero and `enabled` stays false.
CacheMetrics cache_metrics(const std::optional<CacheStats>& stats) {
  CacheMetrics c;
  if (!stats) return c;
  c.enabled = true;
  c.property_cache = layer(stats->property_cache_hits, stats->property_cache_misses, stats->property_cache_size,
                           stats->property_cache_max_size);
  c.traversal_cache = layer(stats->traversal_cache_hits, stats->traversal_cache_misses,
                            stats->traversal_cache_size, stats->traversal_cache_max_size);
  c.query_cache =
      layer(stats->query_cache_hits, stats->query_cache_misses, stats->query_cache_size, stats->query_cache_max_size);
  return c;
}

// The last error is copied as an optional, so an empty text still counts as present.
ReplicaReplicationMetrics replica_metrics(const ReplicaReplicationStatus& status) {
  return ReplicaReplicationMetrics{.applied_epoch = as_signed(status.applied_epoch),
                                   .applied_log_index = as_signed(status.applied_log_index),
                                   .needs_reseed = status.needs_reseed,
                                   .last_error = status.last_error};
}

// For example, epoch 3 and log index 42 give "3:42".
std::string token_text(const CommitToken& t) { return std::to_string(t.epoch) + ":" + std::to_string(t.log_index); }

// Fixed per-entry weights. A delta holds each edge once per side (a
// transaction's sets at both ends, a run's entry and its place in the
// destination order), so twice the kept added and deleted counts.
int64_t delta_estimate(const DeltaCounts& d) {
  // For example, 1 created node and 1 added edge give edges = 2 and an estimate of 100 + 24 * 2 =
  // 148. The sum is unsigned, so it wraps instead of overflowing.
  const uint64_t edges = 2 * (d.edges_added + d.edges_deleted);
  return as_signed(100 * (d.nodes_created + d.nodes_modified) + 8 * d.nodes_deleted + 24 * edges +
                   50 * d.edge_prop_changes + 40 * d.keys);
}

}  // namespace

// Walks the reported replicas once. For example, take epoch 5 and head 100, with replicas at (5,
// 90), (5, 120), (4, 7) and (6, 3). These give lags of 10 and 0 for the first two, a lag of 100
// for the epoch-4 replica, and a stale count of 2. The maximum lag is 100, and the minimum applied
// index is 90.
PrimaryReplicationMetrics primary_metrics(const PrimaryReplicationStatus& status) {
  PrimaryReplicationMetrics m;
  m.epoch = as_signed(status.epoch);
  m.head_log_index = as_signed(status.head_log_index);
  m.retained_floor = as_signed(status.retained_floor);
  m.replica_count = as_signed(status.replica_lags.size());
  const uint64_t head = status.head_log_index;
  uint64_t stale = 0, max_lag = 0;
  std::optional<uint64_t> min_applied;
  for (const ReplicaLag& r : status.replica_lags) {
    if (r.epoch == status.epoch) {
      // A replica reporting past the head lags by nothing, never a wrapped value.
      const uint64_t lag = r.applied_log_index > head ? 0 : head - r.applied_log_index;
      max_lag = std::max(max_lag, lag);
      min_applied = min_applied ? std::min(*min_applied, r.applied_log_index) : r.applied_log_index;
    } else {
      // Saturates instead of wrapping back to 0.
      if (stale != std::numeric_limits<uint64_t>::max()) ++stale;
      // A replica on an older epoch lags by the whole head index.
      if (r.epoch < status.epoch) max_lag = std::max(max_lag, head);
    }
  }
  m.stale_epoch_replica_count = as_signed(stale);
  m.max_replica_lag = as_signed(max_lag);
  if (min_applied) m.min_replica_applied_log_index = as_signed(*min_applied);
  // Re-encoded the same way as the database path, so the text is always valid UTF-8.
  m.sidecar_path = to_valid_utf8(status.sidecar_path);
  if (status.last_token) m.last_token = token_text(*status.last_token);
  m.append_attempts = as_signed(status.append_attempts);
  m.append_failures = as_signed(status.append_failures);
  m.append_successes = as_signed(status.append_successes);
  return m;
}

// Reads each source once in a fixed order, and gets the delta-based figures from a single reading
// so that they agree with one another.
MetricsSnapshot collect_metrics_snapshot(Engine& engine) {
  SingleFileDB& db = engine.db();
  const DbStats stats = db.stats();

  MetricsSnapshot snap;
  // The delta-based figures come from one reading of the delta.
  const DeltaCounts delta = db.delta_counts();

  snap.cache = cache_metrics(engine.cache().stats());

  DataMetrics& data = snap.data;
  // For example, a snapshot of 10 nodes with 3 created and 2 deleted gives 11; more deletions than
  // that wraps negative.
  data.node_count = difference_of(stats.snapshot_nodes + stats.delta_nodes_created, stats.delta_nodes_deleted);
  data.edge_count = as_signed(stats.edge_count);
  data.delta_nodes_created = as_signed(stats.delta_nodes_created);
  data.delta_nodes_deleted = as_signed(stats.delta_nodes_deleted);
  data.delta_edges_added = as_signed(stats.delta_edges_added);
  data.delta_edges_deleted = as_signed(stats.delta_edges_deleted);
  data.snapshot_generation = as_signed(stats.snapshot_gen);
  data.max_node_id = as_signed(stats.snapshot_max_node_id);
  // The schema counts come from the same delta reading as the memory estimate.
  data.schema_labels = as_signed(delta.new_labels);
  data.schema_etypes = as_signed(delta.new_etypes);
  data.schema_prop_keys = as_signed(delta.new_propkeys);

  const ReplicationStatus replication = replication_status(engine);
  ReplicationMetrics& rep = snap.replication;
  rep.role = role_name(replication.role);
  // Any role other than Disabled counts as enabled, even when neither status is present.
  rep.enabled = replication.role != ReplicationRole::Disabled;
  if (replication.primary) rep.primary = primary_metrics(*replication.primary);
  if (replication.replica) rep.replica = replica_metrics(*replication.replica);

  MemoryMetrics& mem = snap.memory;
  mem.delta_estimate_bytes = delta_estimate(delta);
  // Weights each entry at 100, 200 or 500 bytes by layer. The signed sizes are cast back to
  // unsigned, which restores their bits unchanged.
  if (snap.cache.enabled) {
    mem.cache_estimate_bytes =
        as_signed(100 * static_cast<uint64_t>(snap.cache.property_cache.size) +
                  200 * static_cast<uint64_t>(snap.cache.traversal_cache.size) +
                  500 * static_cast<uint64_t>(snap.cache.query_cache.size));
  }
  // For example, 1000 nodes and 2000 edges give 50,000 + 40,000 = 90,000.
  mem.snapshot_bytes = as_signed(50 * stats.snapshot_nodes + 20 * stats.snapshot_edges);
  mem.total_estimate_bytes =
      sum_of(sum_of(mem.delta_estimate_bytes, mem.cache_estimate_bytes), mem.snapshot_bytes);

  // The MVCC section is left empty unless the database reports MVCC stats.
  if (const std::optional<DbMvccStats> m = db.mvcc_stats()) {
    snap.mvcc = MvccMetrics{.enabled = true,
                            .active_transactions = as_signed(m->active_transactions),
                            .versions_pruned = as_signed(m->versions_pruned),
                            .gc_runs = as_signed(m->gc_runs),
                            .min_active_timestamp = as_signed(m->min_active_ts),
                            .committed_writes_size = as_signed(m->committed_writes_size),
                            .committed_writes_pruned = as_signed(m->committed_writes_pruned)};
  }

  snap.path = to_valid_utf8(db.path());
  snap.read_only = db.read_only();
  snap.is_single_file = true;
  snap.collected_at = as_signed(wall_clock_ms());
  return snap;
}

}  // namespace morvid
