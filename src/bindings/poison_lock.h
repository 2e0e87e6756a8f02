// The reader-writer lock of the module's stateful objects, with the
// poisoned state that an internal failure under the exclusive lock leaves.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <type_traits>
#include <utility>

#include "bindings/errors.h"
#include "bindings/held_locks.h"
#include "platform/word_wait.h"

namespace morvid::py {

// The lock of the module's stateful objects (Database, the vector indexes):
// any number of shared holders or one exclusive holder, and a poisoned flag
// set when an exclusive holder aborts with an internal failure.
//
// Taking it free is one atomic exchange and no allocation. A call may hold
// it while it waits with the interpreter lock released (a push, a group
// commit), so a thread that finds it taken releases the interpreter lock
// while it waits, answering Ctrl-C, and takes it back after, as the lock
// order asks (core/db/db_state.h; bindings/held_locks.h keeps Python code
// off a thread holding it).
class PoisonLock {
 public:
  // Each returns false, taking nothing, when a signal (Ctrl-C) ended the
  // wait; raise_interrupted() then reports it.
  [[nodiscard]] bool lock_shared() noexcept {
    int32_t state = state_.load(std::memory_order_relaxed);
    if (state >= 0 && state_.compare_exchange_strong(state, state + 1, std::memory_order_acquire,
                                                     std::memory_order_relaxed)) [[likely]] {
      return true;
    }
    return wait_shared();
  }
  void unlock_shared() noexcept {
    if (state_.fetch_sub(1, std::memory_order_seq_cst) == 1) wake_waiters();
  }

  [[nodiscard]] bool lock() noexcept {
    int32_t expected = 0;
    if (state_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed)) [[likely]] {
      return true;
    }
    return wait_exclusive();
  }
  void unlock() noexcept {
    state_.store(0, std::memory_order_seq_cst);
    wake_waiters();
  }

  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }
  void poison() noexcept { poisoned_.store(true, std::memory_order_relaxed); }

  // The guards count the lock among the thread's held locks: what Python
  // work a body puts off is done once the guard has let go.
  class SharedGuard {
   public:
    explicit SharedGuard(PoisonLock& lock) noexcept : lock_(lock), held_(lock_.lock_shared()) {
      if (held_) note_lock_taken();
    }
    ~SharedGuard() {
      if (!held_) return;
      lock_.unlock_shared();
      note_lock_released();
    }
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;
    bool held() const noexcept { return held_; }

   private:
    PoisonLock& lock_;
    const bool held_;
  };

  // Poisons the lock when a C++ exception (an internal failure) unwinds it.
  class ExclusiveGuard {
   public:
    explicit ExclusiveGuard(PoisonLock& lock) noexcept
        : lock_(lock), unwinding_(std::uncaught_exceptions()), held_(lock_.lock()) {
      if (held_) note_lock_taken();
    }
    ~ExclusiveGuard() {
      if (!held_) return;
      if (std::uncaught_exceptions() > unwinding_) lock_.poison();
      lock_.unlock();
      note_lock_released();
    }
    ExclusiveGuard(const ExclusiveGuard&) = delete;
    ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;
    bool held() const noexcept { return held_; }

   private:
    PoisonLock& lock_;
    const int unwinding_;
    const bool held_;
  };

 private:
  // The slow paths (poison_lock.cpp): the interpreter lock is let go while
  // waiting, in slices between which signals are checked.
  bool wait_shared() noexcept;
  bool wait_exclusive() noexcept;
  void wake_waiters() noexcept {
    // Ordered after the release of state_ (both sequentially consistent), as
    // a waiter counts itself before it reads state_: one of the two sees the
    // other. A waiter that read state_ before the release is not put to
    // sleep: the wait compares state_ with what it read.
    if (waiters_.load(std::memory_order_seq_cst) != 0) wake_word_waiters(state_);
  }

  std::atomic<int32_t> state_{0};  // > 0 shared holders, -1 the exclusive holder
  std::atomic<int32_t> waiters_{0};
  std::atomic<bool> poisoned_{false};
};

// RuntimeError "poisoned lock: another task failed inside".
std::unexpected<PyErrorSet> raise_poisoned();

// Runs `body(state)` (which returns a PyResult) under the shared lock, or
// reports a poisoned lock.
template <class State, class F>
auto read_locked(PoisonLock& lock, const State& state, F&& body) -> std::invoke_result_t<F, const State&> {
  PoisonLock::SharedGuard guard(lock);
  if (!guard.held()) [[unlikely]] return raise_interrupted();
  if (lock.poisoned()) [[unlikely]] return raise_poisoned();
  return std::forward<F>(body)(state);
}

// The same under the exclusive lock; an internal failure inside poisons it.
template <class State, class F>
auto write_locked(PoisonLock& lock, State& state, F&& body) -> std::invoke_result_t<F, State&> {
  PoisonLock::ExclusiveGuard guard(lock);
  if (!guard.held()) [[unlikely]] return raise_interrupted();
  if (lock.poisoned()) [[unlikely]] return raise_poisoned();
  return std::forward<F>(body)(state);
}

}  // namespace morvid::py
