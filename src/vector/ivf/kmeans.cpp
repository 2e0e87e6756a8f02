#include "vector/ivf/kmeans.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace morvid {
namespace {

// Vectors per piece at least: enough work to pay for handing it to a thread.
constexpr size_t kParallelGrain = 64;

// Pointers to the k centroid rows, for the batched distance kernel.
std::vector<const float*> row_pointers(std::span<const float> rows, size_t count, size_t dims) {
  std::vector<const float*> out(count);
  for (size_t c = 0; c < count; ++c) out[c] = rows.data() + c * dims;
  return out;
}

// The nearest of k centroids: the best distance starts at +inf and only a
// strictly smaller one replaces it, so the lowest index wins ties and NaN
// never wins. `scratch` holds k floats.
inline uint32_t nearest(const float* v, const std::vector<const float*>& centroids, size_t dims,
                        DistanceMetric metric, float* scratch, float& best) {
  const size_t k = centroids.size();
  distances_to_query(metric, v, centroids.data(), k, dims, scratch);
  best = std::numeric_limits<float>::infinity();
  uint32_t chosen = 0;
  for (size_t c = 0; c < k; ++c) {
    if (scratch[c] < best) {
      best = scratch[c];
      chosen = static_cast<uint32_t>(c);
    }
  }
  return chosen;
}

// Assigns vectors [begin, end) to their nearest centroids and adds their
// distances to `inertia` in order.
float assign_range(std::span<const float> data, size_t begin, size_t end, size_t dims,
                   const std::vector<const float*>& centroids, std::span<uint32_t> assignments, DistanceMetric metric,
                   float inertia) {
  std::vector<float> scratch(centroids.size());
  for (size_t i = begin; i < end; ++i) {
    float best;
    assignments[i] = nearest(data.data() + i * dims, centroids, dims, metric, scratch.data(), best);
    inertia += best;
  }
  return inertia;
}

ClusterSums zeroed_sums(size_t k, size_t dims, bool weighted) {
  return ClusterSums{std::vector<float>(k * dims, 0.0f), std::vector<uint32_t>(k, 0),
                     std::vector<float>(weighted ? k * dims : 0, 0.0f)};
}

// Folds vectors [begin, end) into the sums and counts of their clusters, and
// into the weighted sums when `centroids` are given.
void accumulate_range(std::span<const float> data, size_t begin, size_t end, size_t dims,
                      std::span<const uint32_t> assignments, std::span<const float> centroids, ClusterSums& out) {
  const bool weighted = !centroids.empty();
  for (size_t i = begin; i < end; ++i) {
    const size_t c = assignments[i];
    const float* v = data.data() + i * dims;
    float* row = out.sums.data() + c * dims;
    for (size_t j = 0; j < dims; ++j) row[j] += v[j];
    ++out.counts[c];
    if (weighted) {
      const float w = dot_product(v, centroids.data() + c * dims, dims);
      if (!(w > 0.0f)) continue;  // a member on the far side (or NaN) steers nothing
      float* wrow = out.weighted.data() + c * dims;
      for (size_t j = 0; j < dims; ++j) wrow[j] += w * v[j];
    }
  }
}

std::vector<uint32_t> member_counts(std::span<const uint32_t> assignments, size_t k) {
  std::vector<uint32_t> counts(k, 0);
  for (uint32_t a : assignments) ++counts[a];
  return counts;
}

// Gives all (unit) centroids one common length, the mean projection of the
// vectors on their centroid's direction: the length that makes the residuals
// (vector minus centroid, which IVF-PQ codes) smallest in total, while a
// common length leaves every inner-product ranking of the centroids, and so
// the lists, as they are. Nothing changes when that length is not positive.
void scale_to_mean_projection(std::span<const float> data, size_t n, size_t dims,
                              std::span<const uint32_t> assignments, std::span<float> centroids) {
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    sum += dot_product(data.data() + i * dims, centroids.data() + size_t{assignments[i]} * dims, dims);
  }
  const float length = n == 0 ? 0.0f : static_cast<float>(sum / static_cast<double>(n));
  if (!(length > 0.0f)) return;
  for (float& v : centroids) v *= length;
}

