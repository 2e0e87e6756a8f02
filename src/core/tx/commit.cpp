// Commit: every check that can refuse the commit runs before its Commit
// record is cached; once the record is there, a failure to write it takes the
// frames back out of the cache and refuses further writes, so a commit
// reported as failed never becomes durable. Once the record is written, a
// failure of the commit-logged hook leaves the commit committed (it may
// already be durable): the call reports the failure and writes are refused
// until the database is reopened.
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "core/db/db_state.h"
#include "core/db/log_gate.h"
#include "core/delta/merge.h"
#include "core/mvcc/mvcc_manager.h"
#include "core/tx/commit_write.h"
#include "core/tx/group_commit.h"
#include "core/tx/log_room.h"
#include "core/tx/merge_turn.h"
#include "core/tx/open_writes.h"
#include "core/tx/touched_ids.h"
#include "core/tx/transaction.h"
#include "core/tx/tx_access.h"
#include "core/tx/vector_access.h"
#include "core/vectors/store_sections.h"
#include "core/view/live_counts.h"
#include "platform/blocking_region.h"
#include "platform/clock.h"

namespace morvid {
namespace {

struct EndedTx {
  TxDelta delta;
  PendingVectors vectors;
  Bytes records;
  TouchedIds touched;
  std::optional<ReplicaPosition> replica_position;
  uint64_t txid = 0;
  bool read_only = false;
  bool bulk = false;
  uint8_t window_slot = 0;
};

EndedTx take_apart(TxState& tx) {
  std::lock_guard lock(tx.mutex);
  EndedTx e;
  e.delta = tx.take_settled_delta();
  e.vectors = std::move(tx.vectors);
  tx.vectors = PendingVectors{};
  e.records = std::move(tx.record_buffer);
  tx.record_buffer = Bytes{};
  e.touched = take_touched_ids(tx);
  e.replica_position = tx.replica_position;
  e.txid = tx.txid;
  e.read_only = tx.read_only;
  e.bulk = tx.bulk;
  e.window_slot = tx.window_slot;
  return e;
}

std::vector<VectorWrite> vector_writes_of(const PendingVectors& pending) {
  std::vector<VectorWrite> writes;
  writes.reserve(pending.writes().size());
  for (const auto& [key, values] : pending.writes()) {
    VectorWrite w{key.node, key.propkey, std::nullopt};
    if (values) w.values = std::span<const float>(*values);
    writes.push_back(w);
  }
  return writes;
}

// Moves the stores the commit touches out of the snapshot, before any commit
// lock: the keys written, and every store when the transaction deleted nodes
// (their vectors go from all of them).
Status materialize_stores(DbState& db, const std::vector<VectorWrite>& writes, bool nodes_deleted) {
  if (nodes_deleted) return materialize_all_vector_stores(db);
  for (const auto& w : writes) MORVID_TRY(materialize_vector_store(db, w.prop_key));
  return {};
}

// The stores' side of a durable commit: the deleted nodes lose their vectors
// in every store, then the pending writes apply in order. The caller holds
// the delta (write), snapshot (read) and vector-store (write) locks.
void apply_committed_vectors(DbState& db, const std::vector<VectorWrite>& writes,
                             const std::unordered_set<uint64_t>& dropped_nodes) {
  // A checkpoint since the first loading may have left stores lazy again;
  // loading them here is rare and cannot be refused any more.
  if (!dropped_nodes.empty()) {
    (void)materialize_vector_stores_locked(db, std::nullopt);
    for (uint64_t node : dropped_nodes) delete_node_vectors(db.vectors.vector_stores, node);
  }
  for (const auto& w : writes) {
    (void)materialize_vector_stores_locked(db, w.prop_key);
    if (w.values) {
      // Checked before the Commit record; a store another commit created
      // since with another length refuses the vector, and the commit, being
      // durable, still succeeds (replay skips it the same way).
      (void)insert_node_vector(db.vectors.vector_stores, w.prop_key, w.node_id, *w.values);
    } else {
      delete_node_vector(db.vectors.vector_stores, w.prop_key, w.node_id);
    }
  }
}

Status write_commit_records(DbState& db, const EndedTx& tx, const SharedPass& /*entered*/) {
  Bytes marker;
  MORVID_TRY(append_wal_frame(marker, WalRecordType::Commit, tx.txid, ByteSpan{}));
  if (tx.bulk) {
    // A bulk transaction logs nothing before its commit, so one that began
    // before the last checkpoint writes its records into the new log
    // generation: they must stay readable there.
    db.file.wal.base_txid = std::min(db.file.wal.base_txid, tx.txid);
    Bytes begin;
    MORVID_TRY(append_wal_frame(begin, WalRecordType::Begin, tx.txid, ByteSpan{}));
    MORVID_TRY(db.file.wal.append_frames(begin, db.file.pager));
    MORVID_TRY(db.file.wal.append_frames(tx.records, db.file.pager));
  }
  return db.file.wal.append_frames(marker, db.file.pager);
}

// What a commit writes to the log: its Commit record and, for a bulk
// transaction, its Begin record and every record it made.
uint64_t commit_log_bytes(bool bulk, uint64_t records) {
  return bulk ? 2 * kWalFrameOverhead + records : kWalFrameOverhead;
}

// Refusals that must come before the Commit record: room for all of it.
Status check_log_room(const DbState& db, const EndedTx& tx) {
  if (tx.bulk && tx.records.size() % 8 != 0) {
    return fail(DbError::Kind::Internal, "WAL batch bytes must be alignment-sized");
  }
  if (db.file.wal.room() < commit_log_bytes(tx.bulk, tx.records.size())) {
    return advise_on_full_log(db, fail(DbError::Kind::WalBufferFull), FullLogAt::Commit);
  }
  return {};
}

// Room for the commit's records, made while the transaction is still open, so
// that a checkpoint may carry it over (once it has left the open ones, none
// can run): a log holding committed records is no reason to refuse it.
// `make`: false only looks. Returns whether the room is there; an error is
// a wait at the log's gate that ended first (make_log_room).
Result<bool> commit_room(DbState& db, bool make) {
  TxHandle tx = find_current_tx(db.txs);
  if (!tx) return true;
  uint64_t need;
  {
    std::lock_guard lock(tx->mutex);
    if (tx->read_only) return true;
    need = commit_log_bytes(tx->bulk, tx->record_buffer.size());
  }
  {
    std::lock_guard log(db.file.log_mutex);
    if (db.file.wal.room() >= need) return true;
  }
  if (!make) return false;
  return make_log_room(db, need);
}

// Page 0 after a commit (the log positions are added where it is
// published). Under MVCC the last commit time is the commit's logical
// timestamp.
DbHeader header_for_commit(const DbState& db, std::optional<uint64_t> commit_ts) {
  DbHeader h = db.file.header;
  const uint64_t next_node = db.next_node_id.load();
  h.max_node_id = next_node == 0 ? 0 : next_node - 1;
  h.next_txid = db.txs.next_tx_id.load();
  h.last_commit_time = commit_ts ? *commit_ts : wall_clock_ms();
  return h;
}

// An MVCC commit that passed its conflict check but never got applied: its
// write keys and timestamp are withdrawn, so they cause no later conflicts.
class PendingMvccCommit {
 public:
  PendingMvccCommit(MvccManager* mvcc, std::optional<CommitTicket> ticket) : mvcc_(mvcc), ticket_(ticket) {}
  ~PendingMvccCommit() {
    if (mvcc_ != nullptr && ticket_) mvcc_->withdraw_commit(*ticket_);
  }
  PendingMvccCommit(const PendingMvccCommit&) = delete;
  PendingMvccCommit& operator=(const PendingMvccCommit&) = delete;

