#include "platform/word_wait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace morvid {
namespace {

// The word's own address: std::atomic<uint32_t> is a plain 32-bit word.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

long futex(const std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), op, value, timeout, nullptr, 0);
}

}  // namespace

void wait_word_change(const std::atomic<uint32_t>& word, uint32_t old, std::chrono::nanoseconds timeout) noexcept {
  if (timeout.count() <= 0 || word.load(std::memory_order_acquire) != old) return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>((timeout - secs).count());
  // EAGAIN (the word moved first), EINTR and ETIMEDOUT all mean: look again.
  (void)futex(word, FUTEX_WAIT_PRIVATE, old, &ts);
}

void wake_word_waiters(std::atomic<uint32_t>& word) noexcept { (void)futex(word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr); }

}  // namespace morvid
