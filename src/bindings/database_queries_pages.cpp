// Cursor pages and streams of the Database class. The limit and the batch
// size are judged before the database is touched.
#include <utility>

#include "api/pagination.h"
#include "api/streaming.h"
#include "bindings/database_queries.h"
#include "bindings/types/edges.h"

namespace morvid::py::methods {
namespace {

// No options, or no limit, gives 0, which is handed to the core unchanged. A negative limit raises
// before the database is touched: limit=-1 raises, limit=50 returns 50.
PyResult<uint64_t> page_limit(const std::optional<PaginationOptions>& options) {
  if (!options || !options->limit) return uint64_t{0};
  if (*options->limit < 0) return raise_runtime_error("limit must be non-negative");
  return static_cast<uint64_t>(*options->limit);
}

// The same rule for the stream batch size: a missing value gives 0 and a negative one raises.
PyResult<uint64_t> batch_size(const std::optional<StreamOptions>& options) {
  if (!options || !options->batch_size) return uint64_t{0};
  if (*options->batch_size < 0) return raise_runtime_error("batch_size must be non-negative");
  return static_cast<uint64_t>(*options->batch_size);
}

// Points into the caller's options, which stay alive for the whole method, so the view is still
// valid when the core reads the cursor inside with_view.
std::optional<std::string_view> cursor_of(const std::optional<PaginationOptions>& options) {
  if (!options || !options->cursor) return std::nullopt;
  return std::string_view(*options->cursor);
}

// Casts the ids bit for bit into the signed FullEdge fields, as the list converters do.
FullEdge to_full_edge(const EdgeTriple& e) {
  return FullEdge{static_cast<int64_t>(e.src), e.etype, static_cast<int64_t>(e.dst)};
}

// The outer list of a stream: one inner list per batch, each made by
// Converter<Inner> from the batch converted by convert(batch).
template <class Batch, class Convert>
PyResult<PyRef> batches_to_py(std::vector<Batch>& batches, Convert&& convert) {
  // The outer list is made at full length up front and filled slot by slot; on a failure its
  // destructor frees the slots already filled.
  PyRef outer = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(batches.size())));
  if (!outer) return error_set();
  for (size_t i = 0; i < batches.size(); ++i) {
    // convert takes the batch by reference and may move out of it.
    PyObject* inner = convert(batches[i]);
    if (!inner) return error_set();
    PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(i), inner);
    // Swapping with an empty vector gives its memory back, so a large stream does not keep a
    // second copy of every batch while the Python lists are built.
    Batch().swap(batches[i]);  // each batch's core copy goes as soon as it is converted
  }
  return outer;
}

}  // namespace

PyResult<NodePage> get_nodes_page(const Database& db, std::optional<PaginationOptions> options) {
  PyResult<uint64_t> limit = page_limit(options);
  // A bad limit returns here, before with_view takes the lock.
  if (!limit) return error_set();
  PyResult<morvid::NodePage> page = with_view(db, [&](const GraphView& v) -> PyResult<morvid::NodePage> {
    return morvid::get_nodes_page(v, *limit, cursor_of(options));
  });
  if (!page) return error_set();
  NodePage out;
  // Page items are copied element by element into the Python-side page.
  out.items.assign(page->items.begin(), page->items.end());
  out.next_cursor = std::move(page->next_cursor);
  out.has_more = page->has_more;
  // The core's unsigned total is cast to the signed field.
  out.total = static_cast<int64_t>(page->total);
  return out;
}

PyResult<EdgePage> get_edges_page(const Database& db, std::optional<PaginationOptions> options) {
  PyResult<uint64_t> limit = page_limit(options);
  if (!limit) return error_set();
  PyResult<morvid::EdgePage> page = with_view(db, [&](const GraphView& v) -> PyResult<morvid::EdgePage> {
    return morvid::get_edges_page(v, *limit, cursor_of(options));
  });
  if (!page) return error_set();
  EdgePage out;
  out.items.reserve(page->items.size());
  // Each triple becomes a FullEdge through to_full_edge.
  for (const EdgeTriple& e : page->items) out.items.push_back(to_full_edge(e));
  out.next_cursor = std::move(page->next_cursor);
  out.has_more = page->has_more;
  out.total = static_cast<int64_t>(page->total);
  return out;
}

