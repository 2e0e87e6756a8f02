/*
 * Registers the metrics snapshot classes and the health check classes with Python. Every class
 * here is registered without a constructor, and none of its fields is marked kWritable, so Python
 * code receives these objects already built and reads their members. The repr helpers pick a few
 * headline values, with percentages from percent and byte totals from format_byte_size.
 * HealthCheckResult adds computed methods that each walk its checks vector on every call.
 */
#include "bindings/types/metrics.h"

#include <algorithm>

#include "bindings/class_builder.h"
#include "bindings/repr_text.h"
#include "metrics/number_text.h"

namespace morvid::py {
namespace {

std::string percent(double fraction, int digits) { return fixed_decimal(fraction * 100.0, digits); }

// The path is inserted as is between single quotes. Nodes and edges come from the nested data
// record, and memory shows only the total estimate as byte-size text.
std::string database_metrics_repr(const MetricsSnapshot& s) {
  return fill("DatabaseMetrics(path='{}', nodes={}, edges={}, memory={})", s.path, plain(s.data.node_count),
              plain(s.data.edge_count), format_byte_size(s.memory.total_estimate_bytes));
}

// gen shows snapshot_generation; the delta and schema counts are left out.
std::string data_metrics_repr(const DataMetrics& d) {
  return fill("DataMetrics(nodes={}, edges={}, gen={})", plain(d.node_count), plain(d.edge_count),
              plain(d.snapshot_generation));
}

// Each layer's hit_rate is shown with one decimal here, while CacheLayerMetrics' own repr uses
// two.
std::string cache_metrics_repr(const CacheMetrics& c) {
  return fill("CacheMetrics(enabled={}, property={}%, traversal={}%, query={}%)", plain(c.enabled),
              percent(c.property_cache.hit_rate, 1), percent(c.traversal_cache.hit_rate, 1),
              percent(c.query_cache.hit_rate, 1));
}

// Size and capacity print as a pair, for example size=120/1000 for size 120 and max_size 1000.
std::string cache_layer_repr(const CacheLayerMetrics& l) {
  return fill("CacheLayerMetrics(hit_rate={}%, size={}/{})", percent(l.hit_rate, 2), plain(l.size),
              plain(l.max_size));
}

// Only three of the seven MVCC fields appear.
std::string mvcc_metrics_repr(const MvccMetrics& m) {
  return fill("MvccMetrics(enabled={}, active_tx={}, gc_runs={})", plain(m.enabled), plain(m.active_transactions),
              plain(m.gc_runs));
}

// The role is inserted as is between quotes; the primary and replica records are not shown.
std::string replication_metrics_repr(const ReplicationMetrics& r) {
  return fill("ReplicationMetrics(enabled={}, role='{}')", plain(r.enabled), r.role);
}

std::string primary_metrics_repr(const PrimaryReplicationMetrics& p) {
  return fill("PrimaryReplicationMetrics(epoch={}, head={}, retained_floor={}, replicas={})", plain(p.epoch),
              plain(p.head_log_index), plain(p.retained_floor), plain(p.replica_count));
}

// The label epoch shows applied_epoch; last_error is left out.
std::string replica_metrics_repr(const ReplicaReplicationMetrics& r) {
  return fill("ReplicaReplicationMetrics(epoch={}, applied_log_index={}, needs_reseed={})", plain(r.applied_epoch),
              plain(r.applied_log_index), plain(r.needs_reseed));
}

// Backs MemoryMetrics.human_readable with the same byte-size text that the repr uses for total.
std::string memory_human_readable(const MemoryMetrics& m) { return format_byte_size(m.total_estimate_bytes); }

// Only the total is turned into byte-size text; delta, cache and snapshot print as raw numbers.
std::string memory_metrics_repr(const MemoryMetrics& m) {
  return fill("MemoryMetrics(total={}, delta={}, cache={}, snapshot={})", format_byte_size(m.total_estimate_bytes),
              plain(m.delta_estimate_bytes), plain(m.cache_estimate_bytes), plain(m.snapshot_bytes));
}

// Counts the entries whose passed flag is set by walking checks; count_if's result is converted to
// int64_t on return.
int64_t passed_count(const HealthCheckResult& r) {
  return std::count_if(r.checks.begin(), r.checks.end(), [](const HealthCheckEntry& e) { return e.passed; });
}

// Derived as the total minus passed, so five checks with three passed give 2. It cannot go below
// zero, since passed never exceeds the size.
int64_t failed_count(const HealthCheckResult& r) {
  return static_cast<int64_t>(r.checks.size()) - passed_count(r);
}

// Copies each failing entry in its original order; the result is empty when every check passed or
// checks is empty.
std::vector<HealthCheckEntry> failed_checks(const HealthCheckResult& r) {
  std::vector<HealthCheckEntry> out;
  for (const HealthCheckEntry& e : r.checks) {
    if (!e.passed) out.push_back(e);
  }
  return out;
}

// Python truth of a HealthCheckResult is the stored healthy flag, not a value recomputed from
// checks.
bool is_healthy(const HealthCheckResult& r) { return r.healthy; }
// Python truth of a HealthCheckEntry is its passed flag.
bool entry_passed(const HealthCheckEntry& e) { return e.passed; }

// Shows passed over total, for example passed=3/5 for five checks of which three passed;
// passed_count makes its own walk of checks.
std::string health_result_repr(const HealthCheckResult& r) {
  return fill("HealthCheckResult(healthy={}, passed={}/{})", plain(r.healthy), plain(passed_count(r)),
              plain(r.checks.size()));
}

// An entry named wal that passed with the message ok prints HealthCheckEntry(wal: PASS - ok).
std::string health_entry_repr(const HealthCheckEntry& e) {
  return fill("HealthCheckEntry({}: {} - {})", e.name, e.passed ? "PASS" : "FAIL", e.message);
}

}  // namespace

template <>
ClassDef& class_def<MetricsSnapshot>() {
  using S = MetricsSnapshot;
  // The C++ MetricsSnapshot is exposed under the Python name DatabaseMetrics; data, cache, mvcc,
  // replication and memory are the nested records registered below.
  static ClassDef& def = ClassBuilder<S>("DatabaseMetrics", "Database metrics (complete snapshot)")
                             .field<&S::path>("path")
                             .field<&S::is_single_file>("is_single_file")
                             .field<&S::read_only>("read_only")
                             .field<&S::data>("data")
                             .field<&S::cache>("cache")
                             .field<&S::mvcc>("mvcc")
                             .field<&S::replication>("replication")
                             .field<&S::memory>("memory")
                             .field<&S::collected_at>("collected_at")
                             .repr<&database_metrics_repr>()
                             .done();
  return def;
}

template <>
ClassDef& class_def<DataMetrics>() {
  using S = DataMetrics;
  // Eleven fields, none marked kWritable; only node_count, edge_count and snapshot_generation show
  // in the repr.
  static ClassDef& def = ClassBuilder<S>("DataMetrics", "Data metrics (node/edge counts)")
                             .field<&S::node_count>("node_count")
                             .field<&S::edge_count>("edge_count")
                             .field<&S::delta_nodes_created>("delta_nodes_created")
                             .field<&S::delta_nodes_deleted>("delta_nodes_deleted")
                             .field<&S::delta_edges_added>("delta_edges_added")
                             .field<&S::delta_edges_deleted>("delta_edges_deleted")
                             .field<&S::snapshot_generation>("snapshot_generation")
                             .field<&S::max_node_id>("max_node_id")
                             .field<&S::schema_labels>("schema_labels")
                             .field<&S::schema_etypes>("schema_etypes")
                             .field<&S::schema_prop_keys>("schema_prop_keys")
                             .repr<&data_metrics_repr>()
                             .done();
  return def;
}

template <>
ClassDef& class_def<CacheMetrics>() {
  using S = CacheMetrics;
  // Holds enabled plus one CacheLayerMetrics for each of the property, traversal and query layers.
  static ClassDef& def = ClassBuilder<S>("CacheMetrics", "Cache metrics (all cache layers)")
                             .field<&S::enabled>("enabled")
                             .field<&S::property_cache>("property_cache")
                             .field<&S::traversal_cache>("traversal_cache")
                             .field<&S::query_cache>("query_cache")
                             .repr<&cache_metrics_repr>()
                             .done();
  return def;
}

template <>
ClassDef& class_def<CacheLayerMetrics>() {
  using S = CacheLayerMetrics;
  // hit_rate and utilization_percent are exposed as stored. Only the repr rescales hit_rate, which
  // it treats as a fraction; utilization_percent is not rescaled anywhere here.
  static ClassDef& def =
      ClassBuilder<S>("CacheLayerMetrics", "Cache layer metrics (single layer - property, traversal, or query)")
          .field<&S::hits>("hits")
          .field<&S::misses>("misses")
          .field<&S::hit_rate>("hit_rate")
          .field<&S::size>("size")
          .field<&S::max_size>("max_size")
          .field<&S::utilization_percent>("utilization_percent")
          .repr<&cache_layer_repr>()
          .done();
  return def;
}

template <>
ClassDef& class_def<MvccMetrics>() {
  using S = MvccMetrics;
  // Seven MVCC counters and timestamps, exposed as stored.
  static ClassDef& def = ClassBuilder<S>("MvccMetrics", "MVCC metrics")
                             .field<&S::enabled>("enabled")
                             .field<&S::active_transactions>("active_transactions")
                             .field<&S::versions_pruned>("versions_pruned")
                             .field<&S::gc_runs>("gc_runs")
                             .field<&S::min_active_timestamp>("min_active_timestamp")
                             .field<&S::committed_writes_size>("committed_writes_size")
                             .field<&S::committed_writes_pruned>("committed_writes_pruned")
                             .repr<&mvcc_metrics_repr>()
                             .done();
  return def;
}

template <>
ClassDef& class_def<ReplicationMetrics>() {
  using S = ReplicationMetrics;
  // primary and replica carry the per-role records, and role is the text shown in the repr.
  static ClassDef& def = ClassBuilder<S>("ReplicationMetrics", "Replication metrics")
                             .field<&S::enabled>("enabled")
                             .field<&S::role>("role")
                             .field<&S::primary>("primary")
                             .field<&S::replica>("replica")
                             .repr<&replication_metrics_repr>()
                             .done();
  return def;
}

template <>
ClassDef& class_def<PrimaryReplicationMetrics>() {
  using S = PrimaryReplicationMetrics;
  // Twelve fields; the repr shows only epoch, head_log_index, retained_floor and replica_count.
  static ClassDef& def = ClassBuilder<S>("PrimaryReplicationMetrics", "Primary replication metrics")
                             .field<&S::epoch>("epoch")
                             .field<&S::head_log_index>("head_log_index")
                             .field<&S::retained_floor>("retained_floor")
                             .field<&S::replica_count>("replica_count")
                             .field<&S::stale_epoch_replica_count>("stale_epoch_replica_count")
                             .field<&S::max_replica_lag>("max_replica_lag")
                             .field<&S::min_replica_applied_log_index>("min_replica_applied_log_index")
                             .field<&S::sidecar_path>("sidecar_path")
                             .field<&S::last_token>("last_token")
                             .field<&S::append_attempts>("append_attempts")
                             .field<&S::append_failures>("append_failures")
                             .field<&S::append_successes>("append_successes")
                             .repr<&primary_metrics_repr>()
                             .done();
  return def;
}

template <>
ClassDef& class_def<ReplicaReplicationMetrics>() {
  using S = ReplicaReplicationMetrics;
  // Four fields; last_error is exposed but does not appear in the repr.
  static ClassDef& def = ClassBuilder<S>("ReplicaReplicationMetrics", "Replica replication metrics")
                             .field<&S::applied_epoch>("applied_epoch")
                             .field<&S::applied_log_index>("applied_log_index")
                             .field<&S::needs_reseed>("needs_reseed")
                             .field<&S::last_error>("last_error")
                             .repr<&replica_metrics_repr>()
                             .done();
  return def;
}

template <>
ClassDef& class_def<MemoryMetrics>() {
  using S = MemoryMetrics;
  // Besides the four byte counts, human_readable takes no arguments and returns
  // memory_human_readable's text.
  static ClassDef& def = ClassBuilder<S>("MemoryMetrics", "Memory metrics")
                             .field<&S::delta_estimate_bytes>("delta_estimate_bytes")
                             .field<&S::cache_estimate_bytes>("cache_estimate_bytes")
                             .field<&S::snapshot_bytes>("snapshot_bytes")
                             .field<&S::total_estimate_bytes>("total_estimate_bytes")
                             .method<&memory_human_readable>("human_readable", {},
                                                             "Get memory in human-readable format")
                             .repr<&memory_metrics_repr>()
                             .done();
  return def;
}

template <>
ClassDef& class_def<HealthCheckEntry>() {
  using S = HealthCheckEntry;
  // truth makes bool(entry) follow passed, so a failing entry is falsy.
  static ClassDef& def = ClassBuilder<S>("HealthCheckEntry", "Health check entry")
                             .field<&S::name>("name")
                             .field<&S::passed>("passed")
                             .field<&S::message>("message")
                             .truth<&entry_passed>()
                             .repr<&health_entry_repr>()
                             .done();
  return def;
}

template <>
ClassDef& class_def<HealthCheckResult>() {
  using S = HealthCheckResult;
  // passed_count, failed_count and failed_checks are methods, not fields, and recompute from
  // checks on every call; truth follows healthy.
  static ClassDef& def = ClassBuilder<S>("HealthCheckResult", "Health check result")
                             .field<&S::healthy>("healthy")
                             .field<&S::checks>("checks")
                             .method<&passed_count>("passed_count", {}, "Get count of passed checks")
                             .method<&failed_count>("failed_count", {}, "Get count of failed checks")
                             .method<&failed_checks>("failed_checks", {}, "Get list of failed checks")
                             .truth<&is_healthy>()
                             .repr<&health_result_repr>()
                             .done();
  return def;
}

}  // namespace morvid::py
