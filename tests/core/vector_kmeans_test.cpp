#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <span>
#include <tuple>
#include <vector>

#include "vector/ivf/kmeans.h"

namespace morvid {
namespace {

std::vector<float> random_data(size_t n, size_t dims, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::vector<float> out(n * dims);
  for (float& v : out) v = normal(gen);
  return out;
}

KMeansConfig config(size_t k, std::optional<uint64_t> seed = 7, size_t iterations = 25) {
  KMeansConfig c;
  c.seed = seed;
  c.k = k;
  c.max_iterations = iterations;
  return c;
}

TEST(KMeans, RefusesBadShapes) {
  const std::vector<float> data(11);
  auto few = kmeans(std::vector<float>(12), 3, 4, config(4), DistanceMetric::Euclidean);
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().message(), "Not enough vectors: 3 < 4 clusters");
  auto short_data = kmeans(data, 3, 4, config(2), DistanceMetric::Euclidean);
  ASSERT_FALSE(short_data);
  EXPECT_EQ(short_data.error().message(), "Dimension mismatch: expected 12, got 11");
  auto none = kmeans(std::vector<float>(12), 3, 4, config(0), DistanceMetric::Euclidean);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Number of clusters must be at least 1");
}

TEST(KMeans, SeparatesTwoBlobs) {
  // Four points near the origin and four near (10, 10).
  const std::vector<float> data = {0, 0, 0, 1, 1, 0, 1, 1, 10, 10, 10, 11, 11, 10, 11, 11};
  for (uint64_t seed = 0; seed < 20; ++seed) {
    auto r = kmeans(data, 8, 2, config(2, seed), DistanceMetric::Euclidean);
    ASSERT_TRUE(r);
    const uint32_t a = r->assignments[0];
    EXPECT_EQ(r->assignments, (std::vector<uint32_t>{a, a, a, a, 1 - a, 1 - a, 1 - a, 1 - a}));
    EXPECT_FLOAT_EQ(r->centroids[a * 2], 0.5f);
    EXPECT_FLOAT_EQ(r->centroids[(1 - a) * 2 + 1], 10.5f);
    EXPECT_TRUE(r->converged);
    EXPECT_GE(r->iterations, 2u);
  }
}

TEST(KMeans, IdenticalVectorsAndNoIterations) {
  const std::vector<float> same(5 * 3, 2.0f);
  auto r = kmeans(same, 5, 3, config(3), DistanceMetric::Euclidean);
  ASSERT_TRUE(r);
  // Every weight is zero after the first centroid: vector 0 is chosen again,
  // and the lowest index wins every tie.
  EXPECT_EQ(r->assignments, std::vector<uint32_t>(5, 0));
  EXPECT_EQ(r->centroids, std::vector<float>(9, 2.0f));

  const std::vector<float> data = random_data(50, 4, 1);
  auto seeded = kmeans(data, 50, 4, config(5, 3, 0), DistanceMetric::Cosine);
  ASSERT_TRUE(seeded);
  EXPECT_EQ(seeded->iterations, 0u);
  EXPECT_FALSE(seeded->converged);
  EXPECT_EQ(seeded->centroids, *kmeans_plus_plus_init(data, 50, 4, 5, DistanceMetric::Cosine, 3));
}

// A tolerance of 0 (what the indexes pass) never ends a run early, not even
// when the inertia stops changing at all; the result is the settled one.
TEST(KMeans, ZeroToleranceRunsEveryRound) {
  const std::vector<float> blobs = {0, 0, 0, 1, 1, 0, 1, 1, 10, 10, 10, 11, 11, 10, 11, 11};
  const std::vector<float> same(5 * 3, 2.0f);
  const std::vector<std::tuple<const std::vector<float>*, size_t, size_t, size_t>> cases = {
      {&blobs, 8, 2, 2}, {&same, 5, 3, 3}};
  for (const auto& [data, n, dims, k] : cases) {
    KMeansConfig c = config(k, 5, 9);
    c.tolerance = 0.0f;
    auto all = kmeans(*data, n, dims, c, DistanceMetric::Euclidean);
    auto settled = kmeans(*data, n, dims, config(k, 5, 9), DistanceMetric::Euclidean);
    ASSERT_TRUE(all && settled);
    EXPECT_EQ(all->iterations, 9u);
    EXPECT_FALSE(all->converged);
    EXPECT_TRUE(settled->converged);
    EXPECT_EQ(all->assignments, settled->assignments);
    EXPECT_EQ(all->centroids, settled->centroids);
  }
}

// Directions at random, lengths from 0.2 to 3: under an inner-product
// metric, mean centroids of such vectors drew them by length and left
// clusters empty.
std::vector<float> varying_lengths(size_t n, size_t dims, uint32_t seed, bool unit = false) {
  std::vector<float> out = random_data(n, dims, seed);
  std::mt19937 gen(seed + 1);
  std::uniform_real_distribution<float> length(0.2f, 3.0f);
  for (size_t i = 0; i < n; ++i) {
    std::span<float> row(out.data() + i * dims, dims);
    normalize_vector(row);
    if (!unit) {
      const float l = length(gen);
      for (float& v : row) v *= l;
    }
  }
  return out;
}

TEST(KMeans, SeededSerialRunsRepeat) {
  for (DistanceMetric metric : {DistanceMetric::Euclidean, DistanceMetric::DotProduct}) {
    const std::vector<float> data = varying_lengths(1999, 8, 2);
    auto a = kmeans(data, 1999, 8, config(40, 42), metric);
    auto b = kmeans(data, 1999, 8, config(40, 42), metric);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->centroids, b->centroids);
    EXPECT_EQ(a->assignments, b->assignments);
    EXPECT_EQ(a->inertia, b->inertia);
    auto c = kmeans(data, 1999, 8, config(40, 43), metric);
    ASSERT_TRUE(c);
    EXPECT_NE(a->centroids, c->centroids);
  }
}

