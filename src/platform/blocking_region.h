// Waits on other threads, a timer or the network during which the program
// embedding the library may let its other threads run: the Python module
// lets go of the interpreter lock, so that the threads a wait is for can get
// on, and asks it about signals between slices of the wait, so that Ctrl-C
// ends the wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "util/error.h"

namespace morvid {

// Called on entering and leaving a region, on the waiting thread; what the
// first returns is handed to the second. `interrupted` is called inside a
// region with that token (which it may replace): it runs the embedding
// program's signal handlers and says whether the wait must end. Installed
// once, before any region runs (the Python module does so on import);
// without them a region does nothing and is never interrupted.
// `awaited`, called inside a region without the token (it must not need the
// runtime's lock), says whether the embedding program has a call waiting
// for what the waiting thread holds (a close waiting for the calls under
// way to end).
// `point`, for tests only, is called on every thread that passes one of the
// named points below (pass_point); it may hold the thread there.
using BlockingEnter = void* (*)();
using BlockingLeave = void (*)(void*);
using BlockingInterrupted = bool (*)(void** token);
using BlockingAwaited = bool (*)();
using BlockingPoint = void (*)(const char* point);
void install_blocking_hooks(BlockingEnter enter, BlockingLeave leave, BlockingInterrupted interrupted = nullptr,
                            BlockingAwaited awaited = nullptr, BlockingPoint point = nullptr);

namespace blocking_detail {
extern std::atomic<BlockingPoint> point_hook;
}  // namespace blocking_detail

// A named point on a path whose order among threads matters (a commit's
// steps between its write and its merge), where a test may hold the thread
// to force an order that no wait of the library shows: the point hook runs
// with `point` (a string literal naming the step). Passed with no lock of
// the core held. Costs one relaxed load while no hook is installed.
inline void pass_point(const char* point) noexcept {
  if (BlockingPoint hook = blocking_detail::point_hook.load(std::memory_order_relaxed)) hook(point);
}

// A wait asks whether it is interrupted at least this often: longer waits
// are cut into slices of this length.
inline constexpr std::chrono::milliseconds kInterruptPollInterval{100};

// Marks a wait. Hold no lock of the core while it runs: the caller's runtime
// lock is taken back at its end and between slices, and a lock of ours held
// meanwhile could then deadlock against it. (A wait made under a lock of
// the embedding program's own, as the Python module's database lock, is the
// embedding program's to handle: see core/db/db_state.h.)
//
// A region made while another is open on the same thread (a wait inside a
// long call that already let the runtime lock go, as a replica's catch-up
// or bootstrap) enters nothing and asks the outermost region whether Ctrl-C
// ends it: the runtime lock is the outermost's to take back.
class BlockingRegion {
 public:
  BlockingRegion() noexcept;
  ~BlockingRegion();
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

  // Whether the wait must end now (the user pressed Ctrl-C, or a signal
  // handler raised). It may run the embedding program's signal handlers, so
  // call it with no lock of the core held. Once true it stays true; the
  // exception the handler left is raised when the call returns, and the
  // wait returns `interrupted_wait_error()`.
  bool interrupted() noexcept;
  // interrupted(), asked at most once per kInterruptPollInterval (first one
  // interval into the region), for a wait woken far more often than that.
  bool interrupted_at_intervals() noexcept;
  // Whether interrupted() has said so, without asking again.
  bool was_interrupted() const noexcept { return interrupted_; }

  // Whether a call of the embedding program waits for this thread to end
  // its call (see install_blocking_hooks): a wait that is only for company,
  // not for work under way, then ends. Cheap: no runtime lock is taken.
  bool awaited() const noexcept;

  // Sleeps for `duration` in slices, asking between them; false when
  // interrupted before the end.
  bool sleep_for(std::chrono::nanoseconds duration) noexcept;

  // Waits until `word` no longer holds `old` (platform/word_wait.h: its
  // changer wakes it with wake_word_waiters), asking after each slice that
  // passes without a change; false when interrupted first. A wait that ends
  // within the first slice never asks.
  bool wait_word_change(const std::atomic<uint32_t>& word, uint32_t old) noexcept;

 private:
  void* token_ = nullptr;
  bool nested_ = false;  // another region of this thread was open when this one began
  bool interrupted_ = false;
  std::chrono::steady_clock::time_point next_ask_ = std::chrono::steady_clock::now() + kInterruptPollInterval;
};

// What a wait cut short by `BlockingRegion::interrupted` returns: an
// interrupted system call. The Python module raises the pending exception
// (KeyboardInterrupt) instead of it.
DbError interrupted_wait_error();
bool is_interrupted_wait_error(const DbError& error) noexcept;

}  // namespace morvid
