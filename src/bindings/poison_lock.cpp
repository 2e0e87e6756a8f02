#include "bindings/poison_lock.h"

#include "platform/blocking_region.h"

namespace morvid::py {

bool PoisonLock::wait_shared() noexcept {
  // A thread that holds the lock shared already goes past a waiting
  // exclusive taker, which waits for it among the others.
  const uint32_t blocking = holds_lock(this) ? kExclusive : kExclusive | kExclusiveWanted;
  // Other shared holders coming and going only make the exchange retry.
  for (uint32_t state = state_.load(std::memory_order_relaxed); (state & blocking) == 0;) {
    if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return true;
    }
  }
  // Other holders coming and going wake the waiter far more often than it
  // asks about signals.
  BlockingRegion waiting;
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  bool taken = false;
  while (!taken) {
    uint32_t state = state_.load(std::memory_order_seq_cst);
    if ((state & blocking) != 0) {
      if (waiting.interrupted_at_intervals()) break;
      wait_word_change(state_, state, kInterruptPollInterval);
    } else {
      taken = state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
  }
  waiters_.fetch_sub(1, std::memory_order_relaxed);
  return taken;
}

bool PoisonLock::wait_exclusive() noexcept {
  // Other holders coming and going wake the waiter far more often than it
  // asks about signals.
  BlockingRegion waiting;
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  exclusive_waiters_.fetch_add(1, std::memory_order_seq_cst);
  bool taken = false;
  while (!taken) {
    uint32_t state = state_.load(std::memory_order_seq_cst);
    if ((state & ~kExclusiveWanted) == 0) {
      taken = state_.compare_exchange_weak(state, kExclusive, std::memory_order_acquire, std::memory_order_relaxed);
    } else if ((state & kExclusiveWanted) == 0) {
      // Raised again after each exclusive holder, which takes it down.
      state_.fetch_or(kExclusiveWanted, std::memory_order_seq_cst);
    } else {
      if (waiting.interrupted_at_intervals()) break;
      wait_word_change(state_, state, kInterruptPollInterval);
    }
  }
  if (exclusive_waiters_.fetch_sub(1, std::memory_order_seq_cst) == 1 && !taken) {
    // The last exclusive waiter gave up: the shared waiters go on. One that
    // came meanwhile finds the flag down when woken, and raises it again.
    state_.fetch_and(~kExclusiveWanted, std::memory_order_seq_cst);
    wake_waiters();
  }
  waiters_.fetch_sub(1, std::memory_order_relaxed);
  return taken;
}

std::unexpected<PyErrorSet> raise_poisoned() {
  return raise_runtime_error("poisoned lock: another task failed inside");
}

}  // namespace morvid::py
