// Multi-version concurrency control of one open database: the TxManager, the
// VersionChainStore, the collector settings and counters, and the collector
// thread. Built at open when the `mvcc` option is set; `start` runs the first
// pass on the opening thread and starts the thread; `stop` (close, or the
// destructor) wakes and joins it at once.
//
// Locks, all plain mutexes, in this order when more than one is held:
//   TxManager lock  ->  version-store lock  ->  GC-state lock.
// The locked wrappers below take what they need; `lock_versions` exposes the
// version-store lock to readers that walk several chains in one hold.
// The commit side holds the shared delta (write) and the snapshot (read)
// around `record_commit_versions`, which takes the TxManager lock and then
// the version-store lock; nothing holds either of those while waiting for the
// delta or snapshot lock, so this nesting cannot deadlock.
//
// The engine's calls, in order:
//   begin      begin(db_next_txid) -> {txid, start_ts}; if writing the Begin
//              record fails: abort(txid).
//   write      after the log record and the delta change, with no
//              transaction mutex held: record_writes(txid, keys).
//   read       reader = {txid, start_ts} in a transaction, else
//              reader_without_tx(); then lock_versions() and read the chains
//              (VersionChainStore visibility helpers), release; then the
//              shared delta and the snapshot. A read that consults the chains
//              and the delta in separate holds compares versions().
//              change_epoch() before and after taking the delta lock and
//              repeats when it moved. Then record_reads(txid, keys).
//   commit     commit(txid) -> ticket (or the conflict error), under the
//              commit mutex, so that timestamps follow the log; log and flush;
//              on any failure before the changes are applied:
//              withdraw_commit(ticket). Otherwise, under the delta lock
//              (write) and the snapshot lock (read):
//              record_commit_versions(ticket, tx_delta, shared, snapshot),
//              then the vector apply and the merge; then, with no lock held,
//              wait_readable(ticket.commit_ts). The header's last commit
//              time is ticket.commit_ts.
//   rollback   abort(txid); a read-only commit is abort(txid) too.
//   close      stop() (or drop the manager).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "core/delta/shared_delta.h"
#include "core/delta/tx_delta.h"
#include "core/mvcc/conflict_key.h"
#include "core/mvcc/mvcc_gc.h"
#include "core/mvcc/tx_manager.h"
#include "core/mvcc/version_chain.h"
#include "util/error.h"

namespace morvid {

class SnapshotReader;

struct MvccOptions {
  std::optional<uint64_t> gc_interval_ms;   // default 5000
  std::optional<uint64_t> retention_ms;     // default 60000
  std::optional<uint64_t> max_chain_depth;  // default 10
};

struct MvccStats {
  TxManagerStats tx;
  VersionCounts versions;
  uint64_t versions_pruned = 0;
  uint64_t gc_runs = 0;
  uint64_t last_gc_time = 0;
};

class MvccManager {
 public:
  // `next_txid`: the database's next transaction id; `current_ts`: the number
  // of committed transactions replayed at open plus 1.
  MvccManager(const MvccOptions& options, uint64_t next_txid, uint64_t current_ts);
  ~MvccManager();
  MvccManager(const MvccManager&) = delete;
  MvccManager& operator=(const MvccManager&) = delete;

  // First pass on the calling thread, then the collector thread. Fails with
  // Internal when the thread cannot be started.
  Status start();
  // Wakes the collector, waits for it to end (at most the end of the batch in
  // progress). Idempotent.
  void stop();

  // ---- transactions (each under the TxManager lock) ----
  TxBegin begin(std::atomic<uint64_t>& db_next_txid);
  void abort(uint64_t txid);
  void record_read(uint64_t txid, const ConflictKey& key);
  void record_reads(uint64_t txid, std::span<const ConflictKey> keys);
  void record_write(uint64_t txid, const ConflictKey& key);
  void record_writes(uint64_t txid, std::span<const ConflictKey> keys);
  Result<CommitTicket> commit(uint64_t txid);
  void withdraw_commit(const CommitTicket& ticket);
  // The read context of a read outside any transaction.
  MvccReader reader_without_tx() const;
  uint64_t read_ts() const;
  // Waits until the read clock has passed `commit_ts`, a commit just
  // published: until every commit with an earlier timestamp is published or
  // withdrawn. Commits finish in another order than they took their
  // timestamps (a group's members wake together), and the clock stays below
  // the oldest one in flight, so a commit that returned before an earlier
  // one was in would be missing from reads and transactions begun after it,
  // and would conflict with its own thread's next transaction. The earlier
  // ones have logged their Commit records (timestamps are taken in log
  // order), and the group write that covered this commit covered them too:
  // a group's leader covered by another write ends its window at once
  // (core/tx/group_commit.cpp). So they only finish, and the wait, bounded
  // by that work, lets the program's other threads run but does not end on
  // a signal: a commit that returns is readable.
  void wait_readable(uint64_t commit_ts);

  // Records the committing transaction's versions (see commit_versions.h) and
  // ends its in-flight phase. Caller: delta lock (write), snapshot lock (read).
  void record_commit_versions(const CommitTicket& ticket, const TxDelta& tx, const SharedDelta& shared,
                              const SnapshotReader* snapshot);

  // ---- direct access ----
  std::unique_lock<std::mutex> lock_versions() const { return std::unique_lock<std::mutex>(version_mutex_); }
  // Only with lock_versions() held.
  const VersionChainStore& versions() const { return versions_; }
  VersionChainStore& versions() { return versions_; }
  std::unique_lock<std::mutex> lock_tx_manager() const { return std::unique_lock<std::mutex>(tx_mutex_); }
  // Only with lock_tx_manager() held.
  TxManager& tx_manager() { return tx_; }

  // ---- collection ----
  // One pass now, on the calling thread (skipped when a pass is running).
  void run_gc_pass();
  MvccGcState gc_state() const;
  MvccStats stats() const;
  // The counters of stats() without the version-store counts: takes the
  // TxManager, then the GC state (nested, in the collector's order), never
  // the version store, which commits hold while they record versions.
  MvccStats counters() const;

 private:
  void thread_main();

  // After each publication or withdrawal, for wait_readable.
  void note_publication();

  mutable std::mutex tx_mutex_;
  TxManager tx_;
  // Raised at each publication or withdrawal; waited on (platform/word_wait.h)
  // by wait_readable, which counts itself in `readable_waiters_`.
  std::atomic<uint32_t> publications_{0};
  std::atomic<uint32_t> readable_waiters_{0};
  mutable std::mutex version_mutex_;
  VersionChainStore versions_;
  mutable std::mutex gc_mutex_;
  MvccGcState gc_;
  std::atomic<bool> running_{false};

  // The collector's sleep: a condition variable so that stop wakes it at once.
  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  bool shutdown_ = false;  // under wake_mutex_
  std::atomic<bool> stopping_{false};

  std::mutex thread_mutex_;
  std::thread thread_;
};

}  // namespace morvid
