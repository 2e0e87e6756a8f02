// Database methods of nodes (the writes and the existence test; listings,
// key lookups and counts come with the graph queries). Node ids cross the
// boundary as signed 64-bit integers carrying the core's unsigned ids bit for
// bit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/convert.h"
#include "bindings/database.h"

namespace morvid::py::methods {

PyResult<int64_t> create_node(const Database& db, std::optional<std::string_view> key);
PyStatus delete_node(const Database& db, NodeId node_id);
PyResult<bool> node_exists(const Database& db, NodeId node_id);
PyResult<std::vector<int64_t>> create_nodes_batch(const Database& db, std::vector<std::optional<std::string>> keys);

// Core node ids as the signed Python ints that carry them.
std::vector<int64_t> ids_to_py(const std::vector<uint64_t>& ids);

}  // namespace morvid::py::methods
