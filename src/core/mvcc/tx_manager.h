// The registry of MVCC transactions: start timestamps, read and write sets,
// the keys committed transactions wrote and when, and the logical clock.
// Snapshot isolation with first-committer-wins: a commit fails when a key it
// read or wrote was written by a transaction that committed at or after its
// start.
//
// Not thread-safe by itself: every method runs under the TxManager lock, which
// MvccManager owns (lock order: TxManager, then version store, then GC state).
//
// A commit goes through two steps. `commit` checks conflicts, takes the next
// commit timestamp and enters the write set into `committed_writes` at once,
// so that a concurrent committer conflicts with it (first committer wins). The
// commit then stays "in flight" until the engine has made it durable and
// either publishes it (record_commit_versions, after the Commit record is on
// its way) or withdraws it (`withdraw_commit`, when logging failed), which
// takes its keys back out. While a commit is in flight the read clock stays
// below its timestamp, so no reader can start "after" a commit whose changes
// are not yet in the shared delta.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/mvcc/conflict_key.h"
#include "util/error.h"

namespace morvid {

enum class TxStatus : uint8_t { Active = 0, Committed = 1, Aborted = 2 };

// "Active", "Committed" or "Aborted".
const char* tx_status_name(TxStatus s);

struct ActiveTx {
  uint64_t txid = 0;
  uint64_t start_ts = 0;
  std::optional<uint64_t> commit_ts;
  TxStatus status = TxStatus::Active;
  ConflictKeySet read_set;
  ConflictKeySet write_set;
};

struct TxBegin {
  uint64_t txid = 0;
  uint64_t start_ts = 0;
};

// What a successful conflict check hands to the rest of the commit.
struct CommitTicket {
  uint64_t txid = 0;
  uint64_t commit_ts = 0;
  bool others_active = false;  // at the time of the check (informational)
};

struct TxManagerStats {
  uint64_t active_transactions = 0;
  uint64_t min_active_ts = 0;
  uint64_t committed_writes_size = 0;
  uint64_t committed_writes_pruned = 0;
  uint64_t current_ts = 0;
  uint64_t in_flight_commits = 0;
};

// Raises `counter` to at least `value`; never lowers it.
void raise_atomic_to(std::atomic<uint64_t>& counter, uint64_t value);

class TxManager {
 public:
  // Pruning of committed_writes starts above this many entries ...
  static constexpr size_t kCommittedWritesLimit = 100000;
  // ... and brings the map down to this many, as far as the horizon allows.
  static constexpr size_t kCommittedWritesTarget = 50000;

  TxManager(uint64_t next_txid, uint64_t current_ts);

  // Registers a new Active transaction. start_ts is the read clock (below).
  // With `db_next_txid` (the database's own txid counter, which also hands
  // out txids for name definitions) the txid is drawn from both counters by
  // one compare-and-swap, so neither hands out an id the other gave; the
  // database counter ends at txid + 1 (saturating) and never moves back.
  TxBegin begin(std::atomic<uint64_t>* db_next_txid = nullptr);

  // Adds a key to an Active transaction's read or write set; dropped for an
  // unknown or ended transaction.
  void record_read(uint64_t txid, const ConflictKey& key);
  void record_write(uint64_t txid, const ConflictKey& key);

  // Conflict check and commit bookkeeping. Fails with Internal "Transaction {}
  // not found" / "Transaction {} is not active (status: {})" (nothing
  // changes), or aborts the transaction and fails with Conflict listing every
  // conflicting key once. On success the transaction is Committed and in
  // flight with its commit timestamp. `now_ms` stamps commit_times.
  Result<CommitTicket> commit(uint64_t txid, uint64_t now_ms);

  // Undoes a successful `commit` whose logging failed: its keys leave
  // committed_writes (where no later commit has overwritten them), its commit
  // time goes, and its record is removed. The consumed timestamp stays a gap.
  // No effect unless the transaction is in flight.
  void withdraw_commit(uint64_t txid);

  // Ends the in-flight phase of a commit whose changes are now being applied
  // to the shared delta. The record is removed when no Active transaction
  // remains, else kept for the collector.
  void publish_commit(uint64_t txid);

  // Rollback, read-only commit: the record goes at once. An in-flight commit
  // is withdrawn instead.
  void abort(uint64_t txid);

  // The timestamp a reader without a transaction reads at, and a new
  // transaction's start: current_ts, held below the oldest in-flight commit.
  uint64_t read_ts() const;
  uint64_t current_ts() const { return current_ts_; }
  // Whether any transaction is Active (the committing one is not).
  bool any_active() const { return active_count_ != 0; }
  // Smallest start_ts among Active transactions, capped by read_ts().
  uint64_t min_active_ts() const;
  // Start timestamps of the Active transactions, ascending, with duplicates.
  std::vector<uint64_t> active_starts() const;
  // Oldest commit timestamp whose versions the retention window keeps
  // (commits at or after now - retention_ms), capped by read_ts().
  uint64_t retained_ts(uint64_t now_ms, uint64_t retention_ms) const;
  // Drops Committed records and commit times below the horizon.
  void prune_below(uint64_t horizon);

  TxManagerStats stats() const;
  const std::unordered_map<uint64_t, ActiveTx>& records() const { return active_; }
  const std::unordered_map<ConflictKey, uint64_t, ConflictKeyHash>& committed_writes() const {
    return committed_writes_;
  }
  const std::unordered_map<uint64_t, uint64_t>& commit_times() const { return commit_times_; }
  uint64_t next_txid() const { return next_txid_; }

 private:
  struct InFlight {
    uint64_t commit_ts = 0;
    // Each written key with the timestamp it had before this commit.
    std::vector<std::pair<ConflictKey, std::optional<uint64_t>>> undo;
  };

  void remove_record(uint64_t txid);
  void prune_committed_writes();

  std::unordered_map<uint64_t, ActiveTx> active_;
  std::unordered_map<ConflictKey, uint64_t, ConflictKeyHash> committed_writes_;
  std::unordered_map<uint64_t, uint64_t> commit_times_;  // commit_ts -> wall-clock ms
  std::unordered_map<uint64_t, InFlight> in_flight_;      // txid ->
  std::map<uint64_t, uint64_t> in_flight_ts_;             // commit_ts -> txid, ordered
  uint64_t next_txid_;
  uint64_t current_ts_;
  uint64_t active_count_ = 0;
  uint64_t committed_writes_pruned_ = 0;
};

}  // namespace morvid
