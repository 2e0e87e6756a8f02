// Database methods of the graph queries: key lookups, listings and counts of
// nodes and edges, adjacency, property lists, the one-hop and multi-hop
// traversals, shortest paths, pages and streams.
//
// Every body reads through one core ReadView (the calling thread's view,
// under the core's read locks) and lets go of it before any Python object is
// made: making objects can run Python code, which may call back into this
// database on the same thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "api/traversal.h"
#include "bindings/convert.h"
#include "bindings/database.h"
#include "bindings/types/entries.h"
#include "bindings/types/pages.h"
#include "bindings/types/paths.h"
#include "bindings/types/query_options.h"
#include "core/tx/read_view.h"
#include "core/view/graph_view.h"

namespace morvid::py {

// Results of the core handed to the call machinery, converted straight into
// Python lists at their final length (ids as signed ints carrying the core's
// unsigned ids bit for bit).
struct IdList {
  std::vector<uint64_t> ids;
};
struct AdjList {  // list of Edge: (edge type, the node at the other end)
  std::vector<AdjEntry> entries;
};
struct TripleList {  // list of FullEdge
  std::vector<EdgeTriple> edges;
};
struct KeyedIds {  // list of (id, key or None) tuples
  std::vector<std::pair<uint64_t, std::optional<std::string>>> items;
};
struct TraversalHits {  // list of TraversalResult, made straight from the core's hits
  std::vector<TraversalHit> hits;
};

template <>
struct Converter<IdList> {
  static PyObject* to_py(const IdList& value);
};
template <>
struct Converter<AdjList> {
  static PyObject* to_py(const AdjList& value);
};
template <>
struct Converter<TripleList> {
  static PyObject* to_py(const TripleList& value);
};
template <>
struct Converter<KeyedIds> {
  static PyObject* to_py(const KeyedIds& value);
};
template <>
struct Converter<TraversalHits> {
  static PyObject* to_py(const TraversalHits& value);
};

// Runs body(const GraphView&) on the calling thread's view under the
// Database lock; the view is released when body returns. A read as short as
// a lookup asks for a point view (ViewLength).
template <ViewLength Length = ViewLength::Query, class F>
auto with_view(const Database& db, F&& body) -> std::invoke_result_t<F, const GraphView&> {
  return with_core(db, [&](SingleFileDB& core) {
    const ReadView view = core.read_view(Length);
    return std::forward<F>(body)(view.view());
  });
}

// A property list of the core as NodeProp records.
std::vector<NodeProp> to_node_props(PropList props);

namespace methods {

// ---- nodes ----
PyResult<std::optional<int64_t>> get_node_by_key(const Database& db, std::string_view key);
PyResult<std::optional<std::string>> get_node_key(const Database& db, NodeId node_id);
PyResult<IdList> list_nodes(const Database& db);
PyResult<uint64_t> count_nodes(const Database& db);
PyResult<IdList> list_nodes_with_prefix(const Database& db, std::string_view prefix);
PyResult<uint64_t> count_nodes_with_prefix(const Database& db, std::string_view prefix);

// ---- edges ----
PyResult<AdjList> get_out_edges(const Database& db, NodeId node_id);
PyResult<AdjList> get_in_edges(const Database& db, NodeId node_id);
PyResult<uint64_t> get_out_degree(const Database& db, NodeId node_id);
PyResult<uint64_t> get_in_degree(const Database& db, NodeId node_id);
PyResult<uint64_t> count_edges(const Database& db);
PyResult<uint64_t> count_edges_by_type(const Database& db, uint32_t etype);
PyResult<TripleList> list_edges(const Database& db, std::optional<uint32_t> etype);

// ---- property lists ----
PyResult<std::optional<std::vector<NodeProp>>> get_node_props(const Database& db, NodeId node_id);
PyResult<std::optional<std::vector<NodeProp>>> get_edge_props(const Database& db, NodeId src, uint32_t etype,
                                                              NodeId dst);

// ---- one-hop traversals ----
PyResult<IdList> traverse_out(const Database& db, NodeId node_id, std::optional<uint32_t> etype);
PyResult<KeyedIds> traverse_out_with_keys(const Database& db, NodeId node_id, std::optional<uint32_t> etype);
PyResult<uint64_t> traverse_out_count(const Database& db, NodeId node_id, std::optional<uint32_t> etype);
PyResult<IdList> traverse_in(const Database& db, NodeId node_id, std::optional<uint32_t> etype);
PyResult<KeyedIds> traverse_in_with_keys(const Database& db, NodeId node_id, std::optional<uint32_t> etype);
PyResult<uint64_t> traverse_in_count(const Database& db, NodeId node_id, std::optional<uint32_t> etype);

// ---- multi-hop traversals and paths (database_queries_paths.cpp) ----
using StepArg = std::tuple<std::string, std::optional<uint32_t>>;
PyResult<KeyedIds> traverse_multi(const Database& db, std::vector<NodeId> start_ids, std::vector<StepArg> steps);
PyResult<uint64_t> traverse_multi_count(const Database& db, std::vector<NodeId> start_ids,
                                        std::vector<StepArg> steps);
PyResult<TraversalHits> traverse(const Database& db, NodeId node_id, uint32_t max_depth,
                                                std::optional<uint32_t> etype, std::optional<uint32_t> min_depth,
                                                std::optional<std::string_view> direction,
                                                std::optional<bool> unique);
PyResult<PathResult> find_path_bfs(const Database& db, NodeId source, NodeId target, std::optional<uint32_t> etype,
                                   std::optional<uint32_t> max_depth, std::optional<std::string_view> direction);
PyResult<PathResult> find_path_dijkstra(const Database& db, NodeId source, NodeId target,
                                        std::optional<uint32_t> etype, std::optional<uint32_t> max_depth,
                                        std::optional<std::string_view> direction);
PyResult<bool> has_path(const Database& db, NodeId source, NodeId target, std::optional<uint32_t> etype,
                        std::optional<uint32_t> max_depth, std::optional<std::string_view> direction);
PyResult<IdList> reachable_nodes(const Database& db, NodeId source, uint32_t max_depth,
                                 std::optional<uint32_t> etype);

// ---- pages and streams (database_queries_pages.cpp) ----
PyResult<NodePage> get_nodes_page(const Database& db, std::optional<PaginationOptions> options);
PyResult<EdgePage> get_edges_page(const Database& db, std::optional<PaginationOptions> options);
PyResult<PyRef> stream_nodes(const Database& db, std::optional<StreamOptions> options);
PyResult<PyRef> stream_nodes_with_props(const Database& db, std::optional<StreamOptions> options);
PyResult<PyRef> stream_edges(const Database& db, std::optional<StreamOptions> options);
PyResult<PyRef> stream_edges_with_props(const Database& db, std::optional<StreamOptions> options);

}  // namespace methods
}  // namespace morvid::py
