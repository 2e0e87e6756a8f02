// Database: the Python handle on one open database file. It owns the engine
// behind a reader-writer lock with a poisoned state; every method body
// reaches it through with_core or with_engine (shared) or the closing
// routines (exclusive).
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
#include "engine/engine.h"

namespace morvid::py {

// The Database lock: the poisoning reader-writer lock of the module's
// stateful objects.
using DbLock = PoisonLock;

struct Database {
  explicit Database(std::unique_ptr<Engine> opened) : engine(std::move(opened)) {}

  // Both are changed through shared borrows of the object: the lock is what
  // guards the engine slot, not the object's borrow counter.
  mutable DbLock lock;
  mutable std::unique_ptr<Engine> engine;  // absent once closed; never present again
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
  if (!db.engine) [[unlikely]] return raise_closed();
  return std::forward<F>(body)(db.engine->db());
}

// with_core for the bodies that need the engine's own parts (the cache, the
// statistics, the integrity check).
template <class F>
auto with_engine(const Database& db, F&& body) -> std::invoke_result_t<F, Engine&> {
  DbLock::SharedGuard guard(db.lock);
  if (db.lock.poisoned()) [[unlikely]] return raise_poisoned();
  if (!db.engine) [[unlikely]] return raise_closed();
  return std::forward<F>(body)(*db.engine);
}

// A new Database object of `type` (Database or a subclass) owning `engine`;
// when the object cannot be made the engine is dropped, writing nothing.
PyResult<PyRef> database_from_engine(PyTypeObject* type, std::unique_ptr<Engine> engine);

}  // namespace morvid::py
