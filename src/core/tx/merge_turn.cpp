#include "core/tx/merge_turn.h"

#include <chrono>
#include <mutex>

#include "platform/blocking_region.h"
#include "platform/word_wait.h"

namespace morvid {
namespace {

using Job = MergeOrder::Job;

// A job's `done`: still queued, run, or its owner now holds the merging role.
constexpr uint32_t kQueued = 0;
constexpr uint32_t kRun = 1;
constexpr uint32_t kYourTurn = 2;

// How many merges of other commits a thread runs after its own before it
// hands the role to the owner of the next one, so that no call is kept
// merging for others while they go on committing.
constexpr int kMergesForOthers = 32;

// Runs the queued merges in order, its own first; the caller holds `lock`
// and the merging role, which it passes on or gives up.
void run_in_turn(MergeOrder& order, std::unique_lock<std::mutex>& lock, const Job& own) {
  int for_others = 0;
  for (auto next = order.queued.find(order.merged); next != order.queued.end();
       next = order.queued.find(order.merged)) {
    Job* turn = next->second;
    if (turn != &own && own.done.load(std::memory_order_relaxed) == kRun && for_others >= kMergesForOthers) {
      std::atomic<uint32_t>& done = turn->done;
      done.store(kYourTurn, std::memory_order_release);  // its owner runs it, and the role is its
      wake_word_waiters(done);
      return;
    }
    order.queued.erase(next);
    lock.unlock();
    if (turn->run) (*turn->run)();
    if (turn != &own) ++for_others;
    std::atomic<uint32_t>& done = turn->done;
    done.store(kRun, std::memory_order_release);  // the job's owner may return from here on
    wake_word_waiters(done);
    lock.lock();
    ++order.merged;
  }
  order.merging = false;
}

}  // namespace

MergeTurn::~MergeTurn() {
  if (number_) merge(std::function<void()>());
}

void MergeTurn::take() { number_ = order_.numbered.fetch_add(1, std::memory_order_relaxed); }

void MergeTurn::merge(const std::function<void()>& merge) {
  if (!number_) return;
  Job job;
  job.run = merge ? &merge : nullptr;
  std::unique_lock lock(order_.mutex);
  order_.queued.emplace(*number_, &job);
  number_.reset();
  if (!order_.merging) {
    order_.merging = true;
    run_in_turn(order_, lock, job);
  }
  lock.unlock();
  if (job.done.load(std::memory_order_acquire) == kRun) return;
  BlockingRegion region;
  for (;;) {
    const uint32_t done = job.done.load(std::memory_order_acquire);
    if (done == kRun) return;
    if (done == kYourTurn) {
      lock.lock();
      run_in_turn(order_, lock, job);  // its own job is the next one
      lock.unlock();
      continue;
    }
    wait_word_change(job.done, kQueued, kInterruptPollInterval);
  }
}

}  // namespace morvid
