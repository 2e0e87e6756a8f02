// How the module keeps the lock order of core/db/db_state.h: no Python code
// runs while the calling thread holds a lock of ours (the lock of a Database
// or of a vector index). The Python work a locked body would do is put off
// until the thread lets go of its last lock:
//  - an exception raised under the lock (raise_error and the helpers over
//    it) is only recorded, and set then;
//  - a reference let go under the lock (one that may be the last, whose
//    object's finalizer would run) is dropped then;
//  - a signal check under the lock (a wait's, a long computation's) runs no
//    handler and no collection: it notes Ctrl-C (SIGINT) alone, which ends
//    the wait; the handlers then run, and what one raises (KeyboardInterrupt)
//    replaces the call's own error. A call that succeeds anyway leaves the
//    signal to the interpreter, which runs the handler right after it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "bindings/errors.h"
#include "bindings/py_ref.h"

namespace morvid::py {

class PoisonLock;

// Whether the calling thread holds a lock of ours.
bool holding_locks() noexcept;
// Whether it holds `lock` (either way).
bool holds_lock(const PoisonLock* lock) noexcept;
// Whether another thread waits to take exclusively a lock that the calling
// thread holds (a close waiting for the calls under way). Touches no Python
// object: the core's waits ask it with the interpreter lock let go.
bool held_lock_awaited() noexcept;

// Kept by the locks' guards: the locks the thread holds. When the last is
// let go, what was put off is done (with no lock held).
void note_lock_taken(const PoisonLock* lock) noexcept;
void note_lock_released(const PoisonLock* lock) noexcept;

// Under a lock: records `type` (a type the module keeps alive) with
// `message`, to be raised once the last lock is let go.
void defer_raise(PyObject* type, std::string message);

// Under a lock: keeps `object` until the last lock is let go; otherwise
// drops it at once.
void drop_after_locks(PyRef object);

// The signal check of a wait or a long computation, on a thread holding
// the interpreter lock: whether it must stop (and stays stopped). Without a
// lock of ours it runs the handlers, leaving what one raised set; under one
// it notes Ctrl-C, as above.
bool signals_say_stop() noexcept;

// For a call that fails because a wait was cut short by the signal check:
// the handler's exception when it raised one (or will raise it, under a
// lock of ours), otherwise RuntimeError "Interrupted".
std::unexpected<PyErrorSet> raise_interrupted();

}  // namespace morvid::py
