// Database methods that make sure a node or edge exists and then apply a
// list of property changes to it, in the caller's transaction.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "bindings/convert.h"
#include "bindings/database.h"
#include "bindings/write_args.h"

namespace morvid::py::methods {

PyResult<int64_t> upsert_node(const Database& db, std::string_view key, std::vector<PropChange> props);
PyResult<int64_t> upsert_node_by_id(const Database& db, NodeId node_id, std::vector<PropChange> props);
PyResult<bool> upsert_edge(const Database& db, NodeId src, uint32_t etype, NodeId dst,
                           std::vector<PropChange> props);

}  // namespace morvid::py::methods
