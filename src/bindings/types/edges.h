// Edge (a neighbour entry: edge type and the node at the other end) and
// FullEdge (source, edge type, destination). Both compare by value.
#pragma once

#include <cstdint>
#include <vector>

#include "bindings/convert.h"
#include "bindings/instance.h"

namespace morvid::py {

struct Edge {
  uint32_t etype = 0;
  int64_t node_id = 0;  // the core's unsigned id, bit for bit
};
MORVID_PY_CLASS(Edge);

struct FullEdge {
  int64_t src = 0;
  uint32_t etype = 0;
  int64_t dst = 0;
};
MORVID_PY_CLASS(FullEdge);

// A new list of new FullEdge objects, in order.
inline PyRef full_edges_to_py_list(std::vector<FullEdge> edges) { return list_to_py(std::move(edges)); }

}  // namespace morvid::py
