/*
 * Implements the Python IvfIndex class over an IvfIndexState guarded by the object's lock. Each
 * method runs its work as a body of read_locked (shared) or write_locked (exclusive, counted
 * through write_counted). It builds the Python results, the lists and the bytes, only after
 * read_locked has returned and the lock is let go. Searches take the parsed manifest from
 * index.manifests and, through list_rows_for, rows kept across calls. train goes through
 * train_aside, which trains a copy and installs it only when no counted write came in between.
 */
#include "bindings/ivf_index.h"

#include <span>
#include <string>
#include <vector>

#include "bindings/class_builder.h"
#include "bindings/float_arrays.h"
#include "bindings/index_training.h"
#include "bindings/repr_text.h"
#include "bindings/types/vector_options.h"
#include "vector/ivf/format.h"
#include "vector/ivf/search.h"
#include "vector/manifest_json.h"

namespace morvid::py {
namespace {

// Shadows the generic read_locked for this class, so a body names only the index: it runs with
// index.lock held shared on index.state, and its result (a value or the error set) is returned as
// is.
template <class F>
auto read_locked(const IvfIndex& index, F&& body) {
  return morvid::py::read_locked(index.lock, index.state, std::forward<F>(body));
}

// Every write goes through write_counted, so a body that changed the index bumps index.writes, and
// a training under way in train_aside then refuses to install its copy.
template <class F>
auto write_locked(const IvfIndex& index, F&& body) {
  return write_counted(index, std::forward<F>(body));
}

// The core's message follows the prefix, e.g. "Failed to insert vector: " and then the error's
// text, raised as RuntimeError.
std::unexpected<PyErrorSet> raise_ivf(const char* prefix, const IvfError& error) {
  return raise_runtime_error(prefix + error.message());
}

// Fields left out of config fall back to the module defaults, and the metric to Cosine. A failing
// create raises before any Python object is allocated. `type` may be a subclass, and
// emplace_instance allocates that type.
PyResult<PyRef> ivf_index_new(PyTypeObject* type, int32_t dimensions, std::optional<IvfConfig> config) {
  const IvfConfig c = config.value_or(IvfConfig{});
  auto state = IvfIndexState::create(dimensions, c.n_clusters.value_or(kDefaultIvfClusters),
                                     c.n_probe.value_or(kDefaultIvfProbes),
                                     c.metric ? parse_distance_metric(*c.metric) : DistanceMetric::Cosine);
  if (!state) return raise_ivf("Failed to create index: ", state.error());
  PyRef object = PyRef::steal(emplace_instance<IvfIndex>(type, std::move(*state)));
  if (!object) return error_set();
  return object;
}

// The list rows for a search of `s` with the manifest `index` keeps, when
// they are worth having (see KeptRows); null otherwise.
const ListRows* list_rows_for(const IvfIndex& index, const IvfIndexState& s, const SearchManifest& store) {
  // kept_rows is mutable, so this changes it from inside a read_locked body, with the lock held
  // shared.
  IvfIndex::KeptRows& kept = index.kept_rows;
  const uint64_t generation = index.manifests.generation();
  // The manifest's generation is read after the get that fetched it, so a manifest parsed by this
  // very search counts as new. On the first call seen is false, which also counts as new.
  const bool new_manifest = !kept.seen || kept.manifest_generation != generation;
  // Trace: with manifest generation 7 and version 3, the first search builds rows. When s.version
  // becomes 4, the next search with the same manifest drops them and runs with null. The search
  // after that, still at 4, builds them again.
  if (new_manifest || kept.index_version != s.version) {
    kept.manifest_generation = generation;
    kept.index_version = s.version;
    kept.seen = true;
    kept.rows.reset();
    if (!new_manifest) return nullptr;
  }
  // Built at most once per generation and version pair, then handed to each search that matches
  // both.
  if (!kept.rows) kept.rows = build_list_rows(s, store);
  return &*kept.rows;
}

PyResult<int32_t> ivf_dimensions(const IvfIndex& index) {
  return read_locked(index, [](const IvfIndexState& s) -> PyResult<int32_t> {
    return static_cast<int32_t>(static_cast<uint32_t>(s.dimensions));
  });
}

PyResult<bool> ivf_trained(const IvfIndex& index) {
  return read_locked(index, [](const IvfIndexState& s) -> PyResult<bool> { return s.trained; });
}

PyResult<std::string> ivf_repr(const IvfIndex& index) {
  return read_locked(index, [](const IvfIndexState& s) -> PyResult<std::string> {
    return fill("IvfIndex(dimensions={}, trained={})", plain(s.dimensions), plain(s.trained));
  });
}

PyStatus ivf_add_training_vectors(const IvfIndex& index, FloatVector vectors, int32_t num_vectors) {
  return write_locked(index, [&](IvfIndexState& s) -> PyStatus {
    return unchanged_when_out_of_memory([&]() -> PyStatus {
      if (auto ok = s.add_training_vectors(vectors.values, num_vectors); !ok) {
        return raise_ivf("Failed to add training vectors: ", ok.error());
      }
      return {};
    });
  });
}

// The copy is taken shared, k-means runs with no lock held and stops on Ctrl-C, and the result is
// installed exclusive. An index already trained returns at once.
PyStatus ivf_train(const IvfIndex& index) { return train_aside(index); }

PyStatus ivf_insert(const IvfIndex& index, int64_t vector_id, FloatVector vector) {
  return write_locked(index, [&](IvfIndexState& s) -> PyStatus {
    return unchanged_when_out_of_memory([&]() -> PyStatus {
      // The cast keeps the bits, so an id of -1 reaches the core as 18446744073709551615.
      if (auto ok = s.insert(static_cast<uint64_t>(vector_id), vector.values); !ok) {
        return raise_ivf("Failed to insert vector: ", ok.error());
      }
      return {};
    });
  });
}

// True when the vector was found and removed. Only then does write_counted count it, so deleting
// an absent id does not spoil a training under way.
PyResult<bool> ivf_delete(const IvfIndex& index, int64_t vector_id, FloatVector vector) {
  return write_locked(index, [&](IvfIndexState& s) -> PyResult<bool> {
    return unchanged_when_out_of_memory([&]() -> PyResult<bool> {
      auto removed = s.remove(static_cast<uint64_t>(vector_id), vector.values);
      if (!removed) return raise_ivf("Failed to delete vector: ", removed.error());
      return *removed;
    });
  });
}

// Always succeeds, so it always counts as a write, even on an empty index.
PyStatus ivf_clear(const IvfIndex& index) {
  return write_locked(index, [](IvfIndexState& s) -> PyStatus {
    s.clear();
    return {};
  });
}

PyResult<IvfStats> ivf_stats(const IvfIndex& index) {
  return read_locked(index, [](const IvfIndexState& s) -> PyResult<IvfStats> { return s.stats(); });
}

PyResult<PyRef> ivf_search_py(const IvfIndex& index, ManifestText manifest_json, FloatVector query, int32_t k,
                              std::optional<SearchOptions> options) {
  // Options are converted before the lock is taken. The manifest lookup and the search both run
  // under the lock, and the hits become a Python list only once it is let go.
  const std::optional<SearchParams> params = search_params_of(options);
  auto hits = read_locked(index, [&](const IvfIndexState& s) -> PyResult<std::vector<SearchHit>> {
    PyResult<const SearchManifest*> manifest = index.manifests.get(manifest_json, ManifestUse::Search);
    if (!manifest) return error_set();
    // list_rows_for runs after the get above, so its generation check sees this search's manifest.
    auto found = ivf_search(s, **manifest, query.values, k, params, list_rows_for(index, s, **manifest));
    if (!found) return raise_runtime_error(found.error().message());
    return std::move(*found);
  });
  if (!hits) return error_set();
  return search_results_to_list(*hits);
}

PyResult<PyRef> ivf_search_multi_py(const IvfIndex& index, ManifestText manifest_json, FloatRows queries,
                                    int32_t k, std::string_view aggregation, std::optional<SearchOptions> options) {
  const std::optional<SearchParams> params = search_params_of(options);
  // The spans point into `queries`, which lives through the call, so the rows are gathered before
  // taking the lock, without copying the floats.
  std::vector<std::span<const float>> rows;
  rows.reserve(queries.rows());
  for (size_t i = 0; i < queries.rows(); ++i) rows.push_back(queries.row(i));
  auto hits = read_locked(index, [&](const IvfIndexState& s) -> PyResult<std::vector<SearchHit>> {
    PyResult<const SearchManifest*> manifest = index.manifests.get(manifest_json, ManifestUse::Search);
    if (!manifest) return error_set();
    auto found = ivf_search_multi(s, **manifest, rows, k, parse_aggregation(aggregation), params,
                                  list_rows_for(index, s, **manifest));
    if (!found) return raise_runtime_error(found.error().message());
    return std::move(*found);
  });
  if (!hits) return error_set();
  return search_results_to_list(*hits);
}

PyResult<PyRef> ivf_serialize(const IvfIndex& index) {
  // The serialized bytes stay in a C++ buffer under the lock. The Python bytes object is made from
  // them after the lock is let go.
  auto bytes = read_locked(index, [](const IvfIndexState& s) -> PyResult<Bytes> {
    auto out = serialize_ivf_index(s);
    if (!out) return raise_runtime_error("Failed to serialize: " + out.error().message());
    return std::move(*out);
  });
  if (!bytes) return error_set();
  return bytes_to_py(*bytes);
}

// Takes no lock, since the state is new and shared with nothing. The object is always of
// IvfIndex's own type, even when called through a subclass.
PyResult<PyRef> ivf_deserialize(PyObject* data) {
  PyResult<ByteSpan> bytes = bytes_argument(data, "data");
  if (!bytes) return error_set();
  auto state = deserialize_ivf_index(*bytes);
  if (!state) return raise_runtime_error("Failed to deserialize: " + state.error().message());
  PyRef object = PyRef::steal(emplace_instance<IvfIndex>(type_object<IvfIndex>(), std::move(*state)));
  if (!object) return error_set();
  return object;
}

}  // namespace

template <>
ClassDef& class_def<IvfIndex>() {
  // Built on the first call and kept for the process as a function-local static, then handed to
  // create_type through try_type_object.
  static ClassDef& def =
      ClassBuilder<IvfIndex>("IvfIndex", "IVF (Inverted File) index for approximate nearest neighbor search")
          .constructor<&ivf_index_new>({"dimensions", "config=None"})
          .getter<&ivf_dimensions>("dimensions", "Get the number of dimensions")
          .getter<&ivf_trained>("trained", "Check if the index is trained")
          .method<&ivf_add_training_vectors>("add_training_vectors", {"vectors", "num_vectors"}, "Add training vectors")
          .method<&ivf_train>("train", {}, "Train the index on added training vectors")
          .method<&ivf_insert>("insert", {"vector_id", "vector"}, "Insert a vector into the index")
          .method<&ivf_delete>("delete", {"vector_id", "vector"}, "Delete a vector from the index")
          .method<&ivf_clear>("clear", {}, "Clear all data from the index")
          .method<&ivf_stats>("stats", {}, "Get index statistics")
          .method<&ivf_search_py>("search", {"manifest_json", "query", "k", "options=None"},
                                  "Search for k nearest neighbors")
          .method<&ivf_search_multi_py>("search_multi",
                                        {"manifest_json", "queries", "k", "aggregation", "options=None"},
                                        "Search with multiple query vectors")
          .method<&ivf_serialize>("serialize", {}, "Serialize the index to bytes")
          .static_method<&ivf_deserialize>("deserialize", {"data"}, "Deserialize an index from bytes")
          .repr<&ivf_repr>()
          .done();
  return def;
}

}  // namespace morvid::py
