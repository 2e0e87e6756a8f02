// Letting the other Python threads run while the calling thread waits (on the
// network, a sleep, a group commit or another thread) without touching Python
// objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>
#include <unistd.h>

#include <utility>

#include "bindings/held_locks.h"

namespace morvid::py {

// Lets go of the interpreter lock when the calling thread holds it (a
// thread that does not is left alone), and takes it back with what the
// first returned. Also the core's hooks for its own waits (module.cpp).
//
// Once the interpreter is finalizing, a thread other than the finalizing
// one that asks for the interpreter lock back (a daemon thread whose wait
// outlived the program's main thread) is ended by the interpreter with a
// forced unwind. Our waits take it back in frames that must not throw (a
// wait's end, its signal checks), where that unwind would abort the whole
// process; and unwinding a call half done would run its clean-ups without
// the interpreter lock. Such a thread is parked instead, holding what it
// holds, until the process ends.
//
// Whether the thread holds it is asked of its own thread state, not of
// PyGILState_Check, which answers yes for every thread once the process has
// made a sub-interpreter (a wait nested in another would then let go of a
// lock it does not hold).
inline bool holds_python() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#else
  return _PyThreadState_UncheckedGet() != nullptr;
#endif
}
inline void* let_python_run() { return holds_python() ? PyEval_SaveThread() : nullptr; }
[[noreturn]] inline void park_until_exit() noexcept {
  for (;;) pause();
}
inline void resume_python(void* state) noexcept {
  if (state == nullptr) return;
  try {
    PyEval_RestoreThread(static_cast<PyThreadState*>(state));
  } catch (abi::__forced_unwind&) {
    park_until_exit();
  }
}

// Inside a wait that let go of the interpreter lock (`state` is what
// let_python_run returned): takes it back for a moment for the signal check
// of bindings/held_locks.h, and says whether the wait must end. A handler's
// exception (KeyboardInterrupt for Ctrl-C) stays set, for the call to raise
// when it returns; under a lock of ours the handlers run once it is let go.
inline bool python_interrupted(void** state) {
  if (*state == nullptr) return false;
  resume_python(*state);
  const bool stop = signals_say_stop();
  *state = let_python_run();
  return stop;
}

// Releases the interpreter lock for its lifetime, as above. Nothing inside
// may touch a Python object.
class GilRelease {
 public:
  GilRelease() noexcept : state_(let_python_run()) {}
  ~GilRelease() { resume_python(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  void* state_;
};

// Runs `body()` with the interpreter lock released.
template <class F>
decltype(auto) without_gil(F&& body) {
  GilRelease released;
  return std::forward<F>(body)();
}

}  // namespace morvid::py
