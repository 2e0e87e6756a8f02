// Everything an open single-file database holds, split by owner (FileState,
// GraphState, TxRegistry, VectorState, CheckpointControl below), shared by
// the database object and the subsystems working on it (transactions, graph
// queries, checkpoints, vectors). The SingleFileDB owns the one strong reference;
// thread-exit hooks hold weak ones, so a thread that ends after close finds
// nothing to roll back.
//
// Lock order (a lock is never taken while a later one of its chain is held).
// Where the locks live: pager, log, header, commit and group in FileState;
// snapshot and delta in GraphState; tx map in TxRegistry; vectors in
// VectorState; checkpoint and checkpoint run in CheckpointControl; the tx
// mutex in each TxState; TxManager, version store and GC state in MVCC
// (core/mvcc); the dictionary create mutex in the name dictionaries.
// Above them all, the log's gate (core/db/log_gate.h), entered holding no
// lock of the core: its shared side by what writes the log, its exclusive
// side by the checkpoints, optimize, vacuum, an online backup's copy and
// close.
//  - begin:      a write transaction passes the gate (shared) from before it
//                is registered until its Begin record is logged; tx map;
//                pager, log for its Begin record.
//  - write:      tx map, tx mutex (each alone); delta (read) + snapshot (read)
//                to test what is committed (alone); then, within the gate
//                (shared), tx mutex, then pager, log.
//  - commit (core/tx/commit.cpp), in steps; nothing is held from one step
//    to the next:
//     1. room: tx map, tx mutex (each alone), log (alone); when the log is
//        full, the automatic checkpoint (below).
//     2. the gate (shared), held to step 7; the commit steps out again to
//        make room when others filled the log while it waited.
//     3. tx map, then tx mutex, each alone, to take the transaction out; a
//        read-only one ends here, with TxManager (alone).
//     4. vectors (write, to load lazy stores; alone).
//     5. commit; under it TxManager (alone, briefly: the conflict check and
//        the timestamp, so that timestamps follow the log), or without MVCC
//        delta (read) + snapshot (read) briefly, and under them the
//        unmerged commits of the id changes (the ids it touched,
//        tx/touched_ids.h), then pager, log, header (write), vectors (read,
//        briefly, for the refusal checks), group (briefly, to number the
//        commit); the commit only draws its number in the merge order
//        (tx/merge_turn.h, a counter: no lock; its turn is step 7).
//        A group commit that no leader is at work for and no other open
//        write transaction could join writes its group here, under these
//        locks (the write of step 6, group taken briefly before and after
//        it), and skips step 6.
//     6. the group commit (core/tx/group_commit.h), its merge queued first
//        (merge order, briefly): group (briefly, let go before any wait); a
//        follower waits for its leader's write, a leader in its window (a
//        commit begun after that window began writes at once instead); the
//        write: pager, log, then group (briefly, to read what earlier
//        writes covered; let go before the header), header (write), then
//        group (briefly).
//     7. the merge turn, holding nothing: merge order (briefly; under it
//        group, briefly, to learn whether a queued merge's write is done);
//        the merges run in log order on whichever thread's turn comes (the
//        first to finish after a group write merges the group's), with
//        delta (write), snapshot (read); under them TxManager, then version
//        store (to record the versions and publish), then vectors (write);
//        without MVCC the merged deletions of the id changes (no lock of
//        their own) with them.
//     8. under MVCC, the wait for the commits stamped before it to be
//        readable: TxManager (alone, at each look).
//     9. once commit_tx has returned, in single_file/operations.cpp, past
//        its threshold, the automatic checkpoint (below); skipped when the
//        commit reports an error, an interrupted wait among them.
//  - read:       tx mutex, TxManager (reader clock or read set; alone),
//                version store (alone), then delta (read), snapshot (read),
//                vectors (read). The version store is never held while
//                waiting for the delta: commit holds the delta (write) while
//                it records versions. The delta lock is held only to take
//                the shared delta's pointer (GraphState), and the snapshot
//                lock while holding it; the read then goes on without it.
//                A point read holds the delta lock (read) instead, and no
//                snapshot lock: the snapshot is replaced under both.
//                A thread that reads so takes no delta lock again before it
//                lets the snapshot go: a checkpoint's switch may hold the
//                delta (write) while it waits for the snapshot (write).
//  - query:      tx mutex, TxManager (read clock; alone), delta (read),
//                snapshot (read), version store (tx/read_view.h), the
//                delta let go as in a read;
//                the read keys are recorded (TxManager) after all but the
//                tx mutex are released.
//  - MVCC:       TxManager, then version store, then GC state (core/mvcc).
//  - names:      a new name passes the gate (shared) until its dictionary
//                holds it; dictionary create mutex, then pager, log, header
//                (write) for its define group, written there as a commit's is
//                (core/tx/commit_write.h): under group commit at once, as a
//                commit that leads a group of its own (group briefly, before
//                and after the write), never waiting for a leader; then
//                delta (write) for the new-name maps. A log too full for the
//                group gets room as a write's does (make_log_room: the
//                automatic checkpoint), with nothing held and the name out
//                of the gate, and the name is tried again.
//  - rollback:   tx map (alone); the gate (shared) only if it is open at
//                once (else its Rollback record, which only documents the
//                end, is left out); pager, log.
//  - close:      the gate (exclusive, then closed for good); pager, log,
//                header (write).
//  - a replication epoch recorded in page 0 (SingleFileDB::
//                record_primary_epochs): pager, log, header (write), as
//                close; the replication runtime holds none of its own
//                locks meanwhile, since commits take them under these.
//  - checkpoint (core/maintenance), in steps:
//     1. the gate (exclusive): the automatic one claims it and waits until
//        the shared entries under way are out (another thread holding it,
//        it waits for that one to end and stops there); the others take it
//        once other exclusive entries are over. Optimize, vacuum, the fold
//        of a bulk transaction, an online backup's copy and close alike.
//     2. checkpoint (the background state; alone), then checkpoint run,
//        held to the end; under it tx map (alone), to refuse or carry the
//        open transactions.
//     3. pager, log (and header (write), a background one redirecting the
//        log), to note the log position.
//     4. the new snapshot: header (read; alone); delta (read) with snapshot
//        (read), held while the snapshot writer pulls the graph, and vectors
//        (write, to load lazy stores); pager (page writes, once the graph is
//        pulled, as the sections are final). A folding checkpoint first
//        checks the ids its changes touched as a commit does (delta (read) +
//        snapshot (read), the unmerged commits under them; alone).
//     5. the switch: pager, log, header (write); under them tx map, then
//        each tx mutex (alone), to gather the open transactions; then delta
//        (write), snapshot (write), vectors (write) to install the new
//        snapshot.
//  - vacuum:     the gate (exclusive); checkpoint run; pager, log, header
//                (write), delta (write), snapshot (write).
//  - stats:      header, delta, snapshot (read), let go for the count; log.
//  - metrics:    stats first; then delta (read) alone for its counts; then
//                the cache lock (leaf), a replication runtime's own lock,
//                TxManager, then the MVCC GC state, each alone.
//  - health:     delta (read) alone; then the cache lock (leaf).
//  - leaves, taken under any of the above and never holding another: the
//                read views' listing index, the cache lock, the id changes'
//                unmerged commits.
//
// Above all of these, two locks of the program that embeds the database:
// the lock it holds around each call on a database (the Python module's
// Database lock, taken shared by most calls, exclusive by close, optimize
// and vacuum; a vector index's lock alike) and its runtime's own (Python's
// interpreter lock). Their order: the database lock, then the interpreter
// lock. A thread holding the interpreter lock never waits for the database
// lock: it lets the interpreter lock go while it waits. And no code of the
// embedding program runs on a thread while it holds the database lock (no
// signal handler, finalizer, argument conversion, nor the raising of an
// exception): such code may call the same database and wait for ever on
// the lock its own thread holds. The database lock prefers its exclusive
// side: once a close waits, new calls wait behind it while the calls under
// way finish. So no wait inside a call may last until a new call comes or
// another thread's open transaction ends, unless it ends once a close
// waits (BlockingRegion::awaited; a group leader's window).
//
// Waits (platform/blocking_region.h). None of the core's locks above is
// held while a call waits, and every wait lets the interpreter lock go.
// Those whose length depends on another thread, a timer or the outside (a
// follower waiting for its leader, a leader's window, the database lock
// itself, the network, a FIFO's peer, a pause between attempts) ask at
// least every 100 ms whether Ctrl-C ends them; asked under the database
// lock, the question only notes Ctrl-C, and the handlers run once that lock
// is let go, as does the raising of the call's exception. The waits at the
// log's gate (core/db/log_gate.h) ask too, although each lasts only as long
// as work already under way (a checkpoint, or the commits and writes that
// are in): one ended by Ctrl-C has entered nothing, so its call did
// nothing. Three waits do not end on a signal, as ending them would leave
// work half done: a commit waiting for its merge turn, an MVCC commit
// waiting for the commits stamped before it to be readable (for both, a
// leader covered by another write ends its window), and close waiting for
// the gate.
// The checkpoints, optimize, vacuum, imports, exports, backups and the
// integrity check the module runs for its caller are long work, which it
// runs in a region too (holding no lock of the core at its start and end),
// so that the embedding program's other threads go on meanwhile; such work
// does not stop on a signal. So does the automatic checkpoint a commit or a
// write runs (core/maintenance/auto_checkpoint.h): it carries the open
// transactions over, and their writes wait at the gate until it is done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/db/engine_hooks.h"
#include "core/db/header_publisher.h"
#include "core/db/log_gate.h"
#include "core/db/options.h"
#include "core/db/tx_state.h"
#include "core/db/merge_order.h"
#include "core/db/node_id_changes.h"
#include "core/delta/shared_delta.h"
#include "core/header.h"
#include "core/names.h"
#include "core/pager.h"
#include "core/snapshot/reader.h"
#include "core/vectors/store_map.h"
#include "core/vectors/store_sections.h"
#include "core/wal/buffer.h"
#include "platform/fork_generation.h"
#include "util/sole_owner.h"

