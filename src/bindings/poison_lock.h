// The reader-writer lock of the module's stateful objects, with the
// poisoned state that an internal failure under the exclusive lock leaves.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <thread>
#include <type_traits>
#include <utility>

#include "bindings/errors.h"

namespace morvid::py {

// The lock of the module's stateful objects (Database, the vector indexes):
// any number of shared holders or one exclusive holder, and a poisoned flag
// set when an exclusive holder aborts with an internal failure. Every call holds the interpreter lock throughout, so the lock is
// never contended in practice; taking it is one atomic exchange and no
// allocation. A waiter (should the interpreter lock ever be released inside
// a call) yields until the holder is done.
class PoisonLock {
 public:
  void lock_shared() noexcept {
    int32_t state = state_.load(std::memory_order_relaxed);
    for (;;) {
      if (state >= 0) {
        if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      std::this_thread::yield();
      state = state_.load(std::memory_order_relaxed);
    }
  }
  void unlock_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

  void lock() noexcept {
    int32_t expected = 0;
    while (!state_.compare_exchange_weak(expected, -1, std::memory_order_acquire, std::memory_order_relaxed)) {
      expected = 0;
      std::this_thread::yield();
    }
  }
  void unlock() noexcept { state_.store(0, std::memory_order_release); }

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
  std::atomic<int32_t> state_{0};  // > 0 shared holders, -1 the exclusive holder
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