  std::optional<uint64_t> commit_ts() const {
    return ticket_ ? std::optional<uint64_t>(ticket_->commit_ts) : std::nullopt;
  }
  // Records the committed versions, which ends the in-flight phase. Caller:
  // delta lock (write), snapshot lock (read).
  void publish(const TxDelta& tx, const SharedDelta& shared, const SnapshotReader* snapshot) {
    if (mvcc_ == nullptr || !ticket_) return;
    mvcc_->record_commit_versions(*ticket_, tx, shared, snapshot);
    ticket_.reset();
  }

 private:
  MvccManager* mvcc_;
  std::optional<CommitTicket> ticket_;
};

}  // namespace

Result<CommitOutcome> commit_tx(DbState& db) {
  (void)MORVID_TRY(commit_room(db, true));
  // Inside the log's gate from before the transaction leaves the map until
  // its changes are merged or the commit gives up: no checkpoint runs
  // meanwhile, as it could neither carry the transaction over nor collect
  // it. The other threads may fill the log while the entry waits for a
  // checkpoint: the commit then steps out to make room again, while its
  // transaction is still open.
  SharedPass in_gate(db.log_gate);
  MORVID_TRY(in_gate.enter());
  while (in_gate.waited() && !MORVID_TRY(commit_room(db, false))) {
    in_gate.leave();
    const bool room = MORVID_TRY(commit_room(db, true));
    MORVID_TRY(in_gate.enter());
    if (!room) break;
  }
  TxHandle handle = take_current_tx(db.txs);
  if (!handle) return fail(DbError::Kind::NoTransaction);
  EndedTx tx = take_apart(*handle);
  handle.reset();
  if (tx.read_only) {
    if (db.mvcc) db.mvcc->abort(tx.txid);
    return CommitOutcome{};
  }
  write_tx_ended(db.txs, tx.window_slot);

  const std::vector<VectorWrite> vectors = vector_writes_of(tx.vectors);
  const bool nodes_deleted = !tx.vectors.dropped_nodes().empty();
  if (!vectors.empty() || nodes_deleted) {
    if (auto st = materialize_stores(db, vectors, nodes_deleted); !st) {
      if (db.mvcc) db.mvcc->abort(tx.txid);
      return fail(st.error());
    }
  }

  const bool use_group = uses_group_commit(db);
  std::optional<PendingMvccCommit> pending;
  std::optional<CommitToken> token;
  std::optional<DbError> hook_failure;
  // Held until the changes are merged (core/tx/touched_ids.h), in the
  // order of the Commit records (core/tx/merge_turn.h).
  NodeIdChanges::Hold unmerged;
  MergeTurn merge_turn(db);
  uint64_t seq = 0;
  std::optional<Status> written_at_once;  // a group commit that wrote its own group at once
  {
    std::lock_guard commit(db.file.commit_mutex);
    // First committer wins; a conflict has already aborted the transaction.
    // Checked under the commit mutex, so that commit timestamps follow the
    // order of the Commit records: a group write that covers a commit covers
    // every commit with an earlier timestamp (see MvccManager::wait_readable).
    if (db.mvcc) {
      auto ticket = db.mvcc->commit(tx.txid);
      if (!ticket) return fail(ticket.error());
      pending.emplace(db.mvcc.get(), *ticket);
    } else {
      pending.emplace(nullptr, std::nullopt);
      MORVID_TRY(check_touched_ids(db, tx.txid, tx.touched));
      unmerged = hold_until_merged(db, tx.delta);
    }
    std::lock_guard pager(db.file.pager_mutex);
    std::lock_guard log(db.file.log_mutex);
    std::unique_lock header(db.file.header_mutex);
    if (db.file.writes_refused.load()) return fail(writes_refused_error());
    if (!vectors.empty()) {
      std::shared_lock stores(db.vectors.vector_mutex);
      MORVID_TRY(check_vector_writes(db.vectors.vector_stores, vectors));
    }
    MORVID_TRY(check_log_room(db, tx));
    MORVID_TRY(db.hooks->commit_allowed(tx.records.size()));

    LoggedGroup group{tx.txid, db.file.wal.mark(), db.file.header, {}};
    if (auto st = write_commit_records(db, tx, in_gate); !st) {
      (void)db.file.wal.rewind(group.mark, db.file.pager);
      return fail(st.error());
    }
    merge_turn.take();
    group.next = header_for_commit(db, pending->commit_ts());
    // Every page 0 from here on tells that the log's positions are the data's.
    if (tx.replica_position) group.next.replica_position_flags |= kReplicaPositionKept;
    CommitWritten written = MORVID_TRY(write_as_commit(db, group, std::move(tx.records), header, GroupWait::MayWait));
    if (tx.replica_position) db.file.replica_position = tx.replica_position;
    seq = written.seq;
    written_at_once = std::move(written.written_at_once);
    token = written.token;
    hook_failure = std::move(written.hook_failure);
  }
  // Interrupted, the commit still goes through (its Commit record cannot be
  // taken back) and reports the interruption at the end.
  bool interrupted = false;
  std::optional<BlockingRegion> region;
  const std::optional<uint64_t> commit_ts = pending->commit_ts();
  // May run on another thread: the one whose group write covers this commit
  // merges the commits it covered in turn, before their threads wake.
  const std::function<void()> merge = [&] {
    std::unique_lock delta(db.graph.delta_mutex);
    std::shared_lock snapshot(db.graph.snapshot_mutex);
    SharedDelta& shared = db.graph.delta_for_change();
    pending->publish(tx.delta, shared, db.graph.snapshot.get());
    note_merged_deletions(db, tx.delta);
    if (!vectors.empty() || nodes_deleted) {
      std::unique_lock stores(db.vectors.vector_mutex);
      apply_committed_vectors(db, vectors, tx.vectors.dropped_nodes());
    }
    const SnapshotReader* snap = db.graph.snapshot.get();
    LiveCountMerge counting(snap, tx.delta);
    merge_tx_delta(shared, std::move(tx.delta),
                   [snap](uint64_t s, uint32_t t, uint64_t d) { return snapshot_has_edge(snap, s, t, d); },
                   counting.nodes());
    counting.finish(shared);
    note_shared_delta_changed(db.graph);
    db.hooks->committed(CommitDone{tx.txid, tx.bulk, token});
  };
  if (written_at_once) {
    MORVID_TRY(*written_at_once);
    merge_turn.merge(merge);
  } else if (use_group) {
    const MergeTurn::Ready written = [&db, seq] { return group_write_succeeded(db, seq); };
    merge_turn.queue(merge, written);
    Status st = group_commit(db, seq, tx.window_slot, region, interrupted);
    merge_turn.finish();
    MORVID_TRY(st);
  } else {
    merge_turn.merge(merge);
  }
  // A group commit that waited merges, and leaves the gate, before it takes
  // its turn among the program's threads again: a checkpoint waiting for it
  // goes on without waiting for that turn.
  in_gate.leave();
  region.reset();
  // Visible to every read and transaction begun once this returns.
  if (commit_ts) db.mvcc->wait_readable(*commit_ts);
  if (hook_failure) return fail(std::move(*hook_failure));
  if (interrupted) return fail(interrupted_wait_error());
  return CommitOutcome{token, true};
}

}  // namespace morvid