namespace morvid {

class MvccManager;
struct ReadViewState;
struct DbState;

// Group commit bookkeeping, behind the database's group-commit mutex (with
// its condition variable).
struct GroupCommitState {
  std::optional<DbError> last_error;  // the error of the last failed group write
  uint64_t commit_seq = 0;   // last sequence number handed to a commit
  uint64_t flushed_seq = 0;  // commits up to here are covered by a finished write
  // The commits numbered failed_from..failed_seq were first covered by a
  // failed write, whose frames were taken back out of the log cache: a later
  // write that succeeds does not cover them. Every other covered commit was
  // first covered by a write that succeeded, and is durable.
  uint64_t failed_from = 0;
  uint64_t failed_seq = 0;
  bool flush_in_progress = false;
  // Followers between reading the round and seeing it move: a write that
  // ends with none wakes nobody (and makes no system call).
  uint32_t followers_waiting = 0;
};

// 0 idle, 1 background checkpoint running, 2 finishing.
enum class CheckpointState : uint8_t { Idle = 0, Running = 1, Finishing = 2 };

// Counters start at 1 (0 means "do not cache" to the listing index).
struct LayerVersions {
  std::atomic<uint64_t> snapshot{1};
  std::atomic<uint64_t> shared{1};
};

// The file: the pager, the log and page 0, and the commits' write path
// (commit mutex, group commit). Commits, name definitions, checkpoints,
// vacuum and close write through it.
struct FileState {
  explicit FileState(Pager pager_in) : pager(std::move(pager_in)) {}

