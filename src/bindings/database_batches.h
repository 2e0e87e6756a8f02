// Database methods that write many items in one call: the edge batches (one
// log record each, in the caller's transaction) and batch_create_nodes (a
// bulk transaction of its own). create_nodes_batch sits with the node methods.
#pragma once

#include <cstdint>
#include <vector>

#include "bindings/database.h"
#include "bindings/write_args.h"

namespace morvid::py::methods {

PyStatus add_edges_batch(const Database& db, std::vector<EdgeKey> edges);
PyStatus add_edges_with_props_batch(const Database& db, std::vector<EdgeWithProps> edges);
PyResult<std::vector<int64_t>> batch_create_nodes(const Database& db, BulkNodes input_nodes);

}  // namespace morvid::py::methods
