/*
 * Graph query methods of a Database and the converters that turn their core results into Python
 * lists. Each method runs one core read in with_view and returns a plain C++ carrier (IdList,
 * AdjList, TripleList, KeyedIds, TraversalHits or property vectors). The matching Converter
 * specialisation builds the list only after the view has been released. Lookups and property lists
 * ask for a point view; listings, counts and traversals use the default query view. The one-hop
 * helpers in the unnamed namespace serve both directions, and each public traverse_* call passes
 * its own direction to them.
 */
#include "bindings/database_queries.h"

#include "api/adjacency.h"
#include "bindings/prop_convert.h"
#include "bindings/types/edges.h"
#include "core/view/edge_reads.h"
#include "core/view/node_reads.h"

namespace morvid::py {
namespace {

// A new list of `n` items made by make(i); null with the error set.
template <class Make>
PyObject* build_list(size_t n, Make&& make) {
  // PyList_New fills the slots with null, so if make fails partway the PyRef destructor frees a
  // partly filled list and releases every item already placed.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    PyObject* item = make(i);
    if (!item) return nullptr;
    // PyList_SET_ITEM steals the item's reference, so nothing is decref'd here; each slot is
    // written exactly once, in order.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  // Ownership of the finished list passes to the caller.
  return list.release();
}

// Ids above INT64_MAX come out negative: id 2^64-1 becomes -1, and the bit pattern is kept.
PyObject* id_to_py(uint64_t id) { return PyLong_FromLongLong(static_cast<int64_t>(id)); }

}  // namespace

PyObject* Converter<IdList>::to_py(const IdList& value) {
  return build_list(value.ids.size(), [&](size_t i) { return id_to_py(value.ids[i]); });
}

PyObject* Converter<AdjList>::to_py(const AdjList& value) {
  return build_list(value.entries.size(), [&](size_t i) {
    const AdjEntry& e = value.entries[i];
    // The adjacency entry's node is the node at the other end, so the same code serves both out
    // and in edge lists.
    return Converter<Edge>::to_py(Edge{e.etype, static_cast<int64_t>(e.node)});
  });
}

PyObject* Converter<TripleList>::to_py(const TripleList& value) {
  return build_list(value.edges.size(), [&](size_t i) {
    const EdgeTriple& e = value.edges[i];
    return Converter<FullEdge>::to_py(FullEdge{static_cast<int64_t>(e.src), e.etype, static_cast<int64_t>(e.dst)});
  });
}

PyObject* Converter<KeyedIds>::to_py(const KeyedIds& value) {
  return build_list(value.items.size(), [&](size_t i) -> PyObject* {
    const auto& [id, key] = value.items[i];
    // PyTuple_New also fills null slots, so an early return on a failed id or key frees the
    // half-built tuple through pair's destructor.
    PyRef pair = PyRef::steal(PyTuple_New(2));
    if (!pair) return nullptr;
    PyObject* id_object = id_to_py(id);
    if (!id_object) return nullptr;
    PyTuple_SET_ITEM(pair.get(), 0, id_object);
    PyObject* key_object = Converter<std::optional<std::string>>::to_py(key);
    if (!key_object) return nullptr;
    PyTuple_SET_ITEM(pair.get(), 1, key_object);
    return pair.release();
  });
}

PyObject* Converter<TraversalHits>::to_py(const TraversalHits& value) {
  // The TraversalResult type object is fetched once and reused for every hit.
  PyTypeObject* type = type_object<TraversalResult>();
  return build_list(value.hits.size(), [&](size_t i) {
    const TraversalHit& h = value.hits[i];
    TraversalResult r;
    r.node_id = static_cast<int64_t>(h.node);
    r.depth = h.depth;
    // Hits without an edge leave the edge fields at the TraversalResult defaults.
    if (h.edge) {
      r.edge_src = static_cast<int64_t>(h.edge->src);
      r.edge_dst = static_cast<int64_t>(h.edge->dst);
      r.edge_type = h.edge->etype;
    }
    return emplace_instance<TraversalResult>(type, r);
  });
}

std::vector<NodeProp> to_node_props(PropList props) {
  std::vector<NodeProp> out;
  out.reserve(props.size());
  // Keys are copied and values are moved into value_to_py_prop; the order of the core's list is
  // kept.
  for (auto& [key, value] : props) out.push_back(NodeProp{key, value_to_py_prop(std::move(value))});
  return out;
}

namespace methods {
namespace {

// Reverses id_to_py: the negative Python id -1 maps back to core id 2^64-1.
uint64_t as_id(int64_t id) { return static_cast<uint64_t>(id); }

KeyedIds with_keys(const GraphView& v, std::vector<uint64_t> ids) {
  KeyedIds out;
  out.items.reserve(ids.size());
  // Keys are looked up in the same view that produced the ids, so each pair comes from one
  // snapshot; order and any duplicates from the core are kept.
  for (uint64_t id : ids) out.items.emplace_back(id, node_key(v, id));
  return out;
}

}  // namespace

// ---- nodes ----

PyResult<std::optional<int64_t>> get_node_by_key(const Database& db, std::string_view key) {
  // A single key lookup uses a point view; a missing key returns an empty optional rather than an
  // error.
  return with_view<ViewLength::Point>(db, [&](const GraphView& v) -> PyResult<std::optional<int64_t>> {
    std::optional<uint64_t> id = morvid::get_node_by_key(v, key);
    if (!id) return std::optional<int64_t>();
    return std::optional<int64_t>(static_cast<int64_t>(*id));
  });
}

PyResult<std::optional<std::string>> get_node_key(const Database& db, NodeId node_id) {
  return with_view<ViewLength::Point>(db, [&](const GraphView& v) -> PyResult<std::optional<std::string>> {
    return node_key(v, as_id(node_id));
  });
}

PyResult<IdList> list_nodes(const Database& db) {
  // The ids stay a C++ vector here; Converter<IdList> turns them into a Python list after the view
  // is gone.
  return with_view(db, [&](const GraphView& v) -> PyResult<IdList> { return IdList{morvid::list_nodes(v)}; });
}

PyResult<uint64_t> count_nodes(const Database& db) {
  return with_view(db, [&](const GraphView& v) -> PyResult<uint64_t> { return morvid::count_nodes(v); });
}

PyResult<IdList> list_nodes_with_prefix(const Database& db, std::string_view prefix) {
  return with_view(db, [&](const GraphView& v) -> PyResult<IdList> {
    return IdList{morvid::list_nodes_with_prefix(v, prefix)};
  });
}

PyResult<uint64_t> count_nodes_with_prefix(const Database& db, std::string_view prefix) {
  return with_view(db, [&](const GraphView& v) -> PyResult<uint64_t> {
    return morvid::count_nodes_with_prefix(v, prefix);
  });
}

// ---- edges ----

PyResult<AdjList> get_out_edges(const Database& db, NodeId node_id) {
  return with_view(db, [&](const GraphView& v) -> PyResult<AdjList> { return AdjList{out_edges(v, as_id(node_id))}; });
}

PyResult<AdjList> get_in_edges(const Database& db, NodeId node_id) {
  return with_view(db, [&](const GraphView& v) -> PyResult<AdjList> { return AdjList{in_edges(v, as_id(node_id))}; });
}

PyResult<uint64_t> get_out_degree(const Database& db, NodeId node_id) {
  return with_view(db, [&](const GraphView& v) -> PyResult<uint64_t> {
    // The degree is the core's neighbour count with no edge-type filter, so no list of neighbours
    // is built.
    return neighbor_count(v, as_id(node_id), TraversalDirection::Out);
  });
}

PyResult<uint64_t> get_in_degree(const Database& db, NodeId node_id) {
  return with_view(db, [&](const GraphView& v) -> PyResult<uint64_t> {
    return neighbor_count(v, as_id(node_id), TraversalDirection::In);
  });
}

PyResult<uint64_t> count_edges(const Database& db) {
  return with_view(db, [&](const GraphView& v) -> PyResult<uint64_t> { return morvid::count_edges(v); });
}

PyResult<uint64_t> count_edges_by_type(const Database& db, uint32_t etype) {
  // Goes through the same core count_edges, given the type to count.
  return with_view(db, [&](const GraphView& v) -> PyResult<uint64_t> { return morvid::count_edges(v, etype); });
}

PyResult<TripleList> list_edges(const Database& db, std::optional<uint32_t> etype) {
  return with_view(db, [&](const GraphView& v) -> PyResult<TripleList> {
    // An empty etype is passed to the core unchanged.
    return TripleList{morvid::list_edges(v, etype)};
  });
}

// ---- property lists ----

PyResult<std::optional<std::vector<NodeProp>>> get_node_props(const Database& db, NodeId node_id) {
  // A point view is enough because only one node's list is read; the NodeProp conversion runs
  // after the view is released.
  PyResult<std::optional<PropList>> props =
      with_view<ViewLength::Point>(db, [&](const GraphView& v) -> PyResult<std::optional<PropList>> {
        return node_props(v, as_id(node_id));
      });
  if (!props) return error_set();
  // The core reporting no list gives None, which is different from an empty list.
  if (!*props) return std::optional<std::vector<NodeProp>>();
  return std::optional<std::vector<NodeProp>>(to_node_props(std::move(**props)));
}

PyResult<std::optional<std::vector<NodeProp>>> get_edge_props(const Database& db, NodeId src, uint32_t etype,
                                                              NodeId dst) {
  PyResult<std::optional<PropList>> props =
      with_view<ViewLength::Point>(db, [&](const GraphView& v) -> PyResult<std::optional<PropList>> {
        return edge_props(v, as_id(src), etype, as_id(dst));
      });
  if (!props) return error_set();
  if (!*props) return std::optional<std::vector<NodeProp>>();
  return std::optional<std::vector<NodeProp>>(to_node_props(std::move(**props)));
}

// ---- one-hop traversals ----

namespace {

// The shared body of traverse_out and traverse_in; etype is passed to neighbor_ids as given.
PyResult<IdList> one_hop(const Database& db, NodeId node_id, TraversalDirection dir, std::optional<uint32_t> etype) {
  return with_view(db, [&](const GraphView& v) -> PyResult<IdList> {
    return IdList{neighbor_ids(v, as_id(node_id), dir, etype)};
  });
}

PyResult<KeyedIds> one_hop_with_keys(const Database& db, NodeId node_id, TraversalDirection dir,
                                     std::optional<uint32_t> etype) {
  return with_view(db, [&](const GraphView& v) -> PyResult<KeyedIds> {
    // Neighbour ids and their keys are read in one view, so no write can come between the two
    // reads.
    return with_keys(v, neighbor_ids(v, as_id(node_id), dir, etype));
  });
}

PyResult<uint64_t> one_hop_count(const Database& db, NodeId node_id, TraversalDirection dir,
                                 std::optional<uint32_t> etype) {
  return with_view(db, [&](const GraphView& v) -> PyResult<uint64_t> {
    // Counts without building an id list.
    return neighbor_count(v, as_id(node_id), dir, etype);
  });
}

}  // namespace

// The public one-hop entry points differ only in the direction they pass on.
PyResult<IdList> traverse_out(const Database& db, NodeId node_id, std::optional<uint32_t> etype) {
  return one_hop(db, node_id, TraversalDirection::Out, etype);
}
PyResult<KeyedIds> traverse_out_with_keys(const Database& db, NodeId node_id, std::optional<uint32_t> etype) {
  return one_hop_with_keys(db, node_id, TraversalDirection::Out, etype);
}
PyResult<uint64_t> traverse_out_count(const Database& db, NodeId node_id, std::optional<uint32_t> etype) {
  return one_hop_count(db, node_id, TraversalDirection::Out, etype);
}
PyResult<IdList> traverse_in(const Database& db, NodeId node_id, std::optional<uint32_t> etype) {
  return one_hop(db, node_id, TraversalDirection::In, etype);
}
PyResult<KeyedIds> traverse_in_with_keys(const Database& db, NodeId node_id, std::optional<uint32_t> etype) {
  return one_hop_with_keys(db, node_id, TraversalDirection::In, etype);
}
PyResult<uint64_t> traverse_in_count(const Database& db, NodeId node_id, std::optional<uint32_t> etype) {
  return one_hop_count(db, node_id, TraversalDirection::In, etype);
}

}  // namespace methods
}  // namespace morvid::py
