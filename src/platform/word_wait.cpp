#include "platform/word_wait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace morvid {
namespace {

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) && std::atomic<int32_t>::is_always_lock_free);

long futex(const std::atomic<int32_t>& word, int op, int32_t value, const timespec* limit) noexcept {
  return syscall(SYS_futex, reinterpret_cast<const int32_t*>(&word), op, value, limit, nullptr, 0);
}

}  // namespace

void wait_while_word_is(const std::atomic<int32_t>& word, int32_t seen, std::chrono::nanoseconds limit) noexcept {
  if (limit.count() <= 0) return;
  const timespec relative{static_cast<time_t>(limit.count() / 1'000'000'000),
                          static_cast<long>(limit.count() % 1'000'000'000)};
  // EAGAIN (the word changed), ETIMEDOUT and EINTR all end the wait alike.
  (void)futex(word, FUTEX_WAIT_PRIVATE, seen, &relative);
}

void wake_word_waiters(const std::atomic<int32_t>& word) noexcept {
  (void)futex(word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

}  // namespace morvid
