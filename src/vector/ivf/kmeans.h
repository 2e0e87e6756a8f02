// k-means clustering of a flat row-major array of vectors: k-means++ seeding,
// then rounds of assignment and centroid update (each empty cluster re-seeded
// from the largest one) until the relative change of the inertia falls below
// a tolerance or the iterations run out.
//
// From kParallelThreshold vectors on, the assignment and update steps run on
// the data-parallel pool (oneTBB; its threads start at the first parallel
// step, never at import, and sleep between uses). Seeding is always serial, so a seeded run on the
// serial path is fully repeatable; on the parallel path only the order of
// floating-point additions may vary between runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/vectors/distance.h"

namespace morvid {

inline constexpr size_t kKMeansParallelThreshold = 2000;

// Asked between the rounds of a training, on the calling thread only (never
// from the pool's threads); true stops the training, which then changes
// nothing. How long a training runs is up to its data and settings, some of
// which come from stored bytes, so its caller must be able to stop it.
using StopCheck = std::function<bool()>;

inline bool stop_requested(const StopCheck& should_stop) { return should_stop && should_stop(); }

struct KMeansConfig {
  std::optional<uint64_t> seed;  // unset: seeded from the operating system
  size_t k = 0;
  size_t max_iterations = 25;
  float tolerance = 1e-4f;
  StopCheck should_stop;  // unset: runs to the end
};

struct KMeansResult {
  std::vector<float> centroids;       // k x dims, row-major
  std::vector<uint32_t> assignments;  // one cluster per input vector
  size_t iterations = 0;              // assignment passes inside the refinement loop
  float inertia = 0;                  // sum of each vector's distance to its centroid
  bool converged = false;             // stopped on the tolerance test
};

struct KMeansError {
  enum class Kind : uint8_t { NotEnoughVectors, DimensionMismatch, NoClusters, Cancelled };
  Kind kind = Kind::NotEnoughVectors;
  uint64_t first = 0;   // n, or the expected float count
  uint64_t second = 0;  // k, or the float count given

  // "Not enough vectors: {n} < {k} clusters", "Dimension mismatch: expected
  // {}, got {}", "Number of clusters must be at least 1", "Training
  // cancelled".
  std::string message() const;
};

// Clusters n vectors of dims floats (data holds exactly n x dims) into
// config.k clusters under the metric's distance function. Vectors are used as
// given; nothing is normalised.
std::expected<KMeansResult, KMeansError> kmeans(std::span<const float> data, size_t n, size_t dims,
                                                const KMeansConfig& config, DistanceMetric metric);

// k-means++: the first centroid uniformly at random, each further one with
// probability proportional to the squared distance to the nearest centroid
// chosen so far. Returns k x dims floats, or nothing when `should_stop`
// (asked before each further centroid) says so. Requires 1 <= k and 1 <= n.
std::optional<std::vector<float>> kmeans_plus_plus_init(std::span<const float> data, size_t n, size_t dims, size_t k,
                                                        DistanceMetric metric, std::optional<uint64_t> seed,
                                                        const StopCheck& should_stop = {});

// The random generator of the seeding (32 bytes of seed): expanded
// deterministically from `seed`, or drawn from the operating system.
std::mt19937_64 seeded_generator(std::optional<uint64_t> seed);

// One k-means++ step over the current weights: the weight of a vector becomes
// the smaller of it and `candidate` (a NaN candidate changes nothing, a NaN
// weight is replaced)...
inline void lower_weight(float& weight, float candidate) {
  if (!(candidate != candidate) && (weight != weight || candidate < weight)) weight = candidate;
}
// ...and the next seed is drawn with probability proportional to the weights
// (which sum to `total`): r in [0, 1) with 24 random bits, target r x total,
// the first vector at which the running subtraction reaches zero; vector 0
// when rounding (or NaN) lets the walk run off the end.
size_t kmeanspp_draw(std::span<const float> weights, float total, std::mt19937_64& gen);

// Writes the nearest centroid of every vector into `assignments` (the lowest
// index wins ties, NaN never wins; all-NaN goes to 0) and returns the summed
// distances. The parallel form gives the same assignments; its sum may differ
// in the last bits.
float kmeans_assign_serial(std::span<const float> data, size_t n, size_t dims, std::span<const float> centroids,
                           size_t k, std::span<uint32_t> assignments, DistanceMetric metric);
float kmeans_assign_parallel(std::span<const float> data, size_t n, size_t dims, std::span<const float> centroids,
                             size_t k, std::span<uint32_t> assignments, DistanceMetric metric);

// Under an inner-product metric (dot product, cosine) every updated centroid
// is scaled to unit length: a centroid's length weighs all its inner products,
// so mean centroids of unequal lengths would draw most vectors to the longest
// ones and leave others empty, and the lists would follow the vectors' lengths
// instead of their directions. The result's centroids then share one length,
// the mean projection of the vectors on their centroid (which keeps the lists
// and makes the residuals smallest).
bool kmeans_keeps_unit_centroids(DistanceMetric metric);

// Gives each cluster without members (counts[c] == 0), in index order, a new
// centroid: the member of the largest cluster farthest from that cluster's
// centroid under the metric (unit length under an inner-product metric), so
// the next assignment splits the largest cluster and no cluster stays empty
// while there are vectors to split. Sizes are reckoned from `counts`, a
// donor's halved after each split; no member is taken twice. Nothing random:
// the same assignments and centroids give the same centroids.
void kmeans_reseed_empty_clusters(std::span<const float> data, size_t n, size_t dims,
                                  std::span<const uint32_t> assignments, std::span<const uint32_t> counts,
                                  std::span<float> centroids, DistanceMetric metric);

// After the last update: re-seeds (as above) the clusters the last assignment
// left without members and assigns again, while that lowers their count, so
// that every cluster keeps a member as far as the vectors allow. `assign`
// writes the nearest of the k centroids, as they stand, of every vector into
// `assignments`, which holds the last assignment on entry and on return.
void kmeans_mend_empty_clusters(std::span<const float> data, size_t n, size_t dims,
                                std::span<const uint32_t> assignments, std::span<float> centroids, size_t k,
                                DistanceMetric metric, const std::function<void()>& assign);

// Under an inner-product metric (dot product, cosine) a list's centroid is
// the direction that carries the most of its members' squared inner
// products, found one step at a time: the members' sum with each member
// weighted by its (non-negative) inner product with the current centroid. A
// search ranks a list's vectors by their inner products with the query, so
// the members close to the list's direction, and under the dot product the
// long ones, which make most of the results, steer it more than the others
// (a plain sum weighs a vector by its length once, this by its length twice
// and by its closeness).
bool kmeans_weights_by_projection(DistanceMetric metric);

// Per-cluster coordinate sums (k x dims) and member counts; with projection
// weights, also the sums of each member times its inner product with its
// current centroid.
struct ClusterSums {
  std::vector<float> sums;
  std::vector<uint32_t> counts;
  std::vector<float> weighted;  // empty without projection weights
};
// `centroids` empty: plain sums only; else the k current centroids, and the
// weighted sums are formed too.
ClusterSums kmeans_accumulate_serial(std::span<const float> data, size_t n, size_t dims,
                                     std::span<const uint32_t> assignments, size_t k,
                                     std::span<const float> centroids = {});
ClusterSums kmeans_accumulate_parallel(std::span<const float> data, size_t n, size_t dims,
                                       std::span<const uint32_t> assignments, size_t k,
                                       std::span<const float> centroids = {});
// Element-wise: into += from.
void merge_cluster_sums(ClusterSums& into, const ClusterSums& from);

}  // namespace morvid
