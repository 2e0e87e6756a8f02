// Database methods of the three name dictionaries (labels, edge types,
// property keys) and of node labels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/convert.h"
#include "bindings/database.h"

namespace morvid::py::methods {

// Each get-or-create returns the existing id or a new one, while the lookups give an empty
// optional for an unknown name or id instead of raising.
PyResult<uint32_t> get_or_create_label(const Database& db, std::string_view name);
PyResult<std::optional<uint32_t>> get_label_id(const Database& db, std::string_view name);
PyResult<std::optional<std::string>> get_label_name(const Database& db, uint32_t id);
PyResult<uint32_t> get_or_create_etype(const Database& db, std::string_view name);
PyResult<std::optional<uint32_t>> get_etype_id(const Database& db, std::string_view name);
PyResult<std::optional<std::string>> get_etype_name(const Database& db, uint32_t id);
PyResult<uint32_t> get_or_create_propkey(const Database& db, std::string_view name);
PyResult<std::optional<uint32_t>> get_propkey_id(const Database& db, std::string_view name);
PyResult<std::optional<std::string>> get_propkey_name(const Database& db, uint32_t id);
PyResult<uint32_t> define_label(const Database& db, std::string_view name);

// These calls take the label's numeric id. Only add_node_label_by_name takes a name, creating it
// when new and keeping it even if the write fails.
PyStatus add_node_label(const Database& db, NodeId node_id, uint32_t label_id);
PyStatus add_node_label_by_name(const Database& db, NodeId node_id, std::string_view label_name);
PyStatus remove_node_label(const Database& db, NodeId node_id, uint32_t label_id);
PyResult<bool> node_has_label(const Database& db, NodeId node_id, uint32_t label_id);
PyResult<std::vector<uint32_t>> get_node_labels(const Database& db, NodeId node_id);

}  // namespace morvid::py::methods
