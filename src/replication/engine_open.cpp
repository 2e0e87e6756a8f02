#include "replication/engine_open.h"

#include "core/db/engine_hooks.h"
#include "replication/catch_up.h"
#include "replication/held_commits.h"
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

// Appends the committed transactions of the database's log that come after
// the replication log's last frame: those after that frame's transaction in
// commit order when the log still holds it, else those with a larger txid
// (the log was checkpointed since); all of them when the replication log
// never held a frame.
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
// hole that replicas before it need a reseed to pass.)
Status settle_replication_log(SingleFileDB& db, PrimaryReplication& primary) {
  std::vector<LoggedCommit> missing;
  const std::optional<uint64_t> last = primary.recovered_last_txid();
  // A database that never gave out the txid of the log's last frame does
  // not hold that commit: it is behind its log (an older backup restored
  // over it, or a crash that set back the database but not the log). Those
  // indexes named commits it lost, as after an unclean sync-off stop.
  if (last && db.next_txid() <= *last) primary.note_database_behind();
  if (last || primary.never_appended()) missing = MORVID_TRY(db.commits_since(last));
  for (LoggedCommit& c : missing) MORVID_TRY(primary.append_commit(c.txid, std::move(c.records)));
  const auto tail = primary.lost_tail();
  const bool tail_short = tail && missing.size() < tail->count();
  if (!tail_short && !primary.owes_new_epoch()) return {};
  const HeldCommits held = MORVID_TRY(held_commits(db));
  if (tail_short) {
    // The first index no commit of the log took back: when the log took back
    // none, its commit may be in the snapshot (a checkpoint came after it and
    // the frame was damaged since), as its txid tells, or else any
    // transaction of the snapshot after the last whole frame's. Past a
    // commit the log took back, the snapshot holds none.
    bool in_snapshot = false;
    if (missing.empty()) {
      in_snapshot = tail->first_txid ? held.base_txid > *tail->first_txid
                                     : held.base_txid > last.value_or(0) + 1;
    }
    MORVID_TRY(primary.end_lost_tail(!in_snapshot));
  }
  if (primary.owes_new_epoch()) MORVID_TRY(primary.begin_epoch_after_crash(held));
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
  std::unique_ptr<Engine> engine = MORVID_TRY(Engine::open(path, std::move(options)));
  if (po.read_only) return engine;
  Status st = settle_replication_log(engine->db(), hooks->primary());
  if (!st) {
    (void)Engine::close(std::move(engine));
    return fail(st.error());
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
