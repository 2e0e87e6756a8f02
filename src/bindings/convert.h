// Conversions between Python objects and the field kinds of records.
//
// Converter<T>::from_py(obj, out) takes a non-null object (None included) and
// fills `out`, or sets the exception and returns false; to_py(value) returns a
// new reference or null with the exception set.
//
// Kinds: bool (only True/False or a NumPy bool), signed and unsigned integers
// of 32 and 64 bits (through __index__), node ids (NodeId), 64-bit floats,
// texts (only str), std::optional<T> (None = unset), std::vector<T> (any
// sequence but str), and the records of the module's classes (taken by copy,
// handed out as new objects). Type mismatches read "'{}' object cannot be
// converted to '{}'", naming Python's types ("str", "bool", "list").
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/errors.h"
#include "bindings/instance.h"
#include "bindings/py_ref.h"

namespace morvid::py {

template <class T>
struct Converter;

bool bool_from_py(PyObject* obj, bool& out);
bool int64_from_py(PyObject* obj, int64_t& out);
bool int32_from_py(PyObject* obj, int32_t& out);
bool uint64_from_py(PyObject* obj, uint64_t& out);
bool uint32_from_py(PyObject* obj, uint32_t& out);
bool double_from_py(PyObject* obj, double& out);
// A view of the str's UTF-8 form, valid while the object lives.
bool text_from_py(PyObject* obj, std::string_view& out);
// For sequence parameters: refuses str (the type mismatch naming "list":
// a text is no list of items) and non-sequences (naming "Sequence").
bool check_sequence(PyObject* obj);
// A node id: an int from 0 to 2^63 - 1. A bool is refused as a type mismatch
// naming "int" (True is no id), a negative int with OverflowError "can't
// convert negative int to unsigned" (it must never wrap to an id near 2^64).
bool node_id_from_py(PyObject* obj, int64_t& out);

// A node id parameter (node_id_from_py); reads as the id.
struct NodeId {
  int64_t value = 0;
  operator int64_t() const noexcept { return value; }
};

// A byte count parameter (vacuum's min_wal_size): an int from 0 to 2^64 - 1.
// A bool is refused as for node ids: True is no size.
bool byte_count_from_py(PyObject* obj, uint64_t& out);
struct ByteCount {
  uint64_t value = 0;
  operator uint64_t() const noexcept { return value; }
};

template <>
struct Converter<bool> {
  static bool from_py(PyObject* obj, bool& out) { return bool_from_py(obj, out); }
  static PyObject* to_py(bool value) { return Py_NewRef(value ? Py_True : Py_False); }
};

template <>
struct Converter<int64_t> {
  static bool from_py(PyObject* obj, int64_t& out) { return int64_from_py(obj, out); }
  static PyObject* to_py(int64_t value) { return PyLong_FromLongLong(value); }
};

template <>
struct Converter<NodeId> {
  static bool from_py(PyObject* obj, NodeId& out) { return node_id_from_py(obj, out.value); }
  static PyObject* to_py(NodeId value) { return PyLong_FromLongLong(value.value); }
};

template <>
struct Converter<ByteCount> {
  static bool from_py(PyObject* obj, ByteCount& out) { return byte_count_from_py(obj, out.value); }
  static PyObject* to_py(ByteCount value) { return PyLong_FromUnsignedLongLong(value.value); }
};

template <>
struct Converter<int32_t> {
  static bool from_py(PyObject* obj, int32_t& out) { return int32_from_py(obj, out); }
  static PyObject* to_py(int32_t value) { return PyLong_FromLong(value); }
};

template <>
struct Converter<uint64_t> {
  static bool from_py(PyObject* obj, uint64_t& out) { return uint64_from_py(obj, out); }
  static PyObject* to_py(uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
};

template <>
struct Converter<uint32_t> {
  static bool from_py(PyObject* obj, uint32_t& out) { return uint32_from_py(obj, out); }
  static PyObject* to_py(uint32_t value) { return PyLong_FromUnsignedLong(value); }
};

template <>
struct Converter<double> {
  static bool from_py(PyObject* obj, double& out) { return double_from_py(obj, out); }
  static PyObject* to_py(double value) { return PyFloat_FromDouble(value); }
};

template <>
struct Converter<std::string> {
  static bool from_py(PyObject* obj, std::string& out) {
    std::string_view view;
    if (!text_from_py(obj, view)) return false;
    out.assign(view);
    return true;
  }
  static PyObject* to_py(std::string_view value) {
    return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
  }
};

// Arguments only: borrows the text of the argument for the call.
template <>
struct Converter<std::string_view> {
  static bool from_py(PyObject* obj, std::string_view& out) { return text_from_py(obj, out); }
  static PyObject* to_py(std::string_view value) { return Converter<std::string>::to_py(value); }
};

template <class T>
struct Converter<std::optional<T>> {
  static bool from_py(PyObject* obj, std::optional<T>& out) {
    if (obj == Py_None) {
      out.reset();
      return true;
    }
    T value{};
    if (!Converter<T>::from_py(obj, value)) return false;
    out = std::move(value);
    return true;
  }
  static PyObject* to_py(const std::optional<T>& value) {
    if (!value) Py_RETURN_NONE;
    return Converter<T>::to_py(*value);
  }
  static PyObject* to_py(std::optional<T>&& value) {
    if (!value) Py_RETURN_NONE;
    return Converter<T>::to_py(std::move(*value));
  }
};

// The most items a list is sized for from a sequence's reported length: a
// length is the caller's claim, not what iterating delivers, so beyond this
// the list grows with what actually arrives.
inline constexpr Py_ssize_t kTrustedLengthHint = 4096;

// Calls take(item) for each item of a sequence or iterable, in order, after
// reserve(n) with the number of items expected (a list's or tuple's length;
// another sequence's reported length up to kTrustedLengthHint); false with the
// Python error set when obj is no sequence, take fails or iterating fails.
template <class Reserve, class Take>
bool for_each_item(PyObject* obj, Reserve&& reserve, Take&& take) {
  if (!check_sequence(obj)) return false;
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    // Lists and tuples iterate in index order; read them directly.
    reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(obj)));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
      // Held while converting: a conversion may run code that changes the sequence.
      PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(obj, i));
      if (!take(item.get())) return false;
    }
    return true;
  }
  // The length only sizes the list, up to a bound; a failing length is no
  // error.
  const Py_ssize_t hint = PySequence_Size(obj);
  if (hint < 0) {
    PyErr_Clear();
  } else {
    reserve(static_cast<size_t>(std::min(hint, kTrustedLengthHint)));
  }
  PyRef iter = PyRef::steal(PyObject_GetIter(obj));
  if (!iter) return false;
  while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
    if (!take(item.get())) return false;
  }
  return !PyErr_Occurred();
}

