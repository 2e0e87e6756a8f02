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
#include <type_traits>
#include <utility>

#include "bindings/errors.h"
#include "bindings/instance.h"
#include "bindings/poison_lock.h"
#include "core/single_file/db.h"
#include "engine/engine.h"
#include "platform/blocking_region.h"
#include "platform/fork_generation.h"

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
  // The process the database was opened in (platform/fork_generation.h).
  // A forked child inherits the object but not the right to use it: the
  // file's lock and log are its parent's.
  const uint64_t opened_in_generation = fork_generation();
};
MORVID_PY_CLASS(Database);

std::unexpected<PyErrorSet> raise_closed();

// Checked before the lock is taken: in a forked child the lock may be held
// for ever by a thread of the parent that the child does not have.
inline bool opened_in_other_process(const Database& db) noexcept {
  return db.opened_in_generation != fork_generation();
}
// RuntimeError telling to open the database again in this process.
std::unexpected<PyErrorSet> raise_other_process();

// The shape of every method body after its arguments are converted: takes the
// lock shared (a wait for it answers Ctrl-C), reports a poisoned lock or a
// closed database, runs `body(SingleFileDB&)` (which returns a PyResult) and
// releases the lock before the caller builds Python objects from the result.
// An exception the body raises is set once the lock is let go
// (bindings/held_locks.h; the lock order is in core/db/db_state.h).
template <class F>
auto with_core(const Database& db, F&& body) -> std::invoke_result_t<F, SingleFileDB&> {
  if (opened_in_other_process(db)) [[unlikely]] return raise_other_process();
  DbLock::SharedGuard guard(db.lock);
  if (!guard.held()) [[unlikely]] return raise_interrupted();
  if (db.lock.poisoned()) [[unlikely]] return raise_poisoned();
  if (!db.engine) [[unlikely]] return raise_closed();
  return std::forward<F>(body)(db.engine->db());
}

// with_core for the bodies that need the engine's own parts (the cache, the
// statistics, the integrity check).
template <class F>
auto with_engine(const Database& db, F&& body) -> std::invoke_result_t<F, Engine&> {
  if (opened_in_other_process(db)) [[unlikely]] return raise_other_process();
  DbLock::SharedGuard guard(db.lock);
  if (!guard.held()) [[unlikely]] return raise_interrupted();
  if (db.lock.poisoned()) [[unlikely]] return raise_poisoned();
  if (!db.engine) [[unlikely]] return raise_closed();
  return std::forward<F>(body)(*db.engine);
}

// with_core under the lock held exclusively (optimize, vacuum).
template <class F>
auto with_core_exclusive(const Database& db, F&& body) -> std::invoke_result_t<F, SingleFileDB&> {
  if (opened_in_other_process(db)) [[unlikely]] return raise_other_process();
  DbLock::ExclusiveGuard guard(db.lock);
  if (!guard.held()) [[unlikely]] return raise_interrupted();
  if (db.lock.poisoned()) return raise_poisoned();
  if (!db.engine) return raise_closed();
  return std::forward<F>(body)(db.engine->db());
}

// Runs `work()`, core work that may take long (a checkpoint, optimize,
// vacuum, an import, an export, a backup or restore, the integrity check),
// with the interpreter lock let go, so that the program's other threads go
// on meanwhile; it must touch no Python object. The core's waits inside ask
// this region about Ctrl-C, and those that can stop without leaving work
// half done end on it (a FIFO's other end, a group commit's window); the
// rest of the work cannot stop midway: it finishes, and the
// KeyboardInterrupt is raised as the call returns. What other threads must
// not run beside is kept out by the core's own gate (core/db/log_gate.h),
// not by the interpreter lock.
template <class F>
auto letting_python_run(F&& work) -> std::invoke_result_t<F> {
  BlockingRegion region;
  return std::forward<F>(work)();
}

// A new Database object of `type` (Database or a subclass) owning `engine`;
// when the object cannot be made the engine is dropped, writing nothing.
PyResult<PyRef> database_from_engine(PyTypeObject* type, std::unique_ptr<Engine> engine);

}  // namespace morvid::py
