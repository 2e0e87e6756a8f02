// The IVF (inverted file) index: k-means centroids over buffered training
// vectors, and for every cluster the list of vector ids filed under it. The
// index never stores the vectors themselves; searches read them from a
// vector store passed in by the caller (search.h), and format.h writes and
// reads the index as bytes.
//
// The state has no lock: the owner serialises access (searches, statistics
// and serialisation shared; the updating methods exclusive).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/vectors/distance.h"
#include "vector/ivf/kmeans.h"
#include "vector/ivf/listed_clusters.h"

namespace morvid {

inline constexpr uint64_t kDefaultIvfClusters = 100;
inline constexpr uint64_t kDefaultIvfProbes = 10;
// The coarse k-means of both indexes runs all its rounds: the relative
// change of the summed distances falls below 1e-4 while the lists still move
// (after about 13 of 25 rounds on 100k random euclidean vectors of 128
// floats), and the later rounds raise recall@10 at equal n_probe by a few
// percent. A tolerance of 0 never stops a training early.
inline constexpr size_t kIvfTrainingIterations = 25;
inline constexpr float kIvfTrainingTolerance = 0.0f;

struct IvfError {
  enum class Kind : uint8_t {
    AlreadyTrained = 0,
    NotTrained,
    NoTrainingVectors,
    NotEnoughTrainingVectors,  // (count, clusters)
    DimensionMismatch,         // (expected, got)
    TrainingFailed,            // text
    InvalidArgument,           // text: a size or count the index refuses
    ManifestDimensionMismatch,  // (expected, the manifest's)
    Cancelled,                  // training stopped by its caller
    InvalidVector,              // text: why a vector cannot be indexed
  };

  static IvfError of(Kind kind, uint64_t first = 0, uint64_t second = 0) { return {kind, first, second, {}}; }
  static IvfError with_text(Kind kind, std::string text) { return {kind, 0, 0, std::move(text)}; }

  // "Index already trained", "Index not trained", "No training vectors
  // provided", "Not enough training vectors: {} < {} clusters", "Dimension
  // mismatch: expected {}, got {}", "Training failed: {}", "Dimension
  // mismatch: the manifest holds vectors of {} dimensions, the index {}",
  // "Training cancelled", "Invalid vector: {}", or the text.
  std::string message() const;

  Kind kind = Kind::NotTrained;
  uint64_t first = 0;
  uint64_t second = 0;
  std::string text;
};

// Refuses a vector holding NaN or an infinity as InvalidVector, with the
// vector store's texts: one such value spoils every centroid it reaches.
std::expected<void, IvfError> check_ivf_vector(std::span<const float> values);

// Hashing keyed from the operating system's random source, a new key for
// every map: visiting order differs between maps and runs, and keys read from
// untrusted bytes cannot be chosen to collide.
struct RandomKeyedHash {
  uint64_t key = random_hash_key();
  size_t operator()(uint64_t value) const noexcept;
  static uint64_t random_hash_key();
};

// Cluster index -> vector ids, in insertion order until a delete (or an id
// moved to another list by an insert) reorders them.
using InvertedLists = std::unordered_map<uint64_t, std::vector<uint64_t>, RandomKeyedHash>;

// The lists a training leaves: an empty list for every cluster below
// n_clusters, the lists under other keys (from bytes) as they were.
template <class Lists>
Lists lists_after_training(const Lists& lists, uint64_t n_clusters) {
  Lists out;
  out.reserve(n_clusters);
  for (const auto& [cluster, list] : lists) {
    if (cluster >= n_clusters) out.emplace(cluster, list);
  }
  for (uint64_t c = 0; c < n_clusters; ++c) out[c];
  return out;
}

struct IvfStats {
  bool trained = false;
  int32_t n_clusters = 0;
  int64_t total_vectors = 0;
  double avg_vectors_per_cluster = 0.0;
  int32_t empty_cluster_count = 0;
  int32_t min_cluster_size = 0;
  int32_t max_cluster_size = 0;
};

// The ids of one list, whatever else a list keeps.
inline std::span<const uint64_t> list_ids(const std::vector<uint64_t>& ids) { return ids; }

// The cluster of every id of the lists (which list each id once).
template <class Lists>
ListedClusters listed_clusters(const Lists& lists) {
  ListedClusters out;
  for (const auto& [cluster, list] : lists) {
    for (uint64_t id : list_ids(list)) out.emplace(id, cluster);
  }
  return out;
}

// Makes room for one more id at the end of `ids` (growing by doubling, as
// push_back would), so that the push_back after it cannot fail.
inline void reserve_one_more(std::vector<uint64_t>& ids) {
  if (ids.size() == ids.capacity()) ids.reserve(std::max<size_t>(4, 2 * ids.size()));
}

// Removes `id` from `ids`, the last id taking its place; false when absent.
bool remove_listed_id(std::vector<uint64_t>& ids, uint64_t id);

// The statistics of a set of inverted lists: list lengths summed, empty
// lists, shortest and longest (0 without lists), average over n_clusters.
IvfStats list_length_stats(std::span<const uint64_t> lengths, uint64_t n_clusters, bool trained);
template <class Lists>
IvfStats inverted_list_stats(const Lists& lists, uint64_t n_clusters, bool trained) {
  std::vector<uint64_t> lengths;
  lengths.reserve(lists.size());
  for (const auto& [cluster, list] : lists) lengths.push_back(list_ids(list).size());
  return list_length_stats(lengths, n_clusters, trained);
}

struct IvfIndexState {
  uint64_t dimensions = 0;
  uint64_t n_clusters = kDefaultIvfClusters;
  uint64_t n_probe = kDefaultIvfProbes;  // clusters a search visits unless told otherwise
  DistanceMetric metric = DistanceMetric::Cosine;
  std::vector<float> centroids;  // n_clusters x dimensions once trained
  InvertedLists inverted_lists;
  ListedClusters cluster_of;  // every id of inverted_lists, each listed once
  // Present and empty when new or cleared; absent after training and in an
  // index read from bytes.
  std::optional<std::vector<float>> training_vectors = std::vector<float>{};
  uint64_t training_count = 0;
  bool trained = false;
  // Counts the changes of centroids and lists (not stored): what a search
  // built from them may keep is valid while it stays the same.
  uint64_t version = 0;