  std::mutex pager_mutex;
  Pager pager;

  std::mutex log_mutex;
  WalBuffer wal;

  std::shared_mutex header_mutex;
  DbHeader header;  // the in-memory copy of page 0
  // Under the header lock: the replica position of the last committed
  // transaction that logged one (or of page 0, before any did). Page 0
  // takes it over at a checkpoint only: written there at a commit, it could
  // reach the disk before the commit's own log pages.
  std::optional<ReplicaPosition> replica_position;

  std::mutex commit_mutex;  // serialises the log-writing phase of commits

  // Under the log mutex: the log position before the first Commit record no
  // group write has covered yet. A failed group write takes everything from
  // here back out of the cached pages, so no commit reported as failed can
  // reach the file later.
  std::optional<WalMark> group_unflushed_from;

  std::mutex group_mutex;
  GroupCommitState group;
  // Raised under the group-commit mutex when a group write ends; followers
  // wait for it to move with the mutex let go (platform/word_wait.h). Not a
  // condition variable: a forked child may drop this state while a thread of
  // its parent was waiting here, and a condition variable's destruction
  // waits for its waiters, which the child does not have.
  std::atomic<uint32_t> group_round{0};

  // Set when a log write failed after a Commit record was cached (the frames
  // were taken back), when page 0 could not be written, or when the
  // commit-logged hook failed after the commit was written (it stays
  // committed): every later write, begin, commit and checkpoint is refused
  // until the database is reopened.
  std::atomic<bool> writes_refused{false};
};

// Page 0 of the file, for publish_header.
inline HeaderTarget header_target(FileState& file) { return {file.pager, file.header, file.writes_refused}; }

// The committed graph: the snapshot and the shared delta over it, which
// reads, commits' merges and checkpoints work on.
//
// The shared delta (committed changes not in the snapshot) is published by
// pointer. A reader copies the pointer under the delta lock (read), takes
// the snapshot lock (read) before letting the delta lock go, and reads the
// delta it holds without the lock: no writer changes a delta a reader
// holds. A writer changes the shared delta only under the delta lock
// (write) and through delta_for_change(), which changes it in place while
// no reader holds it, and otherwise makes a new one sharing its runs (see
// SharedDelta::share) that readers find from then on. Every change leaves it
// sealed, so a copy costs a few pointers.
struct GraphState {
  mutable std::shared_mutex snapshot_mutex;
  // Replaced only under the delta lock and the snapshot lock (write), so
  // that either lock (read) keeps it in place.
  std::shared_ptr<SnapshotReader> snapshot;  // null: no snapshot