PyResult<PyRef> stream_nodes(const Database& db, std::optional<StreamOptions> options) {
  PyResult<uint64_t> size = batch_size(options);
  if (!size) return error_set();
  using Batches = std::vector<std::vector<uint64_t>>;
  // Every batch is read in one view, so the whole stream is one snapshot, built in full before any
  // Python object exists.
  PyResult<Batches> batches = with_view(db, [&](const GraphView& v) -> PyResult<Batches> {
    return node_id_batches(v, *size);
  });
  if (!batches) return error_set();
  return batches_to_py(*batches, [](std::vector<uint64_t>& batch) {
    // The batch is moved into IdList, leaving an empty vector that the swap in batches_to_py then
    // frees.
    return Converter<IdList>::to_py(IdList{std::move(batch)});
  });
}

PyResult<PyRef> stream_nodes_with_props(const Database& db, std::optional<StreamOptions> options) {
  PyResult<uint64_t> size = batch_size(options);
  if (!size) return error_set();
  using Batches = std::vector<std::vector<NodeRecord>>;
  PyResult<Batches> batches = with_view(db, [&](const GraphView& v) -> PyResult<Batches> {
    return node_record_batches(v, *size);
  });
  if (!batches) return error_set();
  return batches_to_py(*batches, [](std::vector<NodeRecord>& batch) {
    std::vector<NodeWithProps> records;
    records.reserve(batch.size());
    for (NodeRecord& r : batch) {
      // The key and the property list are moved out of the record; the properties become NodeProp
      // through to_node_props.
      records.push_back(NodeWithProps{static_cast<int64_t>(r.id), std::move(r.key), to_node_props(std::move(r.props))});
    }
    return Converter<std::vector<NodeWithProps>>::to_py(std::move(records));
  });
}

PyResult<PyRef> stream_edges(const Database& db, std::optional<StreamOptions> options) {
  PyResult<uint64_t> size = batch_size(options);
  if (!size) return error_set();
  using Batches = std::vector<std::vector<EdgeTriple>>;
  PyResult<Batches> batches = with_view(db, [&](const GraphView& v) -> PyResult<Batches> {
    return edge_batches(v, *size);
  });
  if (!batches) return error_set();
  return batches_to_py(*batches, [](std::vector<EdgeTriple>& batch) {
    // Each batch is moved into a TripleList and converted like list_edges.
    return Converter<TripleList>::to_py(TripleList{std::move(batch)});
  });
}

PyResult<PyRef> stream_edges_with_props(const Database& db, std::optional<StreamOptions> options) {
  PyResult<uint64_t> size = batch_size(options);
  if (!size) return error_set();
  using Batches = std::vector<std::vector<EdgeRecord>>;
  PyResult<Batches> batches = with_view(db, [&](const GraphView& v) -> PyResult<Batches> {
    return edge_record_batches(v, *size);
  });
  if (!batches) return error_set();
  return batches_to_py(*batches, [](std::vector<EdgeRecord>& batch) {
    std::vector<EdgeWithProps> records;
    records.reserve(batch.size());
    for (EdgeRecord& r : batch) {
      // The triple's ids are cast to signed, and its props are moved into to_node_props.
      records.push_back(EdgeWithProps{static_cast<int64_t>(r.edge.src), r.edge.etype, static_cast<int64_t>(r.edge.dst),
                                      to_node_props(std::move(r.props))});
    }
    return Converter<std::vector<EdgeWithProps>>::to_py(std::move(records));
  });
}

}  // namespace morvid::py::methods
