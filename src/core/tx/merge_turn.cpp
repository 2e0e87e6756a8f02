#include "core/tx/merge_turn.h"

#include <chrono>
#include <exception>
#include <mutex>

#include "platform/blocking_region.h"
#include "platform/word_wait.h"

namespace morvid {
namespace {

using Job = MergeOrder::Job;

// A job's `done`: still queued, run (or left out), or its owner now holds
// the merging role.
constexpr uint32_t kQueued = 0;
constexpr uint32_t kRun = 1;
constexpr uint32_t kYourTurn = 2;

// How many merges of other commits a thread runs after its own before it
// hands the role to the owner of the next one, so that no call is kept
// merging for others while they go on committing.
constexpr int kMergesForOthers = 32;

// Runs the queued merges in order while the next one may run; the caller
// holds `lock` and the merging role, which it passes on or gives up. A job
// whose commit does not know yet whether it may merge stops the run: its
// owner takes the role once it knows (MergeTurn::finish).
void run_in_turn(MergeOrder& order, std::unique_lock<std::mutex>& lock, const Job& own) {
  int for_others = 0;
  for (auto next = order.queued.find(order.merged); next != order.queued.end();
       next = order.queued.find(order.merged)) {
    Job* turn = next->second;
    const std::optional<bool> ready = turn->ready ? (*turn->ready)() : std::optional<bool>(true);
    if (!ready) break;
    if (turn != &own && own.done.load(std::memory_order_relaxed) == kRun && for_others >= kMergesForOthers) {
      std::atomic<uint32_t>& done = turn->done;
      done.store(kYourTurn, std::memory_order_release);  // its owner runs it, and the role is its
      wake_word_waiters(done);
      return;
    }
    order.queued.erase(next);
    lock.unlock();
    // A merge that throws (out of memory) must not leave the role taken
    // and every later commit waiting: its owner rethrows it.
    if (*ready && turn->run) {
      try {
        (*turn->run)();
      } catch (...) {
        turn->error = std::current_exception();
      }
    }
    std::atomic<uint32_t>& done = turn->done;
    done.store(kRun, std::memory_order_release);  // the job's owner may return from here on
    if (turn != &own) {
      ++for_others;
      wake_word_waiters(done);
    }
    lock.lock();
    ++order.merged;
  }
  order.merging = false;
}

}  // namespace

MergeTurn::~MergeTurn() {
  if (number_) queue(std::function<void()>(), Ready());
  if (!queued_) return;
  {
    // Left before finish(): what the merge would use may be gone, so a job
    // no thread has taken yet becomes one that gave up.
    std::lock_guard lock(order_.mutex);
    for (const auto& [number, job] : order_.queued) {
      if (job == &job_) {
        job_.run = nullptr;
        job_.ready = nullptr;
        break;
      }
    }
  }
  finish();
}

void MergeTurn::take() { number_ = order_.numbered.fetch_add(1, std::memory_order_relaxed); }

void MergeTurn::queue(const std::function<void()>& merge, const Ready& ready) {
  if (!number_) return;
  job_.run = merge ? &merge : nullptr;
  job_.ready = ready ? &ready : nullptr;
  std::lock_guard lock(order_.mutex);
  order_.queued.emplace(*number_, &job_);
  number_.reset();
  queued_ = true;
}

void MergeTurn::finish() {
  if (!queued_) return;
  queued_ = false;
  pass_point("merge.turn");
  std::unique_lock lock(order_.mutex);
  if (job_.done.load(std::memory_order_relaxed) == kQueued && !order_.merging) {
    order_.merging = true;
    run_in_turn(order_, lock, job_);
  }
  lock.unlock();
  if (job_.done.load(std::memory_order_acquire) != kRun) {
    BlockingRegion region;
    for (;;) {
      const uint32_t done = job_.done.load(std::memory_order_acquire);
      if (done == kRun) break;
      if (done == kYourTurn) {
        lock.lock();
        run_in_turn(order_, lock, job_);  // its own job is the next one
        lock.unlock();
        continue;
      }
      wait_word_change(job_.done, kQueued, kInterruptPollInterval);
    }
  }
  if (job_.error) std::rethrow_exception(job_.error);
}

void MergeTurn::merge(const std::function<void()>& merge) {
  queue(merge, Ready());
  finish();
}

}  // namespace morvid
