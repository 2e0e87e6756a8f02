#include "replication/replica_batch.h"

#include "core/single_file/tx_guard.h"
#include "replication/apply_payload.h"
#include "replication/held_commits.h"

namespace morvid {
namespace {

// The used fraction of the replica's active log area at which a batch is
// committed and the log checkpointed before the next one.
constexpr double kBatchFill = 0.5;

bool log_half_used(SingleFileDB& db) { return db.wal_used_at_least(kBatchFill); }

Status replay_frame(SingleFileDB& db, const ReplicaFrame& f) {
  const std::vector<WalFrameView> records = MORVID_TRY(parse_replication_payload(f.payload));
  return replay_replication_records(db, records);
}

}  // namespace

BatchRun apply_frame_batch(SingleFileDB& db, ReplicaReplication& replica, std::span<const ReplicaFrame> frames) {
  BatchRun run;
  if (frames.empty()) return run;
  auto txid = db.begin_tx(false, false);
  if (!txid) {
    run.frame_failed.emplace(0, txid.error());
    return run;
  }
  TxGuard guard(db, *txid);
  size_t n = 0;
  while (n < frames.size()) {
    if (auto st = replay_frame(db, frames[n]); !st) {
      (void)guard.rollback();
      run.frame_failed.emplace(n, st.error());
      return run;
    }
    ++n;
    if (log_half_used(db)) break;
  }
  const LogPosition to = frames[n - 1].at;
  if (auto st = replica.cursor().begin_batch(PendingBatch{to, *txid}); !st) {
    (void)guard.rollback();
    (void)replica.cursor().drop_batch();
    run.not_committed = st.error();
    return run;
  }
  if (auto st = guard.commit(); !st) {
    // A commit reported as failed never becomes durable. The file stops
    // naming the batch at once: a checkpoint from here on would put the
    // log's base past its transaction, which would then read as held.
    (void)replica.cursor().drop_batch();
    run.not_committed = st.error();
    return run;
  }
  run.applied = n;
  if (auto st = replica.cursor().finish_batch(to); !st) run.cursor_unwritten = st.error();
  // The next batch needs room in the log: a full one would refuse its writes.
  if (log_half_used(db)) (void)db.checkpoint();
  return run;
}

Status settle_pending_batch(SingleFileDB& db, ReplicaReplication& replica) {
  const ReplicaCursorState state = replica.cursor().copy();
  if (!state.pending || db.read_only()) return {};
  const HeldCommits held = MORVID_TRY(held_commits(db));
  return replica.cursor().settle_batch(held.holds(state.pending->txid));
}

}  // namespace morvid
