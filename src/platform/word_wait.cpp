/*
 * Wraps the Linux futex call: a timed FUTEX_WAIT on a word's address that sleeps only while the
 * word still holds the expected value, and a FUTEX_WAKE of all its waiters. The signed overloads
 * pass the same 32 bits as unsigned. The private operations match waiters within this process
 * only.
 */
#include "platform/word_wait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <climits>
#include <ctime>

namespace morvid {
namespace {

// The words' own addresses: a 32-bit atomic is a plain 32-bit word.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) && std::atomic<int32_t>::is_always_lock_free);

long futex(const void* word, int op, uint32_t value, const timespec* timeout) noexcept {
  return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

void wait_on(const void* word, uint32_t old, std::chrono::nanoseconds timeout) noexcept {
  // A zero or negative timeout returns at once, without a system call.
  if (timeout.count() <= 0) return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs.count());
  // Splits the relative timeout: 1.5 s gives tv_sec 1 and tv_nsec 500000000, so the nanosecond
  // part stays below one second.
  ts.tv_nsec = static_cast<long>((timeout - secs).count());
  // EAGAIN (the word moved first), EINTR and ETIMEDOUT all mean: look again.
  (void)futex(word, FUTEX_WAIT_PRIVATE, old, &ts);
}

}  // namespace

void wait_word_change(const std::atomic<uint32_t>& word, uint32_t old, std::chrono::nanoseconds timeout) noexcept {
  wait_on(&word, old, timeout);
}

void wait_word_change(const std::atomic<int32_t>& word, int32_t old, std::chrono::nanoseconds timeout) noexcept {
  // The kernel compares raw bits, so an old value of -1 is passed as 0xFFFFFFFF.
  wait_on(&word, std::bit_cast<uint32_t>(old), timeout);
}

// INT_MAX as the count wakes every waiter on the word.
void wake_word_waiters(const std::atomic<uint32_t>& word) noexcept {
  (void)futex(&word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

void wake_word_waiters(const std::atomic<int32_t>& word) noexcept {
  (void)futex(&word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

}  // namespace morvid
