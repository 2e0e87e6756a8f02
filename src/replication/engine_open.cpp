#include "replication/engine_open.h"

#include "core/db/engine_hooks.h"
#include "replication/catch_up.h"
#include "replication/held_commits.h"
#include "replication/held_frames.h"
#include "replication/replica_batch.h"

namespace morvid {
namespace {

class PrimaryHooks final : public EngineHooks {
 public:
  explicit PrimaryHooks(std::unique_ptr<PrimaryReplication> primary) : primary_(std::move(primary)) {}

  PrimaryReplication& primary() const { return *primary_; }

  bool allows_group_commit() const override { return false; }
  Status commit_allowed(uint64_t records_len) override { return primary_->check_append(records_len); }
  // Sync full: the frame's sync runs beside the database's flush.
  Status commit_flushing(uint64_t txid, const Bytes& records) override {
    if (!primary_->overlaps_commit_flush()) return {};
    return primary_->begin_commit(txid, records);
  }
  void commit_abandoned(uint64_t txid) override {
    (void)txid;
    primary_->abandon_commit();
  }
  Result<std::optional<CommitToken>> commit_logged(uint64_t txid, Bytes records) override {
    Result<CommitToken> appended =
        primary_->commit_begun() ? primary_->finish_commit() : primary_->append_commit(txid, std::move(records));
    if (!appended) return fail(appended.error());
    return std::optional<CommitToken>(*appended);
  }
  Status log_emptying() override { return primary_->flush_log(); }
  void log_emptied() override { primary_->note_checkpointed(); }
  std::optional<CommitToken> logged_through() const override {
    const std::optional<LogPosition> p = primary_->logged_through();
    if (!p) return std::nullopt;
    return CommitToken{p->epoch, p->log_index};
  }
  Status closed() override { return primary_->close(); }

 private:
  std::unique_ptr<PrimaryReplication> primary_;
};

// A replica's runtime rides on the engine as its hooks: it changes nothing of
// what commits do, it only lives and dies with the database.
class ReplicaHooks final : public EngineHooks {
 public:
  ReplicaHooks(std::unique_ptr<ReplicaReplication> replica, bool read_only)
      : replica_(std::move(replica)), read_only_(read_only) {}
  ReplicaReplication& replica() const { return *replica_; }
  // Nothing reads a replica's commit records: its transactions keep no
  // copy of what they log.
  bool reads_commit_records() const override { return false; }
  // The cursor file names the database's position again, for builds that
  // predate the position in the database; this build goes by the database,
  // so a file that cannot be written fails nothing. A read-only open writes
  // nothing.
  Status closed() override {
    if (!read_only_) (void)replica_->cursor().write_if_behind();
    return {};
  }

