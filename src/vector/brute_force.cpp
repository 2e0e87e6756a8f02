#include "vector/brute_force.h"

#include <algorithm>
#include <bit>
#include <thread>

#include "util/parallel.h"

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

// The first `keep` of n candidates in (key, index) order. For a small k a
// bounded max-heap costs one comparison for most candidates; otherwise a
// selection and a sort.
std::vector<Ranked> select_first(const std::vector<float>& distances, size_t keep) {
  const size_t n = distances.size();
  std::vector<Ranked> order;
  if (keep <= n / 16) {
    order.reserve(keep);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t key = order_key(distances[i]);
      if (order.size() < keep) {
        order.push_back(Ranked{key, i});
        std::push_heap(order.begin(), order.end());
      } else if (key < order.front().key) {  // a later index never wins a tie
        std::pop_heap(order.begin(), order.end());
        order.back() = Ranked{key, i};
        std::push_heap(order.begin(), order.end());
      }
    }
  } else {
    order.resize(n);
    for (size_t i = 0; i < n; ++i) order[i] = Ranked{order_key(distances[i]), i};
    if (keep < n) {
      std::nth_element(order.begin(), order.begin() + static_cast<ptrdiff_t>(keep), order.end());
      order.resize(keep);
    }
  }
  std::sort(order.begin(), order.end());
  return order;
}

std::vector<BruteForceHit> rank(const std::vector<float>& distances, std::span<const int64_t> node_ids, int64_t k,
                                DistanceMetric metric) {
  const size_t n = distances.size();
  const size_t keep = k < 0 ? n : std::min<uint64_t>(n, static_cast<uint64_t>(k));
  std::vector<BruteForceHit> hits;
  if (keep == 0) return hits;
  hits.reserve(keep);
  for (const Ranked& r : select_first(distances, keep)) {
    const float d = distances[r.index];
    hits.push_back(BruteForceHit{node_ids[r.index], d, similarity_from_distance(metric, d)});
  }
  return hits;
}

// Distances of rows [begin, end), handed to the kernels in chunks of row pointers.
template <typename RowAt>
void fill_range(DistanceMetric metric, std::span<const float> query, size_t begin, size_t end, const RowAt& row_at,
                float* out) {
  constexpr size_t kChunk = 256;
  const float* rows[kChunk];
  const float query_squares = metric == DistanceMetric::Cosine ? cosine_query_squares(query.data(), query.size()) : 0.0f;
  for (size_t start = begin; start < end; start += kChunk) {
    const size_t len = std::min(kChunk, end - start);
    for (size_t i = 0; i < len; ++i) rows[i] = row_at(start + i);
    distances_to_query(metric, query.data(), query_squares, rows, len, query.size(), out + start);
  }
}

// A scan is split over threads only when each gets at least this many floats
// (16 MiB); below that, starting threads costs more than it saves.
constexpr uint64_t kFloatsPerThread = uint64_t{1} << 22;
constexpr unsigned kMaxThreads = 8;

// Each distance depends only on its own row, so the split changes no result.
// The threads live for this call only; the caller waits for all of them.
template <typename RowAt>
void fill_distances(DistanceMetric metric, std::span<const float> query, size_t count, const RowAt& row_at,
                    float* out) {
  const uint64_t floats = static_cast<uint64_t>(count) * std::max<size_t>(query.size(), 1);
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const unsigned threads =
      static_cast<unsigned>(std::min<uint64_t>({hw, kMaxThreads, floats / kFloatsPerThread, count}));
  if (threads <= 1) {
    fill_range(metric, query, 0, count, row_at, out);
    return;
  }
  const size_t per = (count + threads - 1) / threads;
  run_parts(threads, [&](size_t t) {
    fill_range(metric, query, std::min(count, per * t), std::min(count, per * (t + 1)), row_at, out);
  });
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
  std::vector<float> distances(vectors.size());
  fill_distances(metric, query, vectors.size(), [&](size_t i) { return vectors[i].data(); }, distances.data());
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
  std::vector<float> distances(rows);
  fill_distances(metric, query, rows, [&](size_t i) { return matrix.data() + i * dimensions; }, distances.data());
  return rank(distances, node_ids, k, metric);
}

}  // namespace morvid