// Whether row / count is finite and long enough for normalize_vector to
// scale it to unit length.
bool has_direction(const float* row, size_t dims, float count) {
  double squares = 0.0;
  for (size_t j = 0; j < dims; ++j) {
    const double v = static_cast<double>(row[j] / count);
    squares += v * v;
  }
  return std::isfinite(squares) && std::sqrt(squares) > 1e-10;
}

}  // namespace

std::mt19937_64 seeded_generator(std::optional<uint64_t> seed) {
  uint32_t words[8];
  if (seed) {
    uint64_t x = *seed;
    for (int i = 0; i < 8; i += 2) {  // splitmix64 expansion
      x += 0x9E3779B97F4A7C15ull;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      words[i] = static_cast<uint32_t>(z);
      words[i + 1] = static_cast<uint32_t>(z >> 32);
    }
  } else {
    std::random_device os;
    for (uint32_t& w : words) w = os();
  }
  std::seed_seq seq(std::begin(words), std::end(words));
  return std::mt19937_64(seq);
}

size_t kmeanspp_draw(std::span<const float> weights, float total, std::mt19937_64& gen) {
  const uint32_t u = static_cast<uint32_t>(gen() >> 32);
  const float r = static_cast<float>(u >> 8) * 0x1p-24f;
  float target = r * total;
  for (size_t j = 0; j < weights.size(); ++j) {
    target -= weights[j];
    if (target <= 0.0f) return j;
  }
  return 0;
}

std::string KMeansError::message() const {
  switch (kind) {
    case Kind::NotEnoughVectors:
      return "Not enough vectors: " + std::to_string(first) + " < " + std::to_string(second) + " clusters";
    case Kind::DimensionMismatch:
      return "Dimension mismatch: expected " + std::to_string(first) + ", got " + std::to_string(second);
    case Kind::NoClusters: return "Number of clusters must be at least 1";
    case Kind::Cancelled: return "Training cancelled";
  }
  return {};
}

std::optional<std::vector<float>> kmeans_plus_plus_init(std::span<const float> data, size_t n, size_t dims, size_t k,
                                                        DistanceMetric metric, std::optional<uint64_t> seed,
                                                        const StopCheck& should_stop) {
  std::vector<float> centroids(k * dims);
  std::mt19937_64 gen = seeded_generator(seed);
  const size_t first = std::uniform_int_distribution<uint64_t>(0, n - 1)(gen);
  std::copy_n(data.data() + first * dims, dims, centroids.data());

  const std::vector<const float*> rows = row_pointers(data, n, dims);
  std::vector<float> weights(n, std::numeric_limits<float>::infinity());
  std::vector<float> distances(n);
  for (size_t c = 1; c < k; ++c) {
    if (stop_requested(should_stop)) return std::nullopt;
    // Only the newest centroid is measured; the weights carry the minimum
    // over the earlier ones.
    distances_to_query(metric, centroids.data() + (c - 1) * dims, rows.data(), n, dims, distances.data());
    float total = 0.0f;
    for (size_t j = 0; j < n; ++j) {
      lower_weight(weights[j], distances[j] * distances[j]);
      total += weights[j];
    }
    const size_t chosen = kmeanspp_draw(weights, total, gen);
    std::copy_n(data.data() + chosen * dims, dims, centroids.data() + c * dims);
  }
  return centroids;
}

float kmeans_assign_serial(std::span<const float> data, size_t n, size_t dims, std::span<const float> centroids,
                           size_t k, std::span<uint32_t> assignments, DistanceMetric metric) {
  return assign_range(data, 0, n, dims, row_pointers(centroids, k, dims), assignments, metric, 0.0f);
}

float kmeans_assign_parallel(std::span<const float> data, size_t n, size_t dims, std::span<const float> centroids,
                             size_t k, std::span<uint32_t> assignments, DistanceMetric metric) {
  const std::vector<const float*> rows = row_pointers(centroids, k, dims);
  // The pool halves the range recursively; each piece sums its own vectors'
  // distances in order, and the halves' sums are added as they join.
  return tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, n, kParallelGrain), 0.0f,
      [&](const tbb::blocked_range<size_t>& range, float inertia) {
        return assign_range(data, range.begin(), range.end(), dims, rows, assignments, metric, inertia);
      },
      [](float left, float right) { return left + right; });
}

