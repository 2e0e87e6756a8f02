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
#include "bindings/poison_lock.h"
#include "core/single_file/db.h"

namespace morvid::py {

// The Database lock: the poisoning reader-writer lock of the module's
// stateful objects.
using DbLock = PoisonLock;

struct Database {
  explicit Database(std::unique_ptr<SingleFileDB> opened) : core(std::move(opened)) {}

  // Both are changed through shared borrows of the object: the lock is what
  // guards the core slot, not the object's borrow counter.
  mutable DbLock lock;
  mutable std::unique_ptr<SingleFileDB> core;  // absent once closed; never present again
};
MORVID_PY_CLASS(Database);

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
