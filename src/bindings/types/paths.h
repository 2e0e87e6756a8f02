// Results of path searches and traversals: PathResult with its PathEdge
// items, and TraversalResult. Read-only, made only by the database methods.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "bindings/instance.h"

namespace morvid::py {

struct PathEdge {
  int64_t src = 0;
  uint32_t etype = 0;
  int64_t dst = 0;
};
MORVID_PY_CLASS(PathEdge);

struct PathResult {
  std::vector<int64_t> path;     // nodes from source to target
  std::vector<PathEdge> edges;   // handed out as new PathEdge objects on every read
  double total_weight = 0.0;
  bool found = false;
};
MORVID_PY_CLASS(PathResult);

struct TraversalResult {
  int64_t node_id = 0;
  uint32_t depth = 0;
  std::optional<int64_t> edge_src;
  std::optional<int64_t> edge_dst;
  std::optional<uint32_t> edge_type;
};
MORVID_PY_CLASS(TraversalResult);

}  // namespace morvid::py