ClusterSums kmeans_accumulate_serial(std::span<const float> data, size_t n, size_t dims,
                                     std::span<const uint32_t> assignments, size_t k,
                                     std::span<const float> centroids) {
  ClusterSums out = zeroed_sums(k, dims, !centroids.empty());
  accumulate_range(data, 0, n, dims, assignments, centroids, out);
  return out;
}

void merge_cluster_sums(ClusterSums& into, const ClusterSums& from) {
  for (size_t i = 0; i < into.sums.size(); ++i) into.sums[i] += from.sums[i];
  for (size_t i = 0; i < into.counts.size(); ++i) into.counts[i] += from.counts[i];
  for (size_t i = 0; i < into.weighted.size(); ++i) into.weighted[i] += from.weighted[i];
}

namespace {

// One piece's accumulator: starts zeroed, folds its vectors in, absorbs the
// piece it was split from when the two join.
struct AccumulateBody {
  std::span<const float> data;
  size_t dims;
  std::span<const uint32_t> assignments;
  std::span<const float> centroids;
  ClusterSums sums;

  AccumulateBody(std::span<const float> d, size_t dm, std::span<const uint32_t> a, size_t k,
                 std::span<const float> c)
      : data(d), dims(dm), assignments(a), centroids(c), sums(zeroed_sums(k, dm, !c.empty())) {}
  AccumulateBody(AccumulateBody& other, tbb::split)
      : AccumulateBody(other.data, other.dims, other.assignments, other.sums.counts.size(), other.centroids) {}

  void operator()(const tbb::blocked_range<size_t>& range) {
    accumulate_range(data, range.begin(), range.end(), dims, assignments, centroids, sums);
  }
  void join(const AccumulateBody& right) { merge_cluster_sums(sums, right.sums); }
};

}  // namespace

ClusterSums kmeans_accumulate_parallel(std::span<const float> data, size_t n, size_t dims,
                                       std::span<const uint32_t> assignments, size_t k,
                                       std::span<const float> centroids) {
  AccumulateBody body(data, dims, assignments, k, centroids);
  tbb::parallel_reduce(tbb::blocked_range<size_t>(0, n, kParallelGrain), body);
  return std::move(body.sums);
}

bool kmeans_keeps_unit_centroids(DistanceMetric metric) { return metric != DistanceMetric::Euclidean; }

bool kmeans_weights_by_projection(DistanceMetric metric) { return metric != DistanceMetric::Euclidean; }

void kmeans_reseed_empty_clusters(std::span<const float> data, size_t n, size_t dims,
                                  std::span<const uint32_t> assignments, std::span<const uint32_t> counts,
                                  std::span<float> centroids, DistanceMetric metric) {
  const size_t k = counts.size();
  if (std::find(counts.begin(), counts.end(), 0u) == counts.end()) return;
  const DistanceFn distance = distance_function(metric);
  // Members each cluster is reckoned to keep: a split halves its donor, and a
  // re-seeded cluster is never a donor in the same pass.
  std::vector<uint64_t> remaining(counts.begin(), counts.end());
  std::vector<size_t> taken;
  for (size_t empty = 0; empty < k; ++empty) {
    if (counts[empty] != 0) continue;
    while (true) {
      const size_t donor = static_cast<size_t>(std::max_element(remaining.begin(), remaining.end()) - remaining.begin());
      if (remaining[donor] < 2) return;  // nothing left to split
      const float* centre = centroids.data() + donor * dims;
      // The donor's member farthest from its centroid (the lowest index on
      // ties, NaN never), not one an earlier empty cluster took.
      size_t chosen = n;
      float farthest = -std::numeric_limits<float>::infinity();
      for (size_t i = 0; i < n; ++i) {
        if (assignments[i] != donor || std::find(taken.begin(), taken.end(), i) != taken.end()) continue;
        const float d = distance(data.data() + i * dims, centre, dims);
        if (d > farthest) {
          farthest = d;
          chosen = i;
        }
      }
      if (chosen == n) {
        remaining[donor] = 0;  // every member already taken
        continue;
      }
      std::span<float> centroid = centroids.subspan(empty * dims, dims);
      std::copy_n(data.data() + chosen * dims, dims, centroid.data());
      if (kmeans_keeps_unit_centroids(metric)) normalize_vector(centroid);
      taken.push_back(chosen);
      remaining[donor] -= remaining[donor] / 2;
      remaining[empty] = 0;
      break;
    }
  }
}

