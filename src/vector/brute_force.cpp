#include "vector/brute_force.h"

#include <algorithm>
#include <bit>

namespace morvid {
namespace {

// A key whose unsigned order is distance_before's order: -0.0 folds onto
// 0.0, every NaN maps to the largest key.
inline uint32_t order_key(float d) {
  if (d != d) return 0xFFFFFFFFu;
  const uint32_t bits = std::bit_cast<uint32_t>(d + 0.0f);
  return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

struct Ranked {
  uint32_t key;
  uint64_t index;  // input position: the tie-break that keeps input order
  bool operator<(const Ranked& o) const { return key != o.key ? key < o.key : index < o.index; }
};

std::vector<BruteForceHit> rank(const std::vector<float>& distances, std::span<const int64_t> node_ids, int64_t k,
                                DistanceMetric metric) {
  const size_t n = distances.size();
  const size_t keep = k < 0 ? n : std::min<uint64_t>(n, static_cast<uint64_t>(k));
  std::vector<BruteForceHit> hits;
  if (keep == 0) return hits;
  std::vector<Ranked> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = Ranked{order_key(distances[i]), i};
  if (keep < n) {
    std::nth_element(order.begin(), order.begin() + static_cast<ptrdiff_t>(keep), order.end());
    order.resize(keep);
  }
  std::sort(order.begin(), order.end());
  hits.reserve(keep);
  for (const Ranked& r : order) {
    const float d = distances[r.index];
    hits.push_back(BruteForceHit{node_ids[r.index], d, similarity_from_distance(metric, d)});
  }
  return hits;
}

}  // namespace

std::string_view brute_force_error_text(BruteForceError error) {
  switch (error) {
    case BruteForceError::CountMismatch: return "vectors and node_ids must have same length";
    case BruteForceError::VectorLengthMismatch: return "vector length mismatch";
  }
  return "vector length mismatch";
}

std::expected<std::vector<BruteForceHit>, BruteForceError> brute_force_search(
    std::span<const std::span<const float>> vectors, std::span<const int64_t> node_ids,
    std::span<const float> query, int64_t k, DistanceMetric metric) {
  if (vectors.size() != node_ids.size()) return std::unexpected(BruteForceError::CountMismatch);
  for (const auto& v : vectors) {
    if (v.size() != query.size()) return std::unexpected(BruteForceError::VectorLengthMismatch);
  }
  const DistanceFn distance = distance_function(metric);
  std::vector<float> distances(vectors.size());
  for (size_t i = 0; i < vectors.size(); ++i) distances[i] = distance(query.data(), vectors[i].data(), query.size());
  return rank(distances, node_ids, k, metric);
}

std::expected<std::vector<BruteForceHit>, BruteForceError> brute_force_search_matrix(
    std::span<const float> matrix, size_t dimensions, std::span<const int64_t> node_ids,
    std::span<const float> query, int64_t k, DistanceMetric metric) {
  const size_t rows = node_ids.size();
  size_t floats = 0;
  if (__builtin_mul_overflow(rows, dimensions, &floats) || floats != matrix.size()) {
    return std::unexpected(BruteForceError::CountMismatch);
  }
  if (rows > 0 && dimensions != query.size()) return std::unexpected(BruteForceError::VectorLengthMismatch);
  const DistanceFn distance = distance_function(metric);
  std::vector<float> distances(rows);
  for (size_t i = 0; i < rows; ++i) distances[i] = distance(query.data(), matrix.data() + i * dimensions, dimensions);
  return rank(distances, node_ids, k, metric);
}

}  // namespace morvid
