#include "core/tx/group_commit.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "core/db/log_gate.h"
#include "core/db/db_state.h"
#include "core/tx/tx_access.h"
#include "platform/blocking_region.h"
#include "platform/clock.h"
#include "platform/word_wait.h"

namespace morvid {
namespace {

// The outcome for the commit numbered `seq`, once a group write has covered
// it: that of the first write that did, whenever it is asked (a later write
// may have failed meanwhile); none while none has.
std::optional<Status> outcome_for(const GroupCommitState& g, uint64_t seq) {
  if (g.flushed_seq < seq) return std::nullopt;
  if (seq >= g.failed_from && seq <= g.failed_seq) {
    return fail(g.last_error ? *g.last_error : DbError::io("group commit write failed"));
  }
  return Status{};
}

// A group write, under the pager and log mutexes: every cached log page,
// then the header page that points at them. On failure writes are refused
// until the database is reopened, as after every failed log write, and the
// frames of every commit not yet covered are taken back out of the cache,
// so none of those commits (all reported as failed) can become durable. A
// write that covers no new commit (another thread's write covered its
// leader meanwhile) still writes the pages of open transactions and new
// names: when it fails, no commit is told, and the refusal is what keeps
// the failure from passing unseen. Publishes the outcome before the log
// mutex is released, so no commit can be numbered between the write and its
// publication. `leading`: the write of the group's leader, which ends its
// turn; an interrupted follower's own write leaves the leader's turn alone.
// Returns the outcome for the commit numbered `seq`: this write's own when
// it is the first to cover that commit, else the earlier write's (which a
// failure of this one, covering only later commits, does not change).
Status group_write_held(DbState& db, uint64_t seq, bool leading, std::unique_lock<std::shared_mutex>& header) {
  uint64_t covered_before;
  {
    std::lock_guard group(db.file.group_mutex);
    covered_before = db.file.group.flushed_seq;
  }
  Status st = db.file.wal.flush_pages(db.file.pager);
  if (!header.owns_lock()) header.lock();
  if (st) st = publish_staged_header(header_target(db.file), db.file.header, nullptr, HeaderSync::Write);
  if (!st) {
    db.file.writes_refused.store(true);
    if (db.file.group_unflushed_from) {
      (void)db.file.wal.rewind(*db.file.group_unflushed_from, db.file.pager);
      db.file.wal.store_positions(db.file.header);
    }
  }
  db.file.group_unflushed_from.reset();
  std::lock_guard group(db.file.group_mutex);
  GroupCommitState& g = db.file.group;
  // Numbered only under the log mutex, held since covered_before was read.
  g.flushed_seq = g.commit_seq;
  if (leading) g.flush_in_progress = false;
  if (!st && g.commit_seq > covered_before) {
    g.failed_from = covered_before + 1;
    g.failed_seq = g.commit_seq;
    g.last_error = st.error();
  }
  db.file.group_round.fetch_add(1, std::memory_order_release);
  if (g.followers_waiting != 0) wake_word_waiters(db.file.group_round);
  return outcome_for(g, seq).value_or(Status{});
}

Status group_write(DbState& db, uint64_t seq, bool leading) {
  pass_point("group.write");
  std::lock_guard pager(db.file.pager_mutex);
  std::lock_guard log(db.file.log_mutex);
  std::unique_lock header(db.file.header_mutex, std::defer_lock);
  const Status st = group_write_held(db, seq, leading, header);
  header.unlock();
  return st;
}

// Whether a leader would spend its window: only while other write
// transactions are open (the committing one no longer counts).
bool window_may_gather(const DbState& db) {
  return db.options.group_commit_window_ms != 0 && db.txs.active_write_tx_count.load() != 0;
}

// The leader's window, spent only while other write transactions are open:
// their commits may still join this write. It waits for those begun before
// it (TxRegistry::open_by_window): a commit begun later writes at once
// rather than wait with it (group_commit), for in a program whose threads
// take turns at one interpreter lock, each thread let in while the window
// waits would otherwise come to wait in it too. It ends early once none of
// those is left open (each has joined as a follower, or ended; the last
// wakes it), once a checkpoint claims the log's gate (no commit can start
// until it is over), or once the program has a call waiting for this one to end (a
// close: no new commit comes): nobody is left to share the write with, and
// sleeping on would only delay those waiting for it. It also ends once another write covered the leader
// (an interrupted follower's own): the later commits, done, wait for the
// earlier ones to be merged (commits merge in log order) and, under MVCC,
// readable (MvccManager::wait_readable), so none may still wait for a
// window. Interrupted, it ends at once.
void wait_window(DbState& db, uint64_t window_ms, uint32_t round, BlockingRegion& region) {
  constexpr uint64_t kSliceNs = 100'000;
  const uint64_t poll_ns = std::chrono::nanoseconds(kInterruptPollInterval).count();
  const uint64_t start = monotonic_ns();
  const uint64_t deadline = start + window_ms * 1'000'000;
  uint64_t next_poll = start + poll_ns;
  TxRegistry& txs = db.txs;
  std::atomic<uint32_t>& companions = txs.open_by_window[txs.windows_begun.fetch_add(1) & 1];
  txs.leader_in_window.store(uint32_t(&companions - txs.open_by_window) + 1);
  pass_point("group.window");
  for (;;) {
    const uint32_t open = companions.load();
    if (open == 0 || db.log_gate.exclusive_claimed() || region.awaited() ||
        db.file.group_round.load(std::memory_order_acquire) != round) {
      break;
    }
    const uint64_t now = monotonic_ns();
    if (now >= deadline) break;
    if (now >= next_poll) {
      if (region.interrupted()) break;
      next_poll = now + poll_ns;
    }
    wait_word_change(companions, open, std::chrono::nanoseconds(std::min(deadline - now, kSliceNs)));
  }
  txs.leader_in_window.store(0);
}

}  // namespace

uint64_t number_group_commit(DbState& db, std::optional<Status>& written, std::unique_lock<std::shared_mutex>& header) {
  uint64_t seq;
  {
    std::lock_guard group(db.file.group_mutex);
    GroupCommitState& g = db.file.group;
    if (g.commit_seq != UINT64_MAX) g.commit_seq += 1;
    seq = g.commit_seq;
    if (g.flush_in_progress || window_may_gather(db)) return seq;
    g.flush_in_progress = true;
  }
  written = group_write_held(db, seq, true, header);
  return seq;
}

Status write_group_at_once(DbState& db, std::unique_lock<std::shared_mutex>& header) {
  uint64_t seq;
  {
    std::lock_guard group(db.file.group_mutex);
    GroupCommitState& g = db.file.group;
    if (g.commit_seq != UINT64_MAX) g.commit_seq += 1;
    seq = g.commit_seq;
  }
  return group_write_held(db, seq, false, header);
}

std::optional<bool> group_write_succeeded(DbState& db, uint64_t seq) {
  std::lock_guard group(db.file.group_mutex);
  const std::optional<Status> done = outcome_for(db.file.group, seq);
  if (!done) return std::nullopt;
  return done->has_value();
}

Status group_commit(DbState& db, uint64_t seq, uint8_t window_slot, std::optional<BlockingRegion>& region,
                    bool& interrupted) {
  // Entered only to wait: letting the interpreter lock go and taking it back
  // among many threads that want it costs more than a commit that finds its
  // write done.
  const auto note_interrupted = [&] { interrupted = region && region->was_interrupted(); };
  uint32_t last_round = 0;  // the last write's, when this commit leads
  {
    std::unique_lock group(db.file.group_mutex);
    for (;;) {
      if (std::optional<Status> done = outcome_for(db.file.group, seq)) return *done;
      // A leader at work may have started before this commit was numbered;
      // wait for it, then lead the next write if it did not cover us.
      if (!db.file.group.flush_in_progress) break;
      // A leader waiting in its window for transactions open before it
      // began waits for others than this one: rather than wait with it, this
      // commit writes now, which covers the leader too and ends its window.
      if (const uint32_t window = db.txs.leader_in_window.load(); window != 0 && window - 1 != window_slot) {
        group.unlock();
        return group_write(db, seq, false);
      }
      // The round is read under the mutex that its raise is made under, so
      // a raise after the mutex is let go ends the wait at once.
      const uint32_t round = db.file.group_round.load(std::memory_order_relaxed);
      db.file.group.followers_waiting += 1;
      group.unlock();
      pass_point("group.follow");
      if (!region) region.emplace();
      const bool moved = region->wait_word_change(db.file.group_round, round);
      group.lock();
      db.file.group.followers_waiting -= 1;
      // Interrupted: the Commit record is cached and cannot be taken back,
      // so the commit is written now rather than left to the leader.
      if (!moved) {
        group.unlock();
        note_interrupted();
        return group_write(db, seq, false);
      }
    }
    db.file.group.flush_in_progress = true;
    last_round = db.file.group_round.load(std::memory_order_relaxed);
  }
  pass_point("group.lead");
  if (window_may_gather(db)) {
    if (!region) region.emplace();
    const uint64_t window_ms = std::min<uint64_t>(db.options.group_commit_window_ms, UINT64_MAX / 1'000'000 / 2);
    wait_window(db, window_ms, last_round, *region);
  }
  note_interrupted();
  return group_write(db, seq, true);
}

}  // namespace morvid