// Runs `read` (a conversion that fills a container from an argument) so
// that memory running out, however many items come, is the ordinary
// MemoryError rather than an exception across the C API.
template <class Read>
bool read_or_no_memory(Read&& read) {
  try {
    return read();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  }
  return false;
}

template <class T>
struct Converter<std::vector<T>> {
  static bool from_py(PyObject* obj, std::vector<T>& out) {
    return read_or_no_memory([&] { return read_items(obj, out); });
  }

  static bool read_items(PyObject* obj, std::vector<T>& out) {
    out.clear();
    return for_each_item(
        obj, [&](size_t room) { out.reserve(room); },
        [&](PyObject* item) { return Converter<T>::from_py(item, out.emplace_back()); });
  }

  template <class V>
  static PyObject* to_py(V&& values) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (auto& value : values) {
      PyObject* item;
      if constexpr (std::is_const_v<std::remove_reference_t<V>> || std::is_lvalue_reference_v<V>) {
        item = Converter<T>::to_py(value);
      } else {
        item = Converter<T>::to_py(std::move(value));
      }
      if (!item) return nullptr;
      PyList_SET_ITEM(list.get(), i++, item);
    }
    return list.release();
  }
};

// A tuple of fixed length (the items of list arguments such as edge
// triples): a wrong length is ValueError "expected tuple of length {}, but
// got tuple of length {}".
bool check_tuple(PyObject* obj, Py_ssize_t length);

template <class... T>
struct Converter<std::tuple<T...>> {
  static bool from_py(PyObject* obj, std::tuple<T...>& out) {
    if (!check_tuple(obj, sizeof...(T))) return false;
    return [&]<size_t... I>(std::index_sequence<I...>) {
      return (Converter<T>::from_py(PyTuple_GET_ITEM(obj, I), std::get<I>(out)) && ...);
    }(std::index_sequence_for<T...>{});
  }
  static PyObject* to_py(const std::tuple<T...>& value) {
    PyRef tuple = PyRef::steal(PyTuple_New(sizeof...(T)));
    if (!tuple) return nullptr;
    const bool ok = [&]<size_t... I>(std::index_sequence<I...>) {
      return ([&] {
        PyObject* item = Converter<T>::to_py(std::get<I>(value));
        if (!item) return false;
        PyTuple_SET_ITEM(tuple.get(), I, item);
        return true;
      }() && ...);
    }(std::index_sequence_for<T...>{});
    return ok ? tuple.release() : nullptr;
  }
};

// Records of the module's classes: extraction by copy (the class or a
// subclass, under the shared borrow) and object creation.
template <PyClassRecord R>
struct Converter<R> {
  static bool from_py(PyObject* obj, R& out) {
    Shared<R> source;
    if (!source.acquire(obj)) return false;
    out = *source;
    return true;
  }
  static PyObject* to_py(const R& value) { return emplace_instance<R>(type_object<R>(), value); }
  static PyObject* to_py(R&& value) { return emplace_instance<R>(type_object<R>(), std::move(value)); }
};

// Arguments that borrow an object of a module class instead of copying it
// (the Database argument of module functions, for example).
template <PyClassRecord R>
struct Converter<Shared<R>> {
  static bool from_py(PyObject* obj, Shared<R>& out) { return out.acquire(obj); }
};

template <PyClassRecord R>
struct Converter<Exclusive<R>> {
  static bool from_py(PyObject* obj, Exclusive<R>& out) { return out.acquire(obj); }
};

// Extraction by copy of an argument of a module class, the failure naming
// the parameter: extract_copy<OpenOptions>(obj, "options").
template <PyClassRecord R>
PyResult<R> extract_copy(PyObject* obj, const char* name) {
  R out{};
  if (!Converter<R>::from_py(obj, out)) {
    rewrap_argument_error(name);
    return error_set();
  }
  return out;
}

// A new Python list of new objects, one per record (the *_to_py_list family).
template <class T>
PyRef list_to_py(std::vector<T> values) {
  return PyRef::steal(Converter<std::vector<T>>::to_py(std::move(values)));
}

}  // namespace morvid::py
