#include "bindings/errors.h"

#include <new>

#include "bindings/held_locks.h"
#include "bindings/py_ref.h"
#include "bindings/repr_text.h"
#include "platform/blocking_region.h"

namespace morvid::py {

PyRef take_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject* type;
  PyObject* value;
  PyObject* traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return PyRef();
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback && value) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef::steal(value);
#endif
}

void restore_exception(PyRef exc) noexcept {
  if (!exc) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc.release());
#else
  PyObject* value = exc.release();
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value, PyException_GetTraceback(value));
#endif
}

void display_exception(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_DisplayException(exc);
#else
  PyRef traceback = PyRef::steal(PyException_GetTraceback(exc));
  PyErr_Display(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, traceback.get());
#endif
}

std::unexpected<PyErrorSet> raise_error(PyObject* type, std::string_view message) {
  if (holding_locks()) {
    defer_raise(type, std::string(message));
    return error_set();
  }
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (text) PyErr_SetObject(type, text.get());
  return error_set();
}

std::unexpected<PyErrorSet> raise_runtime_error(std::string_view message) {
  return raise_error(PyExc_RuntimeError, message);
}

std::unexpected<PyErrorSet> raise_db_error(std::string_view tmpl, const DbError& error) {
  // A wait that a signal handler ended: its exception (KeyboardInterrupt) is
  // the one to raise. (Under a lock of ours the handler runs once the lock is
  // let go, and what it raises then replaces this error.)
  if (is_interrupted_wait_error(error) && PyErr_Occurred()) return error_set();
  return raise_runtime_error(fill(tmpl, error.message()));
}

PyResult<std::string> type_name(PyTypeObject* type) {
  PyRef qualname = PyRef::steal(PyType_GetQualName(type));
  if (!qualname) return error_set();
  // A lone surrogate in a class name is escaped rather than failing the message.
  PyRef utf8 = PyRef::steal(PyUnicode_AsEncodedString(qualname.get(), "utf-8", "backslashreplace"));
  if (!utf8) return error_set();
  return std::string(PyBytes_AS_STRING(utf8.get()), static_cast<size_t>(PyBytes_GET_SIZE(utf8.get())));
}

std::unexpected<PyErrorSet> raise_type_mismatch(PyObject* obj, std::string_view expected) {
  PyResult<std::string> name = type_name(Py_TYPE(obj));
  if (!name) return error_set();
  std::string message = "'" + *name + "' object cannot be converted to '";
  message.append(expected);
  message += "'";
  return raise_error(PyExc_TypeError, message);
}

void rewrap_argument_error(const char* name) {
  PyRef original = take_exception();
  if (!original) return;
  // A wrong type or an int out of range names the argument it came from;
  // other errors (an object's own __index__ failing, say) go as raised.
  PyObject* kind = nullptr;
  for (PyObject* named : {PyExc_TypeError, PyExc_OverflowError}) {
    if (Py_IS_TYPE(original.get(), reinterpret_cast<PyTypeObject*>(named))) kind = named;
  }
  if (kind == nullptr) {
    restore_exception(std::move(original));
    return;
  }
  PyRef message = PyRef::steal(PyObject_Str(original.get()));
  if (!message) return;
  PyErr_Format(kind, "argument '%s': %U", name, message.get());
  PyObject* cause = PyException_GetCause(original.get());  // new reference or null
  if (cause) {
    PyRef renamed = take_exception();
    PyException_SetCause(renamed.get(), cause);  // steals cause
    restore_exception(std::move(renamed));
  }
}

std::function<bool()> python_signal_check() {
  return [] { return signals_say_stop(); };
}

void internal_failure(std::string text) { throw InternalFailure(std::move(text)); }

PyObject* internal_error_type() {
  static PyObject* type = nullptr;  // kept for the life of the process
  if (!type) {
    type = PyErr_NewExceptionWithDoc("_morvid.InternalError",
                                     "An internal invariant of the Morvid module failed; the call was aborted.",
                                     PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_internal_error(std::string_view text) {
  PyRef pending = take_exception();
  std::string report = "morvid: internal error: ";
  report += text;
  report += '\n';
  PySys_FormatStderr("%s", report.c_str());
  PyErr_Clear();  // writing the report must not replace the error it reports
  PyObject* type = internal_error_type();
  if (!type) {
    PyErr_Clear();
    type = PyExc_SystemError;
  }
  raise_error(type, text);
  if (pending) {
    PyRef raised = take_exception();
    if (raised) {
      PyException_SetContext(raised.get(), pending.release());  // steals
      restore_exception(std::move(raised));
    }
  }
}

void raise_internal_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    // Running out of memory is no broken invariant: the ordinary MemoryError,
    // which `except Exception` catches.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_error(e.what());
  } catch (...) {
    raise_internal_error("unknown failure");
  }
}

}  // namespace morvid::py
