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

namespace morvid::py {

// The lock of the module's stateful objects (Database, the vector indexes):
// any number of shared holders or one exclusive holder, and a poisoned flag
// set when an exclusive holder aborts with an internal failure.
//
// Taking it free is one atomic exchange and no allocation. A call may hold
// it while it waits with the interpreter lock released (a push, a group
// commit), so a thread that finds it taken releases the interpreter lock
// while it waits and takes it back after: the order is this lock, then the
// interpreter lock, never the reverse.
class PoisonLock {
 public:
  void lock_shared() noexcept {
    int32_t state = state_.load(std::memory_order_relaxed);
    if (state >= 0 && state_.compare_exchange_strong(state, state + 1, std::memory_order_acquire,
                                                     std::memory_order_relaxed)) [[likely]] {
      return;
    }
    wait_shared();
  }
  void unlock_shared() noexcept {
    if (state_.fetch_sub(1, std::memory_order_seq_cst) == 1) wake_waiters();
  }

  void lock() noexcept {
    int32_t expected = 0;
    if (state_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed)) [[likely]] {
      return;
    }
    wait_exclusive();
  }
  void unlock() noexcept {
    state_.store(0, std::memory_order_seq_cst);
    wake_waiters();
  }

  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }
  void poison() noexcept { poisoned_.store(true, std::memory_order_relaxed); }

  class SharedGuard {
   public:
    explicit SharedGuard(PoisonLock& lock) noexcept : lock_(lock) { lock_.lock_shared(); }
    ~SharedGuard() { lock_.unlock_shared(); }
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;

   private:
    PoisonLock& lock_;
  };

  // Poisons the lock when a C++ exception (an internal failure) unwinds it.
  class ExclusiveGuard {
   public:
    explicit ExclusiveGuard(PoisonLock& lock) noexcept : lock_(lock), unwinding_(std::uncaught_exceptions()) {
      lock_.lock();
    }
    ~ExclusiveGuard() {
      if (std::uncaught_exceptions() > unwinding_) lock_.poison();
      lock_.unlock();
    }
    ExclusiveGuard(const ExclusiveGuard&) = delete;
    ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;

   private:
    PoisonLock& lock_;
    int unwinding_;
  };

 private:
  // The slow paths (poison_lock.cpp): the interpreter lock is let go while
  // waiting.
  void wait_shared() noexcept;
  void wait_exclusive() noexcept;
  void wake_waiters() noexcept {
    // Ordered after the release of state_ (both sequentially consistent), as
    // a waiter counts itself before it reads state_: one of the two sees the
    // other.
    if (waiters_.load(std::memory_order_seq_cst) != 0) state_.notify_all();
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
  if (lock.poisoned()) [[unlikely]] return raise_poisoned();
  return std::forward<F>(body)(state);
}

// The same under the exclusive lock; an internal failure inside poisons it.
template <class State, class F>
auto write_locked(PoisonLock& lock, State& state, F&& body) -> std::invoke_result_t<F, State&> {
  PoisonLock::ExclusiveGuard guard(lock);
  if (lock.poisoned()) [[unlikely]] return raise_poisoned();
  return std::forward<F>(body)(state);
}

}  // namespace morvid::py
