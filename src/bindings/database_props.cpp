/*
 * Node and edge property writes, reads and deletes of a Database. Each call runs its core
 * transaction call inside with_core and hands the result, with one of the message templates, to
 * db_result or raise_db_error. Writes by key id pass the converted value straight to the core's
 * checked setter. Writes by key name first check that the node or edge is seen, then get or create
 * the key id, then write. Reads take the core PropertyValue out of with_core first and convert it
 * only after with_core returns; the typed node readers share read_node_prop.
 */
#include "bindings/database_props.h"

#include <utility>

#include "bindings/prop_convert.h"

namespace morvid::py::methods {
namespace {

// Message templates shared by the id and by-name setters, so both ways of writing report a failure
// with the same prefix.
constexpr const char kSetProp[] = "Failed to set property: {}";
constexpr const char kSetEdgeProp[] = "Failed to set edge property: {}";

// One property read through the core transaction, kept as a core value so that callers can either
// convert it to a Python-side value or test its stored kind.
PyResult<std::optional<PropertyValue>> read_node_prop(const Database& db, NodeId node_id, uint32_t key_id) {
  return with_core(db, [&](SingleFileDB& core) -> PyResult<std::optional<PropertyValue>> {
    return core.tx_get_node_prop(static_cast<uint64_t>(node_id), key_id);
  });
}

// A missing property stays empty, and the call machinery then returns it as None; a present value
// is moved into the converter rather than copied.
std::optional<PropValue> to_py_prop(std::optional<PropertyValue> value) {
  if (!value) return std::nullopt;
  return value_to_py_prop(std::move(*value));
}

}  // namespace

// The Python value is converted to a core PropertyValue inside with_core, just before the checked
// setter is called.
PyStatus set_node_prop(const Database& db, NodeId node_id, uint32_t key_id, const Shared<PropValue>& value) {
  return with_core(db, [&](SingleFileDB& core) {
    return db_result(core.tx_set_node_prop_checked(static_cast<uint64_t>(node_id), key_id, py_prop_to_value(*value)),
                     kSetProp);
  });
}

PyStatus set_node_prop_by_name(const Database& db, NodeId node_id, std::string_view key_name,
                               const Shared<PropValue>& value) {
  return with_core(db, [&](SingleFileDB& core) -> PyStatus {
    // The conversion runs before any core call, so a value that fails to convert never reaches the
    // visibility check or the key creation.
    PropertyValue converted = py_prop_to_value(*value);
    // A node the transaction does not see is refused before the key name is
    // made; otherwise the name is created (and kept) even when the write
    // then fails.
    if (Status seen = core.tx_check_node_seen(static_cast<uint64_t>(node_id)); !seen) {
      return raise_db_error(kSetProp, seen.error());
    }
    Result<uint32_t> key = core.propkey_get_or_create(key_name);
    if (!key) return raise_db_error(kSetProp, key.error());
    // Visibility was checked above, so the write goes through the plain setter with the id of the
    // key that was just resolved.
    return db_result(core.tx_set_node_prop(static_cast<uint64_t>(node_id), *key, std::move(converted)), kSetProp);
  });
}

PyResult<std::optional<PropValue>> get_node_prop(const Database& db, NodeId node_id, uint32_t key_id) {
  // The read finishes and with_core returns before conversion starts, so converting never runs
  // under the Database lock.
  PyResult<std::optional<PropertyValue>> value = read_node_prop(db, node_id, key_id);
  if (!value) return error_set();
  return to_py_prop(std::move(*value));
}

PyStatus delete_node_prop(const Database& db, NodeId node_id, uint32_t key_id) {
  return with_core(db, [&](SingleFileDB& core) {
    return db_result(core.tx_delete_node_prop(static_cast<uint64_t>(node_id), key_id),
                     "Failed to delete property: {}");
  });
}

PyStatus set_edge_prop(const Database& db, NodeId src, uint32_t etype, NodeId dst, uint32_t key_id,
                       const Shared<PropValue>& value) {
  return with_core(db, [&](SingleFileDB& core) {
    // Same shape as set_node_prop: the edge is named by the (src, etype, dst) triple and the value
    // is converted in place.
    return db_result(core.tx_set_edge_prop_checked(static_cast<uint64_t>(src), etype, static_cast<uint64_t>(dst),
                                                   key_id, py_prop_to_value(*value)),
                     kSetEdgeProp);
  });
}

PyStatus set_edge_prop_by_name(const Database& db, NodeId src, uint32_t etype, NodeId dst,
                               std::string_view key_name, const Shared<PropValue>& value) {
  return with_core(db, [&](SingleFileDB& core) -> PyStatus {
    PropertyValue converted = py_prop_to_value(*value);
    // An edge the transaction does not see is refused before the key name
    // is made, as a node's is.
    if (Status seen = core.tx_check_edge_seen(static_cast<uint64_t>(src), etype, static_cast<uint64_t>(dst));
        !seen) {
      return raise_db_error(kSetEdgeProp, seen.error());
    }
    // The key is only resolved after the edge check has passed, so a refused edge leaves the key
    // table unchanged.
    Result<uint32_t> key = core.propkey_get_or_create(key_name);
    if (!key) return raise_db_error(kSetEdgeProp, key.error());
    return db_result(core.tx_set_edge_prop(static_cast<uint64_t>(src), etype, static_cast<uint64_t>(dst), *key,
                                           std::move(converted)),
                     kSetEdgeProp);
  });
}

PyResult<std::optional<PropValue>> get_edge_prop(const Database& db, NodeId src, uint32_t etype, NodeId dst,
                                                 uint32_t key_id) {
  // The edge read runs inline rather than through a helper, because only this method reads edge
  // properties.
  PyResult<std::optional<PropertyValue>> value =
      with_core(db, [&](SingleFileDB& core) -> PyResult<std::optional<PropertyValue>> {
        return core.tx_get_edge_prop(static_cast<uint64_t>(src), etype, static_cast<uint64_t>(dst), key_id);
      });
  if (!value) return error_set();
  return to_py_prop(std::move(*value));
}

PyStatus delete_edge_prop(const Database& db, NodeId src, uint32_t etype, NodeId dst, uint32_t key_id) {
  return with_core(db, [&](SingleFileDB& core) {
    return db_result(core.tx_delete_edge_prop(static_cast<uint64_t>(src), etype, static_cast<uint64_t>(dst), key_id),
                     "Failed to delete edge property: {}");
  });
}

PyResult<std::optional<std::string>> get_node_prop_string(const Database& db, NodeId node_id, uint32_t key_id) {
  PyResult<std::optional<PropertyValue>> value = read_node_prop(db, node_id, key_id);
  if (!value) return error_set();
  // Both an absent property and a present value of another kind return an empty optional, not an
  // error.
  if (!*value || !(*value)->if_string()) return std::optional<std::string>();
  return std::optional<std::string>((*value)->as_string());
}

PyResult<std::optional<int64_t>> get_node_prop_int(const Database& db, NodeId node_id, uint32_t key_id) {
  PyResult<std::optional<PropertyValue>> value = read_node_prop(db, node_id, key_id);
  if (!value) return error_set();
  if (!*value || !(*value)->if_int()) return std::optional<int64_t>();
  return std::optional<int64_t>((*value)->as_int());
}

PyResult<std::optional<double>> get_node_prop_float(const Database& db, NodeId node_id, uint32_t key_id) {
  PyResult<std::optional<PropertyValue>> value = read_node_prop(db, node_id, key_id);
  if (!value) return error_set();
  if (!*value || !(*value)->if_float()) return std::optional<double>();
  return std::optional<double>((*value)->as_float());
}

PyResult<std::optional<bool>> get_node_prop_bool(const Database& db, NodeId node_id, uint32_t key_id) {
  PyResult<std::optional<PropertyValue>> value = read_node_prop(db, node_id, key_id);
  if (!value) return error_set();
  std::optional<bool> out;
  // Written with an out variable instead of two returns, but the rule is the same as in the other
  // typed readers.
  if (*value && (*value)->if_bool()) out = (*value)->as_bool();
  return out;
}

}  // namespace morvid::py::methods
