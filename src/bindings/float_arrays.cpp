/*
 * Reads Python objects into 32-bit float vectors, rows of float vectors and int64 lists, and turns
 * floats back into a list. Each reader first tries a C-contiguous buffer through ContiguousBuffer,
 * which keeps the export until it is destroyed and reduces the format to one native item code.
 * When no buffer is exported, or its shape or code does not fit, lists and tuples are read by
 * index and other objects through their iterator, one item at a time. A 2-D NumPy array of 32-bit
 * floats is read in place, with its buffer kept alive through FloatRows::held.
 */
#include "bindings/float_arrays.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace morvid::py {
namespace {

// A C-contiguous buffer of the object, held until destruction.
class ContiguousBuffer {
 public:
  ContiguousBuffer() = default;
  ContiguousBuffer(const ContiguousBuffer&) = delete;
  ContiguousBuffer& operator=(const ContiguousBuffer&) = delete;
  // False (with no exception set) when the object exports no such buffer.
  bool acquire(PyObject* obj) {
    if (!PyObject_CheckBuffer(obj)) return false;
    // A strided view, such as a NumPy slice with a step, cannot be exported as C-contiguous and
    // takes the item-by-item path. The error is cleared so that this path starts with no exception
    // set.
    if (PyObject_GetBuffer(obj, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
      PyErr_Clear();
      return false;
    }
    held_ = true;
    return true;
  }
  ~ContiguousBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  const Py_buffer& view() const { return view_; }

  // The item code in native byte order (this host is little-endian), or 0
  // for anything but one plain item code.
  char code() const {
    // Under the buffer protocol a null format means unsigned bytes. A big-endian prefix ('>' or
    // '!') is kept, so code() returns 0 and such buffers are read item by item.
    const char* f = view_.format ? view_.format : "B";
    if (*f == '@' || *f == '=' || *f == '<') ++f;
    return f[0] != '\0' && f[1] == '\0' ? f[0] : '\0';
  }
  // len covers every dimension: a 3x4 array of 32-bit floats has len 48 and itemsize 4, giving 12.
  size_t count() const { return static_cast<size_t>(view_.len / view_.itemsize); }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

bool is_float_buffer(const ContiguousBuffer& b) {
  const char c = b.code();
  return (c == 'f' && b.view().itemsize == 4) || (c == 'd' && b.view().itemsize == 8);
}

// Room for `more` floats, growing geometrically: rows are appended one by one.
void reserve_more(std::vector<float>& out, size_t more) {
  const size_t need = out.size() + more;
  // For example, size 10, capacity 16 and 8 more: need is 18, so 32 is reserved.
  if (need > out.capacity()) out.reserve(std::max(need, out.capacity() * 2));
}

void append_float_buffer(const ContiguousBuffer& b, std::vector<float>& out) {
  const size_t n = b.count();
  const size_t start = out.size();
  reserve_more(out, n);
  out.resize(start + n);
  // 32-bit floats are copied byte for byte; 64-bit ones are narrowed one at a time by the cast.
  if (b.view().itemsize == 4) {
    std::memcpy(out.data() + start, b.view().buf, n * sizeof(float));
    return;
  }
  const auto* d = static_cast<const double*>(b.view().buf);
  for (size_t i = 0; i < n; ++i) out[start + i] = static_cast<float>(d[i]);
}

// A NumPy array proper: iterating one of two dimensions yields its rows, which
// is not so for every 2-D buffer (a memoryview refuses, a matrix yields matrices).
bool is_numpy_array(PyObject* obj) { return std::strcmp(Py_TYPE(obj)->tp_name, "numpy.ndarray") == 0; }

bool append_item_floats(PyObject* item, std::vector<float>& out) {
  double value;
  // Only an exact float skips the conversion call; float subclasses and every other type go
  // through double_from_py.
  if (PyFloat_CheckExact(item)) {
    value = PyFloat_AS_DOUBLE(item);
  } else if (!double_from_py(item, value)) {
    return false;
  }
  out.push_back(static_cast<float>(value));
  return true;
}

// Reads one integer buffer item as int64, or false when it does not fit.
bool buffer_int(const void* at, char code, Py_ssize_t size, int64_t& out) {
  const bool is_signed = code == 'b' || code == 'h' || code == 'i' || code == 'l' || code == 'q' || code == 'n';
  const bool is_unsigned = code == 'B' || code == 'H' || code == 'I' || code == 'L' || code == 'Q' || code == 'N';
  if (!is_signed && !is_unsigned) return false;
  switch (size) {
    // The wider cases copy with memcpy, since items sit at i times itemsize with no alignment
    // assumed.
    case 1: out = is_signed ? int64_t{*static_cast<const int8_t*>(at)} : int64_t{*static_cast<const uint8_t*>(at)}; return true;
    case 2: {
      int16_t s; uint16_t u;
      std::memcpy(&s, at, 2); std::memcpy(&u, at, 2);
      out = is_signed ? int64_t{s} : int64_t{u};
      return true;
    }
    case 4: {
      int32_t s; uint32_t u;
      std::memcpy(&s, at, 4); std::memcpy(&u, at, 4);
      out = is_signed ? int64_t{s} : int64_t{u};
      return true;
    }
    case 8: {
      uint64_t u;
      std::memcpy(&u, at, 8);
      // An unsigned value of 2^63 or more cannot be held, so this returns false and the caller
      // falls back to the generic path.
      if (is_unsigned && u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      out = static_cast<int64_t>(u);
      return true;
    }
    default: return false;
  }
}

}  // namespace

std::optional<size_t> FloatRows::uniform_width() const {
  if (ends.empty()) return std::nullopt;
  // With ends {3, 6, 9} the width is 3, and with {3, 5} there is none. Rows that are all empty,
  // {0, 0}, give 0.
  const size_t width = ends[0];
  for (size_t i = 1; i < ends.size(); ++i) {
    if (ends[i] - ends[i - 1] != width) return std::nullopt;
  }
  return width;
}

bool append_floats(PyObject* obj, std::vector<float>& out) {
  if (!check_sequence(obj)) return false;
  {
    // The block scope releases the export before the item paths run.
    ContiguousBuffer b;
    if (b.acquire(obj) && b.view().ndim == 1 && is_float_buffer(b)) {
      append_float_buffer(b, out);
      return true;
    }
  }
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    reserve_more(out, static_cast<size_t>(PySequence_Fast_GET_SIZE(obj)));
    // The size is read again on each round because a conversion may shrink the list.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
      // Held while converting: a conversion may run code that changes the sequence.
      PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(obj, i));
      if (!append_item_floats(item.get(), out)) return false;
    }
    return true;
  }
  PyRef iter = PyRef::steal(PyObject_GetIter(obj));
  if (!iter) return false;
  while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
    if (!append_item_floats(item.get(), out)) return false;
  }
  // PyIter_Next returns null both at the end and on an error; this check tells the two apart.
  return !PyErr_Occurred();
}

