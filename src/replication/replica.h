// The runtime of a database opened as a replication replica: an ordinary
// database file of its own that follows a source primary by reading the
// primary's sidecar directory and database file directly. It holds the paths
// of both sides, the replica's identity, its cursor ("replica-cursor.json" in
// its own sidecar directory) and the read hint of catch-up.
//
// Locks: the cursor's mutex (replica_cursor.h) is held only for a change or
// a copy and is released before the source's "replica-progress.lock" is
// waited for; the hint mutex is separate and held while catch-up scans
// segments.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/blocking_region.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "replication/manifest.h"
#include "replication/replica_cursor.h"
#include "replication/status.h"
#include "util/error.h"

namespace morvid {

struct ReplicaOptions {
  std::string db_path;
  std::optional<std::string> sidecar_path;         // default: beside the database file
  std::optional<std::string> source_db_path;       // required
  std::optional<std::string> source_sidecar_path;  // default: beside the source file
};

// Where the last catch-up stopped reading: the byte just after the last frame
// read from a segment, and the log index after that frame. Memory only.
struct ReplicaReadHint {
  uint64_t epoch = 0;
  uint64_t segment_id = 0;
  uint64_t offset = 0;
  uint64_t next_log_index = 0;
};

class ReplicaReplication {
 public:
  // Creates the replica's sidecar directory, loads its cursor (absent only
  // when the file does not exist; open writes no cursor) and checks the
  // source paths (Invalid replication, paths shown as configured):
  //   "replica source db path is not configured"
  //   "replica source db path does not exist: {}"
  //   "replica source db path must be a file: {}"
  //   "replica source db path must differ from replica db path"
  //   "replica source sidecar path must be a directory: {}"
  //   "replica source sidecar path must differ from local sidecar path"
  // A source sidecar that does not exist yet is accepted, not created.
  static Result<std::unique_ptr<ReplicaReplication>> open(const ReplicaOptions& options);

  const std::string& sidecar_path() const { return sidecar_path_; }
  const std::string& replica_id() const { return replica_id_; }
  const std::string& source_db_path() const { return source_db_path_; }
  const std::string& source_sidecar_path() const { return source_sidecar_path_; }

  ReplicaCursor& cursor() { return *cursor_; }
  const ReplicaCursor& cursor() const { return *cursor_; }

  // Moves the cursor forward, then records the position in the source's
  // "replica-progress.json" under replica_id. Progress is advice to the
  // primary: a failure to record it (a lock held by a stopped process, a
  // damaged file) is kept in last_error (progress_not_updated) and the call
  // succeeds; only Ctrl-C during the wait for the lock is returned.
  // `may_go_back` as for ReplicaCursor::advance.
  Status persist_cursor(LogPosition to, bool may_go_back = false);
  // The last_error of a position not recorded in the progress file.
  std::string progress_not_updated(LogPosition to, const DbError& e) const;

  // Makes this replica the one that writes its sidecar: an exclusive lock on
  // "replica.lock" there, held until the runtime goes, so that two replica
  // databases configured with one sidecar (in one process or two) never
  // share a cursor file. Taken without waiting; held elsewhere: LockFailed
  // "replica sidecar is in use by another replica database: {sidecar}".
  // A read-only replica writes nothing there and takes no lock.
  Status claim_sidecar();

  ReplicaReplicationStatus status() const;

  // The read hint, for catch-up; lock hint_mutex around every use.
  std::mutex hint_mutex;
  std::optional<ReplicaReadHint> read_hint;
  // The segment file catch-up read last, kept open for the next call, which
  // reads on through it while the path still names that file (same device
  // and inode: a segment the primary replaced is opened again). Guarded by
  // hint_mutex.
  struct OpenSegment {
    uint64_t segment_id = 0;
    PathInfo identity;
    File file;
  };
  std::optional<OpenSegment> open_segment;
  // The source's manifest as catch-up read it last, with the file it came
  // from kept open: the primary replaces the manifest whole (a new file
  // renamed over it), so while its path still names that same file, with
  // the same size and time of change, the manifest is the one read. Guarded
  // by hint_mutex.
  struct KeptManifest {
    PathInfo identity;
    File file;
    ReplicationManifest manifest;
  };
  std::optional<KeptManifest> source_manifest;

  // True while a snapshot bootstrap copies into this replica. The copy lets
  // other threads run, so another thread's bootstrap or catch-up of the same
  // replica is refused at once instead of writing beside it.
  std::atomic<bool> bootstrap_running{false};
  // 1 while a catch-up applies to this replica (catch_up.cpp). A catch-up
  // lets other threads run too: another thread's catch-up waits for its
  // turn, and a bootstrap for the catch-up under way to end.
  std::atomic<uint32_t> catch_up_turn{0};
  // Waits until no catch-up is under way (after bootstrap_running was set,
  // none begins); false when Ctrl-C ends the wait.
  bool wait_catch_ups_over(BlockingRegion& region);

  // When catch-up last wrote the source's progress file (monotonic_ns), and
  // whether commits applied since are missing from it.
  std::atomic<uint64_t> progress_written_ns{0};
  std::atomic<bool> progress_owed{false};

 private:
  ReplicaReplication() = default;

  std::string sidecar_path_;
  std::string replica_id_;  // the sidecar's canonical path: the progress entry's name
  std::string source_db_path_;
  std::string source_sidecar_path_;
  std::unique_ptr<ReplicaCursor> cursor_;
  std::optional<File> sidecar_lock_;
};

}  // namespace morvid
