#include "core/tx/merge_turn.h"

#include <chrono>

#include "platform/blocking_region.h"
#include "platform/word_wait.h"

namespace morvid {

MergeTurn::~MergeTurn() {
  if (!number_) return;
  wait();
  pass();
}

void MergeTurn::take() { number_ = order_.numbered.fetch_add(1, std::memory_order_relaxed); }

void MergeTurn::wait() {
  if (!number_) return;
  uint32_t now = order_.merged.load(std::memory_order_acquire);
  if (now == *number_) return;
  BlockingRegion region;
  while (now != *number_) {
    wait_word_change(order_.merged, now, kInterruptPollInterval);
    now = order_.merged.load(std::memory_order_acquire);
  }
}

void MergeTurn::pass() {
  if (!number_) return;
  number_.reset();
  order_.merged.fetch_add(1, std::memory_order_release);
  wake_word_waiters(order_.merged);
}

}  // namespace morvid
