/*
 * Registers the read-only result classes of path searches and traversals, none of which has a
 * constructor here. Every PathResult and TraversalResult field is registered with kReadOnly.
 * PathResult's len counts the nodes in path and its truth value is the found flag, so a failed
 * search tests false in Python. The reprs condense each result to its key numbers.
 */
#include "bindings/types/paths.h"

#include "bindings/class_builder.h"
#include "bindings/repr_text.h"

namespace morvid::py {
namespace {

std::string path_edge_repr(const PathEdge& e) {
  return fill("PathEdge({} --[{}]--> {})", plain(e.src), plain(e.etype), plain(e.dst));
}

// A result that wasn't found prints only found=False, whatever the other fields hold. A found
// result lists its node ids in square brackets and formats total_weight through fixed2; for
// example, path {1, 4, 7} prints as [1, 4, 7].
std::string path_result_repr(const PathResult& r) {
  if (!r.found) return "PathResult(found=False)";
  std::string path = "[";
  for (size_t i = 0; i < r.path.size(); ++i) {
    // The separator goes before every element except the first, so there is no trailing comma.
    if (i) path += ", ";
    append_plain(path, r.path[i]);
  }
  path += ']';
  return fill("PathResult(path={}, total_weight={})", path, fixed2(r.total_weight));
}

// The length counts nodes, not the entries of edges.
size_t path_result_len(const PathResult& r) { return r.path.size(); }
bool path_result_found(const PathResult& r) { return r.found; }

std::string traversal_result_repr(const TraversalResult& r) {
  return fill("TraversalResult(node_id={}, depth={})", plain(r.node_id), plain(r.depth));
}

}  // namespace

template <>
ClassDef& class_def<PathEdge>() {
  using E = PathEdge;
  static ClassDef& def = ClassBuilder<E>("PathEdge", "An edge in a path result")
                             .field<&E::src>("src")
                             .field<&E::etype>("etype")
                             .field<&E::dst>("dst")
                             .repr<&path_edge_repr>()
                             .done();
  return def;
}

template <>
ClassDef& class_def<PathResult>() {
  using R = PathResult;
  // No constructor and all fields kReadOnly, so Python code can read a PathResult but neither
  // build nor change one.
  static ClassDef& def = ClassBuilder<R>("PathResult", "Result of a pathfinding query")
                             .field<&R::path>("path", kReadOnly, "Nodes in order from source to target")
                             .field<&R::edges>("edges", kReadOnly, "Edges as PathEdge objects")
                             .field<&R::total_weight>("total_weight", kReadOnly, "Sum of edge weights along the path")
                             .field<&R::found>("found", kReadOnly, "Whether a path was found")
                             .len<&path_result_len>()
                             .truth<&path_result_found>()
                             .repr<&path_result_repr>()
                             .done();
  return def;
}

template <>
ClassDef& class_def<TraversalResult>() {
  using R = TraversalResult;
  // The three edge fields are optionals and surface as None when unset; the repr shows only
  // node_id and depth.
  static ClassDef& def =
      ClassBuilder<R>("TraversalResult", "A single result from a traversal")
          .field<&R::node_id>("node_id", kReadOnly, "The node ID that was reached")
          .field<&R::depth>("depth", kReadOnly, "The depth (number of hops) from the start")
          .field<&R::edge_src>("edge_src", kReadOnly, "Source node of the edge used (if any)")
          .field<&R::edge_dst>("edge_dst", kReadOnly, "Destination node of the edge used (if any)")
          .field<&R::edge_type>("edge_type", kReadOnly, "Edge type used (if any)")
          .repr<&traversal_result_repr>()
          .done();
  return def;
}

}  // namespace morvid::py
