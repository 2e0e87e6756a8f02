// The IVF-PQ index: k-means coarse centroids as in the IVF index, and for
// every inserted vector a product-quantizer code (of the vector, or of its
// residual against its coarse centroid) instead of its floats. Searches
// score the codes from per-query distance tables (search.h) and take node ids
// from the caller's vector-store manifest; format.h writes and reads it.
//
// The state has no lock: the owner serialises access (searches, statistics
// and serialisation shared; the updating methods exclusive).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/vectors/distance.h"
#include "vector/ivf/index.h"
#include "vector/ivf_pq/coded_lists.h"
#include "vector/ivf_pq/quantizer.h"

namespace morvid {

inline constexpr uint64_t kDefaultPqSubspaces = 48;
inline constexpr uint64_t kDefaultPqCentroids = 256;
inline constexpr uint64_t kDefaultPqIterations = 20;
inline constexpr uint64_t kMaxPqCentroids = 256;  // a code holds one byte per subspace
// The centroid-distance table holds n_clusters^2 floats; above this many
// bytes it is refused rather than attempted.
inline constexpr uint64_t kMaxCentroidTableBytes = uint64_t{1} << 30;

struct IvfPqError {
  enum class Kind : uint8_t {
    DimensionsNotDivisible = 0,  // (dimensions, num_subspaces)
    DimensionMismatch,           // (expected, got)
    AlreadyTrained,
    NotTrained,
    NoTrainingVectors,
    NotEnoughTrainingVectors,  // (got, required)
    TrainingFailed,            // text
    InvalidArgument,           // text: a size or count the index refuses
    InvalidVector,             // text: why a vector cannot be coded
    Cancelled,                 // training stopped by its caller
    ManifestDimensionMismatch,  // (the index's, the manifest's)
  };

  static IvfPqError of(Kind kind, uint64_t first = 0, uint64_t second = 0) { return {kind, first, second, {}}; }
  static IvfPqError with_text(Kind kind, std::string text) { return {kind, 0, 0, std::move(text)}; }
  std::string message() const;

  Kind kind = Kind::NotTrained;
  uint64_t first = 0;
  uint64_t second = 0;
  std::string text;
};

// Refuses a vector holding NaN or an infinity as InvalidVector, with the
// vector store's texts.
std::expected<void, IvfPqError> check_pq_vector(std::span<const float> values);

struct IvfPqSettings {
  int64_t dimensions = 0;
  int64_t n_clusters = kDefaultIvfClusters;
  int64_t n_probe = kDefaultIvfProbes;
  DistanceMetric metric = DistanceMetric::Cosine;
  int64_t num_subspaces = kDefaultPqSubspaces;
  int64_t num_centroids = kDefaultPqCentroids;
  int64_t max_iterations = kDefaultPqIterations;
  bool use_residuals = true;
};

struct IvfPqIndexState {
  uint64_t dimensions = 0;
  uint64_t n_clusters = kDefaultIvfClusters;
  uint64_t n_probe = kDefaultIvfProbes;
  DistanceMetric metric = DistanceMetric::Cosine;
  uint64_t num_subspaces = kDefaultPqSubspaces;
  uint64_t num_centroids = kDefaultPqCentroids;
  uint64_t max_iterations = kDefaultPqIterations;
  bool use_residuals = true;
  uint64_t subspace_dim = 0;  // dimensions / num_subspaces

  std::vector<float> centroids;  // n_clusters x dimensions once trained
  PqCodebooks codebooks;         // num_subspaces x (num_centroids x subspace_dim)
  // The same codebooks coordinate-major, for encoding and distance tables;
  // rebuilt by refresh_codebook_layout whenever `codebooks` changes.
  PqCodebooks codebooks_by_coordinate;
  std::optional<std::vector<float>> centroid_distances;  // n_clusters x n_clusters once trained
  CodedLists lists{kDefaultPqSubspaces};  // ids and their num_subspaces code bytes, per cluster
  std::optional<std::vector<float>> training_vectors = std::vector<float>{};
  uint64_t training_count = 0;
  bool trained = false;

  // A new untrained index with zero codebooks. Refuses negative sizes, zero
  // clusters, subspaces or centroids, more than 256 centroids, a
  // num_subspaces that does not divide dimensions, and a centroid-distance
  // table above 1 GiB.
  static std::expected<IvfPqIndexState, IvfPqError> create(const IvfPqSettings& settings);
  // The same checks for the sizes of an index read from bytes.
  static std::expected<void, IvfPqError> check_sizes(uint64_t dimensions, uint64_t num_subspaces,
                                                     uint64_t num_centroids, uint64_t n_clusters);

  void refresh_codebook_layout() {
    codebooks_by_coordinate = transpose_codebooks(codebooks, num_centroids, subspace_dim);
  }
  PqLayout layout() const { return {dimensions, num_subspaces, num_centroids, subspace_dim}; }

  // Refuses a NaN or infinite value (InvalidVector) as the vector store
  // does: one such row would make every distance of the k-means NaN.
  std::expected<void, IvfPqError> add_training_vectors(std::span<const float> values, int64_t num_vectors);
  // Coarse k-means, codebooks (on residuals when use_residuals), the
  // centroid-distance table; rows normalised for cosine. A failure, a stop
  // asked for by `should_stop` (Cancelled) and memory running out
  // (std::bad_alloc) all leave the index as it was.
  std::expected<void, IvfPqError> train(const StopCheck& should_stop = {});
  // Refuses a NaN or infinite value (InvalidVector): its code would be
  // meaningless and its distances NaN. An id already listed is listed and
  // coded anew: an id stands once in the index. Insert and remove change
  // nothing when memory runs out (std::bad_alloc).
  std::expected<void, IvfPqError> insert(uint64_t vector_id, std::span<const float> vector);
  // Removes the id's listing, wherever it stands, and its code; true when
  // either went. The vector is only checked, and refused as insert refuses
  // it (length, NaN, infinity).
  std::expected<bool, IvfPqError> remove(uint64_t vector_id, std::span<const float> vector);
  void clear();
  IvfStats stats() const;

  // Under cosine, the inverse length of the vector a listing reconstructs
  // (its list's centroid, with residuals, plus its codewords; 0 for a zero
  // vector), which turns the search's inner product into the cosine of that
  // vector; nothing under the other metrics. The lists keep it per listing
  // (refresh_listing_scales after the centroids or codebooks change).
  ListingScale listing_scale() const;
  void refresh_listing_scales() { lists.rescale(listing_scale()); }

  size_t readable_centroids() const;
  const float* centroid(size_t i) const { return centroids.data() + i * dimensions; }
  size_t nearest_centroid(std::span<const float> query) const;  // query already in its metric form
};

}  // namespace morvid
