/*
 * Implements the Python IvfPqIndex class over an IvfPqIndexState guarded by the object's lock, in
 * the same shape as the IvfIndex class. Reads take the lock shared through read_locked, and writes
 * take it exclusive through write_counted, which counts the writes that changed the index. The
 * construction settings merge the IVF and PQ configs with the module defaults. Searches fetch the
 * manifest from index.manifests and search without any kept list rows. Python lists and bytes are
 * built from the C++ results after the lock is let go.
 */
#include "bindings/ivf_pq_index.h"

#include <span>
#include <string>
#include <vector>

#include "bindings/class_builder.h"
#include "bindings/float_arrays.h"
#include "bindings/index_training.h"
#include "bindings/repr_text.h"
#include "bindings/types/vector_options.h"
#include "vector/ivf_pq/format.h"
#include "vector/ivf_pq/search.h"

namespace morvid::py {
namespace {

// Lets each body name only the index: it runs with index.lock held shared on index.state, and its
// result is returned unchanged.
template <class F>
auto read_locked(const IvfPqIndex& index, F&& body) {
  return morvid::py::read_locked(index.lock, index.state, std::forward<F>(body));
}

// Counts in index.writes each body that changed the index, so a train_aside run that overlapped it
// refuses to install its copy.
template <class F>
auto write_locked(const IvfPqIndex& index, F&& body) {
  return write_counted(index, std::forward<F>(body));
}

// Raises RuntimeError with the prefix followed by the core error's message.
std::unexpected<PyErrorSet> raise_ivf_pq(const char* prefix, const IvfPqError& error) {
  return raise_runtime_error(prefix + error.message());
}

// Each config may be None, and each of its fields may be missing. Missing fields take the module
// defaults, so IvfPqIndex(128) gets kDefaultIvfClusters clusters, kDefaultPqSubspaces subspaces
// and residuals on.
PyResult<PyRef> ivf_pq_index_new(PyTypeObject* type, int32_t dimensions, std::optional<IvfConfig> ivf_config,
                                 std::optional<PqConfig> pq_config, std::optional<bool> use_residuals) {
  const IvfConfig ivf = ivf_config.value_or(IvfConfig{});
  const PqConfig pq = pq_config.value_or(PqConfig{});
  IvfPqSettings s;
  s.dimensions = dimensions;
  s.n_clusters = ivf.n_clusters.value_or(kDefaultIvfClusters);
  s.n_probe = ivf.n_probe.value_or(kDefaultIvfProbes);
  // An unset metric falls back to Cosine.
  s.metric = ivf.metric ? parse_distance_metric(*ivf.metric) : DistanceMetric::Cosine;
  s.num_subspaces = pq.num_subspaces.value_or(kDefaultPqSubspaces);
  s.num_centroids = pq.num_centroids.value_or(kDefaultPqCentroids);
  s.max_iterations = pq.max_iterations.value_or(kDefaultPqIterations);
  // Residual encoding is on unless use_residuals is passed as False.
  s.use_residuals = use_residuals.value_or(true);
  // create checks the whole settings set. On failure the call raises before any Python object is
  // allocated.
  auto state = IvfPqIndexState::create(s);
  if (!state) return raise_ivf_pq("Failed to create index: ", state.error());
  // `type` may be a subclass, and emplace_instance allocates that type with the state moved into
  // its record.
  PyRef object = PyRef::steal(emplace_instance<IvfPqIndex>(type, std::move(*state)));
  if (!object) return error_set();
  return object;
}

PyResult<int32_t> ivf_pq_dimensions(const IvfPqIndex& index) {
  return read_locked(index, [](const IvfPqIndexState& s) -> PyResult<int32_t> {
    // The dimension count goes through uint32_t before it becomes the int32 returned to Python.
    return static_cast<int32_t>(static_cast<uint32_t>(s.dimensions));
  });
}

PyResult<bool> ivf_pq_trained(const IvfPqIndex& index) {
  return read_locked(index, [](const IvfPqIndexState& s) -> PyResult<bool> { return s.trained; });
}

PyResult<std::string> ivf_pq_repr(const IvfPqIndex& index) {
  return read_locked(index, [](const IvfPqIndexState& s) -> PyResult<std::string> {
    return fill("IvfPqIndex(dimensions={}, trained={})", plain(s.dimensions), plain(s.trained));
  });
}

// Exclusive and counted as a write on success, so training vectors added while train runs aside
// make that training fail with "the index changed while it was trained".
PyStatus ivf_pq_add_training_vectors(const IvfPqIndex& index, FloatVector vectors, int32_t num_vectors) {
  return write_locked(index, [&](IvfPqIndexState& s) -> PyStatus {
    return unchanged_when_out_of_memory([&]() -> PyStatus {
      if (auto ok = s.add_training_vectors(vectors.values, num_vectors); !ok) {
        return raise_ivf_pq("Failed to add training vectors: ", ok.error());
      }
      return {};
    });
  });
}

// Copies the state shared, trains the copy with no lock held (Ctrl-C stops it), and installs it
// exclusive. An index already trained returns at once.
PyStatus ivf_pq_train(const IvfPqIndex& index) { return train_aside(index); }

PyStatus ivf_pq_insert(const IvfPqIndex& index, int64_t vector_id, FloatVector vector) {
  return write_locked(index, [&](IvfPqIndexState& s) -> PyStatus {
    return unchanged_when_out_of_memory([&]() -> PyStatus {
      // The cast keeps the bits, so a negative id such as -1 reaches the core as
      // 18446744073709551615.
      if (auto ok = s.insert(static_cast<uint64_t>(vector_id), vector.values); !ok) {
        return raise_ivf_pq("Failed to insert vector: ", ok.error());
      }
      return {};
    });
  });
}

// Returns whether the vector was found and removed. A false result is not counted as a write, so
// it does not spoil a training under way.
PyResult<bool> ivf_pq_delete(const IvfPqIndex& index, int64_t vector_id, FloatVector vector) {
  return write_locked(index, [&](IvfPqIndexState& s) -> PyResult<bool> {
    return unchanged_when_out_of_memory([&]() -> PyResult<bool> {
      auto removed = s.remove(static_cast<uint64_t>(vector_id), vector.values);
      if (!removed) return raise_ivf_pq("Failed to delete vector: ", removed.error());
      return *removed;
    });
  });
}

// Always succeeds, so it always counts as a write, even on an empty index.
PyStatus ivf_pq_clear(const IvfPqIndex& index) {
  return write_locked(index, [](IvfPqIndexState& s) -> PyStatus {
    s.clear();
    return {};
  });
}

// IvfStats is a plain value, copied out under the shared lock.
PyResult<IvfStats> ivf_pq_stats(const IvfPqIndex& index) {
  return read_locked(index, [](const IvfPqIndexState& s) -> PyResult<IvfStats> { return s.stats(); });
}

PyResult<PyRef> ivf_pq_search_py(const IvfPqIndex& index, ManifestText manifest_json, FloatVector query,
                                 int32_t k, std::optional<SearchOptions> options) {
  // Options are converted before the lock is taken. The lookup and the search run under the lock,
  // and the hits become a Python list after it is let go.
  const std::optional<SearchParams> params = search_params_of(options);
  auto hits = read_locked(index, [&](const IvfPqIndexState& s) -> PyResult<std::vector<SearchHit>> {
    // Asks for the NodeMap use of the manifest and passes the core search only the inner manifest,
    // with no kept list rows.
    PyResult<const SearchManifest*> manifest = index.manifests.get(manifest_json, ManifestUse::NodeMap);
    if (!manifest) return error_set();
    auto found = ivf_pq_search(s, (*manifest)->manifest, query.values, k, params);
    if (!found) return raise_runtime_error(found.error().message());
    return std::move(*found);
  });
  if (!hits) return error_set();
  return search_results_to_list(*hits);
}

PyResult<PyRef> ivf_pq_search_multi_py(const IvfPqIndex& index, ManifestText manifest_json, FloatRows queries,
                                       int32_t k, std::string_view aggregation,
                                       std::optional<SearchOptions> options) {
  const std::optional<SearchParams> params = search_params_of(options);
  std::vector<std::span<const float>> rows;
  rows.reserve(queries.rows());
  // The spans view the rows of `queries`, which lives through the call, so they are gathered
  // before the lock is taken, without copying the floats.
  for (size_t i = 0; i < queries.rows(); ++i) rows.push_back(queries.row(i));
  auto hits = read_locked(index, [&](const IvfPqIndexState& s) -> PyResult<std::vector<SearchHit>> {
    PyResult<const SearchManifest*> manifest = index.manifests.get(manifest_json, ManifestUse::NodeMap);
    if (!manifest) return error_set();
    // The aggregation name is parsed here, under the lock, as the searches are run.
    auto found = ivf_pq_search_multi(s, (*manifest)->manifest, rows, k, parse_aggregation(aggregation), params);
    if (!found) return raise_runtime_error(found.error().message());
    return std::move(*found);
  });
  if (!hits) return error_set();
  return search_results_to_list(*hits);
}

PyResult<PyRef> ivf_pq_serialize(const IvfPqIndex& index) {
  // The serialized bytes stay in a C++ buffer under the lock. The Python bytes object is made from
  // them only after it is let go.
  auto bytes = read_locked(index, [](const IvfPqIndexState& s) -> PyResult<Bytes> {
    auto out = serialize_ivf_pq_index(s);
    if (!out) return raise_runtime_error("Failed to serialize: " + out.error().message());
    return std::move(*out);
  });
  if (!bytes) return error_set();
  return bytes_to_py(*bytes);
}

// Takes no lock, since the new state is shared with nothing. The object is always of IvfPqIndex's
// own type, even when called through a subclass.
PyResult<PyRef> ivf_pq_deserialize(PyObject* data) {
  PyResult<ByteSpan> bytes = bytes_argument(data, "data");
  if (!bytes) return error_set();
  auto state = deserialize_ivf_pq_index(*bytes);
  if (!state) return raise_runtime_error("Failed to deserialize: " + state.error().message());
  PyRef object = PyRef::steal(emplace_instance<IvfPqIndex>(type_object<IvfPqIndex>(), std::move(*state)));
  if (!object) return error_set();
  return object;
}

}  // namespace

template <>
ClassDef& class_def<IvfPqIndex>() {
  // Built on the first call and kept for the process as a function-local static, then handed to
  // create_type through try_type_object.
  static ClassDef& def =
      ClassBuilder<IvfPqIndex>("IvfPqIndex",
                               "IVF-PQ combined index for memory-efficient approximate nearest neighbor search")
          .constructor<&ivf_pq_index_new>({"dimensions", "ivf_config=None", "pq_config=None", "use_residuals=None"})
          .getter<&ivf_pq_dimensions>("dimensions", "Get the number of dimensions")
          .getter<&ivf_pq_trained>("trained", "Check if the index is trained")
          .method<&ivf_pq_add_training_vectors>("add_training_vectors", {"vectors", "num_vectors"},
                                                "Add training vectors")
          .method<&ivf_pq_train>("train", {}, "Train the index")
          .method<&ivf_pq_insert>("insert", {"vector_id", "vector"}, "Insert a vector")
          .method<&ivf_pq_delete>("delete", {"vector_id", "vector"}, "Delete a vector")
          .method<&ivf_pq_clear>("clear", {}, "Clear the index")
          .method<&ivf_pq_search_py>("search", {"manifest_json", "query", "k", "options=None"},
                                     "Search for k nearest neighbors using PQ distance approximation")
          .method<&ivf_pq_search_multi_py>("search_multi",
                                           {"manifest_json", "queries", "k", "aggregation", "options=None"},
                                           "Search with multiple query vectors")
          .method<&ivf_pq_stats>("stats", {}, "Get index statistics")
          .method<&ivf_pq_serialize>("serialize", {}, "Serialize the index to bytes")
          .static_method<&ivf_pq_deserialize>("deserialize", {"data"}, "Deserialize an index from bytes")
          .repr<&ivf_pq_repr>()
          .done();
  return def;
}

}  // namespace morvid::py
