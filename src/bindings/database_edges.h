// Database methods of edges (the writes and the existence test; neighbour
// lists, degrees, counts and listings come with the graph queries). An edge
// is the triple (source, edge type, destination).
#pragma once

#include <cstdint>
#include <string_view>

#include "bindings/convert.h"
#include "bindings/database.h"

namespace morvid::py::methods {

PyStatus add_edge(const Database& db, NodeId src, uint32_t etype, NodeId dst);
PyStatus add_edge_by_name(const Database& db, NodeId src, std::string_view etype_name, NodeId dst);
PyStatus delete_edge(const Database& db, NodeId src, uint32_t etype, NodeId dst);
PyResult<bool> edge_exists(const Database& db, NodeId src, uint32_t etype, NodeId dst);

}  // namespace morvid::py::methods
