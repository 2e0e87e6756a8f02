/*
 * Implements the argument conversions of the bindings for bools, integers, floats, texts,
 * fixed-length tuples and sequences. Each function either fills `out` and returns true, or sets a
 * Python exception and returns false. The integer readers share small_int_value as a fast path for
 * exact compact ints and otherwise fall back on the interpreter's own conversions.
 */
#include "bindings/convert.h"

#include <cstring>
#include <limits>

namespace morvid::py {
namespace {


// NumPy's boolean scalar ("numpy.bool", "numpy.bool_" before NumPy 2).
bool is_numpy_bool(PyObject* obj) {
  const char* name = Py_TYPE(obj)->tp_name;
  return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

// The value of an exact int small enough to be stored in one machine word
// (which is most ids and keys), read without a call into the interpreter;
// false for anything else, which takes the general path.
bool small_int_value(PyObject* obj, int64_t& out) {
#if PY_VERSION_HEX >= 0x030C0000
  // PyLong_CheckExact rejects bool and int subclasses, so those always take the general path. On
  // interpreters before 3.12 this function always returns false.
  if (PyLong_CheckExact(obj) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj))) {
    out = static_cast<int64_t>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(obj)));
    return true;
  }
#else
  (void)obj;
  (void)out;
#endif
  return false;
}

}  // namespace

bool bool_from_py(PyObject* obj, bool& out) {
  if (obj == Py_True) {
    out = true;
    return true;
  }
  if (obj == Py_False) {
    out = false;
    return true;
  }
  // Recognised by type name, so the module needs no import of NumPy.
  if (is_numpy_bool(obj)) {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  raise_type_mismatch(obj, "bool");
  return false;
}

bool int64_from_py(PyObject* obj, int64_t& out) {
  if (small_int_value(obj, out)) return true;
  long long value = PyLong_AsLongLong(obj);  // goes through __index__; refuses floats
  // -1 is also a real value, so only a pending exception marks a failure.
  if (value == -1 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool node_id_from_py(PyObject* obj, int64_t& out) {
  // Checked first: bool subclasses int, and int64_from_py would read True as 1.
  if (PyBool_Check(obj)) {
    raise_type_mismatch(obj, "int");
    return false;
  }
  int64_t value;
  if (!int64_from_py(obj, value)) return false;
  // -5 fails here rather than wrapping to an id near 2^64.
  if (value < 0) {
    PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
    return false;
  }
  out = value;
  return true;
}

bool byte_count_from_py(PyObject* obj, uint64_t& out) {
  if (PyBool_Check(obj)) {
    raise_type_mismatch(obj, "int");
    return false;
  }
  return uint64_from_py(obj, out);
}

bool int32_from_py(PyObject* obj, int32_t& out) {
  long long value = PyLong_AsLongLong(obj);
  if (value == -1 && PyErr_Occurred()) return false;
  // 2147483648 (2^31) fails this check, and the message includes that value.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    PyErr_Format(PyExc_OverflowError, "int %lld out of range for a signed 32-bit integer", value);
    return false;
  }
  out = static_cast<int32_t>(value);
  return true;
}

bool uint64_from_py(PyObject* obj, uint64_t& out) {
  // Negative compact ints fall through, so PyLong_AsUnsignedLongLong raises its own OverflowError
  // for them.
  if (int64_t small; small_int_value(obj, small) && small >= 0) {
    out = static_cast<uint64_t>(small);
    return true;
  }
  unsigned long long value;
  if (PyLong_Check(obj)) {
    value = PyLong_AsUnsignedLongLong(obj);
  } else {
    // PyLong_AsUnsignedLongLong accepts only ints, so other objects are first turned into one
    // through __index__.
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index) return false;
    value = PyLong_AsUnsignedLongLong(index.get());
  }
  // The all-ones result is also the valid value 2^64 - 1, hence the check for an exception.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool uint32_from_py(PyObject* obj, uint32_t& out) {
  uint64_t value;
  if (!uint64_from_py(obj, value)) return false;
  // 4294967296 (2^32) passes the 64-bit read and is refused here.
  if (value > std::numeric_limits<uint32_t>::max()) {
    PyErr_Format(PyExc_OverflowError, "int %llu out of range for an unsigned 32-bit integer",
                 static_cast<unsigned long long>(value));
    return false;
  }
  out = static_cast<uint32_t>(value);
  return true;
}

bool double_from_py(PyObject* obj, double& out) {
  if (PyFloat_CheckExact(obj)) {
    out = PyFloat_AS_DOUBLE(obj);
    return true;
  }
  // Everything other than an exact float, ints included, goes through here.
  double value = PyFloat_AsDouble(obj);  // __float__, then __index__
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool text_from_py(PyObject* obj, std::string_view& out) {
  if (!PyUnicode_Check(obj)) {
    raise_type_mismatch(obj, "str");
    return false;
  }
  Py_ssize_t size;
  // The UTF-8 buffer is cached on the str object, which is why the view stays valid only while obj
  // lives.
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);  // lone surrogates: the interpreter's error
  if (!utf8) return false;
  out = std::string_view(utf8, static_cast<size_t>(size));
  return true;
}

bool check_tuple(PyObject* obj, Py_ssize_t length) {
  if (!PyTuple_Check(obj)) {
    raise_type_mismatch(obj, "tuple");
    return false;
  }
  if (PyTuple_GET_SIZE(obj) != length) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd", length,
                 PyTuple_GET_SIZE(obj));
    return false;
  }
  return true;
}

bool check_sequence(PyObject* obj) {
  // A str passes PySequence_Check, so it is refused first.
  if (PyUnicode_Check(obj)) {
    raise_type_mismatch(obj, "list");
    return false;
  }
  if (!PySequence_Check(obj)) {
    raise_type_mismatch(obj, "Sequence");
    return false;
  }
  return true;
}

}  // namespace morvid::py
