// Database: the Python handle on one open database file. It owns the core
// database behind a reader-writer lock with a poisoned state; every method
// body reaches the core through with_core (shared) or the closing routines
// (exclusive).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "bindings/errors.h"
#include "bindings/instance.h"
#include "core/single_file/db.h"

namespace morvid::py {

// The Database lock: any number of shared holders or one exclusive holder,
// and a poisoned flag set when an exclusive holder aborts with an internal
// failure. Every call holds the interpreter lock throughout, so the lock is
// never contended in practice; taking it is one atomic exchange and no
// allocation. A waiter (should the interpreter lock ever be released inside
// a call) yields until the holder is done.
class DbLock {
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
    explicit SharedGuard(DbLock& lock) noexcept : lock_(lock) { lock_.lock_shared(); }
    ~SharedGuard() { lock_.unlock_shared(); }
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;

   private:
    DbLock& lock_;
  };

  // Poisons the lock when a C++ exception (an internal failure) unwinds it.
  class ExclusiveGuard {
   public:
    explicit ExclusiveGuard(DbLock& lock) noexcept : lock_(lock), unwinding_(std::uncaught_exceptions()) {
      lock_.lock();
    }
    ~ExclusiveGuard() {
      if (std::uncaught_exceptions() > unwinding_) lock_.poison();
      lock_.unlock();
    }
    ExclusiveGuard(const ExclusiveGuard&) = delete;
    ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;

   private:
    DbLock& lock_;
    int unwinding_;
  };

 private:
  std::atomic<int32_t> state_{0};  // > 0 shared holders, -1 the exclusive holder
  std::atomic<bool> poisoned_{false};
};

struct Database {
  explicit Database(std::unique_ptr<SingleFileDB> opened) : core(std::move(opened)) {}

  // Both are changed through shared borrows of the object: the lock is what
  // guards the core slot, not the object's borrow counter.
  mutable DbLock lock;
  mutable std::unique_ptr<SingleFileDB> core;  // absent once closed; never present again
};
MORVID_PY_CLASS(Database);

std::unexpected<PyErrorSet> raise_poisoned();
std::unexpected<PyErrorSet> raise_closed();

// The shape of every method body after its arguments are converted: takes the
// lock shared, reports a poisoned lock or a closed database, runs
// `body(SingleFileDB&)` (which returns a PyResult) and releases the lock
// before the caller builds Python objects from the result.
template <class F>
auto with_core(const Database& db, F&& body) -> std::invoke_result_t<F, SingleFileDB&> {
  DbLock::SharedGuard guard(db.lock);
  if (db.lock.poisoned()) [[unlikely]] return raise_poisoned();
  if (!db.core) [[unlikely]] return raise_closed();
  return std::forward<F>(body)(*db.core);
}

// A new Database object of `type` (Database or a subclass) owning `core`;
// when the object cannot be made the core is dropped, writing nothing.
PyResult<PyRef> database_from_core(PyTypeObject* type, std::unique_ptr<SingleFileDB> core);

}  // namespace morvid::py
