// The database object itself, its accessors and its close.
#include "core/single_file/db.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/db/db_state.h"
#include "core/maintenance/auto_checkpoint.h"
#include "core/mvcc/mvcc_manager.h"
#include "core/tx/tx_access.h"

namespace morvid {
namespace {

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "inf" : "-inf";
}

// Page 0's record of the replication epochs with `e` added.
struct EpochFields {
  uint64_t reached = 0;
  uint32_t flags = 0;
};
EpochFields with_epochs(const DbHeader& h, const SingleFileDB::PrimaryEpochs& e) {
  return {std::max(h.primary_epoch_reached, e.reached), h.primary_epoch_flags | (e.history_cut ? kEpochHistoryCut : 0)};
}

// A change of page 0's replication fields: the epochs reached, or the
// snapshot's primary position.
struct ReplicationFields {
  std::optional<SingleFileDB::PrimaryEpochs> epochs;
  std::optional<CommitToken> position;
};

bool records_already(const DbHeader& h, const ReplicationFields& change) {
  if (change.epochs) {
    const EpochFields f = with_epochs(h, *change.epochs);
    return f.reached == h.primary_epoch_reached && f.flags == h.primary_epoch_flags;
  }
  return h.primary_epoch == change.position->epoch && h.primary_log_index == change.position->log_index;
}

// Writes and syncs the cached log pages, then writes the header pointing at
// them and flushes again. With a `change`, page 0 records it as well
// (unless it records as much already: then nothing is written), a change of
// its own.
Status write_log_and_header(DbState& db, std::optional<ReplicationFields> change = std::nullopt) {
  std::lock_guard pager(db.file.pager_mutex);
  std::lock_guard log(db.file.log_mutex);
  if (change) {
    std::shared_lock header(db.file.header_mutex);
    if (records_already(db.file.header, *change)) return {};
  }
  // The log is synced before the header that says so; when nothing was
  // logged since the last sync (an idle database at sync full) that sync
  // would force nothing.
  if (!db.file.wal.all_synced()) {
    MORVID_TRY(db.file.wal.flush_pages(db.file.pager));
    MORVID_TRY(db.file.pager.flush());
    db.file.wal.note_synced();
  }
  {
    std::unique_lock header(db.file.header_mutex);
    DbHeader h = db.file.header;
    const uint64_t next_node = db.next_node_id.load();
    h.max_node_id = next_node == 0 ? 0 : next_node - 1;
    h.next_txid = db.txs.next_tx_id.load();
    if (!change) return publish_staged_header(header_target(db.file), h, &db.file.wal, HeaderSync::WriteAndFlush);
    if (change->epochs) {
      const EpochFields f = with_epochs(h, *change->epochs);
      h.primary_epoch_reached = f.reached;
      h.primary_epoch_flags = f.flags;
    } else {
      h.primary_epoch = change->position->epoch;
      h.primary_log_index = change->position->log_index;
    }
    return publish_header(header_target(db.file), h, &db.file.wal, HeaderSync::WriteAndFlush);
  }
}

// In a process forked from the one that opened the database, releasing it
// releases memory only: the file's lock and log are the parent's (closing
// the child's descriptor leaves the lock, shared with the parent, held), and
// nothing here may wait for a thread the child does not have. The MVCC
// manager is left as it is: its collector thread was not forked, and its
// mutexes and condition variable may be held or waited on by threads that
// are gone.
void release_inherited(DbState& db) {
  db.closed.store(true);
  if (db.mvcc) (void)new std::shared_ptr<MvccManager>(std::move(db.mvcc));
}

}  // namespace

SingleFileDB::SingleFileDB(std::shared_ptr<DbState> state) : state_(std::move(state)) {}

SingleFileDB::~SingleFileDB() {
  if (!state_) return;
  if (!state_->opened_in_this_process()) {
    release_inherited(*state_);
    return;
  }
  // Other holders of the state (a thread-exit hook mid-rollback) must not
  // keep the collector running past the database object.
  if (state_->mvcc) state_->mvcc->stop();
  state_->log_gate.close_at_once();
  {
    std::lock_guard map(state_->txs.tx_map_mutex);
    state_->closed.store(true);
  }
  cancel_exit_hooks(state_->txs);
}

