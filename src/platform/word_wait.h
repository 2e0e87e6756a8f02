// Waiting for a 32-bit atomic word to change, with a time limit, and waking
// its waiters: a futex. Unlike std::atomic::wait, the wait can end after a
// while, so that a waiter can look for a signal between slices; unlike a
// condition variable, it keeps no state of its own about its waiters, so a
// process forked while a thread of its parent was waiting may drop the word.
// A word is waited on and woken only through these functions.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace morvid {

// Returns once `word` may no longer hold `old`, once `timeout` has passed,
// or on a spurious wake-up: the caller looks at the word again.
void wait_word_change(const std::atomic<uint32_t>& word, uint32_t old, std::chrono::nanoseconds timeout) noexcept;
void wait_word_change(const std::atomic<int32_t>& word, int32_t old, std::chrono::nanoseconds timeout) noexcept;

// Wakes every thread waiting on `word` (after the caller changed it).
void wake_word_waiters(const std::atomic<uint32_t>& word) noexcept;
void wake_word_waiters(const std::atomic<int32_t>& word) noexcept;

}  // namespace morvid