class KMeansByMetric : public testing::TestWithParam<std::tuple<DistanceMetric, size_t>> {};

// Every cluster ends with members, on the serial and the parallel path, and
// an inner-product metric's centroids share one length.
TEST_P(KMeansByMetric, NoClusterStaysEmpty) {
  const auto [metric, n] = GetParam();
  const size_t dims = 4, k = n / 10;
  const std::vector<float> data = varying_lengths(n, dims, 5, metric == DistanceMetric::Cosine);
  for (uint64_t seed = 0; seed < 4; ++seed) {
    auto r = kmeans(data, n, dims, config(k, seed), metric);
    ASSERT_TRUE(r);
    std::vector<uint32_t> members(k, 0);
    for (uint32_t a : r->assignments) ++members[a];
    EXPECT_EQ(std::count(members.begin(), members.end(), 0u), 0) << "seed " << seed;
    std::vector<float> lengths(k);
    for (size_t c = 0; c < k; ++c) {
      for (size_t j = 0; j < dims; ++j) lengths[c] += r->centroids[c * dims + j] * r->centroids[c * dims + j];
      lengths[c] = std::sqrt(lengths[c]);
    }
    const auto [shortest, longest] = std::minmax_element(lengths.begin(), lengths.end());
    if (metric != DistanceMetric::Euclidean) {
      EXPECT_GT(*shortest, 0.0f);
      EXPECT_NEAR(*longest / *shortest, 1.0f, 1e-5f);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Metrics, KMeansByMetric,
                         testing::Combine(testing::Values(DistanceMetric::Cosine, DistanceMetric::Euclidean,
                                                          DistanceMetric::DotProduct),
                                          testing::Values(size_t{300}, size_t{3000})));

TEST(KMeans, EmptyClustersSplitTheLargest) {
  // Cluster 1 holds five points on a line, cluster 0 one point, cluster 2 and
  // 3 none: both take members of cluster 1, the two farthest from its centroid.
  const std::vector<float> data = {0, 0, 10, 0, 11, 0, 12, 0, 13, 0, 16, 0};
  const std::vector<uint32_t> assignments = {0, 1, 1, 1, 1, 1};
  const std::vector<uint32_t> counts = {1, 5, 0, 0};
  std::vector<float> centroids = {0, 0, 12.4f, 0, -1, -1, -2, -2};
  kmeans_reseed_empty_clusters(data, 6, 2, assignments, counts, centroids, DistanceMetric::Euclidean);
  EXPECT_EQ(centroids, (std::vector<float>{0, 0, 12.4f, 0, 16, 0, 10, 0}));

  // Nothing to split: a cluster of one member gives none away.
  std::vector<float> single = {0, 0, 10, 0, 5, 5};
  kmeans_reseed_empty_clusters(std::span(data).first(4), 2, 2, assignments, std::vector<uint32_t>{1, 1, 0}, single,
                               DistanceMetric::Euclidean);
  EXPECT_EQ(single, (std::vector<float>{0, 0, 10, 0, 5, 5}));
}

TEST(KMeans, ParallelStepsMatchSerialOnes) {
  const size_t n = 5000, dims = 16, k = 37;
  const std::vector<float> data = random_data(n, dims, 3);
  const std::vector<float> centroids = *kmeans_plus_plus_init(data, n, dims, k, DistanceMetric::DotProduct, 1);
  std::vector<uint32_t> serial(n), parallel(n);
  const float is = kmeans_assign_serial(data, n, dims, centroids, k, serial, DistanceMetric::DotProduct);
  const float ip = kmeans_assign_parallel(data, n, dims, centroids, k, parallel, DistanceMetric::DotProduct);
  EXPECT_EQ(serial, parallel);
  EXPECT_NEAR(is, ip, std::fabs(is) * 1e-4);
  const ClusterSums s = kmeans_accumulate_serial(data, n, dims, serial, k);
  const ClusterSums p = kmeans_accumulate_parallel(data, n, dims, serial, k);
  EXPECT_EQ(s.counts, p.counts);
  for (size_t i = 0; i < s.sums.size(); ++i) EXPECT_NEAR(s.sums[i], p.sums[i], 1e-3);

  // A whole run on the parallel path still finds the nearest centroid of
  // every vector.
  auto r = kmeans(data, n, dims, config(k, std::nullopt), DistanceMetric::Euclidean);
  ASSERT_TRUE(r);
  std::vector<uint32_t> check(n);
  kmeans_assign_serial(data, n, dims, r->centroids, k, check, DistanceMetric::Euclidean);
  EXPECT_EQ(check, r->assignments);
}

// Under an inner-product metric a search ranks a list's vectors by their
// inner products with the query: a list's direction must carry the most of
// its members' squared inner products (the main axis of their scatter),
// which the long members steer. A few long vectors near 10 degrees and many
// short ones near 70: their mean points at about 37 degrees, the main axis at
// about 13. (The cosine index normalises its vectors before k-means; the rule
// does not depend on that.)
TEST(KMeans, InnerProductCentroidFollowsTheMainAxis) {
  std::vector<float> group;
  for (int i = 0; i < 4; ++i) {
    const double a = (8.0 + i) * std::numbers::pi / 180.0;
    group.insert(group.end(), {static_cast<float>(3 * std::cos(a)), static_cast<float>(3 * std::sin(a))});
  }
  for (int i = 0; i < 20; ++i) {
    const double a = (60.0 + i) * std::numbers::pi / 180.0;
    group.insert(group.end(), {static_cast<float>(0.5 * std::cos(a)), static_cast<float>(0.5 * std::sin(a))});
  }
  // The main axis of the 2 x 2 scatter matrix, in closed form.
  double xx = 0, xy = 0, yy = 0;
  for (size_t i = 0; i < group.size(); i += 2) {
    xx += group[i] * group[i];
    xy += group[i] * group[i + 1];
    yy += group[i + 1] * group[i + 1];
  }
  const double axis = 0.5 * std::atan2(2 * xy, xx - yy);
  // Both paths: the group alone, and repeated past the parallel threshold.
  for (size_t copies : {size_t{1}, size_t{100}}) {
    std::vector<float> data;
    for (size_t c = 0; c < copies; ++c) data.insert(data.end(), group.begin(), group.end());
    const size_t n = data.size() / 2;
    for (DistanceMetric metric : {DistanceMetric::DotProduct, DistanceMetric::Cosine}) {
      for (uint64_t seed = 0; seed < 3; ++seed) {
        auto r = kmeans(data, n, 2, config(1, seed), metric);
        ASSERT_TRUE(r);
        const double angle = std::atan2(r->centroids[1], r->centroids[0]);
        EXPECT_NEAR(angle * 180.0 / std::numbers::pi, axis * 180.0 / std::numbers::pi, 0.5)
            << copies << " copies, seed " << seed << ", metric " << distance_metric_name(metric);
      }
    }
  }
}

TEST(KMeans, NaNNeverWins) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> centroids = {nan, nan, 1, 1};
  const std::vector<float> data = {1, 1, nan, 0};
  std::vector<uint32_t> out(2);
  const float inertia = kmeans_assign_serial(data, 2, 2, centroids, 2, out, DistanceMetric::Euclidean);
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 0}));  // all-NaN distances go to 0
  EXPECT_TRUE(std::isinf(inertia));
}

}  // namespace
}  // namespace morvid
