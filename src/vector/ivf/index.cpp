/*
 * Keeps the state of an IVF index. Training rows are buffered until train() runs k-means over
 * them; after that the index holds centroids and inverted lists that file each id under its
 * nearest cluster. cluster_of mirrors the lists as id to cluster, so insert and remove find an
 * id's list without searching every list. Every change to the lists, the centroids or the trained
 * flag bumps version. Under the cosine metric, queries and training rows are normalised copies.
 * insert needs a trained index, while remove and stats work in either state.
 */
#include "vector/ivf/index.h"

#include <xxhash.h>

#include <algorithm>
#include <limits>
#include <random>

#include "core/vectors/validate.h"
#include "vector/ivf/kmeans.h"

namespace morvid {
namespace {

// Takes the id out of the list of `cluster`.
void unlist(InvertedLists& lists, uint64_t cluster, uint64_t vector_id) {
  // A cluster with no list is left as it is. Otherwise only the id's first listing goes, and the
  // list's order is not kept.
  auto list = lists.find(cluster);
  if (list != lists.end()) remove_listed_id(list->second, vector_id);
}

}  // namespace

std::string IvfError::message() const {
  switch (kind) {
    case Kind::AlreadyTrained: return "Index already trained";
    case Kind::NotTrained: return "Index not trained";
    case Kind::NoTrainingVectors: return "No training vectors provided";
    case Kind::NotEnoughTrainingVectors:
      // With first 3 and second 8, this reads "Not enough training vectors: 3 < 8 clusters".
      return "Not enough training vectors: " + std::to_string(first) + " < " + std::to_string(second) + " clusters";
    case Kind::DimensionMismatch:
      return "Dimension mismatch: expected " + std::to_string(first) + ", got " + std::to_string(second);
    case Kind::TrainingFailed: return "Training failed: " + text;
    case Kind::InvalidArgument: return text;
    case Kind::ManifestDimensionMismatch:
      // Here first is the index's dimension count and second the manifest's, the reverse of the
      // order in which the text names them.
      return "Dimension mismatch: the manifest holds vectors of " + std::to_string(second) +
             " dimensions, the index " + std::to_string(first);
    case Kind::Cancelled: return "Training cancelled";
    case Kind::InvalidVector: return "Invalid vector: " + text;
  }
  return text;
}

std::expected<void, IvfError> check_ivf_vector(std::span<const float> values) {
  // Any text that non_finite_refusal returns counts as a refusal and becomes the message of an
  // InvalidVector error; no text means the values pass.
  if (std::optional<std::string_view> refusal = non_finite_refusal(values)) {
    return std::unexpected(IvfError::with_text(IvfError::Kind::InvalidVector, std::string(*refusal)));
  }
  return {};
}

uint64_t RandomKeyedHash::random_hash_key() {
  std::random_device os;
  return (static_cast<uint64_t>(os()) << 32) | os();
}

size_t RandomKeyedHash::operator()(uint64_t value) const noexcept {
  // Hashes the eight bytes of the value with the instance's key as the seed, so bucket placement
  // follows a key drawn at run time and not the id values alone.
  return static_cast<size_t>(XXH3_64bits_withSeed(&value, sizeof value, key));
}

std::vector<float> query_form(DistanceMetric metric, std::span<const float> vector) {
  std::vector<float> q(vector.begin(), vector.end());
  // Only cosine normalises, so its distances are measured from the unit-length query; other
  // metrics use the vector as given.
  if (metric == DistanceMetric::Cosine) normalize_vector(q);
  return q;
}

std::optional<std::vector<float>> cosine_training_rows(DistanceMetric metric, std::span<const float> rows,
                                                       size_t dims) {
  // Returning nothing lets train() run k-means on the buffer itself, without a copy.
  if (metric != DistanceMetric::Cosine || dims == 0) return std::nullopt;
  std::vector<float> out(rows.begin(), rows.end());
  // Only full rows are normalised: with dims 3 and seven floats, the rows at 0 and 3 are
  // normalised, and the trailing float is copied as it was.
  for (size_t i = 0; i + dims <= out.size(); i += dims) normalize_vector(std::span<float>(out.data() + i, dims));
  return out;
}

void append_training_rows(std::optional<std::vector<float>>& buffer, std::span<const float> values) {
  if (buffer) {
    buffer->insert(buffer->end(), values.begin(), values.end());  // unchanged if it throws
  } else {
    buffer.emplace(values.begin(), values.end());
  }
}

std::expected<IvfIndexState, IvfError> IvfIndexState::create(int64_t dimensions, int64_t n_clusters,
                                                             int64_t n_probe, DistanceMetric metric) {
  auto refuse = [](const char* name, int64_t value, const char* rule) {
    return std::unexpected(
        IvfError::with_text(IvfError::Kind::InvalidArgument, std::string(name) + " " + rule + ", got " + std::to_string(value)));
  };
  // A refusal reads like "n_clusters must be at least 1, got 0"; dimensions and n_probe may be
  // zero.
  if (dimensions < 0) return refuse("dimensions", dimensions, "must not be negative");
  if (n_clusters < 1) return refuse("n_clusters", n_clusters, "must be at least 1");
  if (n_probe < 0) return refuse("n_probe", n_probe, "must not be negative");
  IvfIndexState s;
  s.dimensions = static_cast<uint64_t>(dimensions);
  s.n_clusters = static_cast<uint64_t>(n_clusters);
  s.n_probe = static_cast<uint64_t>(n_probe);
  s.metric = metric;
  return s;
}

std::expected<void, IvfError> IvfIndexState::add_training_vectors(std::span<const float> values,
                                                                  int64_t num_vectors) {
  if (trained) return std::unexpected(IvfError::of(IvfError::Kind::AlreadyTrained));
  if (num_vectors < 0) {
    return std::unexpected(IvfError::with_text(IvfError::Kind::InvalidArgument,
                                               "num_vectors must not be negative, got " + std::to_string(num_vectors)));
  }
  // Both factors fit in 32 bits here, so the product cannot overflow.
  const uint64_t needed = static_cast<uint64_t>(num_vectors) * dimensions;
  // Extra floats are ignored: with dimensions 4, num_vectors 2 and ten values, only the first
  // eight are checked and kept.
  if (values.size() < needed) {
    return std::unexpected(IvfError::of(IvfError::Kind::DimensionMismatch, needed, values.size()));
  }
  // The check runs before the append, so a refused batch leaves both the buffer and training_count
  // as they were.
  if (auto ok = check_ivf_vector(values.first(static_cast<size_t>(needed))); !ok) return ok;
  append_training_rows(training_vectors, values.first(static_cast<size_t>(needed)));
  training_count += static_cast<uint64_t>(num_vectors);
  return {};
}

std::expected<void, IvfError> IvfIndexState::train(const StopCheck& should_stop) {
  if (trained) return {};
  if (!training_vectors) return std::unexpected(IvfError::of(IvfError::Kind::NoTrainingVectors));
  const uint64_t n = training_count;
  // Fewer rows than clusters is refused before k-means runs, for example 3 rows for 8 clusters.
  if (n < n_clusters) return std::unexpected(IvfError::of(IvfError::Kind::NotEnoughTrainingVectors, n, n_clusters));
  KMeansConfig config;
  config.k = n_clusters;
  config.max_iterations = kIvfTrainingIterations;
  config.tolerance = kIvfTrainingTolerance;
  config.should_stop = should_stop;
  // Under cosine, k-means sees normalised copies of the rows, while the buffer keeps the rows as
  // they were added.
  const std::optional<std::vector<float>> normalised = cosine_training_rows(metric, *training_vectors, dimensions);
  auto result = kmeans(normalised ? *normalised : *training_vectors, n, dimensions, config, metric);
  if (!result) {
    // Cancellation keeps its own kind, so callers can tell it apart from a k-means failure, whose
    // message is wrapped instead.
    if (result.error().kind == KMeansError::Kind::Cancelled) return std::unexpected(IvfError::of(IvfError::Kind::Cancelled));
    return std::unexpected(IvfError::with_text(IvfError::Kind::TrainingFailed, result.error().message()));
  }
  // The new lists and their id-to-cluster map are built before any member changes. A throw here or
  // a k-means failure therefore leaves the index untrained with its buffer intact.
  InvertedLists lists = lists_after_training(inverted_lists, n_clusters);
  ListedClusters listed = listed_clusters(lists);
  // Nothing below allocates.
  centroids = std::move(result->centroids);
  inverted_lists = std::move(lists);
  cluster_of = std::move(listed);
  trained = true;
  training_vectors.reset();
  training_count = 0;
  ++version;
  return {};
}

size_t readable_centroid_rows(uint64_t n_clusters, uint64_t floats, uint64_t dimensions) {
  // Zero-length centroids are all equal: the first one always wins, so one
  // row stands for all of them.
  if (dimensions == 0) return std::min<uint64_t>(n_clusters, 1);
  // Only whole rows count: n_clusters 4 with 10 floats of dimension 3 gives 3 rows, so a short
  // centroid array is never read past its end.
  return std::min<uint64_t>(n_clusters, floats / dimensions);
}

size_t nearest_centroid_row(DistanceMetric metric, const float* query, const float* centroids, size_t rows,
                            size_t dimensions) {
  const DistanceFn distance = distance_function(metric);
  float best = std::numeric_limits<float>::infinity();
  // Row 0 is returned when rows is zero or no distance falls below infinity, for example when
  // every distance is NaN. The strict < below lets the first of several equal distances win.
  size_t chosen = 0;
  for (size_t i = 0; i < rows; ++i) {
    const float d = distance(query, centroids + i * dimensions, dimensions);
    if (d < best) {
      best = d;
      chosen = i;
    }
  }
  return chosen;
}

size_t IvfIndexState::readable_centroids() const {
  return readable_centroid_rows(n_clusters, centroids.size(), dimensions);
}

size_t IvfIndexState::nearest_centroid(std::span<const float> vector) const {
  const std::vector<float> q = query_form(metric, vector);
  return nearest_centroid_row(metric, q.data(), centroids.data(), readable_centroids(), dimensions);
}

bool remove_listed_id(std::vector<uint64_t>& ids, uint64_t id) {
  // Only the first occurrence is removed. The last id moves into its place, so a removal costs one
  // linear find but does not keep the list's order.
  auto it = std::find(ids.begin(), ids.end(), id);
  if (it == ids.end()) return false;
  *it = ids.back();
  ids.pop_back();
  return true;
}

std::expected<void, IvfError> IvfIndexState::insert(uint64_t vector_id, std::span<const float> vector) {
  if (!trained) return std::unexpected(IvfError::of(IvfError::Kind::NotTrained));
  if (vector.size() != dimensions) {
    return std::unexpected(IvfError::of(IvfError::Kind::DimensionMismatch, dimensions, vector.size()));
  }
  if (auto ok = check_ivf_vector(vector); !ok) return ok;
  const uint64_t cluster = nearest_centroid(vector);
  const std::optional<uint64_t> listed = cluster_of.find(vector_id);
  // The index keeps no vector: an id listed under the same cluster is
  // already what this insert would make it.
  if (listed == cluster) return {};
  // Everything that allocates comes first.
  if (!listed) cluster_of.reserve(cluster_of.size() + 1);
  // The new listing is pushed before the old one is removed, so a throw from the push leaves the
  // id in its former list and cluster_of unchanged.
  auto list = inverted_lists.find(cluster);
  if (list == inverted_lists.end()) {
    inverted_lists.emplace(cluster, std::vector<uint64_t>{vector_id});
  } else {
    reserve_one_more(list->second);
    list->second.push_back(vector_id);
  }
  // For example, an id listed under 2 whose nearest centroid is now 5 has been added to list 5
  // above and is taken out of list 2 here.
  if (listed) unlist(inverted_lists, *listed, vector_id);
  cluster_of.assign(vector_id, cluster);  // an existing entry, or room reserved
  ++version;
  return {};
}

std::expected<bool, IvfError> IvfIndexState::remove(uint64_t vector_id, std::span<const float> vector) {
  // Unlike insert, this works on an untrained index. The vector is only validated, since
  // cluster_of decides which list to change.
  if (vector.size() != dimensions) {
    return std::unexpected(IvfError::of(IvfError::Kind::DimensionMismatch, dimensions, vector.size()));
  }
  if (auto ok = check_ivf_vector(vector); !ok) return std::unexpected(ok.error());
  // The id's list is known: a vector that leads elsewhere (another vector
  // of the id, or a listing an older build wrote twice) must not leave it
  // listed.
  const std::optional<uint64_t> listed = cluster_of.find(vector_id);
  // An unknown id gives false and leaves version unchanged.
  if (!listed) return false;
  unlist(inverted_lists, *listed, vector_id);
  cluster_of.erase(vector_id);
  ++version;
  return true;
}

void IvfIndexState::clear() {
  ++version;
  centroids = {};
  inverted_lists.clear();
  cluster_of.clear();
  trained = false;
  // The buffer is left empty rather than absent, so a later train() reaches the row-count check
  // instead of failing with NoTrainingVectors.
  training_vectors.emplace();
  training_count = 0;
}

IvfStats list_length_stats(std::span<const uint64_t> lengths, uint64_t n_clusters, bool trained) {
  IvfStats s;
  s.trained = trained;
  // Counts pass through uint32 on their way to int32, so only their low 32 bits are kept.
  s.n_clusters = static_cast<int32_t>(static_cast<uint32_t>(n_clusters));
  uint64_t total = 0;
  uint64_t empty = 0;
  // smallest starts at the largest value so that the first length replaces it, and it is reset to
  // 0 below when there are no lists.
  uint64_t smallest = std::numeric_limits<uint64_t>::max();
  uint64_t largest = 0;
  for (uint64_t length : lengths) {
    total += length;
    if (length == 0) ++empty;
    smallest = std::min(smallest, length);
    largest = std::max(largest, length);
  }
  if (lengths.empty()) smallest = 0;
  s.total_vectors = static_cast<int64_t>(total);
  s.avg_vectors_per_cluster =
      n_clusters == 0 ? 0.0 : static_cast<double>(static_cast<float>(total) / static_cast<float>(n_clusters));
  s.empty_cluster_count = static_cast<int32_t>(static_cast<uint32_t>(empty));
  s.min_cluster_size = static_cast<int32_t>(static_cast<uint32_t>(smallest));
  s.max_cluster_size = static_cast<int32_t>(static_cast<uint32_t>(largest));
  return s;
}

IvfStats IvfIndexState::stats() const { return inverted_list_stats(inverted_lists, n_clusters, trained); }

}  // namespace morvid
