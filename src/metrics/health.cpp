/*
 * Runs the health checks of an open database through its engine. It always adds a fixed
 * "database_open" entry and a delta size check built from the delta counts. A cache check is added
 * only when the cache gives stats, and a "write_access" entry depends on read-only mode and any
 * recorded write failure. Each check returns one HealthCheckEntry, which run_health_checks appends
 * in order; it then folds every passed flag into healthy.
 */
#include "metrics/health.h"

#include "core/single_file/db.h"
#include "engine/engine.h"
#include "metrics/number_text.h"

namespace morvid {
namespace {

// The delta check passes only strictly below this count, so a delta of exactly 100000 entries
// fails.
constexpr uint64_t kLargeDelta = 100000;
// Below this many lookups the cache is not judged and the check passes, so a cold cache with 3
// misses in 3 lookups does not fail.
constexpr uint64_t kMinLookupsToJudge = 100;

// Nodes created, deleted and modified, plus the nodes with added edges on
// either side (one entry per node, not per edge).
uint64_t delta_size(const DeltaCounts& d) {
  return d.nodes_created + d.nodes_deleted + d.nodes_modified + d.nodes_with_added_edges;
}

}  // namespace

HealthCheckEntry delta_size_check(uint64_t size) {
  const std::string n = std::to_string(size);
  if (size < kLargeDelta) return {"delta_size", true, "Delta size is reasonable (" + n + " entries)"};
  return {"delta_size", false, "Delta is large (" + n + " entries) - consider checkpointing"};
}

HealthCheckEntry cache_efficiency_check(const CacheStats& s) {
  const uint64_t hits = s.property_cache_hits + s.traversal_cache_hits;
  const uint64_t lookups = hits + s.property_cache_misses + s.traversal_cache_misses;
  // Zero lookups count as a ratio of 1.0. For example, 60 hits in 200 lookups gives 0.3, shown as
  // "30.0", and fails because 200 is at least 100.
  const double ratio = lookups == 0 ? 1.0 : static_cast<double>(hits) / static_cast<double>(lookups);
  const std::string percent = fixed_decimal(ratio * 100.0, 1);
  // A ratio of exactly 0.5 fails once there are at least 100 lookups.
  if (ratio > 0.5 || lookups < kMinLookupsToJudge) {
    return {"cache_efficiency", true, "Cache hit rate: " + percent + "%"};
  }
  return {"cache_efficiency", false, "Low cache hit rate: " + percent + "% - consider adjusting cache size"};
}

HealthCheckEntry write_access_failed_check(const WriteFailure& failure) {
  if (failure.refused) {
    return {"write_access", false, "Writes are refused after a failed write - reopen the database"};
  }
  return {"write_access", false, "Commits are failing (" + failure.error + ") - reopen the database"};
}

HealthCheckResult run_health_checks(Engine& engine) {
  SingleFileDB& db = engine.db();
  HealthCheckResult result;
  result.checks.push_back({"database_open", true, "Database handle is valid"});
  result.checks.push_back(delta_size_check(delta_size(db.delta_counts(true))));
  // Without cache stats, the cache_efficiency entry is left out rather than failed.
  if (const std::optional<CacheStats> cache = engine.cache().stats()) result.checks.push_back(cache_efficiency_check(*cache));
  if (db.read_only()) {
    result.checks.push_back({"write_access", true, "Database is read-only"});
  } else if (const std::optional<WriteFailure> failure = db.write_failure()) {
    result.checks.push_back(write_access_failed_check(*failure));
  }
  // healthy starts true, so the result is healthy exactly when every entry passed.
  for (const HealthCheckEntry& e : result.checks) result.healthy = result.healthy && e.passed;
  return result;
}

}  // namespace morvid