const std::string& SingleFileDB::path() const { return state_->path; }
Result<PathInfo> SingleFileDB::file_identity() const { return stat_handle(state_->file.pager.file().fd()); }
Result<File> SingleFileDB::open_file_for_reading() const { return state_->file.pager.file().open_for_mapping(); }
bool SingleFileDB::read_only() const { return state_->read_only(); }
bool SingleFileDB::opened_in_this_process() const { return state_->opened_in_this_process(); }
const SingleFileOpenOptions& SingleFileDB::options() const { return state_->options; }
bool SingleFileDB::wal_used_at_least(double fraction) const { return should_checkpoint(state_->file, fraction); }

Status SingleFileDB::record_primary_epochs(PrimaryEpochs e) {
  DbState& db = *state_;
  if (db.read_only()) return fail(DbError::Kind::ReadOnly);
  if (db.file.writes_refused.load()) return fail(writes_refused_error());
  // Page 0 never holds an epoch its own open would refuse.
  if (e.reached > kMaxReplicationEpoch) {
    return fail(DbError::Kind::InvalidReplication, beyond_last_epoch("epoch " + std::to_string(e.reached)));
  }
  return write_log_and_header(db, ReplicationFields{e, std::nullopt});
}

Status SingleFileDB::record_primary_position(CommitToken p) {
  DbState& db = *state_;
  if (db.read_only()) return fail(DbError::Kind::ReadOnly);
  if (db.file.writes_refused.load()) return fail(writes_refused_error());
  // A position the open would take for damage is none the log can name.
  if (p.epoch == 0 || p.epoch > kMaxReplicationEpoch) {
    return fail(DbError::Kind::Internal, "no primary position at epoch " + std::to_string(p.epoch));
  }
  return write_log_and_header(db, ReplicationFields{std::nullopt, p});
}

SingleFileDB::PrimaryEpochs SingleFileDB::primary_epochs() const {
  std::shared_lock header(state_->file.header_mutex);
  const DbHeader& h = state_->file.header;
  return {h.primary_epoch_reached, (h.primary_epoch_flags & kEpochHistoryCut) != 0};
}

Status SingleFileDB::close(std::unique_ptr<SingleFileDB> owner, std::optional<double> checkpoint_threshold) {
  DbState& db = *owner->state_;
  if (!db.opened_in_this_process()) {
    owner.reset();
    return fail(DbError::Kind::Internal, "the database was opened by another process; only its memory was released");
  }
  // An argument or checkpoint failure is reported only after the committed
  // data is written: a bad argument must not lose it.
  std::optional<DbError> first_error;
  if (checkpoint_threshold) {
    const double t = *checkpoint_threshold;
    if (!std::isfinite(t)) {
      first_error = DbError::make(DbError::Kind::InvalidQuery, "invalid close checkpoint threshold: " + float_text(t));
    } else if (!db.read_only() && should_checkpoint(db.file, std::clamp(t, 0.0, 1.0))) {
      if (auto st = checkpoint_single_file(db); !st) first_error = st.error();
    }
  }
  // Calls under way on other threads (a program without a lock of its own
  // around them) finish first; those that come later find it closed.
  db.log_gate.close();
  {
    std::lock_guard map(db.txs.tx_map_mutex);
    db.closed.store(true);
  }
  cancel_exit_hooks(db.txs);
  if (db.mvcc) db.mvcc->stop();
  // A read-only database writes nothing: it may be another process's live file.
  if (!db.read_only()) {
    if (auto st = write_log_and_header(db); !st && !first_error) first_error = st.error();
    std::lock_guard pager(db.file.pager_mutex);
    (void)unlock_database_writer(db.file.pager.file());
  }
  owner.reset();
  if (first_error) return fail(std::move(*first_error));
  return {};
}

}  // namespace morvid
