#include "core/db/checkpoint_turn.h"

#include <chrono>
#include <thread>

#include "platform/blocking_region.h"
#include "platform/word_wait.h"

namespace morvid {

void wait_checkpoint_turn_over(DbState& db) {
  std::atomic<uint32_t>& turn = db.checkpoints.turn_wanted;
  uint32_t now = turn.load();
  if (now == 0) return;
  BlockingRegion waiting;
  for (; now != 0; now = turn.load()) wait_word_change(turn, now, kInterruptPollInterval);
}

bool CommitInFlight::enter(DbState& db) {
  std::atomic<uint64_t>& count = db.txs.commits_in_flight;
  bool waited = false;
  // Counted before the turn is looked at, as the checkpoint claims the turn
  // before it looks at the count: one of the two sees the other. A turn
  // already held is waited for before counting: a count raised and dropped
  // again while a checkpoint works would look to it like a commit under way.
  for (;;) {
    if (checkpoint_turn_wanted(db)) {
      wait_checkpoint_turn_over(db);
      waited = true;
    }
    count.fetch_add(1);
    if (!checkpoint_turn_wanted(db)) break;
    count.fetch_sub(1);
  }
  count_ = &count;
  return waited;
}

void CommitInFlight::leave() {
  if (count_ != nullptr) count_->fetch_sub(1);
  count_ = nullptr;
}

CommitInFlight::~CommitInFlight() { leave(); }

bool CheckpointTurn::take() {
  std::atomic<uint32_t>& turn = db_.checkpoints.turn_wanted;
  uint32_t free = 0;
  if (!turn.compare_exchange_strong(free, 1)) {
    wait_checkpoint_turn_over(db_);
    return false;
  }
  held_ = true;
  if (db_.txs.commits_in_flight.load() == 0) return true;
  // The commits under way only finish (none waits for anything but its
  // group's write and its turn at the shared delta): polled, as this happens
  // once per checkpoint.
  constexpr auto kPoll = std::chrono::microseconds(50);
  BlockingRegion waiting;
  while (db_.txs.commits_in_flight.load() != 0) std::this_thread::sleep_for(kPoll);
  return true;
}

void CheckpointTurn::take_after_others() {
  while (!take()) {
  }
}

CheckpointTurn::~CheckpointTurn() {
  if (!held_) return;
  db_.checkpoints.turn_wanted.store(0);
  wake_word_waiters(db_.checkpoints.turn_wanted);
}

}  // namespace morvid
