// "replica-progress.json" in a primary's sidecar: how far each replica has
// applied the log. Replicas (usually other processes) and the primary both
// write it, so every read and change happens under an exclusive lock on
// "replica-progress.lock" beside it, waiting for the holder. The file is
//   {"version":1,"replicas":{"<replica_id>":{"epoch":E,"applied_log_index":I},...}}
// written compactly and replaced atomically.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "util/error.h"

namespace morvid {

struct ReplicaProgress {
  uint64_t epoch = 0;
  uint64_t applied_log_index = 0;
  bool operator==(const ReplicaProgress&) const = default;
};

using ReplicaProgressMap = std::map<std::string, ReplicaProgress>;

inline constexpr uint32_t kReplicaProgressVersion = 1;

// An absent file (only "not found") is an empty map; Serialization "decode
// replica progress envelope: {}" for a malformed file; VersionMismatch for
// another version.
Result<ReplicaProgressMap> read_replica_progress_file(const std::string& path);
Status write_replica_progress_file(const std::string& path, const ReplicaProgressMap& replicas);

// The locked operations on a sidecar directory (created when missing).
Result<ReplicaProgressMap> load_replica_progress(const std::string& sidecar);
// Sets one replica's entry, replacing any earlier one without comparing; a
// file that cannot be read is left as it is.
Status update_replica_progress(const std::string& sidecar, const std::string& replica_id, uint64_t epoch,
                               uint64_t applied_log_index);
// Empties the file without reading it.
Status clear_replica_progress(const std::string& sidecar);

}  // namespace morvid
