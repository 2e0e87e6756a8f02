/*
 * Holds the IVF-PQ index state and its operations. create validates settings and zero-fills
 * codebooks, and add_training_vectors collects rows until train runs. train runs k-means for the
 * coarse centroids, trains product-quantization codebooks on the rows or their residuals, builds a
 * symmetric centroid distance table and rebuilds the coded lists, committing all of it only after
 * every step that can fail. insert routes each vector to its nearest centroid, encodes it, and
 * files it in the coded lists with its listing scale; remove and clear undo that. Under cosine,
 * each listing carries the inverse length of its reconstructed vector.
 */
#include "vector/ivf_pq/index.h"

#include <algorithm>
#include <cmath>

#include "core/vectors/validate.h"

#include "vector/ivf/kmeans.h"

namespace morvid {
namespace {

// Wraps a refusal text as an InvalidArgument error.
std::unexpected<IvfPqError> refuse(std::string text) {
  return std::unexpected(IvfPqError::with_text(IvfPqError::Kind::InvalidArgument, std::move(text)));
}

// The listing scale of listing_scale() over the given centroids and
// codebooks (train computes it before they become the index's). The sums run
// in double, so that the cosine is that of the reconstructed vector to well
// within float precision.
ListingScale inverse_reconstructed_length(const IvfPqIndexState& index, const std::vector<float>& centroids,
                                          const PqCodebooks& books) {
  // Only cosine keeps listing scales; other metrics get an empty function, which makes the lists
  // drop their scales.
  if (index.metric != DistanceMetric::Cosine) return {};
  // Centroid rows are added back only with residuals, and only for clusters with a row actually
  // present in centroids.
  const size_t readable = index.use_residuals
                              ? readable_centroid_rows(index.n_clusters, centroids.size(), index.dimensions)
                              : 0;
  const size_t dims = index.dimensions;
  const size_t sd = index.subspace_dim;
  const size_t m = index.num_subspaces;
  // The function refers to centroids and books rather than copying them, so it must be used while
  // they are unchanged; train and insert call it at once.
  return [&centroids, &books, readable, dims, sd, m](uint64_t cluster, const uint8_t* code) {
    const float* c = cluster < readable ? centroids.data() + cluster * dims : nullptr;
    double squares = 0.0;
    for (size_t s = 0; s < m; ++s) {
      // code[s] picks one row of book s, each book holding its rows of sd floats one after
      // another.
      const float* word = books[s].data() + size_t{code[s]} * sd;
      for (size_t j = 0; j < sd; ++j) {
        // The reconstructed coordinate is the codeword's, plus the cluster centroid's when one was
        // added.
        const double x = static_cast<double>(word[j]) + (c ? static_cast<double>(c[s * sd + j]) : 0.0);
        squares += x * x;
      }
    }
    // Example: a reconstruction of squared length 4 gives scale 0.5; an all-zero reconstruction
    // gets 0 rather than a division by zero.
    return squares > 0.0 ? static_cast<float>(1.0 / std::sqrt(squares)) : 0.0f;
  };
}

}  // namespace

ListingScale IvfPqIndexState::listing_scale() const {
  return inverse_reconstructed_length(*this, centroids, codebooks);
}

// The vector store's refusal texts for values that cannot be coded; zero
// vectors are fine here.
std::expected<void, IvfPqError> check_pq_vector(std::span<const float> values) {
  // Only non-finite values are refused; an all-zero vector passes.
  if (std::optional<std::string_view> refusal = non_finite_refusal(values)) {
    return std::unexpected(IvfPqError::with_text(IvfPqError::Kind::InvalidVector, std::string(*refusal)));
  }
  return {};
}

std::string IvfPqError::message() const {
  switch (kind) {
    case Kind::DimensionsNotDivisible:
      return "Dimensions (" + std::to_string(first) + ") must be divisible by num_subspaces (" +
             std::to_string(second) + ")";
    case Kind::DimensionMismatch:
      return "Dimension mismatch: expected " + std::to_string(first) + ", got " + std::to_string(second);
    case Kind::AlreadyTrained: return "Index already trained";
    case Kind::NotTrained: return "Index not trained";
    case Kind::NoTrainingVectors: return "No training vectors provided";
    case Kind::NotEnoughTrainingVectors:
      return "Not enough training vectors: " + std::to_string(first) + " < " + std::to_string(second) + " required";
    case Kind::TrainingFailed: return "Training failed: " + text;
    case Kind::InvalidArgument: return text;
    case Kind::InvalidVector: return "Invalid vector: " + text;
    // Here second is the manifest's dimension count and first the index's.
    case Kind::ManifestDimensionMismatch:
      return "Dimension mismatch: the manifest holds vectors of " + std::to_string(second) +
             " dimensions, the index " + std::to_string(first);
    case Kind::Cancelled: return "Training cancelled";
  }
  // Reached only for a kind outside the listed cases.
  return text;
}

std::expected<void, IvfPqError> IvfPqIndexState::check_sizes(uint64_t dimensions, uint64_t num_subspaces,
                                                             uint64_t num_centroids, uint64_t n_clusters) {
  // Checked first so the remainder test below never divides by zero.
  if (num_subspaces == 0) return refuse("num_subspaces must be at least 1, got 0");
  if (num_centroids == 0 || num_centroids > kMaxPqCentroids) {
    return refuse("num_centroids must be between 1 and 256, got " + std::to_string(num_centroids));
  }
  if (dimensions % num_subspaces != 0) {
    return std::unexpected(IvfPqError::of(IvfPqError::Kind::DimensionsNotDivisible, dimensions, num_subspaces));
  }
  // Compares the table's n_clusters * n_clusters * 4 bytes with the limit by dividing the limit
  // instead, so no product can overflow; zero clusters skip the test.
  if (n_clusters > 0 && n_clusters > kMaxCentroidTableBytes / 4 / n_clusters) {
    return refuse("n_clusters " + std::to_string(n_clusters) +
                  " needs a centroid distance table above 1 GiB (at most 16384 clusters)");
  }
  return {};
}

std::expected<IvfPqIndexState, IvfPqError> IvfPqIndexState::create(const IvfPqSettings& s) {
  // The settings are signed; every size is checked for a negative value before the unsigned casts
  // below.
  const std::pair<const char*, int64_t> sizes[] = {{"dimensions", s.dimensions},       {"n_probe", s.n_probe},
                                                   {"num_subspaces", s.num_subspaces}, {"num_centroids", s.num_centroids},
                                                   {"max_iterations", s.max_iterations}};
  for (const auto& [name, value] : sizes) {
    if (value < 0) return refuse(std::string(name) + " must not be negative, got " + std::to_string(value));
  }
  // n_clusters alone must be at least 1; the other sizes may be 0 here and are bounded by
  // check_sizes.
  if (s.n_clusters < 1) return refuse("n_clusters must be at least 1, got " + std::to_string(s.n_clusters));
  if (auto ok = check_sizes(s.dimensions, s.num_subspaces, s.num_centroids, s.n_clusters); !ok) {
    return std::unexpected(ok.error());
  }
  IvfPqIndexState st;
  st.dimensions = static_cast<uint64_t>(s.dimensions);
  st.n_clusters = static_cast<uint64_t>(s.n_clusters);
  st.n_probe = static_cast<uint64_t>(s.n_probe);
  st.metric = s.metric;
  st.num_subspaces = static_cast<uint64_t>(s.num_subspaces);
  st.num_centroids = static_cast<uint64_t>(s.num_centroids);
  st.max_iterations = static_cast<uint64_t>(s.max_iterations);
  st.use_residuals = s.use_residuals;
  st.subspace_dim = st.dimensions / st.num_subspaces;
  // Codebooks start as num_subspaces zero-filled books of num_centroids * subspace_dim floats, so
  // the layout and byte form have full sizes before training.
  st.codebooks.assign(st.num_subspaces, std::vector<float>(st.num_centroids * st.subspace_dim, 0.0f));
  st.refresh_codebook_layout();
  // One code byte per subspace.
  st.lists = CodedLists(st.num_subspaces);
  return st;
}

std::expected<void, IvfPqError> IvfPqIndexState::add_training_vectors(std::span<const float> values,
                                                                      int64_t num_vectors) {
  // Rows can only be added before training.
  if (trained) return std::unexpected(IvfPqError::of(IvfPqError::Kind::AlreadyTrained));
  if (num_vectors < 0) return refuse("num_vectors must not be negative, got " + std::to_string(num_vectors));
  const uint64_t needed = static_cast<uint64_t>(num_vectors) * dimensions;  // 31 x 32 bits: no overflow
  // Values beyond num_vectors rows are ignored; too few values are refused.
  if (values.size() < needed) {
    return std::unexpected(IvfPqError::of(IvfPqError::Kind::DimensionMismatch, needed, values.size()));
  }
  // All rows are checked before any is appended, so a refused batch adds nothing.
  if (auto ok = check_pq_vector(values.first(static_cast<size_t>(needed))); !ok) return ok;
  append_training_rows(training_vectors, values.first(static_cast<size_t>(needed)));
  training_count += static_cast<uint64_t>(num_vectors);
  return {};
}

std::expected<void, IvfPqError> IvfPqIndexState::train(const StopCheck& should_stop) {
  using Kind = IvfPqError::Kind;
  // Training an already trained index does nothing and succeeds.
  if (trained) return {};
  if (!training_vectors) return std::unexpected(IvfPqError::of(Kind::NoTrainingVectors));
  const uint64_t n = training_count;
  // There must be at least as many rows as coarse clusters, and (next line) as PQ centroids.
  if (n < n_clusters) return std::unexpected(IvfPqError::of(Kind::NotEnoughTrainingVectors, n, n_clusters));
  if (n < num_centroids) return std::unexpected(IvfPqError::of(Kind::NotEnoughTrainingVectors, n, num_centroids));
  // An index read from bytes may carry sizes the constructor refuses.
  if (auto ok = check_sizes(dimensions, num_subspaces, num_centroids, n_clusters); !ok) {
    // Size failures surface as TrainingFailed with the size check's text.
    return std::unexpected(IvfPqError::with_text(Kind::TrainingFailed, ok.error().message()));
  }
  const IvfPqError cancelled = IvfPqError::of(Kind::Cancelled);

  KMeansConfig config;
  config.k = n_clusters;
  config.max_iterations = kIvfTrainingIterations;
  config.tolerance = kIvfTrainingTolerance;
  config.should_stop = should_stop;
  // When cosine_training_rows returns a copy, k-means and the codebooks both train on it instead
  // of the stored rows.
  const std::optional<std::vector<float>> normalised = cosine_training_rows(metric, *training_vectors, dimensions);
  const std::vector<float>& data = normalised ? *normalised : *training_vectors;
  auto clusters = kmeans(data, n, dimensions, config, metric);
  if (!clusters) {
    if (clusters.error().kind == KMeansError::Kind::Cancelled) return std::unexpected(cancelled);
    return std::unexpected(IvfPqError::with_text(Kind::TrainingFailed, clusters.error().message()));
  }

  std::optional<PqCodebooks> books;
  if (use_residuals) {
    // Each residual row is the training row minus the centroid k-means assigned it.
    std::vector<float> residuals(n * dimensions);
    for (uint64_t i = 0; i < n; ++i) {
      const float* c = clusters->centroids.data() + size_t{clusters->assignments[i]} * dimensions;
      for (uint64_t j = 0; j < dimensions; ++j) residuals[i * dimensions + j] = data[i * dimensions + j] - c[j];
    }
    books = pq_train_codebooks(residuals, n, layout(), max_iterations, should_stop);
  } else {
    books = pq_train_codebooks(data, n, layout(), max_iterations, should_stop);
  }
  // A missing codebook result is reported as cancellation.
  if (!books) return std::unexpected(cancelled);

  std::vector<float> table(n_clusters * n_clusters);
  const DistanceFn distance = distance_function(metric);
  const float* cs = clusters->centroids.data();
  // Only pairs with j >= i are computed and each is mirrored; for 3 clusters that is 6 distance
  // calls instead of 9.
  for (uint64_t i = 0; i < n_clusters; ++i) {
    for (uint64_t j = i; j < n_clusters; ++j) {
      const float d = distance(cs + i * dimensions, cs + j * dimensions, dimensions);
      table[i * n_clusters + j] = d;
      table[j * n_clusters + i] = d;
    }
  }
  // The by-coordinate copy is what pq_encode reads in insert.
  PqCodebooks by_coordinate = transpose_codebooks(*books, num_centroids, subspace_dim);
  // The rebuilt lists and their scales are computed while the index's own fields are still
  // untouched, so a failure up to here leaves the index as it was.
  CodedLists next_lists = lists.after_training(n_clusters);
  // Rescaled against clusters->centroids and *books before they are moved below, since the scale
  // function reads them by reference.
  next_lists.rescale(inverse_reconstructed_length(*this, clusters->centroids, *books));

  // Nothing below allocates.
  centroids = std::move(clusters->centroids);
  codebooks = std::move(*books);
  codebooks_by_coordinate = std::move(by_coordinate);
  centroid_distances = std::move(table);
  lists = std::move(next_lists);
  trained = true;
  // The training rows are released once training succeeds.
  training_vectors.reset();
  training_count = 0;
  return {};
}

size_t IvfPqIndexState::readable_centroids() const {
  // The number of centroid rows actually present in centroids, bounded by n_clusters.
  return readable_centroid_rows(n_clusters, centroids.size(), dimensions);
}

size_t IvfPqIndexState::nearest_centroid(std::span<const float> query) const {
  // The search looks only at readable rows.
  return nearest_centroid_row(metric, query.data(), centroids.data(), readable_centroids(), dimensions);
}

std::expected<void, IvfPqError> IvfPqIndexState::insert(uint64_t vector_id, std::span<const float> vector) {
  if (!trained) return std::unexpected(IvfPqError::of(IvfPqError::Kind::NotTrained));
  if (vector.size() != dimensions) {
    return std::unexpected(IvfPqError::of(IvfPqError::Kind::DimensionMismatch, dimensions, vector.size()));
  }
  if (auto ok = check_pq_vector(vector); !ok) return ok;
  // query_form gives the vector in the form used for both the cluster search and the encoding.
  std::vector<float> q = query_form(metric, vector);
  const size_t cluster = nearest_centroid(q);
  // A residual is taken only when the chosen cluster has a readable row; otherwise the vector is
  // encoded as it is.
  if (use_residuals && cluster < readable_centroids()) {
    const float* c = centroid(cluster);
    for (size_t j = 0; j < dimensions; ++j) q[j] = q[j] - c[j];
  }
  std::vector<uint8_t> code(num_subspaces);
  pq_encode(codebooks_by_coordinate, layout(), q, code.data());
  // The zero test reads the caller's vector, not its converted form, and applies only under
  // cosine.
  const bool zero = metric == DistanceMetric::Cosine && std::all_of(vector.begin(), vector.end(), [](float x) {
    return x == 0.0f;
  });
  // listing_scale reads this index's centroids and codebooks, which the insert leaves unchanged.
  lists.insert(cluster, vector_id, code.data(), listing_scale(), zero);
  return {};
}

std::expected<bool, IvfPqError> IvfPqIndexState::remove(uint64_t vector_id, std::span<const float> vector) {
  // The vector is only checked for size and finite values; the removal itself goes by id.
  if (vector.size() != dimensions) {
    return std::unexpected(IvfPqError::of(IvfPqError::Kind::DimensionMismatch, dimensions, vector.size()));
  }
  if (auto ok = check_pq_vector(vector); !ok) return std::unexpected(ok.error());
  // True when the id had a listing or an unlisted code.
  return lists.remove(vector_id);
}

void IvfPqIndexState::clear() {
  centroids.clear();
  lists.clear();
  centroid_distances.reset();
  trained = false;
  // An empty training store is put back, so a later train with no rows added reports too few
  // vectors.
  training_vectors.emplace();
  training_count = 0;
  // The books are zeroed in place, keeping their sizes and the layout built from them.
  for (std::vector<float>& book : codebooks) std::fill(book.begin(), book.end(), 0.0f);
  for (std::vector<float>& book : codebooks_by_coordinate) std::fill(book.begin(), book.end(), 0.0f);
}

// Statistics come from the lists alone, with n_clusters and the trained flag.
IvfStats IvfPqIndexState::stats() const { return inverted_list_stats(lists.lists(), n_clusters, trained); }

}  // namespace morvid
