// Database methods of node and edge properties: writes (by key id or by key
// name), single-value reads and the typed readers. Property lists come with
// the graph queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/convert.h"
#include "bindings/database.h"
#include "bindings/types/prop_value.h"

namespace morvid::py::methods {

PyStatus set_node_prop(const Database& db, NodeId node_id, uint32_t key_id, const Shared<PropValue>& value);
PyStatus set_node_prop_by_name(const Database& db, NodeId node_id, std::string_view key_name,
                               const Shared<PropValue>& value);
PyResult<std::optional<PropValue>> get_node_prop(const Database& db, NodeId node_id, uint32_t key_id);
PyStatus delete_node_prop(const Database& db, NodeId node_id, uint32_t key_id);

PyStatus set_edge_prop(const Database& db, NodeId src, uint32_t etype, NodeId dst, uint32_t key_id,
                       const Shared<PropValue>& value);
PyStatus set_edge_prop_by_name(const Database& db, NodeId src, uint32_t etype, NodeId dst,
                               std::string_view key_name, const Shared<PropValue>& value);
PyResult<std::optional<PropValue>> get_edge_prop(const Database& db, NodeId src, uint32_t etype, NodeId dst,
                                                 uint32_t key_id);
PyStatus delete_edge_prop(const Database& db, NodeId src, uint32_t etype, NodeId dst, uint32_t key_id);

// Each accepts one stored kind only; anything else (absent, null, another
// kind) reads as None. No conversion between kinds.
PyResult<std::optional<std::string>> get_node_prop_string(const Database& db, NodeId node_id, uint32_t key_id);
PyResult<std::optional<int64_t>> get_node_prop_int(const Database& db, NodeId node_id, uint32_t key_id);
PyResult<std::optional<double>> get_node_prop_float(const Database& db, NodeId node_id, uint32_t key_id);
PyResult<std::optional<bool>> get_node_prop_bool(const Database& db, NodeId node_id, uint32_t key_id);

}  // namespace morvid::py::methods