 private:
  std::unique_ptr<ReplicaReplication> replica_;
  bool read_only_;
};

// The commits of the database's log that come after the commit of `frame`,
// a frame whose commit the database holds: those after it in commit order
// when the log holds it; every one when the snapshot holds it by its
// position (the log began after it). Every one when no frame is given.
Result<std::vector<LoggedCommit>> commits_after(SingleFileDB& db, const HeldCommits& held,
                                                const std::optional<PrimaryReplication::LastFrame>& frame) {
  if (!frame || !held.logs(*frame)) return db.commits_since(std::nullopt);
  return db.commits_since(frame->txid);
}

// A database behind its log: the indexes past the last frame it holds
// named commits it lost. The next epoch follows that frame, and the commits
// of the database's log after it that have no frame are appended in the new
// epoch (appended in the old one, they would come after frames of lost
// commits, which would then stay in the history). A database whose data
// stand at no position of the history (its snapshot stands on frames the
// history left out, a backup taken on a branch a later restore dropped, or
// the data changed while no log saw them: `off_history`) holds commits no
// frame of the history carries: the next epoch follows none of the history
// (settle_on_new_history).
Status settle_behind(SingleFileDB& db, PrimaryReplication& primary, const HeldCommits& held, bool off_history) {
  primary.note_database_behind(off_history);
  MORVID_TRY(primary.end_lost_tail(true));
  const HeldFrames found = MORVID_TRY(primary.begin_epoch_after_crash(held));
  // With no frame held, nothing tells which commits had frames pruned since.
  if (primary.unknown_data_base() || !found.last_held) return {};
  std::vector<LoggedCommit> missing = MORVID_TRY(commits_after(db, held, found.last_held));
  for (LoggedCommit& c : missing) MORVID_TRY(primary.append_commit(c.txid, std::move(c.records)));
  return {};
}

// After the open began an epoch that follows none of the history: its
// frames carry every commit of the database's log, and page 0 names the
// snapshot by the position the new history begins at, so that the data
// stand on it (the next open finds them there, a bootstrap places replicas
// by it).
Status settle_on_new_history(SingleFileDB& db, PrimaryReplication& primary) {
  const std::optional<LogPosition> base = primary.unknown_data_base();
  if (!base) return {};
  std::vector<LoggedCommit> all = MORVID_TRY(db.commits_since(std::nullopt));
  for (LoggedCommit& c : all) MORVID_TRY(primary.append_commit(c.txid, std::move(c.records)));
  return db.record_primary_position(CommitToken{base->epoch, base->log_index});
}

// Appends the committed transactions of the database's log that come after
// the replication log's last frame (commits_after); all of them when the
// replication log never held a frame. The database's snapshot stands at
// `at`, a position the history holds.
//
// They take back the indexes their frames had, in order: the database holds
// a prefix of the commits in frame order (a frame goes out only after its
// commit was logged, and a checkpoint forces the frames of the commits it
// carries off to stable storage first), so the commits after the last whole
// frame are those of the frames a crash cut off or kept in memory, as far as
// the database kept them. Indexes of a lost tail that no commit takes back
// named commits the database lost, and so may the indexes after the last
// frame of an unclean sync-off stop: the next epoch begins after the commits
// appended again, and their tokens name no commit of it. (Where a tail's
// commits are in the snapshot, their records are gone: their indexes stay a
// hole that replicas before it need a reseed to pass.) A database that does
// not hold the last frame's commit is behind its log (settle_behind).
Status settle_log_after_open(SingleFileDB& db, PrimaryReplication& primary, const HeldCommits& held,
                             LogPosition at) {
  const auto last = primary.recovered_last();
  // A log older than one the database went on with is behind it as well.
  if (last && (!held.holds_frame(*last) || primary.behind_recorded_epoch())) {
    return settle_behind(db, primary, held, primary.leaves_out(at));
  }
  if (primary.behind_recorded_epoch()) primary.note_database_behind(false);
  // With no frame of the history left (retention pruned them, or a start
  // left them out), a database whose snapshot stands where the history
  // begins holds no commit of its log in the history: a restore may have
  // brought back commits whose frames an earlier restore left out.
  const bool history_holds_no_frame = !last && primary.history_begins_at(at);
  std::vector<LoggedCommit> missing;
  if (last || primary.never_appended() || history_holds_no_frame) missing = MORVID_TRY(commits_after(db, held, last));
  for (LoggedCommit& c : missing) MORVID_TRY(primary.append_commit(c.txid, std::move(c.records)));
  const auto tail = primary.lost_tail();
  if (tail && missing.size() < tail->count()) {
    // The first index no commit of the log took back: when the log took back
    // none, its commit may be in the snapshot (a checkpoint came after it and
    // the frame was damaged since), as its position tells. Past a commit the
    // log took back, the snapshot holds none.
    const bool in_snapshot = missing.empty() && LogPosition{tail->epoch, tail->first} <= at;
    MORVID_TRY(primary.end_lost_tail(!in_snapshot));
  }
  if (primary.owes_new_epoch()) MORVID_TRY(primary.begin_epoch_after_crash(held));
  return {};
}

// The data changed where no log saw them (a checkpoint, an import, a vacuum
// or an optimize made while the database was opened without a replication
// role, or as a replica; or by a build that did not record the snapshot's
// position): no position of the history names them. The history breaks
// here (settle_behind, off the history).
Status break_history(SingleFileDB& db, PrimaryReplication& primary, const HeldCommits& held) {
  MORVID_TRY(primary.record_current_epoch());
  return settle_behind(db, primary, held, true);
}

Status settle_replication_log(SingleFileDB& db, PrimaryReplication& primary) {
  // Every epoch the log moves to is recorded in the database first, so that
  // a log begun afresh later (the sidecar moved aside) begins above it.
  const SingleFileDB::PrimaryEpochs recorded = db.primary_epochs();
  primary.set_epoch_recorder(
      [&db](uint64_t epoch, bool cut) { return db.record_primary_epochs({epoch, cut}); }, recorded.reached,
      recorded.history_cut);
  const HeldCommits held = MORVID_TRY(held_commits(db));
  // Where the data stand is known, or the history breaks: never assumed.
  if (!held.snapshot_through) {
    MORVID_TRY(break_history(db, primary, held));
    MORVID_TRY(settle_on_new_history(db, primary));
    primary.note_settled();
    return {};
  }
  const LogPosition at = *held.snapshot_through;
  if (primary.never_appended()) {
    // Page 0 names a position along another log (the sidecar was replaced),
    // or records the epochs an earlier log used: the new one goes on after
    // that position, in an epoch above them, and the commits of the
    // database's log follow.
    MORVID_TRY(primary.continue_after(at));
  } else if (!primary.recovered_last() && !primary.history_begins_at(at)) {
    // A log with no frame yet, begun after a position the database no
    // longer holds (an older backup restored under it).
    MORVID_TRY(primary.restart_after(at));
  }
  MORVID_TRY(primary.record_current_epoch());
  MORVID_TRY(settle_log_after_open(db, primary, held, at));
  MORVID_TRY(settle_on_new_history(db, primary));
  primary.note_settled();
  return {};
}

}  // namespace

Result<std::unique_ptr<Engine>> open_engine(const std::string& path, EngineOptions options) {
  const SingleFileOpenOptions& core = options.core;
  switch (core.replication_role) {
    case ReplicationRole::Disabled:
      return Engine::open(path, std::move(options));
    case ReplicationRole::Replica: {
      MORVID_TRY(validate_open_options(core));
      ReplicaOptions ro;
      ro.db_path = path;
      ro.sidecar_path = core.replication_sidecar_path;
      ro.source_db_path = core.replication_source_db_path;
      ro.source_sidecar_path = core.replication_source_sidecar_path;
      auto hooks = std::make_shared<ReplicaHooks>(MORVID_TRY(ReplicaReplication::open(ro)), core.read_only);
      options.extension = hooks;
      std::unique_ptr<Engine> engine = MORVID_TRY(Engine::open(path, std::move(options)));
      // After the database's own open, which refuses a second writer of the
      // same file with its own message.
      Status st = core.read_only ? Status{} : hooks->replica().claim_sidecar();
      if (st) st = take_applied_position(engine->db(), hooks->replica());
      // A cursor that cannot be written here is met again by catch-up.
      if (st) (void)replica_check_lost_commits(hooks->replica());
      if (!st) {
        (void)Engine::close(std::move(engine));
        return fail(st.error());
      }
      return engine;
    }
    case ReplicationRole::Primary:
      break;
  }
  MORVID_TRY(validate_open_options(core));
  PrimaryOptions po;
  po.db_path = path;
  po.sidecar_path = core.replication_sidecar_path;
  po.segment_max_bytes = core.replication_segment_max_bytes;
  po.retention_min_entries = core.replication_retention_min_entries;
  po.retention_min_ms = core.replication_retention_min_ms;
  po.sync_mode = core.sync_mode;
  po.read_only = core.read_only;
  po.env = core.env;
  auto hooks = std::make_shared<PrimaryHooks>(MORVID_TRY(PrimaryReplication::open(po)));
  options.extension = hooks;
  // A sidecar folder this open made is taken back when the open fails.
  const auto failed = [&hooks](DbError e) {
    (void)hooks->primary().close();
    hooks->primary().take_back_made_sidecar();
    return fail(std::move(e));
  };
  Result<std::unique_ptr<Engine>> opened = Engine::open(path, std::move(options));
  if (!opened) return failed(std::move(opened).error());
  std::unique_ptr<Engine> engine = std::move(*opened);
  if (po.read_only) return engine;
  Status st = settle_replication_log(engine->db(), hooks->primary());
  if (!st) {
    (void)Engine::close(std::move(engine));
    return failed(st.error());
  }
  return engine;
}

ReplicaReplication* replica_of(const Engine& engine) {
  auto* hooks = dynamic_cast<ReplicaHooks*>(&engine.extension());
  return hooks ? &hooks->replica() : nullptr;
}

PrimaryReplication* primary_of(const Engine& engine) {
  auto* hooks = dynamic_cast<PrimaryHooks*>(&engine.extension());
  return hooks ? &hooks->primary() : nullptr;
}

}  // namespace morvid
