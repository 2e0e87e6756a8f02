#include "bindings/poison_lock.h"

#include "bindings/gil_release.h"

namespace morvid::py {

void PoisonLock::wait_shared() noexcept {
  // Other shared holders coming and going only make the exchange retry.
  for (int32_t state = state_.load(std::memory_order_relaxed); state >= 0;) {
    if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
  }
  GilRelease released;
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  for (;;) {
    int32_t state = state_.load(std::memory_order_seq_cst);
    if (state < 0) {
      state_.wait(state, std::memory_order_relaxed);
    } else if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      break;
    }
  }
  waiters_.fetch_sub(1, std::memory_order_relaxed);
}

void PoisonLock::wait_exclusive() noexcept {
  GilRelease released;
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  for (;;) {
    int32_t state = state_.load(std::memory_order_seq_cst);
    if (state != 0) {
      state_.wait(state, std::memory_order_relaxed);
    } else if (state_.compare_exchange_weak(state, -1, std::memory_order_acquire, std::memory_order_relaxed)) {
      break;
    }
  }
  waiters_.fetch_sub(1, std::memory_order_relaxed);
}

std::unexpected<PyErrorSet> raise_poisoned() {
  return raise_runtime_error("poisoned lock: another task failed inside");
}

}  // namespace morvid::py
