// Letting the other Python threads run while the calling thread waits (on the
// network, a sleep, a group commit or another thread) without touching Python
// objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace morvid::py {

// Lets go of the interpreter lock when the calling thread holds it (a
// thread that does not is left alone), and takes it back with what the
// first returned. Also the core's hooks for its own waits (module.cpp).
inline void* let_python_run() { return PyGILState_Check() ? PyEval_SaveThread() : nullptr; }
inline void resume_python(void* state) {
  if (state != nullptr) PyEval_RestoreThread(static_cast<PyThreadState*>(state));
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
