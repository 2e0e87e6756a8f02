// Blocking-region hooks for tests, standing in for the embedding program's,
// and a hold at the library's named points.
// InterruptingHooks count the regions entered, and their signal check says
// "interrupted" (Ctrl-C) once it has been asked a given number of times.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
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

// Holds threads at the library's named points (pass_point), to force an
// order among threads that no wait shows. A test thread names itself with
// `who` (0: unnamed); hold(point, who) stops that thread at the point until
// release(point, who), and wait_passed() waits until threads got there, held
// or not. Installed for its lifetime; one at a time.
class HeldPoints {
 public:
  HeldPoints() {
    self_ = this;
    install_blocking_hooks(nullptr, nullptr, nullptr, nullptr, &at_point);
  }
  ~HeldPoints() {
    install_blocking_hooks(nullptr, nullptr, nullptr);
    self_ = nullptr;
  }
  HeldPoints(const HeldPoints&) = delete;
  HeldPoints& operator=(const HeldPoints&) = delete;

  static inline thread_local int who = 0;

  void hold(const std::string& point, int thread) {
    std::lock_guard lock(mutex_);
    held_.emplace(point, thread);
  }
  void release(const std::string& point, int thread) {
    std::lock_guard lock(mutex_);
    held_.erase({point, thread});
    changed_.notify_all();
  }
  // Until `thread` passed `point` `times` times in all (a held thread counts
  // once it stands there).
  void wait_passed(const std::string& point, int thread, int times = 1) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return passed_[{point, thread}] >= times; });
  }
  int passed(const std::string& point, int thread) {
    std::lock_guard lock(mutex_);
    return passed_[{point, thread}];
  }

 private:
  static void at_point(const char* point) {
    HeldPoints* self = self_.load();
    if (self == nullptr) return;
    const std::pair<std::string, int> key(point, who);
    std::unique_lock lock(self->mutex_);
    self->passed_[key] += 1;
    self->changed_.notify_all();
    self->changed_.wait(lock, [&] { return !self->held_.contains(key); });
  }

  static inline std::atomic<HeldPoints*> self_{nullptr};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::pair<std::string, int>> held_;
  std::map<std::pair<std::string, int>, int> passed_;
};

}  // namespace morvid
