#include "replication/replica_batch.h"

#include <string>
#include <string_view>

#include "core/single_file/tx_guard.h"
#include "replication/apply_payload.h"
#include "replication/held_commits.h"

namespace morvid {
namespace {

// The used fraction of the replica's active log area at which a batch is
// committed and the log checkpointed before the next one.
constexpr double kBatchFill = 0.5;

bool log_half_used(SingleFileDB& db) { return db.wal_used_at_least(kBatchFill); }

// `records` is the batch's scratch list, reused from frame to frame.
Status replay_frame(SingleFileDB& db, const ReplicaFrame& f, std::vector<WalFrameView>& records,
                    BlockingRegion* region) {
  MORVID_TRY(parse_replication_payload(f.payload, f.crc_checked, records));
  return replay_replication_records(db, records, region);
}

bool log_full(const DbError& e) { return e.kind() == DbError::Kind::WalBufferFull; }

DbError not_foldable(const SingleFileDB& db, std::string_view why) {
  return DbError::make(DbError::Kind::InvalidReplication, "the commit is larger than this replica's log (wal_size " +
                                                              std::to_string(*db.options().wal_size) + "), and " +
                                                              std::string(why));
}

// The frame's records in a bulk transaction with its position, handed to a
// folding checkpoint. Ctrl-C is answered until the checkpoint begins.
Status fold_frame(SingleFileDB& db, const ReplicaFrame& f, BlockingRegion* region) {
  if (db.options().mvcc) {
    return fail(not_foldable(db, "a replica with MVCC cannot fold it into its file: open the replica without MVCC"));
  }
  TxGuard guard(db, MORVID_TRY(db.begin_tx(false, true)));
  std::vector<WalFrameView> records;
  MORVID_TRY(replay_frame(db, f, records, region));
  MORVID_TRY(db.tx_set_replica_position(ReplicaPosition{f.at.epoch, f.at.log_index}));
  if (region != nullptr && region->interrupted()) return fail(interrupted_wait_error());
  auto changes = db.take_bulk_changes();
  if (!changes) {
    return fail(not_foldable(db, "its vector writes cannot be folded into the file: bootstrap a new replica with "
                                   "a larger wal_size"));
  }
  Status folded = db.checkpoint_with_changes(std::move(*changes));
  if (!folded && folded.error().kind() == DbError::Kind::TransactionInProgress) {
    return fail(not_foldable(db, "a transaction open on it in another thread keeps it from being folded into the "
                                 "file: end that transaction and catch up again"));
  }
  return folded;
}

}  // namespace

bool wants_log_room(const BatchRun& run) {
  if (run.frame_failed) return run.frame_failed->first == 0 && log_full(run.frame_failed->second);
  return run.not_committed && log_full(*run.not_committed);
}

BatchRun apply_large_frame(SingleFileDB& db, ReplicaReplication& replica, const ReplicaFrame& frame,
                           BlockingRegion* region) {
  // The log as empty as it gets; a checkpoint refused for another thread's
  // transaction leaves the attempt below to fail as it would have.
  (void)db.checkpoint();
  BatchRun run = apply_frame_batch(db, replica, std::span(&frame, 1), region);
  if (run.interrupted || !wants_log_room(run)) return run;
  BatchRun folded;
  if (Status st = fold_frame(db, frame, region); !st) {
    if (is_interrupted_wait_error(st.error())) {
      folded.interrupted = true;
    } else {
      folded.frame_failed.emplace(0, st.error());
    }
    return folded;
  }
  folded.applied = 1;
  replica.cursor().adopt(frame.at);
  return folded;
}

BatchRun apply_frame_batch(SingleFileDB& db, ReplicaReplication& replica, std::span<const ReplicaFrame> frames,
                           BlockingRegion* region) {
  BatchRun run;
  if (frames.empty()) return run;
  auto txid = db.begin_tx(false, false);
  if (!txid) {
    run.frame_failed.emplace(0, txid.error());
    return run;
  }
  TxGuard guard(db, *txid);
  size_t n = 0;
  std::vector<WalFrameView> records;
  while (n < frames.size()) {
    if (auto st = replay_frame(db, frames[n], records, region); !st) {
      (void)guard.rollback();
      if (is_interrupted_wait_error(st.error())) {
        run.interrupted = true;
      } else {
        run.frame_failed.emplace(n, st.error());
      }
      return run;
    }
    ++n;
    if (log_half_used(db)) break;
  }
  const LogPosition to = frames[n - 1].at;
  if (auto st = db.tx_set_replica_position(ReplicaPosition{to.epoch, to.log_index}); !st) {
    (void)guard.rollback();
    run.not_committed = st.error();
    return run;
  }
  // A commit reported as failed never becomes durable, position included;
  // one interrupted in its group's wait went through.
  if (auto st = guard.commit(); !st) {
    if (!is_interrupted_wait_error(st.error())) {
      run.not_committed = st.error();
      return run;
    }
    run.interrupted = true;
  }
  run.applied = n;
  replica.cursor().adopt(to);
  if (run.interrupted) return run;
  // The next batch needs room in the log: a full one would refuse its writes.
  if (log_half_used(db)) (void)db.checkpoint();
  return run;
}

Status take_applied_position(SingleFileDB& db, ReplicaReplication& replica) {
  if (const std::optional<ReplicaPosition> p = db.replica_position()) {
    replica.cursor().adopt(LogPosition{p->epoch, p->log_index});
    return {};
  }
  return settle_pending_batch(db, replica);
}

Status settle_pending_batch(SingleFileDB& db, ReplicaReplication& replica) {
  const ReplicaCursorState state = replica.cursor().copy();
  if (!state.pending || db.read_only()) return {};
  const HeldCommits held = MORVID_TRY(held_commits(db));
  return replica.cursor().settle_batch(held.holds(state.pending->txid));
}

}  // namespace morvid
