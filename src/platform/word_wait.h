// Waiting for a 32-bit atomic word to change, for a limited time, and waking
// its waiters: a futex. Unlike a condition variable it keeps no state of its
// own about its waiters, so a forked child may destroy the word while a
// thread of its parent (one the child does not have) was waiting on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace morvid {

// Returns when the word may no longer hold `seen`, or after `limit` at most
// (or spuriously).
void wait_while_word_is(const std::atomic<int32_t>& word, int32_t seen, std::chrono::nanoseconds limit) noexcept;
// Wakes every thread waiting on the word.
void wake_word_waiters(const std::atomic<int32_t>& word) noexcept;

}  // namespace morvid
