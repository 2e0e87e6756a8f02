// Argument kinds for vectors of 32-bit floats and lists of node ids, read
// from any sequence as the generic vector conversion reads them (str refused,
// each item through the interpreter's float or index conversion, rounded to
// the nearest 32-bit float), with a fast path for objects that expose a
// contiguous buffer of floats or integers (NumPy arrays, array.array,
// memoryview): the values are the same, only the per-item Python calls go.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bindings/convert.h"

namespace morvid::py {

// One vector: a sequence of numbers.
struct FloatVector {
  std::vector<float> values;
};

// Many vectors: a sequence of sequences of numbers, kept row after row in
// one buffer. A 2-D NumPy array of floats is taken whole, and one of 32-bit
// floats is read in place (its buffer held until the call ends).
struct FloatRows {
  std::vector<float> owned;
  std::span<const float> data;  // `owned`, or the array's own buffer
  std::shared_ptr<void> held;   // keeps that buffer exported
  std::vector<size_t> ends;     // row i is data[ends[i-1], ends[i])
  size_t rows() const { return ends.size(); }
  std::span<const float> row(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    return data.subspan(begin, ends[i] - begin);
  }
  // The common length of every row, or nothing when they differ (or there are none).
  std::optional<size_t> uniform_width() const;
};

// Signed 64-bit integers: a sequence of integers.
struct Int64Array {
  std::vector<int64_t> values;
};

// Appends the 32-bit floats of one sequence to `out`; on failure the
// exception is set (a type error the caller names after its parameter).
bool append_floats(PyObject* obj, std::vector<float>& out);

template <>
struct Converter<FloatVector> {
  static bool from_py(PyObject* obj, FloatVector& out) {
    out.values.clear();
    return append_floats(obj, out.values);
  }
};

template <>
struct Converter<FloatRows> {
  static bool from_py(PyObject* obj, FloatRows& out);
};

template <>
struct Converter<Int64Array> {
  static bool from_py(PyObject* obj, Int64Array& out);
};

// A new list of floats, each 32-bit value widened exactly.
PyObject* float_list_to_py(std::span<const float> values);

}  // namespace morvid::py
