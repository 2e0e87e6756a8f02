#include "core/maintenance/background_checkpoint.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "core/db/log_gate.h"
#include "core/maintenance/auto_checkpoint.h"
#include "core/maintenance/checkpoint.h"
#include "platform/blocking_region.h"

namespace morvid {
namespace {

void set_state(DbState& db, CheckpointState state) {
  std::lock_guard lock(db.checkpoints.checkpoint_mutex);
  db.checkpoints.checkpoint_state = state;
}

// Sets the state back to idle however the checkpoint ends.
struct IdleOnExit {
  DbState& db;
  ~IdleOnExit() { set_state(db, CheckpointState::Idle); }
};

// First phase, under pager, log and header (write): new records go to the
// secondary area, and page 0 says so.
Status redirect_log_locked(DbState& db) {
  MORVID_TRY(db.file.wal.flush_pages(db.file.pager));
  db.file.group_unflushed_from.reset();
  if (!db.file.wal.secondary_active) {
    db.file.wal.secondary_active = true;
    db.file.wal.head = db.file.wal.secondary_head;
  }
  DbHeader h = db.file.header;
  h.primary_head = db.file.wal.primary_head;
  h.secondary_head = db.file.wal.secondary_head;
  h.secondary_active = 1;
  h.background_checkpoint = 1;
  return publish_header(header_target(db.file), h, nullptr, HeaderSync::WriteAndFlush);
}

// Moves what reached the secondary area behind the primary area's records.
// When they do not fit, the log stays redirected (page 0 keeps saying so,
// and the next open moves them) and writes are refused.
Status return_secondary_records_locked(DbState& db) {
  WalBuffer& wal = db.file.wal;
  if (!wal.secondary_active) return {};
  const Bytes frames = MORVID_TRY(wal.area_frames(WalArea::Secondary, db.file.pager));
  wal.secondary_active = false;
  wal.head = wal.primary_head;
  if (auto st = wal.append_frames(frames, db.file.pager); !st) {
    wal.secondary_active = true;
    wal.head = wal.secondary_head;
    db.file.writes_refused.store(true);
    return st;
  }
  wal.secondary_head = wal.secondary_start;
  return {};
}

// Undoes the first phase, under pager, log and header (write). Failures to
// write page 0 are reported on standard error: the open repairs a page 0
// that still carries the flags.
void undo_redirect_locked(DbState& db) {
  if (!return_secondary_records_locked(db)) return;
  Status written = db.file.wal.flush_pages(db.file.pager);
  DbHeader h = db.file.header;
  h.background_checkpoint = 0;
  if (written) written = publish_header(header_target(db.file), h, &db.file.wal, HeaderSync::Write);
  if (!written) {
    std::fprintf(stderr, "Warning: Failed to write checkpoint header during recovery: %s\n",
                 written.error().message().c_str());
  }
  // Synced apart so that each failure gets its own warning; page 0 may then
  // be lost, so nothing more is written until a reopen.
  if (auto synced = db.file.pager.flush(); !synced) {
    db.file.writes_refused.store(true);
    std::fprintf(stderr, "Warning: Failed to sync checkpoint header during recovery: %s\n",
                 synced.error().message().c_str());
  }
}

void undo_redirect(DbState& db) {
  std::lock_guard pager(db.file.pager_mutex);
  std::lock_guard log(db.file.log_mutex);
  std::unique_lock header(db.file.header_mutex);
  undo_redirect_locked(db);
}

}  // namespace

Status background_checkpoint(DbState& db, OpenTransactions open) {
  if (db.read_only()) return fail(DbError::Kind::ReadOnly);
  // Held alone, as every checkpoint (checkpoint.h); so nothing reaches the
  // secondary area while the log is redirected.
  ExclusivePass pass(db.log_gate);
  MORVID_TRY(pass.enter());
  {
    std::lock_guard lock(db.checkpoints.checkpoint_mutex);
    if (db.checkpoints.checkpoint_state != CheckpointState::Idle) return {};
    db.checkpoints.checkpoint_state = CheckpointState::Running;
  }
  IdleOnExit idle{db};
  std::lock_guard run(db.checkpoints.checkpoint_run_mutex);
  MORVID_TRY(refuse_maintenance(db, open));

  WalMark mark;
  {
    std::lock_guard pager(db.file.pager_mutex);
    std::lock_guard log(db.file.log_mutex);
    std::unique_lock header(db.file.header_mutex);
    if (auto st = redirect_log_locked(db); !st) {
      undo_redirect_locked(db);
      return st;
    }
    mark = db.file.wal.mark();
  }

  auto s = write_new_snapshot(db, db.options.checkpoint_compression);
  if (!s) {
    undo_redirect(db);
    return fail(s.error());
  }

  pass_point("checkpoint.written");
  set_state(db, CheckpointState::Finishing);
  std::lock_guard pager(db.file.pager_mutex);
  std::lock_guard log(db.file.log_mutex);
  std::unique_lock header(db.file.header_mutex);
  if (!log_unchanged_since(db.file.wal, mark)) {
    undo_redirect_locked(db);
    return fail(DbError::Kind::TransactionInProgress);
  }
  // Whatever the log holds was in the delta when it was collected.
  Status switched = switch_to_new_snapshot_locked(db, std::move(*s), open);
  // A refused switch changed nothing: new records go back to the primary
  // area, as when the log changed, rather than fill the secondary one.
  if (!switched && switched.error().kind() == DbError::Kind::TransactionInProgress) undo_redirect_locked(db);
  return switched;
}

Status requested_background_checkpoint(DbState& db) {
  MORVID_TRY(refuse_maintenance(db));
  return background_checkpoint(db);
}

Status run_automatic_checkpoint(DbState& db) {
  // Long work: the embedding program's other threads go on meanwhile (a
  // commit runs it holding the runtime's lock, which a region lets go).
  BlockingRegion work;
  // Another thread's checkpoint, once it lets the gate go, has emptied the
  // log.
  ExclusivePass pass(db.log_gate);
  if (!MORVID_TRY(pass.enter_unless_taken())) return {};
  // Open transactions of other threads are carried over: refused, they could
  // keep every automatic checkpoint from running until the log fills.
  return db.options.background_checkpoint
             ? background_checkpoint(db, OpenTransactions::Carry)
             : checkpoint_with_compression(db, db.options.checkpoint_compression, OpenTransactions::Carry);
}

}  // namespace morvid
