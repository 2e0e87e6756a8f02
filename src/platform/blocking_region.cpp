/*
 * Lets a wait give up the embedding runtime's lock and notice signals. The hooks live in
 * process-wide atomics. A thread-local pointer marks the outermost region on each thread: that
 * region alone calls enter and leave and holds the token, while nested regions ask it whether to
 * stop. The timed waits work in slices of kInterruptPollInterval and ask between slices.
 */
#include "platform/blocking_region.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/word_wait.h"

namespace morvid {
namespace {

std::atomic<BlockingEnter> g_enter{nullptr};
std::atomic<BlockingLeave> g_leave{nullptr};
std::atomic<BlockingInterrupted> g_interrupted{nullptr};
std::atomic<BlockingAwaited> g_awaited{nullptr};

// The outermost region open on this thread, which holds the runtime's token.
thread_local BlockingRegion* t_outermost = nullptr;

}  // namespace

std::atomic<BlockingPoint> blocking_detail::point_hook{nullptr};

void install_blocking_hooks(BlockingEnter enter, BlockingLeave leave, BlockingInterrupted interrupted,
                            BlockingAwaited awaited, BlockingPoint point) {
  // Stores `enter` last, with release. A region that loads it with acquire also sees the other
  // hooks stored before it.
  blocking_detail::point_hook.store(point, std::memory_order_release);
  g_leave.store(leave, std::memory_order_relaxed);
  g_awaited.store(awaited, std::memory_order_relaxed);
  g_interrupted.store(interrupted, std::memory_order_relaxed);
  g_enter.store(enter, std::memory_order_release);
}

// A nested region only marks itself. The outermost region records itself first, then calls enter
// if a hook is installed; otherwise the token stays null.
BlockingRegion::BlockingRegion() noexcept {
  if (t_outermost != nullptr) {
    nested_ = true;
    return;
  }
  t_outermost = this;
  if (BlockingEnter enter = g_enter.load(std::memory_order_acquire)) token_ = enter();
}

// Only the outermost region clears the thread's mark and hands the token back. It hands over the
// token as the interrupt hook may have replaced it.
BlockingRegion::~BlockingRegion() {
  if (nested_) return;
  t_outermost = nullptr;
  if (BlockingLeave leave = g_leave.load(std::memory_order_relaxed)) leave(token_);
}

// Sticky: once the answer is true, no hook is asked again. The outermost region passes its token
// by address, so the hook can swap it for the one that leave() will receive.
bool BlockingRegion::interrupted() noexcept {
  if (interrupted_) return true;
  if (nested_) {
    // An outermost region gone first (regions ended out of order) leaves
    // this one without a token to ask with.
    if (t_outermost != nullptr && t_outermost != this) interrupted_ = t_outermost->interrupted();
    return interrupted_;
  }
  if (BlockingInterrupted check = g_interrupted.load(std::memory_order_acquire)) interrupted_ = check(&token_);
  return interrupted_;
}

// `next_ask_` starts one interval after construction. The first real ask therefore comes no sooner
// than 100 ms in.
bool BlockingRegion::interrupted_at_intervals() noexcept {
  if (interrupted_) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_ask_) return false;
  next_ask_ = now + kInterruptPollInterval;
  return interrupted();
}

bool BlockingRegion::awaited() const noexcept {
  BlockingAwaited check = g_awaited.load(std::memory_order_acquire);
  return check != nullptr && check();
}

// Asks before each slice, including the first; a zero duration asks once and then returns true.
// For example, 250 ms sleeps in slices of about 100, 100 and 50 ms.
bool BlockingRegion::sleep_for(std::chrono::nanoseconds duration) noexcept {
  const auto end = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (interrupted()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(end - now, kInterruptPollInterval));
  }
}

// Each slice waits at most one interval. The word is checked before asking, so a change that was
// seen wins over a pending interrupt.
bool BlockingRegion::wait_word_change(const std::atomic<uint32_t>& word, uint32_t old) noexcept {
  for (;;) {
    morvid::wait_word_change(word, old, kInterruptPollInterval);
    if (word.load(std::memory_order_acquire) != old) return true;
    if (interrupted()) return false;
  }
}

DbError interrupted_wait_error() { return DbError::io(EINTR); }

// Any I/O error carrying EINTR matches, whether or not interrupted_wait_error() made it.
bool is_interrupted_wait_error(const DbError& error) noexcept {
  return error.kind() == DbError::Kind::Io && error.os_code() == EINTR;
}

}  // namespace morvid
