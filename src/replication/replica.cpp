/*
 * Builds and runs the replica side of replication. open validates the source paths and creates the
 * local sidecar. It loads the cursor from "replica-cursor.json" and derives the replica id under
 * which progress is written into the source sidecar. persist_cursor writes the local cursor first
 * and the source's progress file second. A progress failure other than an interrupted wait is
 * stored in the cursor's last_error and does not fail the call. claim_sidecar holds an OS lock on
 * "replica.lock" for the runtime's life, and status reports a consistent copy of the cursor state.
 */
#include "replication/replica.h"

#include <cerrno>
#include <filesystem>

#include "platform/blocking_region.h"
#include "platform/fs.h"
#include "replication/replica_progress.h"
#include "replication/sidecar_files.h"

namespace morvid {
Result<std::unique_ptr<ReplicaReplication>> ReplicaReplication::open(const ReplicaOptions& o) {
  // The source database is checked before anything is created, so a refused
  // open leaves no trace.
  if (!o.source_db_path) return invalid_replication("replica source db path is not configured");
  const std::string& source = *o.source_db_path;
  auto info = stat_path(source);
  if (!info) return invalid_replication("replica source db path does not exist: " + source);
  if (info->is_directory) return invalid_replication("replica source db path must be a file: " + source);
  // The check is on locations, so two spellings of one file are still refused.
  if (same_location(o.db_path, source)) {
    return invalid_replication("replica source db path must differ from replica db path");
  }

  std::unique_ptr<ReplicaReplication> r(new ReplicaReplication());
  r->sidecar_path_ = o.sidecar_path.value_or(default_sidecar_path(o.db_path));
  // The local sidecar and cursor are made before the source sidecar is checked, so a refusal below
  // returns after the directory exists.
  MORVID_TRY(create_directories(r->sidecar_path_));
  // This canonical path names the replica's entry in the source's progress file.
  r->replica_id_ = normalize_path(r->sidecar_path_);
  const std::string cursor_path = (std::filesystem::path(r->sidecar_path_) / "replica-cursor.json").string();
  // A read error ends open; a cursor file that is absent starts from a default state.
  const std::optional<ReplicaCursorState> loaded = MORVID_TRY(read_replica_cursor_file(cursor_path));
  r->cursor_ = std::make_unique<ReplicaCursor>(cursor_path, loaded.value_or(ReplicaCursorState{}));

  const std::string source_sidecar = o.source_sidecar_path.value_or(default_sidecar_path(source));
  // Only an existing non-directory is refused; a failed stat means the source sidecar does not
  // exist yet, which is accepted.
  if (auto s = stat_path(source_sidecar); s && !s->is_directory) {
    return invalid_replication("replica source sidecar path must be a directory: " + source_sidecar);
  }
  if (same_location(source_sidecar, r->sidecar_path_)) {
    return invalid_replication("replica source sidecar path must differ from local sidecar path");
  }
  r->source_db_path_ = source;
  r->source_sidecar_path_ = source_sidecar;
  return r;
}

bool ReplicaReplication::wait_catch_ups_over(BlockingRegion& region) {
  // The turn is read again after each wake, since another catch-up may have taken it before this
  // thread ran.
  for (uint32_t held = catch_up_turn.load(); held != 0; held = catch_up_turn.load()) {
    if (!region.wait_word_change(catch_up_turn, held)) return false;
  }
  return true;
}

Status ReplicaReplication::persist_cursor(LogPosition to, bool may_go_back) {
  // If the local cursor cannot advance, the source's progress file is left untouched.
  MORVID_TRY(cursor_->advance(to, may_go_back));
  Status recorded = update_replica_progress(source_sidecar_path_, replica_id_, to.epoch, to.log_index);
  // An interrupted wait is returned even though the local cursor has already moved.
  if (recorded || is_interrupted_wait_error(recorded.error())) return recorded;
  // The primary reads progress only to keep the segments a replica still
  // needs and to report its lag: the position stands, and the failure is
  // kept where the status shows it.
  (void)cursor_->record_error(progress_not_updated(to, recorded.error()), false);
  return {};
}

std::string ReplicaReplication::progress_not_updated(LogPosition to, const DbError& e) const {
  return "replica progress file " + (std::filesystem::path(source_sidecar_path_) / "replica-progress.json").string() +
         " was not updated to " + std::to_string(to.epoch) + ":" + std::to_string(to.log_index) + ": " + e.message();
}

Status ReplicaReplication::claim_sidecar() {
  const std::string path = (std::filesystem::path(sidecar_path_) / "replica.lock").string();
  auto opened = File::open(path, OpenMode::CreateOrOpen);
  if (!opened) return fail(DbError::io(path + ": " + opened.error().text()));
  Status locked = opened->lock(0, 0, LockWait::Fail);
  if (!locked) {
    // Both codes are taken as another holder of the lock; any other failure is an Io error naming
    // the file.
    if (locked.error().os_code() == EAGAIN || locked.error().os_code() == EACCES) {
      return fail(DbError::Kind::LockFailed, "replica sidecar is in use by another replica database: " + sidecar_path_);
    }
    return fail(DbError::io(path + ": " + locked.error().text()));
  }
  // The open file is kept so the lock lasts as long as the runtime; on failure sidecar_lock_ stays
  // empty.
  sidecar_lock_ = std::move(*opened);
  return {};
}

ReplicaReplicationStatus ReplicaReplication::status() const {
  // One copy taken under the cursor's mutex keeps the epoch, index, error and reseed flag
  // consistent with each other.
  const ReplicaCursorState s = cursor_->copy();
  ReplicaReplicationStatus out;
  out.source_db_path = source_db_path_;
  out.source_sidecar_path = source_sidecar_path_;
  out.applied_epoch = s.applied_epoch;
  out.applied_log_index = s.applied_log_index;
  out.last_error = s.last_error;
  out.needs_reseed = s.needs_reseed;
  return out;
}

}  // namespace morvid
