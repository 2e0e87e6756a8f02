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
//
// It prefers the exclusive side: once a thread waits for it exclusively (a
// close), new shared holders wait behind it, so that a steady stream of
// overlapping calls cannot keep it out for ever. A thread that already holds
// it shared is let in again (a nested call), or it would wait on itself.
// The calls already in are not hurried by the lock itself; the waits inside
// them that only wait for company (a group commit's window) end when asked
// through awaited_by_exclusive().
class PoisonLock {
 public:
  // Each returns false, taking nothing, when a signal (Ctrl-C) ended the
  // wait; raise_interrupted() then reports it.
  [[nodiscard]] bool lock_shared() noexcept {
    uint32_t state = state_.load(std::memory_order_relaxed);
    if ((state & (kExclusive | kExclusiveWanted)) == 0 &&
        state_.compare_exchange_strong(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed))
        [[likely]] {
      return true;
    }
    return wait_shared();
  }
  void unlock_shared() noexcept {
    if ((state_.fetch_sub(1, std::memory_order_seq_cst) & kHolders) == 1) wake_waiters();
  }

  [[nodiscard]] bool lock() noexcept {
    uint32_t expected = 0;
    if (state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire, std::memory_order_relaxed))
        [[likely]] {
      return true;
    }
    return wait_exclusive();
  }
  void unlock() noexcept {
    // The flag goes with the holder; a next exclusive waiter keeps it up.
    state_.store(exclusive_waiters_.load(std::memory_order_seq_cst) != 0 ? kExclusiveWanted : 0,
                 std::memory_order_seq_cst);
    wake_waiters();
  }

  // Whether a thread waits to take the lock exclusively.
  bool awaited_by_exclusive() const noexcept {
    return (state_.load(std::memory_order_relaxed) & kExclusiveWanted) != 0;
  }

  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }
  void poison() noexcept { poisoned_.store(true, std::memory_order_relaxed); }

  // The guards count the lock among the thread's held locks: what Python
  // work a body puts off is done once the guard has let go.
  class SharedGuard {
   public:
    explicit SharedGuard(PoisonLock& lock) noexcept : lock_(lock), held_(lock_.lock_shared()) {
      if (held_) note_lock_taken(&lock_);
    }
    ~SharedGuard() {
      if (!held_) return;
      lock_.unlock_shared();
      note_lock_released(&lock_);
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
      if (held_) note_lock_taken(&lock_);
    }
    ~ExclusiveGuard() {
      if (!held_) return;
      if (std::uncaught_exceptions() > unwinding_) lock_.poison();
      lock_.unlock();
      note_lock_released(&lock_);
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
  static constexpr uint32_t kExclusive = 1u << 31;        // held exclusively
  static constexpr uint32_t kExclusiveWanted = 1u << 30;  // a thread waits to hold it so
  static constexpr uint32_t kHolders = kExclusiveWanted - 1;  // the count of shared holders

  // The slow paths (poison_lock.cpp): the interpreter lock is let go while
  // waiting, in slices between which signals are checked.
  bool wait_shared() noexcept;
  bool wait_exclusive() noexcept;
  void wake_waiters() noexcept {
    // Ordered after the change of state_ (both sequentially consistent), as
    // a waiter counts itself before it reads state_: one of the two sees the
    // other. A waiter that read state_ before the change is not put to
    // sleep: the wait compares state_ with what it read.
    if (waiters_.load(std::memory_order_seq_cst) != 0) wake_word_waiters(state_);
  }

  std::atomic<uint32_t> state_{0};
  std::atomic<int32_t> waiters_{0};            // threads waiting on state_, of either kind
  std::atomic<int32_t> exclusive_waiters_{0};  // of which waiting to hold it exclusively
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