void kmeans_mend_empty_clusters(std::span<const float> data, size_t n, size_t dims,
                                std::span<const uint32_t> assignments, std::span<float> centroids, size_t k,
                                DistanceMetric metric, const std::function<void()>& assign) {
  // The last update can leave a cluster without members (its vectors moved to
  // centroids that moved closer).
  std::vector<uint32_t> counts = member_counts(assignments, k);
  size_t empty = std::count(counts.begin(), counts.end(), 0u);
  while (empty > 0) {
    kmeans_reseed_empty_clusters(data, n, dims, assignments, counts, centroids, metric);
    assign();
    counts = member_counts(assignments, k);
    const size_t now = std::count(counts.begin(), counts.end(), 0u);
    if (now >= empty) break;
    empty = now;
  }
}

std::expected<KMeansResult, KMeansError> kmeans(std::span<const float> data, size_t n, size_t dims,
                                                const KMeansConfig& config, DistanceMetric metric) {
  using Kind = KMeansError::Kind;
  const size_t k = config.k;
  if (n < k) return std::unexpected(KMeansError{Kind::NotEnoughVectors, n, k});
  size_t expected = 0;
  if (__builtin_mul_overflow(n, dims, &expected) || expected != data.size()) {
    return std::unexpected(KMeansError{Kind::DimensionMismatch, n * dims, data.size()});
  }
  if (k == 0) return std::unexpected(KMeansError{Kind::NoClusters, 0, 0});

  const bool parallel = n >= kKMeansParallelThreshold;
  const bool unit_centroids = kmeans_keeps_unit_centroids(metric);
  const bool by_projection = kmeans_weights_by_projection(metric);
  auto assign = parallel ? kmeans_assign_parallel : kmeans_assign_serial;
  auto accumulate = parallel ? kmeans_accumulate_parallel : kmeans_accumulate_serial;

  const KMeansError cancelled{Kind::Cancelled, 0, 0};
  KMeansResult result;
  std::optional<std::vector<float>> seeds =
      kmeans_plus_plus_init(data, n, dims, k, metric, config.seed, config.should_stop);
  if (!seeds) return std::unexpected(cancelled);
  result.centroids = std::move(*seeds);
  result.assignments.assign(n, 0);
  float previous = std::numeric_limits<float>::infinity();
  while (result.iterations < config.max_iterations) {
    if (stop_requested(config.should_stop)) return std::unexpected(cancelled);
    const float current = assign(data, n, dims, result.centroids, k, result.assignments, metric);
    ++result.iterations;
    // max(current, 1) is 1 for a NaN inertia; a NaN ratio never passes.
    const float scale = current > 1.0f ? current : 1.0f;
    if (config.tolerance > std::fabs(previous - current) / scale) {
      result.converged = true;
      break;
    }
    const ClusterSums sums = accumulate(data, n, dims, result.assignments, k,
                                        by_projection ? std::span<const float>(result.centroids)
                                                      : std::span<const float>());
    for (size_t c = 0; c < k; ++c) {
      if (sums.counts[c] == 0) continue;  // re-seeded below
      const float count = static_cast<float>(sums.counts[c]);
      std::span<float> centroid(result.centroids.data() + c * dims, dims);
      // The weighted sum, unless it has no direction to give (no member on
      // the centroid's side, or a length that does not scale to one): then
      // the plain mean's direction.
      const float* row = sums.sums.data() + c * dims;
      if (by_projection && has_direction(sums.weighted.data() + c * dims, dims, count)) {
        row = sums.weighted.data() + c * dims;
      }
      for (size_t j = 0; j < dims; ++j) centroid[j] = row[j] / count;
      if (unit_centroids) normalize_vector(centroid);
    }
    kmeans_reseed_empty_clusters(data, n, dims, result.assignments, sums.counts, result.centroids, metric);
    previous = current;
  }
  auto assign_all = [&] { result.inertia = assign(data, n, dims, result.centroids, k, result.assignments, metric); };
  assign_all();
  // No refinement asked for (0 iterations): the seeds stay.
  if (config.max_iterations > 0) {
    kmeans_mend_empty_clusters(data, n, dims, result.assignments, result.centroids, k, metric, assign_all);
  }
  if (unit_centroids && config.max_iterations > 0) {
    scale_to_mean_projection(data, n, dims, result.assignments, result.centroids);
  }
  return result;
}

}  // namespace morvid
