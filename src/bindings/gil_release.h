// Letting the other Python threads run while the calling thread waits (on the
// network, a sleep, a group commit or another thread) without touching Python
// objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace morvid::py {

// Releases the interpreter lock for its lifetime, when the calling thread
// holds it (a thread that does not is left alone). Nothing inside may touch
// a Python object.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyGILState_Check() ? PyEval_SaveThread() : nullptr) {}
  ~GilRelease() {
    if (state_ != nullptr) PyEval_RestoreThread(state_);
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `body()` with the interpreter lock released.
template <class F>
decltype(auto) without_gil(F&& body) {
  GilRelease released;
  return std::forward<F>(body)();
}

}  // namespace morvid::py
