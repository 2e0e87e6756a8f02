// Blocking-region hooks for tests, standing in for the embedding program's.
// InterruptingHooks count the regions entered, and their signal check says
// "interrupted" (Ctrl-C) once it has been asked a given number of times.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

#include "platform/blocking_region.h"

namespace morvid {

// Installed for its lifetime; one at a time.
class InterruptingHooks {
 public:
  explicit InterruptingHooks(int checks_until_interrupt) {
    regions_ = 0;
    checks_left_ = checks_until_interrupt;
    install_blocking_hooks(&enter, &leave, &interrupted);
  }
  ~InterruptingHooks() { install_blocking_hooks(nullptr, nullptr, nullptr); }
  InterruptingHooks(const InterruptingHooks&) = delete;
  InterruptingHooks& operator=(const InterruptingHooks&) = delete;

  int regions() const { return regions_.load(); }

 private:
  static void* enter() {
    regions_.fetch_add(1);
    return nullptr;
  }
  static void leave(void*) {}
  static bool interrupted(void**) { return checks_left_.fetch_sub(1) <= 1; }

  static inline std::atomic<int> regions_{0};
  static inline std::atomic<int> checks_left_{0};
};

// Runs work once on the marked thread at a point of one of its waits: the
// signal check after a slice without news (the work's result then says
// whether the wait is interrupted), or the end of the wait. Stands in for a
// busy machine, on which other threads get on while this one is slow to
// look again. Installed for its lifetime; one at a time.
class LateThreadHooks {
 public:
  enum class At { Check, Leave };
  LateThreadHooks(At at, std::function<bool()> work) {
    at_ = at;
    marked_waits_ = 0;
    work_ = std::move(work);
    install_blocking_hooks(&enter, &leave, &interrupted);
  }
  ~LateThreadHooks() {
    install_blocking_hooks(nullptr, nullptr, nullptr);
    work_ = nullptr;
  }
  LateThreadHooks(const LateThreadHooks&) = delete;
  LateThreadHooks& operator=(const LateThreadHooks&) = delete;

  // Set on the thread whose wait runs the work.
  static inline thread_local bool marked = false;
  // The waits the marked thread has begun.
  static int marked_waits() { return marked_waits_.load(); }

 private:
  static bool run() {
    if (!marked || !work_) return false;
    return std::exchange(work_, nullptr)();
  }
  static void* enter() {
    if (marked) marked_waits_.fetch_add(1);
    return nullptr;
  }
  static void leave(void*) {
    if (at_ == At::Leave) (void)run();
  }
  static bool interrupted(void**) { return at_ == At::Check && run(); }

  static inline At at_ = At::Check;
  static inline std::function<bool()> work_;
  static inline std::atomic<int> marked_waits_{0};
};

}  // namespace morvid
