// Errors at the Python boundary: the result type of wrapped functions, the
// helpers that raise the module's exceptions, and the internal-error path.
//
// A wrapped function reports failure by returning `error_set()` (or one of the
// raise_* helpers, which set the exception and return it). An internal
// invariant failure is a C++ exception (`internal_failure(...)`, or any
// std::exception such as bad_alloc); the call wrappers catch it, print a
// report on standard error and raise the internal-error exception, a
// BaseException subclass; memory running out (std::bad_alloc) raises the
// ordinary MemoryError instead.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <expected>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "bindings/py_ref.h"
#include "util/error.h"

namespace morvid::py {

// "A Python exception is set"; the payload of a failed PyResult.
struct PyErrorSet {};

template <class T>
using PyResult = std::expected<T, PyErrorSet>;
using PyStatus = std::expected<void, PyErrorSet>;

inline std::unexpected<PyErrorSet> error_set() noexcept { return std::unexpected<PyErrorSet>(PyErrorSet{}); }

// The pending exception, taken out of the interpreter (null when none).
PyRef take_exception() noexcept;
// Makes `exc` the pending exception again.
void restore_exception(PyRef exc) noexcept;
// Prints an exception with its traceback on standard error.
void display_exception(PyObject* exc) noexcept;

// Each sets the exception and returns error_set(), for `return raise_...;`.
// Under a lock of ours the exception is set once the lock is let go
// (bindings/held_locks.h).
std::unexpected<PyErrorSet> raise_error(PyObject* type, std::string_view message);
std::unexpected<PyErrorSet> raise_runtime_error(std::string_view message);
// RuntimeError with the template's "{}" replaced by the error's message, for
// example raise_db_error("Failed to commit: {}", error).
std::unexpected<PyErrorSet> raise_db_error(std::string_view tmpl, const DbError& error);
// The qualified name of a type as UTF-8 ("bytes", "PropValue"). Messages are
// composed here rather than with the interpreter's format codes, whose set
// differs between the Python versions the module supports.
PyResult<std::string> type_name(PyTypeObject* type);
// TypeError "'{}' object cannot be converted to '{}'", naming the qualified
// name of the object's type and the expected kind.
std::unexpected<PyErrorSet> raise_type_mismatch(PyObject* obj, std::string_view expected);

// A core result as a PyResult: an error becomes the RuntimeError of
// raise_db_error with the template, e.g.
//   PyResult<uint64_t> id = db_result(db.create_node(key), "Failed to create node: {}");
//   if (!id) return error_set();
template <class T>
PyResult<T> db_result(Result<T>&& result, std::string_view tmpl) {
  if (!result) return raise_db_error(tmpl, result.error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// After a failed conversion of the argument or attribute `name`: a pending
// TypeError or OverflowError becomes one of its kind reading "argument
// '{name}': {message}" (keeping the original's cause); any other pending
// exception is left unchanged.
void rewrap_argument_error(const char* name);

// For a long core computation that asks between its rounds whether to stop:
// the signal check of bindings/held_locks.h (on the calling thread, which
// holds the interpreter lock). Says stop when a handler raised (its
// exception, KeyboardInterrupt for Ctrl-C, left set) or, under a lock of
// ours, when Ctrl-C was pressed.
std::function<bool()> python_signal_check();

// Runs `body` (returning a PyResult or PyStatus) around a core call that
// leaves its state as it was when memory runs out: that failure becomes
// MemoryError here, so that it does not poison the lock the caller holds.
template <class F>
auto unchanged_when_out_of_memory(F&& body) -> decltype(body()) {
  try {
    return std::forward<F>(body)();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  }
  return error_set();
}

// An internal invariant failure. Thrown, never caught by the code that throws
// it: the call wrappers turn it into the internal-error exception.
class InternalFailure : public std::exception {
 public:
  explicit InternalFailure(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

[[noreturn]] void internal_failure(std::string text);

// The internal-error exception type (created on first use, never registered
// in the module).
PyObject* internal_error_type();

// Reports `text` on standard error and sets the internal-error exception; a
// pending exception becomes its context.
void raise_internal_error(std::string_view text);

// Inside a catch block: raises the internal-error exception for the C++
// exception being handled.
void raise_internal_error_from_current_exception() noexcept;

// Runs `body` and turns an escaping C++ exception into the internal-error
// exception, returning `on_error` then. Every entry point from the
// interpreter runs its body through this.
template <class Ret, class F>
Ret guarded(Ret on_error, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    raise_internal_error_from_current_exception();
    return on_error;
  }
}

}  // namespace morvid::py
