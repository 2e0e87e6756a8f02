// "replica-progress.json" in a primary's sidecar: how far each replica has
// applied the log. Replicas (usually other processes) and the primary both
// write it, so every read and change happens under an exclusive lock on
// "replica-progress.lock" beside it. The file is
//   {"version":1,"replicas":{"<replica_id>":{"epoch":E,"applied_log_index":I},...}}
// written compactly and replaced atomically.
//
// Holders keep the lock for one read and write of that small file, so a
// wait for it is bounded: a lock still held after kProgressLockWait belongs
// to a process that hangs (or holds it on purpose), and waiting on would
// hang the caller too. The wait lets other threads of the program run and
// ends when a signal handler raises (Ctrl-C); it runs the program's signal
// handlers, so it is begun with no lock of ours held: a primary takes the
// progress lock before its sidecar mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "platform/file.h"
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
// replica progress envelope: {} in {path}" for a malformed file;
// VersionMismatch for another version.
Result<ReplicaProgressMap> read_replica_progress_file(const std::string& path);
Status write_replica_progress_file(const std::string& path, const ReplicaProgressMap& replicas);

inline constexpr std::chrono::seconds kProgressLockWait{5};

// The progress lock of a sidecar directory (created when missing), held
// until the object goes. Taking it fails with LockFailed "replica progress
// lock is held by another process: {path}" once kProgressLockWait has
// passed, with interrupted_wait_error() when a signal handler raised.
class ReplicaProgressLock {
 public:
  static Result<ReplicaProgressLock> take(const std::string& sidecar);

  Result<ReplicaProgressMap> load() const;
  // Sets one replica's entry, replacing any earlier one without comparing; a
  // file that cannot be read is left as it is.
  Status update(const std::string& replica_id, uint64_t epoch, uint64_t applied_log_index) const;
  // Empties the file: rewrites it unless it reads as holding no replica (a
  // file that cannot be read is replaced).
  Status clear() const;
  // Lets go of the lock; a failure to do so is the result.
  Status release();

 private:
  ReplicaProgressLock(std::string file, File lock) : file_(std::move(file)), lock_(std::move(lock)) {}

  std::string file_;  // "replica-progress.json"
  File lock_;
};

// One operation each under the lock, taken and released around it.
Result<ReplicaProgressMap> load_replica_progress(const std::string& sidecar);
// The same, for a caller that must not be kept waiting by another process:
// a lock still held after kProgressLockWait (a replica process stopped while
// it held it) is gone without, and the file read as it stands, which its
// whole replacement keeps whole.
Result<ReplicaProgressMap> load_replica_progress_or_unlocked(const std::string& sidecar);
Status update_replica_progress(const std::string& sidecar, const std::string& replica_id, uint64_t epoch,
                               uint64_t applied_log_index);
Status clear_replica_progress(const std::string& sidecar);

}  // namespace morvid
