// A short list of checks against an open database: the size of the
// in-memory delta, the hit ratio of the caches, and whether it can write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvid {

class Engine;
struct CacheStats;
struct WriteFailure;

struct HealthCheckEntry {
  std::string name;  // "database_open", "delta_size", "cache_efficiency", "write_access"
  bool passed = false;
  std::string message;
};

struct HealthCheckResult {
  bool healthy = true;  // every entry passed
  std::vector<HealthCheckEntry> checks;  // in the order the checks ran
};

// Only reads: the counts of one published delta (the delta lock held only to
// take it; the nodes with added edges counted in its edge runs, not under
// the lock), then the cache lock (read, released at once). A delta of 100000
// entries or more, and a cache hit ratio of 0.5 or
// below over at least 100 lookups, fail their checks. "write_access" passes
// for a read-only database, fails while a writable one refuses writes or its
// last write commit failed writing, and is left out otherwise.
HealthCheckResult run_health_checks(Engine& engine);

// The two checks that can fail. The delta size counts the entries of the
// created, deleted and modified node maps and of the two added-edge maps;
// the hit ratio is over the property and traversal layers (1.0 without
// lookups; the query and key caches are not judged).
HealthCheckEntry delta_size_check(uint64_t delta_size);
HealthCheckEntry cache_efficiency_check(const CacheStats& stats);
// The failed "write_access" entry: why writes fail, and that a reopen is the
// way back.
HealthCheckEntry write_access_failed_check(const WriteFailure& failure);

}  // namespace morvid
