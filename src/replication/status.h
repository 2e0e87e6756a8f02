// The replication role of an open database and a copy of its runtime's
// status: what the metrics, the token wait and the exports read. A copy is
// taken under the runtime's own lock and owns its data, so the caller may
// keep it without holding any lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/commit_token.h"
#include "core/db/options.h"

namespace morvid {

class Engine;

// "disabled", "primary" or "replica".
std::string_view role_name(ReplicationRole role);

// One replica known to a primary. Holds no lag: the lag is the difference to
// the primary's head log index, which the metrics compute.
struct ReplicaLag {
  std::string replica_id;
  uint64_t epoch = 0;
  uint64_t applied_log_index = 0;
};

struct PrimaryReplicationStatus {
  uint64_t epoch = 0;
  uint64_t head_log_index = 0;
  uint64_t retained_floor = 0;
  std::string sidecar_path;  // as the file system names it (not necessarily UTF-8)
  std::optional<CommitToken> last_token;  // of the last successful append since open
  uint64_t append_attempts = 0;
  uint64_t append_failures = 0;
  uint64_t append_successes = 0;
  std::vector<ReplicaLag> replica_lags;  // sorted by replica_id, byte order
};

struct ReplicaReplicationStatus {
  std::optional<std::string> source_db_path;
  std::optional<std::string> source_sidecar_path;
  uint64_t applied_epoch = 0;
  uint64_t applied_log_index = 0;
  std::optional<std::string> last_error;
  bool needs_reseed = false;
};

// The role and, for a primary or a replica, its runtime's status; at most one
// of the two is present, and neither for a database without replication.
struct ReplicationStatus {
  ReplicationRole role = ReplicationRole::Disabled;
  std::optional<PrimaryReplicationStatus> primary;
  std::optional<ReplicaReplicationStatus> replica;
};

// Asks the engine for its runtime; takes only that runtime's own lock.
ReplicationStatus replication_status(const Engine& engine);

}  // namespace morvid
