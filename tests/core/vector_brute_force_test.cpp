/*
 * Checks exhaustive nearest-vector search, in its row form (one span per row) and its matrix form
 * (one flat row-major array), under three metrics. Each hit holds the node id, a distance that
 * sorts ascending, and a third field: the cosine similarity, 1/(1+d) for Euclidean, or the raw dot
 * product. Ties keep input order and NaN distances go last. The random tests compare results
 * against a full stable sort built from distance_function and distance_before.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "vector/brute_force.h"

namespace morvid {
namespace {

struct Data {
  std::vector<std::vector<float>> rows;
  std::vector<int64_t> ids;
  // The spans point into rows, so the Data must outlive every search that uses them.
  std::vector<std::span<const float>> spans() const {
    std::vector<std::span<const float>> out;
    for (const auto& r : rows) out.emplace_back(r);
    return out;
  }
};

// A failed search is reported and yields an empty list, so the comparisons that follow still run.
std::vector<BruteForceHit> search(const Data& d, std::vector<float> query, int64_t k, DistanceMetric m) {
  auto spans = d.spans();
  auto r = brute_force_search(spans, d.ids, query, k, m);
  EXPECT_TRUE(r);
  return r ? *r : std::vector<BruteForceHit>{};
}

TEST(BruteForce, ThreeMetricsOnTheAxes) {
  // With query [1, 0], the cosine similarities are 1, 0 and -1, and the distances, one minus the
  // similarity, are 0, 1 and 2.
  const Data d{{{1, 0}, {0, 1}, {-1, 0}}, {10, 20, 30}};
  EXPECT_EQ(search(d, {1, 0}, 10, DistanceMetric::Cosine),
            (std::vector<BruteForceHit>{{10, 0, 1}, {20, 1, 0}, {30, 2, -1}}));
  EXPECT_EQ(search(d, {1, 0}, 2, DistanceMetric::Cosine), (std::vector<BruteForceHit>{{10, 0, 1}, {20, 1, 0}}));
  const float r2 = std::sqrt(2.0f);
  // A k of -1 returns every row. For [0, 1] the distance is √2 and the third field is 1/(1+√2).
  EXPECT_EQ(search(d, {1, 0}, -1, parse_distance_metric("l2")),
            (std::vector<BruteForceHit>{{10, 0, 1}, {20, r2, 1 / (1 + r2)}, {30, 2, 1 / 3.0f}}));
  auto dot = search(d, {1, 0}, 3, DistanceMetric::DotProduct);
  // The distance is the negated dot product, so the orthogonal row gives -0.0, which signbit
  // confirms.
  EXPECT_EQ(dot, (std::vector<BruteForceHit>{{10, -1, 1}, {20, -0.0f, 0}, {30, 1, -1}}));
  EXPECT_TRUE(std::signbit(dot[1].distance));
  // A k of 0 returns nothing. Empty data returns nothing for any query.
  EXPECT_TRUE(search(d, {1, 0}, 0, DistanceMetric::Cosine).empty());
  EXPECT_TRUE(search(Data{}, {5}, 10, DistanceMetric::Cosine).empty());
}

TEST(BruteForce, TiesKeepInputOrderAndNaNGoesLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Data d{{{nan, 1}, {1, 0}, {2, 0}, {1, 0}, {0, nan}, {-0.0f, 1}, {0, 1}}, {1, 2, 3, 4, 5, 6, 7}};
  std::vector<int64_t> order;
  for (const auto& h : search(d, {1, 0}, -1, DistanceMetric::DotProduct)) order.push_back(h.node_id);
  // -2 (3), -1 (2, 4 in input order), -0/0 (6, 7 tie), then the NaNs (1, 5).
  EXPECT_EQ(order, (std::vector<int64_t>{3, 2, 4, 6, 7, 1, 5}));
  order.clear();
  // Partial selection with k=4 must return exactly the first four of the full ranking, with 6
  // still ahead of 7.
  for (const auto& h : search(d, {1, 0}, 4, DistanceMetric::DotProduct)) order.push_back(h.node_id);
  EXPECT_EQ(order, (std::vector<int64_t>{3, 2, 4, 6}));
}

TEST(BruteForce, Errors) {
  // Two rows but one id gives CountMismatch. With two ids, the three-float row against the
  // two-float query gives VectorLengthMismatch.
  const Data d{{{1, 0}, {0, 1, 2}}, {1}};
  auto spans = d.spans();
  std::vector<float> q = {1, 0};
  EXPECT_EQ(brute_force_search(spans, d.ids, q, 5, DistanceMetric::Cosine).error(), BruteForceError::CountMismatch);
  const std::vector<int64_t> two = {1, 2};
  EXPECT_EQ(brute_force_search(spans, two, q, 5, DistanceMetric::Cosine).error(), BruteForceError::VectorLengthMismatch);
  EXPECT_EQ(brute_force_error_text(BruteForceError::CountMismatch), "vectors and node_ids must have same length");
  EXPECT_EQ(brute_force_error_text(BruteForceError::VectorLengthMismatch), "vector length mismatch");
  const std::vector<float> matrix = {1, 0, 0, 1};
  // Four floats with dims 2 make two rows for one id. With dims 4 they make one row, which matches
  // the one id but not the query's length of 2.
  EXPECT_EQ(brute_force_search_matrix(matrix, 2, d.ids, q, 1, DistanceMetric::Cosine).error(),
            BruteForceError::CountMismatch);
  EXPECT_EQ(brute_force_search_matrix(matrix, 4, d.ids, q, 1, DistanceMetric::Cosine).error(),
            BruteForceError::VectorLengthMismatch);
}

// Partial selection gives exactly the first k of a full stable sort, and the
// matrix form agrees with the row form.
TEST(BruteForce, SelectionMatchesAStableSort) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> coarse(-3, 3);  // few distinct values: many ties
  const size_t n = 2000, dims = 5;
  Data d;
  std::vector<float> matrix;
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> row(dims);
    for (float& x : row) x = static_cast<float>(coarse(rng));
    // Every 97th row gets a NaN, so NaN placement is also checked through partial selection.
    if (i % 97 == 0) row[2] = std::numeric_limits<float>::quiet_NaN();
    matrix.insert(matrix.end(), row.begin(), row.end());
    d.rows.push_back(row);
    // Ids are spaced by 3 and start at -100, so a hit's id cannot match its row index by chance.
    d.ids.push_back(static_cast<int64_t>(i) * 3 - 100);
  }
  const std::vector<float> query = {1, -1, 2, 0, 1};
  for (DistanceMetric m : {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::DotProduct}) {
    std::vector<size_t> idx(n);
    std::iota(idx.begin(), idx.end(), 0);
    std::vector<float> dist(n);
    for (size_t i = 0; i < n; ++i) dist[i] = distance_function(m)(query.data(), d.rows[i].data(), dims);
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return distance_before(dist[a], dist[b]); });
    // The k values run from one up past n. A k of 5000 must be capped at n hits.
    for (int64_t k : {1, 7, 100, 1999, 2000, 5000}) {
      auto hits = search(d, query, k, m);
      ASSERT_EQ(hits.size(), std::min<size_t>(n, static_cast<size_t>(k)));
      for (size_t j = 0; j < hits.size(); ++j) ASSERT_EQ(hits[j].node_id, d.ids[idx[j]]) << "k=" << k << " j=" << j;
      auto from_matrix = brute_force_search_matrix(matrix, dims, d.ids, query, k, m);
      ASSERT_TRUE(from_matrix);
      ASSERT_EQ(from_matrix->size(), hits.size());
      for (size_t j = 0; j < hits.size(); ++j) ASSERT_EQ((*from_matrix)[j].node_id, hits[j].node_id);
    }
  }
}

// Long scans are split over threads; the ranking must not change.
TEST(BruteForce, LongScansGiveTheSameRanking) {
  // 70000 × 128 is 8,960,000 floats.
  const size_t n = 70000, dims = 128;  // about 9M floats: more than one thread's share
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> coarse(-2, 2);
  std::vector<float> matrix(n * dims);
  for (float& x : matrix) x = static_cast<float>(coarse(rng));
  std::vector<int64_t> ids(n);
  std::iota(ids.begin(), ids.end(), 0);
  std::vector<float> query(dims);
  for (float& x : query) x = static_cast<float>(coarse(rng));
  auto hits = brute_force_search_matrix(matrix, dims, ids, query, -1, DistanceMetric::Euclidean);
  ASSERT_TRUE(hits);
  std::vector<float> dist(n);
  for (size_t i = 0; i < n; ++i) dist[i] = euclidean_distance(query.data(), matrix.data() + i * dims, dims);
  std::vector<size_t> idx(n);
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return distance_before(dist[a], dist[b]); });
  ASSERT_EQ(hits->size(), n);
  for (size_t j = 0; j < n; ++j) {
    ASSERT_EQ((*hits)[j].node_id, static_cast<int64_t>(idx[j])) << j;
    // The split scan must report the same float value as a direct euclidean_distance call, not
    // just the same order.
    ASSERT_EQ((*hits)[j].distance, dist[idx[j]]);
  }
}

}  // namespace
}  // namespace morvid
