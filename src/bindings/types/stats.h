// Read-only statistics snapshots of an open database: DbStats (with the
// nested MvccStats), CacheStats and CheckResult. Copies taken at the call;
// they keep no link to the database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/instance.h"

namespace morvid::py {

struct MvccStats {
  int64_t active_transactions = 0;
  int64_t min_active_ts = 0;
  int64_t versions_pruned = 0;
  int64_t gc_runs = 0;
  int64_t last_gc_time = 0;  // ms since the Unix epoch
  int64_t committed_writes_size = 0;
  int64_t committed_writes_pruned = 0;
};
MORVID_PY_CLASS(MvccStats);

struct DbStats {
  int64_t snapshot_gen = 0;
  int64_t snapshot_nodes = 0;
  int64_t snapshot_edges = 0;
  int64_t snapshot_max_node_id = 0;
  int64_t delta_nodes_created = 0;
  int64_t delta_nodes_deleted = 0;
  int64_t delta_edges_added = 0;
  int64_t delta_edges_deleted = 0;
  int64_t wal_segment = 0;
  int64_t wal_bytes = 0;
  bool recommend_compact = false;
  std::optional<MvccStats> mvcc_stats;  // unset without MVCC
  int64_t edge_count = 0;  // counted as count_edges counts; no attribute of its own
};
MORVID_PY_CLASS(DbStats);

// snapshot + delta, in wrapping 64-bit arithmetic.
int64_t db_stats_node_count(const DbStats& s);
// The edges count_edges would count without a transaction.
int64_t db_stats_edge_count(const DbStats& s);

struct CacheStats {
  int64_t property_cache_hits = 0;
  int64_t property_cache_misses = 0;
  int64_t property_cache_size = 0;
  int64_t traversal_cache_hits = 0;
  int64_t traversal_cache_misses = 0;
  int64_t traversal_cache_size = 0;
  int64_t query_cache_hits = 0;
  int64_t query_cache_misses = 0;
  int64_t query_cache_size = 0;
};
MORVID_PY_CLASS(CacheStats);

// hits / (hits + misses), 0.0 without lookups.
double hit_rate(int64_t hits, int64_t misses);

struct CheckResult {
  bool valid = true;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};
MORVID_PY_CLASS(CheckResult);

}  // namespace morvid::py
