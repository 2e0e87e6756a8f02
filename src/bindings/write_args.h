// Argument conversions of the batch and upsert methods, straight into the
// core's input records: edge triples, (key id, PropValue) pairs, edges with
// properties, bulk nodes and upsert property changes. Each item must be a
// tuple of its exact length (ValueError "expected tuple of length {}, but got
// tuple of length {}" otherwise); node ids are non-negative ints
// (node_id_from_py).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/convert.h"
#include "bindings/prop_convert.h"
#include "bindings/types/prop_value.h"
#include "core/edge_key.h"
#include "core/property_value.h"
#include "core/tx/write_inputs.h"
#include "core/wal/payload.h"

namespace morvid::py {

inline bool node_id_from_py(PyObject* obj, uint64_t& out) {
  int64_t id;
  if (!node_id_from_py(obj, id)) return false;
  out = static_cast<uint64_t>(id);
  return true;
}

// (src, etype, dst)
template <>
struct Converter<EdgeKey> {
  static bool from_py(PyObject* obj, EdgeKey& out) {
    return check_tuple(obj, 3) && node_id_from_py(PyTuple_GET_ITEM(obj, 0), out.src) &&
           uint32_from_py(PyTuple_GET_ITEM(obj, 1), out.etype) && node_id_from_py(PyTuple_GET_ITEM(obj, 2), out.dst);
  }
};

// (key id, PropValue), converted at once to a core value (this cannot fail)
// from the borrowed record.
template <>
struct Converter<PropEntry> {
  static bool from_py(PyObject* obj, PropEntry& out) {
    Shared<PropValue> record;
    if (!check_tuple(obj, 2) || !uint32_from_py(PyTuple_GET_ITEM(obj, 0), out.first) ||
        !record.acquire(PyTuple_GET_ITEM(obj, 1))) {
      return false;
    }
    out.second = py_prop_to_value(*record);
    return true;
  }
};

// (src, etype, dst, props)
template <>
struct Converter<EdgeWithProps> {
  static bool from_py(PyObject* obj, EdgeWithProps& out) {
    return check_tuple(obj, 4) && node_id_from_py(PyTuple_GET_ITEM(obj, 0), out.edge.src) &&
           uint32_from_py(PyTuple_GET_ITEM(obj, 1), out.edge.etype) &&
           node_id_from_py(PyTuple_GET_ITEM(obj, 2), out.edge.dst) &&
           Converter<std::vector<PropEntry>>::from_py(PyTuple_GET_ITEM(obj, 3), out.props);
  }
};

// (key, props): the key must be a str (None is not accepted here).
template <>
struct Converter<BulkNodeInput> {
  static bool from_py(PyObject* obj, BulkNodeInput& out) {
    return check_tuple(obj, 2) && Converter<std::string>::from_py(PyTuple_GET_ITEM(obj, 0), out.key) &&
           Converter<std::vector<PropEntry>>::from_py(PyTuple_GET_ITEM(obj, 1), out.props);
  }
};

// A list of (key, props) as the flat columns of BulkNodes, each item checked
// as Converter<BulkNodeInput> checks it. One node's property list is read
// into a scratch list whose room serves node after node, then moved onto the
// flat column: no allocation per node.
template <>
struct Converter<BulkNodes> {
  static bool from_py(PyObject* obj, BulkNodes& out) {
    return read_or_no_memory([&] { return read(obj, out); });
  }

 private:
  static bool read(PyObject* obj, BulkNodes& out) {
    std::vector<PropEntry> scratch;
    return for_each_item(
        obj,
        [&](size_t room) {
          out.keys.reserve(room);
          out.ends.reserve(room);
        },
        [&](PyObject* item) {
          std::string key;
          if (!check_tuple(item, 2) || !Converter<std::string>::from_py(PyTuple_GET_ITEM(item, 0), key) ||
              !Converter<std::vector<PropEntry>>::read_items(PyTuple_GET_ITEM(item, 1), scratch)) {
            return false;
          }
          out.add(std::move(key), scratch);
          return true;
        });
  }
};

// (key id, PropValue or None): None deletes the property; a "null" PropValue
// sets the Null value.
template <>
struct Converter<PropChange> {
  static bool from_py(PyObject* obj, PropChange& out) {
    if (!check_tuple(obj, 2) || !uint32_from_py(PyTuple_GET_ITEM(obj, 0), out.key)) return false;
    PyObject* value = PyTuple_GET_ITEM(obj, 1);
    if (value == Py_None) {
      out.value.reset();
      return true;
    }
    Shared<PropValue> record;
    if (!record.acquire(value)) return false;
    out.value = py_prop_to_value(*record);
    return true;
  }
};

}  // namespace morvid::py