  mutable std::shared_mutex delta_mutex;
  // Under the delta lock (read or write).
  std::shared_ptr<const SharedDelta> hold_delta() const { return delta_; }
  // Lets go of what hold_delta() gave, without the delta lock (with it in
  // ThreadSanitizer builds: see sole_owner).
  void release_delta(std::shared_ptr<const SharedDelta>& held) const {
#if defined(__SANITIZE_THREAD__)
    std::shared_lock lock(delta_mutex);
#endif
    held.reset();
  }
  const SharedDelta& delta() const { return *delta_; }
  // Under the delta lock (write).
  SharedDelta& delta_for_change() {
    if (!sole_owner(delta_)) delta_ = std::make_shared<SharedDelta>(delta_->share());
    return *delta_;
  }
  // Under the delta lock (write): the shared delta starts out empty. Returns
  // the old one when no reader holds it; else it goes with its last reader.
  std::unique_ptr<SharedDelta> take_delta() {
    if (!sole_owner(delta_)) {
      delta_ = std::make_shared<SharedDelta>();
      return nullptr;
    }
    auto taken = std::make_unique<SharedDelta>(std::move(*delta_));
    delta_->clear();
    return taken;
  }

  // Change counters of the shared layers: the graph queries' listing index
  // keeps its cached orders only while they stand still.
  LayerVersions versions;

  // The order in which commits logged merge into the shared delta.
  MergeOrder merge_order;
  // Without MVCC, what commits change at node ids (core/db/
  // node_id_changes.h): which merge last deleted each node (under the delta
  // lock; what no transaction can ask about any more goes at a checkpoint's
  // switch), and what the commits logged but not merged yet delete and
  // create (a leaf lock of its own).
  NodeIdChanges id_changes;

 private:
  std::shared_ptr<SharedDelta> delta_ = std::make_shared<SharedDelta>();
};

// The open transactions, one per thread, and the transaction ids.
struct TxRegistry {
  std::mutex tx_map_mutex;
  std::unordered_map<uint64_t, TxHandle> transactions;  // thread id -> its transaction
  // Under tx_map_mutex, the only ways in and out of `transactions`: they keep
  // `open_count` with it.
  void add_tx(uint64_t thread, TxHandle tx) {
    transactions.emplace(thread, std::move(tx));
    open_count.store(transactions.size(), std::memory_order_relaxed);
  }
  TxHandle remove_tx(std::unordered_map<uint64_t, TxHandle>::iterator it) {
    TxHandle tx = std::move(it->second);
    transactions.erase(it);
    open_count.store(transactions.size(), std::memory_order_relaxed);
    return tx;
  }
  // The size of `transactions`, read without the lock. A thread's own entry
  // is added and removed by that thread alone, so a thread that reads 0 here
  // has no transaction: every count it can read after adding its entry, and
  // before removing it, counts that entry.
  std::atomic<size_t> open_count{0};
  // Thread id -> its exit hook (one per thread that began a transaction here),
  // which rolls back a transaction its thread left open. Under tx_map_mutex.
  std::unordered_map<uint64_t, uint64_t> exit_hooks;
  // Under tx_map_mutex: the deletion counts the bulk transactions taken out
  // of the map for a folding checkpoint began with, until their changes are
  // folded or dropped (core/tx/transaction.h): the checkpoints keep the
  // deletions their touches may ask about, as an open transaction's.
  std::vector<uint64_t> folding_deletions;

