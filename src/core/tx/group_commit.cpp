#include "core/tx/group_commit.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "core/db/checkpoint_turn.h"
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
// then the header page that points at them. On failure the frames of every
// commit not yet covered are taken back out of the cache and writes are
// refused, so none of those commits (all reported as failed) can become
// durable. Publishes the outcome before the log mutex is released, so no
// commit can be numbered between the write and its publication. `leading`:
// the write of the group's leader, which ends its turn; an interrupted
// follower's own write leaves the leader's turn alone. Returns the outcome
// for the commit numbered `seq`: this write's own when it is the first to
// cover that commit, else the earlier write's (which a failure of this one,
// covering only later commits, does not change).
Status group_write(DbState& db, uint64_t seq, bool leading) {
  std::lock_guard pager(db.file.pager_mutex);
  std::lock_guard log(db.file.log_mutex);
  uint64_t covered_before;
  {
    std::lock_guard group(db.file.group_mutex);
    covered_before = db.file.group.flushed_seq;
  }
  Status st = db.file.wal.flush_pages(db.file.pager);
  {
    std::unique_lock header(db.file.header_mutex);
    if (st) st = publish_staged_header(header_target(db.file), db.file.header, nullptr, HeaderSync::Write);
    if (!st && db.file.group_unflushed_from) {
      (void)db.file.wal.rewind(*db.file.group_unflushed_from, db.file.pager);
      db.file.wal.store_positions(db.file.header);
      db.file.writes_refused.store(true);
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

// The leader's window, spent only while other write transactions are open:
// their commits may still join this write. It ends early once none is left
// open (each has joined as a follower, or ended), once a checkpoint wants
// its turn (no commit can start until it is over), or once the program has
// a call waiting for this one to end (a close: no new commit comes):
// nobody is left to share the write with, and sleeping on would only delay
// those waiting for it. It also ends once another write covered the leader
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
  while (db.txs.active_write_tx_count.load() != 0 && !checkpoint_turn_wanted(db) && !region.awaited() &&
         db.file.group_round.load(std::memory_order_acquire) == round) {
    const uint64_t now = monotonic_ns();
    if (now >= deadline) return;
    if (now >= next_poll) {
      if (region.interrupted()) return;
      next_poll = now + poll_ns;
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(deadline - now, kSliceNs)));
  }
}

}  // namespace

Status group_commit(DbState& db, uint64_t seq, std::optional<BlockingRegion>& region, bool& interrupted) {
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
      // The round is read under the mutex that its raise is made under, so
      // a raise after the mutex is let go ends the wait at once.
      const uint32_t round = db.file.group_round.load(std::memory_order_relaxed);
      db.file.group.followers_waiting += 1;
      group.unlock();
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
  const uint64_t window = db.options.group_commit_window_ms;
  if (window != 0 && db.txs.active_write_tx_count.load() != 0) {
    if (!region) region.emplace();
    wait_window(db, std::min<uint64_t>(window, UINT64_MAX / 1'000'000 / 2), last_round, *region);
  }
  note_interrupted();
  return group_write(db, seq, true);
}

}  // namespace morvid
