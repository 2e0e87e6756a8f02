// Per-thread transactions: begin, rollback, the lookups every operation makes,
// and the rollback of a transaction whose thread ended without ending it.
#include <algorithm>
#include <memory>
#include <mutex>

#include "core/db/db_state.h"
#include "core/db/log_gate.h"
#include "core/mvcc/mvcc_manager.h"
#include "core/tx/log_room.h"
#include "core/tx/open_writes.h"
#include "core/tx/transaction.h"
#include "core/tx/tx_access.h"
#include "platform/thread_id.h"

namespace morvid {
namespace {

// Within the log's gate (the pass says so).
Status write_marker_record(DbState& db, WalRecordType type, uint64_t txid, const SharedPass& /*entered*/) {
  Bytes buf;
  buf.reserve(kWalFrameOverhead);
  MORVID_TRY(append_wal_frame(buf, type, txid, ByteSpan{}));
  std::lock_guard pager(db.file.pager_mutex);
  std::lock_guard log(db.file.log_mutex);
  return db.file.wal.append_frames(buf, db.file.pager);
}

// The Begin record of a registered transaction. A full log gets room from a
// checkpoint (the pass stepping out meanwhile), which carries the
// transaction over with a Begin of its own; a repeated Begin changes
// nothing at replay.
Status write_begin_record(DbState& db, uint64_t txid, SharedPass& pass) {
  Status st = write_marker_record(db, WalRecordType::Begin, txid, pass);
  while (!st && st.error().kind() == DbError::Kind::WalBufferFull) {
    pass.leave();
    if (!MORVID_TRY(make_log_room(db, frame_size(0)))) break;
    MORVID_TRY(pass.enter());
    st = write_marker_record(db, WalRecordType::Begin, txid, pass);
  }
  return advise_on_full_log(db, std::move(st), FullLogAt::Begin);
}

// Ends a transaction already taken out of the thread map without applying it.
Status end_with_rollback(DbState& db, TxState& tx) {
  uint64_t txid;
  bool read_only, bulk;
  uint8_t window_slot;
  {
    std::lock_guard lock(tx.mutex);
    txid = tx.txid;
    read_only = tx.read_only;
    bulk = tx.bulk;
    window_slot = tx.window_slot;
  }
  if (db.mvcc) db.mvcc->abort(txid);
  if (read_only) return {};
  write_tx_ended(db.txs, window_slot);
  // A bulk transaction logged nothing; after a failed commit write the log
  // takes no more records. The Rollback record only documents the end: a
  // transaction without a Commit record is never applied at replay, so a
  // record that does not fit (a full log) changes nothing and the rollback
  // still succeeds.
  if (bulk || db.file.writes_refused.load()) return {};
  // Nor does it wait for a checkpoint holding the log's gate: that one
  // carries nothing of this transaction over, or the Begin and records it
  // carried stay uncommitted.
  SharedPass pass(db.log_gate);
  if (pass.try_enter()) (void)write_marker_record(db, WalRecordType::Rollback, txid, pass);
  return {};
}

TxHandle take_thread_tx(TxRegistry& txs, uint64_t thread) {
  std::lock_guard map(txs.tx_map_mutex);
  auto it = txs.transactions.find(thread);
  if (it == txs.transactions.end()) return nullptr;
  return txs.remove_tx(it);
}

// Runs on an exiting thread: a transaction it left open can never be
// committed by anyone, and left registered it would block checkpoints.
void roll_back_exited_thread(const std::weak_ptr<DbState>& weak, uint64_t thread) {
  auto db = weak.lock();
  // A forked child's thread ending rolls back nothing of its parent's.
  if (!db || !db->opened_in_this_process()) return;
  TxHandle tx;
  {
    std::lock_guard map(db->txs.tx_map_mutex);
    db->txs.exit_hooks.erase(thread);
    if (db->closed.load()) return;
    if (auto it = db->txs.transactions.find(thread); it != db->txs.transactions.end()) tx = db->txs.remove_tx(it);
  }
  if (tx) (void)end_with_rollback(*db, *tx);
}

}  // namespace

DbError writes_refused_error() {
  return DbError::io("writes refused after a failed log write; reopen the database");
}

TxHandle find_current_tx(TxRegistry& txs) {
  // Most reads run outside any transaction: they need neither the map's
  // lock nor the thread's id.
  if (txs.open_count.load(std::memory_order_relaxed) == 0) return nullptr;
  const uint64_t thread = current_thread_id();
  std::lock_guard map(txs.tx_map_mutex);
  auto it = txs.transactions.find(thread);
  return it == txs.transactions.end() ? nullptr : it->second;
}

Result<TxHandle> current_write_tx(DbState& db) {
  TxHandle tx = find_current_tx(db.txs);
  if (!tx) return fail(DbError::Kind::NoTransaction);
  if (tx->read_only) return fail(DbError::Kind::ReadOnly);
  if (db.file.writes_refused.load()) return fail(writes_refused_error());
  return tx;
}

Result<uint64_t> begin_tx(DbState& db, bool read_only, bool bulk) {
  if (!read_only && db.read_only()) return fail(DbError::Kind::ReadOnly);
  if (bulk && read_only) return fail(DbError::Kind::ReadOnly);
  // The caller's choice of database, not a fault of ours.
  if (bulk && db.options.mvcc) return fail(DbError::Kind::InvalidQuery, "bulk load requires MVCC disabled");
  if (!read_only && db.file.writes_refused.load()) return fail(writes_refused_error());
  const uint64_t thread = current_thread_id();
  auto tx = std::make_shared<TxState>();
  tx->read_only = read_only;
  tx->bulk = bulk;
  tx->keeps_records = db.hooks->reads_commit_records();
  // A write transaction begins inside the log's gate, until its Begin record
  // is logged: one begun while a checkpoint holds the gate waits for it,
  // rather than log a record that would make the checkpoint refuse, and a
  // checkpoint waits for a begin under way, then finds the transaction open
  // with its Begin record logged.
  SharedPass beginning(db.log_gate);
  if (!read_only && !bulk) MORVID_TRY(beginning.enter());
  uint64_t txid;
  bool need_hook = false;
  {
    // The id is drawn and the transaction registered under one hold of the
    // map's lock, which a checkpoint holds while it lists the open
    // transactions and reads where the next log generation's ids start:
    // every transaction it does not list has an id at or past that start, so
    // its records stay readable in the emptied log.
    std::lock_guard map(db.txs.tx_map_mutex);
    if (db.txs.transactions.contains(thread)) return fail(DbError::Kind::TransactionInProgress);
    if (db.mvcc) {
      // Drawn from the manager's and the database's counters at once.
      const TxBegin b = db.mvcc->begin(db.txs.next_tx_id);
      txid = b.txid;
      tx->start_ts = b.start_ts;
    } else {
      // Draws never wrap: the last id stays the last.
      txid = db.txs.next_tx_id.load();
      while (!db.txs.next_tx_id.compare_exchange_weak(txid, txid == UINT64_MAX ? txid : txid + 1)) {
      }
    }
    tx->txid = txid;
    // Read under the map's lock, which a checkpoint's switch holds while it
    // learns which deletions the open transactions may still ask about.
    tx->begin_deletions = db.graph.id_changes.now();
    tx->begin_chosen_ids = db.chosen_ids_begun.load();
    db.txs.add_tx(thread, tx);
    need_hook = !db.txs.exit_hooks.contains(thread);
    if (need_hook) db.txs.exit_hooks.emplace(thread, 0);
  }
  if (need_hook) {
    const uint64_t handle = add_thread_exit_hook(
        [weak = db.weak_from_this()](uint64_t t) { roll_back_exited_thread(weak, t); });
    std::lock_guard map(db.txs.tx_map_mutex);
    if (auto it = db.txs.exit_hooks.find(thread); it != db.txs.exit_hooks.end()) it->second = handle;
  }
  // The Begin record follows the registration, so that a checkpoint carrying
  // the open transactions over (checkpoint.h) never empties the log between
  // the two; one that runs in between (for a full log, the pass stepping
  // out) writes a Begin of its own, and a repeated Begin changes nothing at
  // replay.
  if (!read_only && !bulk) {
    if (auto st = write_begin_record(db, txid, beginning); !st) {
      (void)take_thread_tx(db.txs, thread);
      if (db.mvcc) db.mvcc->abort(txid);
      return fail(st.error());
    }
    beginning.leave();
  }
  if (!read_only) {
    const uint8_t slot = write_tx_begun(db.txs);
    std::lock_guard lock(tx->mutex);
    tx->window_slot = slot;
  }
  return txid;
}

Status rollback_tx(DbState& db) {
  TxHandle tx = take_thread_tx(db.txs, current_thread_id());
  if (!tx) return fail(DbError::Kind::NoTransaction);
  return end_with_rollback(db, *tx);
}

Result<BulkChanges> take_bulk_changes(DbState& db) {
  const uint64_t thread = current_thread_id();
  TxHandle tx;
  BulkChanges out;
  {
    std::lock_guard map(db.txs.tx_map_mutex);
    auto it = db.txs.transactions.find(thread);
    if (it == db.txs.transactions.end()) return fail(DbError::Kind::NoTransaction);
    {
      std::lock_guard lock(it->second->mutex);
      if (!it->second->bulk) return fail(DbError::Kind::Internal, "Changes are handed over by bulk transactions only");
      // A deleted node's vectors need no dropping: the folding checkpoint
      // leaves out every vector whose node it does not keep. Only a node
      // made again under a deleted id would keep them.
      TxState& t = *it->second;
      const bool made_again = std::any_of(t.vectors.dropped_nodes().begin(), t.vectors.dropped_nodes().end(),
                                          [&](uint64_t n) { return t.settled_delta().created_record(n) != nullptr; });
      if (!t.vectors.writes().empty() || made_again) {
        return fail(DbError::Kind::Internal, "A bulk transaction with node vector writes cannot hand its changes over");
      }
    }
    tx = db.txs.remove_tx(it);
    out.kept = KeptDeletions(db, tx->begin_deletions);
  }
  write_tx_ended(db.txs, tx->window_slot);
  std::lock_guard lock(tx->mutex);
  out.txid = tx->txid;
  out.delta = tx->take_settled_delta();
  out.replica_position = tx->replica_position;
  out.touched = take_touched_ids(*tx);
  Bytes().swap(tx->record_buffer);
  return out;
}

KeptDeletions::KeptDeletions(DbState& db, uint64_t since) : db_(db.weak_from_this()), since_(since) {
  db.txs.folding_deletions.push_back(since);
}

KeptDeletions::KeptDeletions(KeptDeletions&& other) noexcept
    : db_(std::move(other.db_)), since_(other.since_) {
  other.db_.reset();
}

KeptDeletions& KeptDeletions::operator=(KeptDeletions&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::move(other.db_);
    since_ = other.since_;
    other.db_.reset();
  }
  return *this;
}

KeptDeletions::~KeptDeletions() { release(); }

void KeptDeletions::release() {
  const std::shared_ptr<DbState> db = db_.lock();
  db_.reset();
  if (!db) return;
  std::lock_guard map(db->txs.tx_map_mutex);
  std::vector<uint64_t>& kept = db->txs.folding_deletions;
  if (auto it = std::find(kept.begin(), kept.end(), since_); it != kept.end()) kept.erase(it);
}

TxHandle take_current_tx(TxRegistry& txs) { return take_thread_tx(txs, current_thread_id()); }

void cancel_exit_hooks(TxRegistry& txs) {
  std::unordered_map<uint64_t, uint64_t> hooks;
  {
    std::lock_guard map(txs.tx_map_mutex);
    hooks.swap(txs.exit_hooks);
  }
  for (const auto& [thread, handle] : hooks) {
    if (handle != 0) cancel_thread_exit_hook(handle);
  }
}

}  // namespace morvid
