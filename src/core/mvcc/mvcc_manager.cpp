/*
 * Wraps the TxManager and the version store behind their own mutexes, runs the collector on a
 * background thread, and lets a committing thread wait until its commit is readable. start runs
 * one pass inline and then launches thread_main, which sleeps for the clamped interval and runs
 * passes until stop sets shutdown_. Publications, aborts and withdrawals raise publications_, the
 * word that wait_readable sleeps on. A pass builds its rule under the TxManager and GC locks, then
 * prunes chains in batches and checks stopping_ between them.
 */
#include "core/mvcc/mvcc_manager.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "core/mvcc/commit_versions.h"
#include "core/mvcc/committed_state.h"
#include "platform/blocking_region.h"
#include "platform/clock.h"
#include "platform/word_wait.h"

namespace morvid {

MvccManager::MvccManager(const MvccOptions& options, uint64_t next_txid, uint64_t current_ts)
    : tx_(next_txid, current_ts) {
  // Unset options take the defaults listed in MvccOptions.
  gc_.gc_interval_ms = options.gc_interval_ms.value_or(5000);
  gc_.retention_ms = options.retention_ms.value_or(60000);
  gc_.max_chain_depth = options.max_chain_depth.value_or(10);
}

// Joins the collector before the members it uses are destroyed.
MvccManager::~MvccManager() { stop(); }

Status MvccManager::start() {
  std::lock_guard<std::mutex> hold(thread_mutex_);
  // A running thread makes start a successful no-op.
  if (thread_.joinable()) return {};
  {
    std::lock_guard<std::mutex> wake(wake_mutex_);
    // Cleared so that a start after stop runs the thread again rather than exiting at once.
    shutdown_ = false;
  }
  stopping_.store(false, std::memory_order_release);
  run_gc_pass();
  try {
    thread_ = std::thread([this] { thread_main(); });
  } catch (const std::system_error& e) {
    return fail(DbError::Kind::Internal, std::string("failed to start the MVCC collector thread: ") + e.what());
  }
  return {};
}

// shutdown_ is set under wake_mutex_ before the notify, so the collector cannot check the
// predicate, miss the change and then sleep through the signal.
void MvccManager::stop() {
  {
    std::lock_guard<std::mutex> wake(wake_mutex_);
    shutdown_ = true;
  }
  // run_gc_pass reads this between batches, so a pass in progress ends after its current batch.
  stopping_.store(true, std::memory_order_release);
  wake_cv_.notify_all();
  std::lock_guard<std::mutex> hold(thread_mutex_);
  if (thread_.joinable()) thread_.join();
}

void MvccManager::thread_main() {
  std::unique_lock<std::mutex> wake(wake_mutex_);
  for (;;) {
    uint64_t interval;
    {
      std::lock_guard<std::mutex> gc(gc_mutex_);
      interval = gc_.gc_interval_ms;
    }
    // The interval is reread on every loop, so a changed setting applies to the next sleep; an
    // interval of 0 becomes 10 ms.
    interval = std::clamp(interval, kGcMinIntervalMs, kGcMaxIntervalMs);
    wake_cv_.wait_for(wake, std::chrono::milliseconds(interval), [this] { return shutdown_; });
    if (shutdown_) return;
    // Released during the pass, so stop can set shutdown_ without waiting for the pass to end.
    wake.unlock();
    run_gc_pass();
    wake.lock();
  }
}

// ---- transactions ----

TxBegin MvccManager::begin(std::atomic<uint64_t>& db_next_txid) {
  std::lock_guard<std::mutex> hold(tx_mutex_);
  return tx_.begin(&db_next_txid);
}

void MvccManager::abort(uint64_t txid) {
  {
    std::lock_guard<std::mutex> hold(tx_mutex_);
    tx_.abort(txid);
  }
  // An abort can let the read clock move, so waiters in wait_readable recheck it.
  note_publication();
}

void MvccManager::record_read(uint64_t txid, const ConflictKey& key) {
  std::lock_guard<std::mutex> hold(tx_mutex_);
  tx_.record_read(txid, key);
}

void MvccManager::record_reads(uint64_t txid, std::span<const ConflictKey> keys) {
  std::lock_guard<std::mutex> hold(tx_mutex_);
  for (const ConflictKey& k : keys) tx_.record_read(txid, k);
}

void MvccManager::record_write(uint64_t txid, const ConflictKey& key) {
  std::lock_guard<std::mutex> hold(tx_mutex_);
  tx_.record_write(txid, key);
}

void MvccManager::record_writes(uint64_t txid, std::span<const ConflictKey> keys) {
  std::lock_guard<std::mutex> hold(tx_mutex_);
  for (const ConflictKey& k : keys) tx_.record_write(txid, k);
}

Result<CommitTicket> MvccManager::commit(uint64_t txid) {
  std::lock_guard<std::mutex> hold(tx_mutex_);
  // The wall-clock time stamped here is what the collector's retention window measures against.
  return tx_.commit(txid, wall_clock_ms());
}

void MvccManager::withdraw_commit(const CommitTicket& ticket) {
  {
    std::lock_guard<std::mutex> hold(tx_mutex_);
    tx_.withdraw_commit(ticket.txid);
  }
  note_publication();
}

void MvccManager::note_publication() {
  publications_.fetch_add(1);
  // A waiter counts itself before reading the word, so a count of zero read here means any later
  // waiter will see the raised word.
  if (readable_waiters_.load() != 0) wake_word_waiters(publications_);
}

void MvccManager::wait_readable(uint64_t commit_ts) {
  // Fast path: an already readable commit returns without entering the blocking region.
  if (read_ts() > commit_ts) return;
  BlockingRegion waiting;
  // Counted before the word is read: a publication that finds no waiter
  // raised the word before this reads it, and the clock after it.
  readable_waiters_.fetch_add(1);
  for (;;) {
    // The word is read before the clock, so a publication between the check and the wait changes
    // the word and the wait returns at once.
    const uint32_t seen = publications_.load();
    if (read_ts() > commit_ts) break;
    wait_word_change(publications_, seen, kInterruptPollInterval);
  }
  readable_waiters_.fetch_sub(1);
}

MvccReader MvccManager::reader_without_tx() const { return MvccReader{0, read_ts()}; }

uint64_t MvccManager::read_ts() const {
  std::lock_guard<std::mutex> hold(tx_mutex_);
  return tx_.read_ts();
}

void MvccManager::record_commit_versions(const CommitTicket& ticket, const TxDelta& tx, const SharedDelta& shared,
                                         const SnapshotReader* snapshot) {
  // Deciding, recording and publishing under one hold of the TxManager lock:
  // a transaction that begins before the publication is Active here and gets
  // its versions; one that begins after it starts above this commit and reads
  // the merged delta, since the caller's delta lock keeps it out until then.
  std::lock_guard<std::mutex> hold_tx(tx_mutex_);
  {
    std::lock_guard<std::mutex> hold_versions(version_mutex_);
    // Whether any transaction is Active decides, in the recorder, whether versions are needed at
    // all.
    CommitStamp stamp{ticket.txid, ticket.commit_ts, tx_.any_active()};
    CommittedState before{shared, snapshot};
    morvid::record_commit_versions(versions_, stamp, tx, before);
  }
  // Published only after the versions are recorded, so a reader that sees this commit also finds
  // its versions.
  tx_.publish_commit(ticket.txid);
  note_publication();
}

// ---- collection ----

void MvccManager::run_gc_pass() {
  // Skips the pass when another one (start, the thread or a manual call) is already running.
  if (running_.exchange(true, std::memory_order_acq_rel)) return;
  PruneRule rule;
  {
    std::lock_guard<std::mutex> hold_tx(tx_mutex_);
    std::lock_guard<std::mutex> hold_gc(gc_mutex_);
    // Nested in the documented order: TxManager, then GC state.
    rule = build_prune_rule(tx_, gc_, wall_clock_ms());
  }
  std::vector<uint64_t> nodes;
  std::vector<EdgeKey> edges;
  {
    std::lock_guard<std::mutex> hold(version_mutex_);
    // The item lists are taken once; chains created during the pass are left for the next one.
    nodes = versions_.nodes_with_chains();
    edges = versions_.edges_with_chains();
  }
  uint64_t pruned = 0;
  auto stopping = [this] { return stopping_.load(std::memory_order_acquire); };
  // Each batch retakes the version lock, so commits wait for at most one batch; for example, 1300
  // nodes run as batches of 512, 512 and 276.
  for (size_t i = 0; i < nodes.size() && !stopping(); i += kGcBatchItems) {
    std::lock_guard<std::mutex> hold(version_mutex_);
    for (size_t j = i; j < nodes.size() && j < i + kGcBatchItems; ++j) pruned += versions_.prune_node(nodes[j], rule);
  }
  for (size_t i = 0; i < edges.size() && !stopping(); i += kGcBatchItems) {
    std::lock_guard<std::mutex> hold(version_mutex_);
    for (size_t j = i; j < edges.size() && j < i + kGcBatchItems; ++j) pruned += versions_.prune_edge(edges[j], rule);
  }
  {
    std::lock_guard<std::mutex> hold_gc(gc_mutex_);
    // A pass cut short by stop still counts, with the versions pruned so far.
    gc_.versions_pruned += pruned;
    gc_.gc_runs += 1;
    gc_.last_gc_time = wall_clock_ms();
  }
  running_.store(false, std::memory_order_release);
}

MvccGcState MvccManager::gc_state() const {
  std::lock_guard<std::mutex> hold(gc_mutex_);
  return gc_;
}

// Unlike stats, the two locks are nested, so the transaction and GC counters come from one moment.
MvccStats MvccManager::counters() const {
  MvccStats s;
  std::lock_guard<std::mutex> tx(tx_mutex_);
  std::lock_guard<std::mutex> gc(gc_mutex_);
  s.tx = tx_.stats();
  s.versions_pruned = gc_.versions_pruned;
  s.gc_runs = gc_.gc_runs;
  s.last_gc_time = gc_.last_gc_time;
  return s;
}

MvccStats MvccManager::stats() const {
  MvccStats s;
  {
    std::lock_guard<std::mutex> hold(tx_mutex_);
    s.tx = tx_.stats();
  }
  {
    // Taken alone, so stats may wait for a commit that is recording versions.
    std::lock_guard<std::mutex> hold(version_mutex_);
    s.versions = versions_.counts();
  }
  std::lock_guard<std::mutex> hold(gc_mutex_);
  s.versions_pruned = gc_.versions_pruned;
  s.gc_runs = gc_.gc_runs;
  s.last_gc_time = gc_.last_gc_time;
  return s;
}

}  // namespace morvid
