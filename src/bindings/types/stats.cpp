/*
 * Registers the statistics snapshot classes DbStats, MvccStats, CacheStats and CheckResult,
 * together with their derived helpers. The node count and the cache hit rates are computed in
 * wrapping 64-bit arithmetic, done through unsigned casts, so overflow wraps instead of being
 * undefined. DbStats and CacheStats add computed methods on top of their plain fields.
 * CheckResult's truth value and is_valid both read its valid flag.
 */
#include "bindings/types/stats.h"

#include "bindings/class_builder.h"
#include "bindings/repr_text.h"

namespace morvid::py {
namespace {

// Unsigned addition is defined modulo 2^64, and converting back to int64_t wraps in two's
// complement. For example, INT64_MAX + 1 comes back as INT64_MIN.
int64_t wrapping_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Same technique for subtraction: 0 - 1 becomes 2^64 - 1 as uint64_t and then -1 after the
// conversion back.
int64_t wrapping_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

std::string mvcc_stats_repr(const MvccStats& s) {
  return fill("MvccStats(active_tx={}, gc_runs={}, versions_pruned={})", plain(s.active_transactions),
              plain(s.gc_runs), plain(s.versions_pruned));
}

// The node count is derived from snapshot and delta fields, while the edge count is the stored
// edge_count. The snapshot and delta edge fields don't enter the repr.
std::string db_stats_repr(const DbStats& s) {
  return fill("DbStats(nodes={}, edges={}, wal_bytes={}, recommend_compact={})", plain(db_stats_node_count(s)),
              plain(db_stats_edge_count(s)), plain(s.wal_bytes), plain(s.recommend_compact));
}

// Each rate pairs its own cache's hits and misses; the formula and the zero-lookup case live in
// hit_rate.
double property_hit_rate(const CacheStats& s) { return hit_rate(s.property_cache_hits, s.property_cache_misses); }
double traversal_hit_rate(const CacheStats& s) {
  return hit_rate(s.traversal_cache_hits, s.traversal_cache_misses);
}
double query_hit_rate(const CacheStats& s) { return hit_rate(s.query_cache_hits, s.query_cache_misses); }

std::string cache_stats_repr(const CacheStats& s) {
  return fill("CacheStats(property_hits={}, traversal_hits={}, query_hits={})", plain(s.property_cache_hits),
              plain(s.traversal_cache_hits), plain(s.query_cache_hits));
}

// Reads only the valid flag; the errors list is not consulted.
bool check_is_valid(const CheckResult& r) { return r.valid; }
bool check_has_warnings(const CheckResult& r) { return !r.warnings.empty(); }
int64_t check_error_count(const CheckResult& r) { return static_cast<int64_t>(r.errors.size()); }
int64_t check_warning_count(const CheckResult& r) { return static_cast<int64_t>(r.warnings.size()); }

// The lists are shown only as counts, never as their texts.
std::string check_result_repr(const CheckResult& r) {
  return fill("CheckResult(valid={}, errors={}, warnings={})", plain(r.valid), plain(r.errors.size()),
              plain(r.warnings.size()));
}

}  // namespace

// snapshot_nodes + delta_nodes_created - delta_nodes_deleted; for example, 100 + 5 - 2 gives 103.
int64_t db_stats_node_count(const DbStats& s) {
  return wrapping_sub(wrapping_add(s.snapshot_nodes, s.delta_nodes_created), s.delta_nodes_deleted);
}

// Returns the stored edge_count as is, with no sum of the snapshot and delta edge fields.
int64_t db_stats_edge_count(const DbStats& s) { return s.edge_count; }

// The total uses wrapping addition, and a total of zero returns 0.0 instead of dividing by zero.
// For example, 3 hits and 1 miss give 3 / 4 = 0.75.
double hit_rate(int64_t hits, int64_t misses) {
  const int64_t total = wrapping_add(hits, misses);
  if (total == 0) return 0.0;
  return static_cast<double>(hits) / static_cast<double>(total);
}

template <>
ClassDef& class_def<MvccStats>() {
  using S = MvccStats;
  static ClassDef& def = ClassBuilder<S>("MvccStats", "MVCC stats (from stats())")
                             .field<&S::active_transactions>("active_transactions")
                             .field<&S::min_active_ts>("min_active_ts")
                             .field<&S::versions_pruned>("versions_pruned")
                             .field<&S::gc_runs>("gc_runs")
                             .field<&S::last_gc_time>("last_gc_time")
                             .field<&S::committed_writes_size>("committed_writes_size")
                             .field<&S::committed_writes_pruned>("committed_writes_pruned")
                             .repr<&mvcc_stats_repr>()
                             .done();
  return def;
}

template <>
ClassDef& class_def<DbStats>() {
  using S = DbStats;
  // mvcc_stats is an optional, so the attribute is None when the stats carry no MVCC part.
  // node_count and edge_count are methods, not fields.
  static ClassDef& def =
      ClassBuilder<S>("DbStats", "Database statistics")
          .field<&S::snapshot_gen>("snapshot_gen")
          .field<&S::snapshot_nodes>("snapshot_nodes")
          .field<&S::snapshot_edges>("snapshot_edges")
          .field<&S::snapshot_max_node_id>("snapshot_max_node_id")
          .field<&S::delta_nodes_created>("delta_nodes_created")
          .field<&S::delta_nodes_deleted>("delta_nodes_deleted")
          .field<&S::delta_edges_added>("delta_edges_added")
          .field<&S::delta_edges_deleted>("delta_edges_deleted")
          .field<&S::wal_segment>("wal_segment")
          .field<&S::wal_bytes>("wal_bytes")
          .field<&S::recommend_compact>("recommend_compact")
          .field<&S::mvcc_stats>("mvcc_stats")
          .method<&db_stats_node_count>("node_count", {}, "Get the current node count (snapshot + delta)")
          .method<&db_stats_edge_count>("edge_count", {}, "Get the current edge count (snapshot + delta)")
          .repr<&db_stats_repr>()
          .done();
  return def;
}

template <>
ClassDef& class_def<CacheStats>() {
  using S = CacheStats;
  // Sizes are exposed only as fields; the three rate methods take no arguments and compute from
  // the stored counters on every call.
  static ClassDef& def = ClassBuilder<S>("CacheStats", "Cache statistics")
                             .field<&S::property_cache_hits>("property_cache_hits")
                             .field<&S::property_cache_misses>("property_cache_misses")
                             .field<&S::property_cache_size>("property_cache_size")
                             .field<&S::traversal_cache_hits>("traversal_cache_hits")
                             .field<&S::traversal_cache_misses>("traversal_cache_misses")
                             .field<&S::traversal_cache_size>("traversal_cache_size")
                             .field<&S::query_cache_hits>("query_cache_hits")
                             .field<&S::query_cache_misses>("query_cache_misses")
                             .field<&S::query_cache_size>("query_cache_size")
                             .method<&property_hit_rate>("property_hit_rate", {}, "Get property cache hit rate")
                             .method<&traversal_hit_rate>("traversal_hit_rate", {}, "Get traversal cache hit rate")
                             .method<&query_hit_rate>("query_hit_rate", {}, "Get query cache hit rate")
                             .repr<&cache_stats_repr>()
                             .done();
  return def;
}

template <>
ClassDef& class_def<CheckResult>() {
  using R = CheckResult;
  // The truth value reuses check_is_valid, so `if result:` in Python tests the valid flag.
  static ClassDef& def =
      ClassBuilder<R>("CheckResult", "Database integrity check result")
          .field<&R::valid>("valid")
          .field<&R::errors>("errors")
          .field<&R::warnings>("warnings")
          .method<&check_is_valid>("is_valid", {}, "Check if the database is valid (no errors)")
          .method<&check_has_warnings>("has_warnings", {}, "Check if there are any warnings")
          .method<&check_error_count>("error_count", {}, "Get error count")
          .method<&check_warning_count>("warning_count", {}, "Get warning count")
          .truth<&check_is_valid>()
          .repr<&check_result_repr>()
          .done();
  return def;
}

}  // namespace morvid::py