bool Converter<FloatRows>::from_py(PyObject* obj, FloatRows& out) {
  // Cleared so that rows from an earlier use of `out` do not remain.
  out = FloatRows{};
  if (!check_sequence(obj)) return false;
  if (is_numpy_array(obj)) {
    // Shared, so that moving it into `held` keeps the export alive as long as `out`. In the 64-bit
    // case it is released when this block ends.
    auto b = std::make_shared<ContiguousBuffer>();
    if (b->acquire(obj) && b->view().ndim == 2 && is_float_buffer(*b)) {
      const auto rows = static_cast<size_t>(b->view().shape[0]);
      const auto width = static_cast<size_t>(b->view().shape[1]);
      if (b->view().itemsize == 4) {
        out.data = std::span<const float>(static_cast<const float*>(b->view().buf), b->count());
        out.held = std::move(b);
      } else {
        append_float_buffer(*b, out.owned);
        out.data = out.owned;
      }
      out.ends.resize(rows);
      // 3 rows of width 4 give ends {4, 8, 12}.
      for (size_t i = 0; i < rows; ++i) out.ends[i] = (i + 1) * width;
      return true;
    }
  }
  auto add_row = [&](PyObject* row) {
    if (!append_floats(row, out.owned)) return false;
    out.ends.push_back(out.owned.size());
    // Reassigned after every row because appending may reallocate `owned` and leave the span
    // dangling.
    out.data = out.owned;
    return true;
  };
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    out.ends.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(obj)));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
      PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(obj, i));
      if (!add_row(item.get())) return false;
    }
    return true;
  }
  PyRef iter = PyRef::steal(PyObject_GetIter(obj));
  if (!iter) return false;
  while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
    if (!add_row(item.get())) return false;
  }
  return !PyErr_Occurred();
}

bool Converter<Int64Array>::from_py(PyObject* obj, Int64Array& out) {
  out.values.clear();
  if (!check_sequence(obj)) return false;
  {
    ContiguousBuffer b;
    // Any 1-D format is tried; a float code makes buffer_int return false on the first item.
    if (b.acquire(obj) && b.view().ndim == 1) {
      const size_t n = b.count();
      const auto* bytes = static_cast<const char*>(b.view().buf);
      out.values.resize(n);
      bool all = true;
      for (size_t i = 0; i < n && all; ++i) {
        all = buffer_int(bytes + i * static_cast<size_t>(b.view().itemsize), b.code(), b.view().itemsize,
                         out.values[i]);
      }
      if (all) return true;
      // Cleared so that the generic conversion starts from an empty list.
      out.values.clear();  // not integers, or one beyond int64: the generic path decides
    }
  }
  return Converter<std::vector<int64_t>>::from_py(obj, out.values);
}

PyObject* float_list_to_py(std::span<const float> values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  // If an item cannot be made, returning drops the list, and its remaining slots are still null.
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(static_cast<double>(values[i]));
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace morvid::py
