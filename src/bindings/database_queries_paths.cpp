// Multi-hop traversals and shortest paths of the Database class.
#include <utility>

#include "api/multi_step.h"
#include "api/shortest_path.h"
#include "api/traversal.h"
#include "bindings/database_queries.h"

namespace morvid::py::methods {
namespace {

// Builds one MultiStep per (direction, etype) pair in the caller's order, parsing each direction
// text with step_direction; reserving first means the vector never reallocates while it fills.
std::vector<MultiStep> to_steps(const std::vector<StepArg>& steps) {
  std::vector<MultiStep> out;
  out.reserve(steps.size());
  for (const auto& [direction, etype] : steps) out.push_back(MultiStep{step_direction(direction), etype});
  return out;
}

// Copies the ids element by element, so each NodeId is converted to uint64_t as the engine's calls
// expect.
std::vector<uint64_t> to_ids(const std::vector<NodeId>& ids) { return std::vector<uint64_t>(ids.begin(), ids.end()); }

// Turns an engine path into the Python-facing form: node ids and each edge's src and dst go from
// uint64_t to int64_t, the etype is copied unchanged, and total_weight and found are copied as
// they are, even when found is false.
PathResult to_path_result(PathSearchResult found) {
  PathResult out;
  out.path.reserve(found.path.size());
  for (uint64_t id : found.path) out.path.push_back(static_cast<int64_t>(id));
  out.edges.reserve(found.edges.size());
  for (const EdgeTriple& e : found.edges) {
    out.edges.push_back(PathEdge{static_cast<int64_t>(e.src), e.etype, static_cast<int64_t>(e.dst)});
  }
  out.total_weight = found.total_weight;
  out.found = found.found;
  return out;
}

// The single shortest-path call behind find_path_bfs, find_path_dijkstra and has_path; it runs
// inside with_view, so the GraphView lives only for this call, and the optional filters reach
// shortest_path_unit unchanged.
PyResult<PathSearchResult> search(const Database& db, NodeId source, NodeId target, std::optional<uint32_t> etype,
                                  std::optional<uint32_t> max_depth, std::optional<std::string_view> direction) {
  return with_view(db, [&](const GraphView& v) -> PyResult<PathSearchResult> {
    return shortest_path_unit(v, static_cast<uint64_t>(source), static_cast<uint64_t>(target), etype, max_depth,
                              direction);
  });
}

}  // namespace

// Converts ids and steps before entering with_view, so the view is held only while
// traverse_multi_with_keys runs; the keyed result is wrapped in KeyedIds.
PyResult<KeyedIds> traverse_multi(const Database& db, std::vector<NodeId> start_ids, std::vector<StepArg> steps) {
  const std::vector<uint64_t> start = to_ids(start_ids);
  const std::vector<MultiStep> hops = to_steps(steps);
  return with_view(db, [&](const GraphView& v) -> PyResult<KeyedIds> {
    return KeyedIds{morvid::traverse_multi_with_keys(v, start, hops)};
  });
}

// Same conversions and view handling as traverse_multi, but only the engine's count comes back, so
// no id list is built for Python.
PyResult<uint64_t> traverse_multi_count(const Database& db, std::vector<NodeId> start_ids,
                                        std::vector<StepArg> steps) {
  const std::vector<uint64_t> start = to_ids(start_ids);
  const std::vector<MultiStep> hops = to_steps(steps);
  return with_view(db, [&](const GraphView& v) -> PyResult<uint64_t> {
    return morvid::traverse_multi_count(v, start, hops);
  });
}

// Passes every optional argument through unchanged, so what an absent min_depth, direction or
// unique means is decided inside run_traversal.
PyResult<TraversalHits> traverse(const Database& db, NodeId node_id, uint32_t max_depth,
                                 std::optional<uint32_t> etype, std::optional<uint32_t> min_depth,
                                 std::optional<std::string_view> direction, std::optional<bool> unique) {
  return with_view(db, [&](const GraphView& v) -> PyResult<TraversalHits> {
    return TraversalHits{run_traversal(v, static_cast<uint64_t>(node_id), max_depth, etype, min_depth, direction,
                                       unique)};
  });
}

// When search fails, the Python error is already set, and error_set() only carries that failure up
// to the caller.
PyResult<PathResult> find_path_bfs(const Database& db, NodeId source, NodeId target, std::optional<uint32_t> etype,
                                   std::optional<uint32_t> max_depth, std::optional<std::string_view> direction) {
  PyResult<PathSearchResult> found = search(db, source, target, etype, max_depth, direction);
  if (!found) return error_set();
  return to_path_result(std::move(*found));
}

// Every edge weighs 1, so the weighted search is the unit search.
PyResult<PathResult> find_path_dijkstra(const Database& db, NodeId source, NodeId target,
                                        std::optional<uint32_t> etype, std::optional<uint32_t> max_depth,
                                        std::optional<std::string_view> direction) {
  return find_path_bfs(db, source, target, etype, max_depth, direction);
}

// Runs the same search as find_path_bfs but returns only its found flag; a failed search passes on
// the Python error already set.
PyResult<bool> has_path(const Database& db, NodeId source, NodeId target, std::optional<uint32_t> etype,
                        std::optional<uint32_t> max_depth, std::optional<std::string_view> direction) {
  PyResult<PathSearchResult> found = search(db, source, target, etype, max_depth, direction);
  if (!found) return error_set();
  return found->found;
}

// Unlike traverse, max_depth is required and there is no direction argument; the engine's id list
// is wrapped in IdList.
PyResult<IdList> reachable_nodes(const Database& db, NodeId source, uint32_t max_depth,
                                 std::optional<uint32_t> etype) {
  return with_view(db, [&](const GraphView& v) -> PyResult<IdList> {
    return IdList{morvid::reachable_nodes(v, static_cast<uint64_t>(source), max_depth, etype)};
  });
}

}  // namespace morvid::py::methods