  std::atomic<uint64_t> next_tx_id{1};
  std::atomic<uint64_t> active_write_tx_count{0};  // open transactions that are not read-only
  // The open write transactions again, in two slots by the parity of the
  // number of group-commit windows begun when they began (core/tx/
  // open_writes.h). A leader's window waits for one slot: the transactions
  // begun since the window before it began, whose commits may share its
  // write. Older ones may fall in either slot: one left open across a whole
  // window is not worth waiting for again.
  std::atomic<uint32_t> windows_begun{0};
  std::atomic<uint32_t> open_by_window[2]{};
  // 0, or 1 + the slot a leader's window waits for (a word of the group
  // commit's, kept here beside the slots).
  std::atomic<uint32_t> leader_in_window{0};
};

// The node-vector stores.
struct VectorState {
  mutable std::shared_mutex vector_mutex;
  VectorStoreMap vector_stores;            // loaded stores
  LazyVectorStoreMap lazy_vector_stores;   // stores still held in the snapshot
};

// Which checkpoint runs.
struct CheckpointControl {
  std::mutex checkpoint_mutex;
  CheckpointState checkpoint_state = CheckpointState::Idle;
  // Serialises whole checkpoints, optimize and vacuum: two of them planning
  // their pages from the same header would write over each other.
  std::mutex checkpoint_run_mutex;
  // The automatic checkpoint (carrying the open transactions), run for a
  // write that finds the log full (core/tx/log_room.h). Installed at open by
  // the lifecycle, which owns the checkpoints; null where none may run.
  Status (*checkpoint_for_room)(DbState& db) = nullptr;
};

// Everything an open database holds, by owner. Each subsystem works on its
// parts: transactions on `txs` (and, to log and commit, `file` and `graph`),
// checkpoints on all of them under `checkpoints`.
struct DbState : std::enable_shared_from_this<DbState> {
  DbState(std::string path_in, SingleFileOpenOptions options_in, Pager pager_in, std::shared_ptr<EngineHooks> hooks_in)
      : path(std::move(path_in)),
        options(std::move(options_in)),
        hooks(hooks_in ? std::move(hooks_in) : no_engine_hooks()),
        file(std::move(pager_in)) {}
  DbState(const DbState&) = delete;
  DbState& operator=(const DbState&) = delete;

  // Fixed at open.
  const std::string path;
  const SingleFileOpenOptions options;
  bool read_only() const { return options.read_only; }
  // What the engine installed at open (never null; no-op defaults).
  const std::shared_ptr<EngineHooks> hooks;

  // What writes the log, and what must see it stand still, pass here.
  LogGate log_gate;

  FileState file;
  GraphState graph;
  TxRegistry txs;
  VectorState vectors;
  CheckpointControl checkpoints;

  NameDictionaries names;

  // Set at open when the `mvcc` option is on; stopped at close and release.
  std::shared_ptr<MvccManager> mvcc;

  // The graph queries' listing index (core/tx/read_view.h), made at
  // open.
  std::shared_ptr<ReadViewState> reads;

  std::atomic<uint64_t> next_node_id{1};
  // Creations at a chosen id begun so far. A transaction whose count is
  // still the one it began with holds no id drawn from `next_node_id` that
  // another transaction chose: an id is chosen only once it is drawn, or
  // the counter is moved past it first.
  std::atomic<uint64_t> chosen_ids_begun{0};

  // Set by close; thread-exit rollbacks then do nothing.
  std::atomic<bool> closed{false};

  // The process that opened the database (platform/fork_generation.h). In a
  // process forked from it the state is only released: its file, lock and
  // log belong to the parent, and its collector thread does not exist there.
  const uint64_t opened_in_generation = fork_generation();
  bool opened_in_this_process() const { return opened_in_generation == fork_generation(); }
};

// Skips 0 on wrap-around: 0 would turn the index off for that version.
inline void bump_layer_version(std::atomic<uint64_t>& counter) {
  if (counter.fetch_add(1, std::memory_order_acq_rel) == UINT64_MAX) counter.fetch_add(1, std::memory_order_acq_rel);
}

// Every change of the shared delta (commit merge, checkpoint, replay after
// the first read) calls this with the delta lock held for writing.
inline void note_shared_delta_changed(GraphState& graph) { bump_layer_version(graph.versions.shared); }
// Whoever replaces or drops the snapshot calls this with the snapshot lock
// (and the delta lock) held for writing; it also counts as a change of the
// shared delta, which a checkpoint empties at the same time.
inline void note_snapshot_replaced(GraphState& graph) {
  bump_layer_version(graph.versions.snapshot);
  bump_layer_version(graph.versions.shared);
}

}  // namespace morvid