  // A new untrained index. Refuses negative sizes and zero clusters with
  // InvalidArgument.
  static std::expected<IvfIndexState, IvfError> create(int64_t dimensions, int64_t n_clusters, int64_t n_probe,
                                                       DistanceMetric metric);

  // Buffers the first num_vectors x dimensions values (more are ignored).
  std::expected<void, IvfError> add_training_vectors(std::span<const float> values, int64_t num_vectors);
  // k-means over the buffer (rows normalised for cosine). A trained index is
  // left alone. A failure, a stop asked for by `should_stop` (Cancelled) and
  // memory running out (std::bad_alloc) all leave the index as it was: the
  // new state is built aside and moved in at the end.
  std::expected<void, IvfError> train(const StopCheck& should_stop = {});
  // Files the id under the vector's nearest centroid. An id already listed
  // leaves its old listing: an id stands once in the index, so inserting it
  // again with a new vector updates it. Nothing changes when memory runs
  // out (std::bad_alloc).
  std::expected<void, IvfError> insert(uint64_t vector_id, std::span<const float> vector);
  // Removes the id from the list it stands in, whichever list the vector
  // leads to: the vector is only checked, and refused as insert refuses it
  // (length, NaN, infinity). False when the id is not listed.
  std::expected<bool, IvfError> remove(uint64_t vector_id, std::span<const float> vector);
  // Back to a new index with the same settings.
  void clear();
  IvfStats stats() const;

  // The centroid rows that can be read: at most n_clusters, and no more than
  // the array holds (an index read from bytes may hold fewer).
  size_t readable_centroids() const;
  const float* centroid(size_t i) const { return centroids.data() + i * dimensions; }
  // The nearest readable centroid to the query form of `vector` (normalised
  // for cosine); 0 when there is none or every distance is NaN.
  size_t nearest_centroid(std::span<const float> vector) const;
};

// The vector as the metric compares it with centroids: a normalised copy for
// cosine, an unchanged copy otherwise.
std::vector<float> query_form(DistanceMetric metric, std::span<const float> vector);

// The training rows as the metric compares them: for cosine a copy with every
// row normalised, as inserts and queries are; for the other metrics nothing
// (the rows are used as given).
std::optional<std::vector<float>> cosine_training_rows(DistanceMetric metric, std::span<const float> rows,
                                                       size_t dims);

// Appends rows to a training buffer, starting it when absent; when memory
// runs out the buffer is left as it was.
void append_training_rows(std::optional<std::vector<float>>& buffer, std::span<const float> values);

// The centroid rows an index can read from `floats` stored floats: at most
// n_clusters; one row for zero dimensions, where all rows are equal.
size_t readable_centroid_rows(uint64_t n_clusters, uint64_t floats, uint64_t dimensions);

// The nearest of the first `rows` centroids to `query` (already in its metric
// form), the first on equal distances; 0 when there is none or every distance
// is NaN. Shared by IVF and IVF-PQ.
size_t nearest_centroid_row(DistanceMetric metric, const float* query, const float* centroids, size_t rows,
                            size_t dimensions);

}  // namespace morvid
