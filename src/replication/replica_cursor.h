// The replica cursor: how far a replica has applied its source's replication
// log, and its error state, mirrored in "replica-cursor.json" in the
// replica's own sidecar directory. The replica's database holds the position
// too, committed with the data it names (replica_batch.h); where it does,
// the database's wins, and the file's position is for builds that predate
// it and for databases written by them.
//
// File: one compact JSON object, keys in this order:
//   {"applied_epoch":1,"applied_log_index":42,"last_error":null,
//    "needs_reseed":false,"transient_missing_attempts":0,
//    "transient_missing_epoch":0,"transient_missing_log_index":0}
// On reading every key is optional (its default applies), unknown keys are
// skipped, a key given twice, a value of the wrong type or out of its range,
// and anything but white space after the object are errors; so is an object
// whose keys are all unknown: another document (the primary's manifest
// through a link, say) is no cursor at position 0.
//
// Two more keys follow, written only while they hold something:
//   "pending_epoch", "pending_log_index", "pending_txid": a batch of commits
//     the replica is committing in its own transaction pending_txid, as
//     builds before the position was kept in the database wrote it before
//     that transaction committed: at the next open the batch counts as
//     applied exactly when the replica's database holds that transaction
//     (see replica_batch.h).
//   "bootstrap_unfinished": true while a snapshot bootstrap is writing the
//     replica in several transactions; a replica found so needs a reseed.
//
// Every change but adopt() is written to a temporary file, flushed, renamed
// over the cursor file and the directory flushed, before it is installed in
// memory: a failed write leaves both the file and the in-memory cursor as
// they were.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "replication/log_position.h"
#include "util/error.h"

namespace morvid {

// The consecutive missing-frame failures at one position after which a
// replica is declared in need of a reseed.
inline constexpr uint32_t kMissingFrameLimit = 8;

// Commits being applied in the replica's transaction `txid`, up to `to`.
struct PendingBatch {
  LogPosition to;
  uint64_t txid = 0;
  friend bool operator==(const PendingBatch&, const PendingBatch&) = default;
};

struct ReplicaCursorState {
  uint64_t applied_epoch = 0;
  uint64_t applied_log_index = 0;
  std::optional<std::string> last_error;
  bool needs_reseed = false;
  uint32_t transient_missing_attempts = 0;
  uint64_t transient_missing_epoch = 0;
  uint64_t transient_missing_log_index = 0;
  std::optional<PendingBatch> pending;
  bool bootstrap_unfinished = false;

  friend bool operator==(const ReplicaCursorState&, const ReplicaCursorState&) = default;
};

std::string encode_replica_cursor(const ReplicaCursorState& state);
// Fails with Serialization "decode replica cursor state failed: {}".
Result<ReplicaCursorState> decode_replica_cursor(std::string_view text);

// Absent only when the file does not exist; any other failure to read it
// (a FIFO, a directory) is an Io error naming the file (read_side_file), a
// malformed file the decode error followed by the file's path and what to do
// about it.
Result<std::optional<ReplicaCursorState>> read_replica_cursor_file(const std::string& path);
Status write_replica_cursor_file(const std::string& path, const ReplicaCursorState& state);

// The cursor of one open replica: the state behind its mutex, and every
// change of it, each written before it is installed. The mutex is held
// through the write and never while anything else waits.
class ReplicaCursor {
 public:
  ReplicaCursor(std::string path, ReplicaCursorState state) : path_(std::move(path)), state_(std::move(state)) {}

  const std::string& path() const { return path_; }
  ReplicaCursorState copy() const;
  LogPosition applied() const;

  // Moves the applied position forward (an equal one is accepted) and returns
  // the cursor to the healthy state. A position before the applied one fails
  // with Invalid replication "attempted to move replica cursor backwards:
  // {}:{} -> {}:{}" and writes nothing, unless `may_go_back` (a reseed of a
  // replica that applied frames its primary lost).
  Status advance(LogPosition to, bool may_go_back = false);
  // How builds before the position was kept in the database named a batch
  // (the settling of such files at open is tested with them).
  // Records, before the replica's transaction `txid` commits, that it brings
  // the replica to `to`. The in-memory position does not move.
  Status begin_batch(PendingBatch batch);
  // The batch's transaction committed: the position is `to` from now on, in
  // memory even when the file cannot be written (the file then still names
  // the batch, which the next open counts as applied).
  Status finish_batch(LogPosition to);
  // The position moved with commits the replica's database holds (it was
  // logged in the transaction that applied them): moved in memory only, and
  // any batch the file names is forgotten. The file is rewritten with the
  // next change of the error state or by write_if_behind.
  void adopt(LogPosition to);
  // Writes the state when the file's position lags the one in memory.
  Status write_if_behind();
  // Settles a batch found in the file at open: applied or not.
  Status settle_batch(bool applied);
  // Marks a snapshot bootstrap that writes the replica in several
  // transactions; while marked, catch-up refuses to run and the replica
  // needs a reseed.
  Status mark_bootstrap();
  // Records a failure: last_error := text; needs_reseed := flag, or kept
  // when already set (only a success clears it). The applied position kept.
  // The missing-frame bookkeeping is reset, unless kept: a catch-up whose
  // retries ran out keeps it, so that a hole that persists from call to call
  // still reaches the reseed.
  Status record_error(std::string text, bool needs_reseed, bool keep_missing_count = false);
  // Back to the healthy state; writes nothing when already healthy.
  Status clear_error();
  // Counts one more failure for frames missing after `applied` (the
  // replica's position; the count is kept for the epoch applied and the next
  // log index needed): the count restarts at 1 for another position;
  // below kMissingFrameLimit the failure is recorded as transient, at the
  // limit the replica needs a reseed (a reseed already needed stays needed).
  // Returns the Invalid replication error
  // that ends the attempt (or the write's error, with nothing installed).
  DbError record_missing_frames(LogPosition applied, std::string_view detail);

 private:
  Status install(ReplicaCursorState next);  // with mutex_ held

  const std::string path_;
  mutable std::mutex mutex_;
  ReplicaCursorState state_;
  bool file_behind_ = false;  // adopt() moved the position since the last write
};

}  // namespace morvid
