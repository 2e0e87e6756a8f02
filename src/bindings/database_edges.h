// Database methods of edges (the writes and the existence test; neighbour
// lists, degrees, counts and listings come with the graph queries). An edge
// is the triple (source, edge type, destination).
#pragma once

#include <cstdint>
#include <string_view>

#include "bindings/database.h"

namespace morvid::py::methods {

PyStatus add_edge(const Database& db, int64_t src, uint32_t etype, int64_t dst);
PyStatus add_edge_by_name(const Database& db, int64_t src, std::string_view etype_name, int64_t dst);
PyStatus delete_edge(const Database& db, int64_t src, uint32_t etype, int64_t dst);
PyResult<bool> edge_exists(const Database& db, int64_t src, uint32_t etype, int64_t dst);

}  // namespace morvid::py::methods
