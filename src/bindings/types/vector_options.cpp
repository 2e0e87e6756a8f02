/*
 * Registers the Python classes for the vector index settings and results, and holds the
 * conversions that the vector methods share. Each class_def specialization builds its class once,
 * on first call, into a function-local static. It chains constructor keywords, fields and a repr
 * helper from the anonymous namespace before done(). search_params_of turns optional SearchOptions
 * into the core's SearchParams. bytes_argument and bytes_to_py move raw bytes across the boundary,
 * and search_results_to_list turns the core's hits into a list of SearchResult objects.
 */
#include "bindings/types/vector_options.h"

#include "bindings/class_builder.h"
#include "bindings/repr_text.h"

namespace morvid::py {
namespace {

std::string ivf_config_repr(const IvfConfig& c) {
  return fill("IvfConfig(n_clusters={}, n_probe={}, metric={})", debug(c.n_clusters), debug(c.n_probe),
              debug(c.metric));
}

// max_iterations is left out.
std::string pq_config_repr(const PqConfig& c) {
  return fill("PqConfig(num_subspaces={}, num_centroids={})", debug(c.num_subspaces), debug(c.num_centroids));
}

std::string search_options_repr(const SearchOptions& o) {
  return fill("SearchOptions(n_probe={}, threshold={})", debug(o.n_probe), debug(o.threshold));
}

// The ids go through plain and the two scores through fixed4; vector_id is not shown.
std::string search_result_repr(const SearchResult& r) {
  return fill("SearchResult(node_id={}, distance={}, similarity={})", plain(r.node_id), fixed4(r.distance),
              fixed4(r.similarity));
}

// Only three of the seven IvfStats fields appear here; the others stay readable as attributes.
std::string ivf_stats_repr(const IvfStats& s) {
  return fill("IvfStats(trained={}, n_clusters={}, total_vectors={})", plain(s.trained), plain(s.n_clusters),
              plain(s.total_vectors));
}

}  // namespace

template <>
ClassDef& class_def<IvfConfig>() {
  using C = IvfConfig;
  // Because this is a static local, the chain runs once, on the first call, and later calls return
  // the same definition. Every constructor keyword defaults to None, which leaves its field unset
  // so that the index applies its own default.
  static ClassDef& def =
      ClassBuilder<C>("IvfConfig", "Configuration for IVF index")
          .constructor<&record_of<&C::n_clusters, &C::n_probe, &C::metric>>(
              {"n_clusters=None", "n_probe=None", "metric=None"})
          .field<&C::n_clusters>("n_clusters", kWritable, "Number of clusters (default: 100)")
          .field<&C::n_probe>("n_probe", kWritable, "Number of clusters to probe during search (default: 10)")
          .field<&C::metric>("metric", kWritable, "Distance metric (\"cosine\", \"euclidean\", \"dot_product\")")
          .repr<&ivf_config_repr>()
          .done();
  return def;
}

template <>
ClassDef& class_def<PqConfig>() {
  using C = PqConfig;
  static ClassDef& def =
      ClassBuilder<C>("PqConfig", "Configuration for Product Quantization")
          .constructor<&record_of<&C::num_subspaces, &C::num_centroids, &C::max_iterations>>(
              {"num_subspaces=None", "num_centroids=None", "max_iterations=None"})
          .field<&C::num_subspaces>("num_subspaces", kWritable, "Number of subspaces (must divide dimensions evenly)")
          .field<&C::num_centroids>("num_centroids", kWritable, "Number of centroids per subspace (default: 256)")
          // The index uses 20 iterations when this is unset; the text is kept as users know it.
          .field<&C::max_iterations>("max_iterations", kWritable, "Max k-means iterations for training (default: 25)")
          .repr<&pq_config_repr>()
          .done();
  return def;
}

template <>
ClassDef& class_def<SearchOptions>() {
  using O = SearchOptions;
  static ClassDef& def =
      ClassBuilder<O>("SearchOptions", "Options for vector search")
          .constructor<&record_of<&O::n_probe, &O::threshold>>({"n_probe=None", "threshold=None"})
          .field<&O::n_probe>("n_probe", kWritable, "Number of clusters to probe (overrides index default)")
          .field<&O::threshold>("threshold", kWritable, "Minimum similarity threshold (0-1)")
          .repr<&search_options_repr>()
          .done();
  return def;
}

template <>
ClassDef& class_def<SearchResult>() {
  using R = SearchResult;
  // No constructor is registered, and all four fields are read-only; instances are built by
  // search_results_to_list.
  static ClassDef& def = ClassBuilder<R>("SearchResult", "Result of a vector search")
                             .field<&R::vector_id>("vector_id", kReadOnly, "Vector ID")
                             .field<&R::node_id>("node_id", kReadOnly, "Associated node ID")
                             .field<&R::distance>("distance", kReadOnly, "Distance from query")
                             .field<&R::similarity>("similarity", kReadOnly,
                                                    "Similarity score (0-1, higher is more similar)")
                             .repr<&search_result_repr>()
                             .done();
  return def;
}

template <>
ClassDef& class_def<IvfStats>() {
  using S = IvfStats;
  // A read-only mirror of the index's own statistics record, field by field.
  static ClassDef& def =
      ClassBuilder<S>("IvfStats", "Statistics for IVF index")
          .field<&S::trained>("trained", kReadOnly, "Whether the index is trained")
          .field<&S::n_clusters>("n_clusters", kReadOnly, "Number of clusters")
          .field<&S::total_vectors>("total_vectors", kReadOnly, "Total vectors in the index")
          .field<&S::avg_vectors_per_cluster>("avg_vectors_per_cluster", kReadOnly, "Average vectors per cluster")
          .field<&S::empty_cluster_count>("empty_cluster_count", kReadOnly, "Number of empty clusters")
          .field<&S::min_cluster_size>("min_cluster_size", kReadOnly, "Minimum cluster size")
          .field<&S::max_cluster_size>("max_cluster_size", kReadOnly, "Maximum cluster size")
          .repr<&ivf_stats_repr>()
          .done();
  return def;
}

std::optional<SearchParams> search_params_of(const std::optional<SearchOptions>& options) {
  // No options object yields no parameters at all. An options object with both fields unset yields
  // a SearchParams left at its own defaults.
  if (!options) return std::nullopt;
  SearchParams p;
  // Example: n_probe=8 arrives as int32 8, becomes int64 8 and then uint64 8.
  if (options->n_probe) p.n_probe = static_cast<uint64_t>(static_cast<int64_t>(*options->n_probe));
  // The double is narrowed to float, so a threshold such as 0.1 is stored as the nearest float
  // value.
  if (options->threshold) p.threshold = static_cast<float>(*options->threshold);
  return p;
}

PyResult<ByteSpan> bytes_argument(PyObject* obj, const char* name) {
  // Only bytes or a bytes subclass passes PyBytes_Check; bytearray and memoryview are refused.
  if (!PyBytes_Check(obj)) {
    raise_type_mismatch(obj, "PyBytes");
    // This runs after the raise, while the TypeError is already pending, so the argument's name
    // can be put into it.
    rewrap_argument_error(name);
    return error_set();
  }
  // The span points into the bytes object's own buffer without a copy, so it is valid only while
  // that object stays alive.
  return ByteSpan(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj)), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
}

PyResult<PyRef> bytes_to_py(const Bytes& bytes) {
  // The new reference is stolen into a PyRef. On failure Python has already set the exception, and
  // the null is reported as error_set.
  PyRef object = PyRef::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
  if (!object) return error_set();
  return object;
}

PyResult<PyRef> search_results_to_list(const std::vector<SearchHit>& hits) {
  // PyList_New makes a list with empty slots, which the loop fills in order. If a conversion fails
  // part way, the PyRef releases the list, and the items already placed in it, on return.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(hits.size())));
  if (!list) return error_set();
  for (size_t i = 0; i < hits.size(); ++i) {
    const SearchHit& h = hits[i];
    // Core ids are narrowed to int64 here, and the 32-bit distance and similarity are widened to
    // double.
    PyObject* item = Converter<SearchResult>::to_py(SearchResult{static_cast<int64_t>(h.vector_id),
                                                                 static_cast<int64_t>(h.node_id),
                                                                 static_cast<double>(h.distance),
                                                                 static_cast<double>(h.similarity)});
    if (!item) return error_set();
    // PyList_SET_ITEM takes over the item's reference, so no decref follows. It is meant only for
    // an empty slot of a fresh list, like this one.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace morvid::py
