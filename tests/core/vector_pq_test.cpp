#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "vector/ivf_pq/quantizer.h"

namespace morvid {
namespace {

const PqLayout kLayout{8, 4, 2, 2};  // 4 subspaces of 2 coordinates, 2 codewords each

// Row i of 8 floats: in every subspace, the sub-vector is near (0, 0) for
// even i and near (10 + s, 10) for odd i.
std::vector<float> two_groups(size_t n) {
  std::vector<float> out;
  for (size_t i = 0; i < n; ++i) {
    for (size_t s = 0; s < 4; ++s) {
      const float jitter = static_cast<float>(i % 5) * 0.01f;
      out.push_back(i % 2 ? 10.0f + static_cast<float>(s) + jitter : jitter);
      out.push_back(i % 2 ? 10.0f : -jitter);
    }
  }
  return out;
}

TEST(ProductQuantizer, TrainsMeansAndEncodesToThem) {
  const std::vector<float> data = two_groups(20);
  const PqCodebooks books = *pq_train_codebooks(data, 20, kLayout, 10);
  ASSERT_EQ(books.size(), 4u);
  for (size_t s = 0; s < 4; ++s) {
    ASSERT_EQ(books[s].size(), 4u);
    // One codeword is the mean of each group, in either order.
    const bool high_first = books[s][0] > 5;
    const float* low = books[s].data() + (high_first ? 2 : 0);
    const float* high = books[s].data() + (high_first ? 0 : 2);
    EXPECT_NEAR(low[0], 0.02f, 1e-6);
    EXPECT_NEAR(low[1], -0.02f, 1e-6);
    EXPECT_NEAR(high[0], 10.02f + static_cast<float>(s), 1e-5);
    EXPECT_EQ(high[1], 10.0f);
  }
  uint8_t code[4];
  pq_encode(transpose_codebooks(books, 2, 2), kLayout, std::span<const float>(data).subspan(8, 8), code);  // row 1: the high group
  for (size_t s = 0; s < 4; ++s) EXPECT_EQ(code[s], books[s][0] > 5 ? 0 : 1);
}

TEST(ProductQuantizer, TrainingAsksBeforeTheSeedingAndEachRound) {
  const std::vector<float> data = two_groups(20);
  for (int allowed : {0, 1, 5}) {
    int asked = 0;
    EXPECT_FALSE(pq_train_codebooks(data, 20, kLayout, 10, [&] { return asked++ >= allowed; }));
    EXPECT_EQ(asked, allowed + 1);
  }
  int asked = 0;
  EXPECT_TRUE(pq_train_codebooks(data, 20, kLayout, 10, [&] { return ++asked > 11; }));  // seeding + 10 rounds
  EXPECT_EQ(asked, 11);
}

TEST(ProductQuantizer, SeedingAloneAndDuplicates) {
  const std::vector<float> data = two_groups(6);
  std::mt19937_64 gen(5);
  // No iterations: every codeword is one of the sub-vectors.
  const std::vector<float> seeded = pq_train_subspace(2, data, 6, kLayout, 0, gen);
  for (size_t c = 0; c < 2; ++c) {
    bool found = false;
    for (size_t i = 0; i < 6; ++i) found |= data[i * 8 + 4] == seeded[c * 2] && data[i * 8 + 5] == seeded[c * 2 + 1];
    EXPECT_TRUE(found);
  }
  // Identical sub-vectors: every weight is zero after the first codeword, so
  // sub-vector 0 fills the rest and everything encodes to 0.
  const std::vector<float> same(3 * 8, 1.5f);
  const PqLayout wide{8, 2, 3, 4};
  const PqCodebooks books = *pq_train_codebooks(same, 3, wide, 4);  // n == num_centroids
  for (const auto& book : books) EXPECT_EQ(book, std::vector<float>(12, 1.5f));
  uint8_t code[2] = {9, 9};
  pq_encode(transpose_codebooks(books, 3, 4), wide, same, code);
  EXPECT_EQ(code[0], 0);
  EXPECT_EQ(code[1], 0);
}

// Codewords of `book` (count x sd) that no sub-vector of subspace `s` of the
// rows encodes to.
size_t unused_codewords(const std::vector<float>& rows, size_t n, const PqLayout& layout, size_t s,
                        const std::vector<float>& book) {
  const std::vector<float> by_coordinate = transpose_codebook(book, layout.num_centroids, layout.subspace_dim);
  std::vector<float> distances(layout.num_centroids);
  std::vector<bool> used(layout.num_centroids, false);
  for (size_t i = 0; i < n; ++i) {
    squared_distances_to_codewords(rows.data() + i * layout.dimensions + s * layout.subspace_dim,
                                   by_coordinate.data(), layout.num_centroids, layout.subspace_dim, distances.data());
    used[nearest_of(distances.data(), layout.num_centroids)] = true;
  }
  return static_cast<size_t>(std::count(used.begin(), used.end(), false));
}

TEST(ProductQuantizer, EveryCodewordCodesSomeTrainingRow) {
  // Whole numbers on a line, more distinct values than codewords, and a
  // seeding after which a Lloyd round moves all of one codeword's members to
  // its neighbours (in the second case {4, 4, 5} go to 3.5 and {8, 8, 9, 9}
  // to 8.5, and the codeword at 7 keeps none). Such a codeword must not stay
  // unused.
  struct Case {
    size_t codewords;
    uint64_t seed;
    std::vector<float> values;
  };
  const Case cases[] = {
      {4, 1, {13, 13, 19, 0, 12, 12, 6, 20, 7, 4, 12, 20}},
      {4, 1, {8, 9, 1, 8, 16, 9, 4, 17, 4, 5}},
      {4, 1, {16, 18, 12, 4, 7, 11, 5, 6, 18}},
      {4, 1, {2, 19, 1, 17, 10, 19, 7, 16, 6, 2}},
      {4, 1, {2, 19, 6, 14, 1, 14, 8, 13, 15, 4}},
      {4, 0, {0, 19, 18, 20, 7, 17, 13, 13, 18, 6, 15}},
      {4, 2, {10, 10, 9, 17, 2, 12, 17, 18, 1, 6}},
      {3, 0, {2, 17, 2, 9, 14, 10, 10, 0}},
  };
  for (const Case& c : cases) {
    const size_t n = c.values.size();
    const PqLayout line{1, 1, c.codewords, 1};
    std::mt19937_64 gen(c.seed);
    EXPECT_EQ(unused_codewords(c.values, n, line, 0, pq_train_subspace(0, c.values, n, line, 10, gen)), 0u)
        << "seed " << c.seed << ", " << n << " values";
    // The same on the pool, with generators seeded from the system.
    const PqCodebooks books = *pq_train_codebooks(c.values, n, line, 10);
    EXPECT_EQ(unused_codewords(c.values, n, line, 0, books[0]), 0u) << n << " values on the pool";
  }
}

TEST(ProductQuantizer, EncodingTiesAndNaN) {
  const PqLayout one{2, 1, 3, 2};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const PqCodebooks books = {{nan, 0, 0, 0, 2, 0}};
  uint8_t code = 7;
  const PqCodebooks by_coordinate = transpose_codebooks(books, 3, 2);
  pq_encode(by_coordinate, one, std::vector<float>{1, 0}, &code);  // halfway between 1 and 2: the lower wins; NaN never
  EXPECT_EQ(code, 1);
  pq_encode(by_coordinate, one, std::vector<float>{nan, 0}, &code);  // every distance NaN
  EXPECT_EQ(code, 0);
  EXPECT_EQ(squared_euclidean(std::vector<float>{1, 2}.data(), std::vector<float>{4, 6}.data(), 2), 25.0f);
}

TEST(ProductQuantizer, CodewordDistancesMatchThePairFunctionBitForBit) {
  std::mt19937 rng(8);
  std::normal_distribution<float> normal;
  for (size_t count : {1, 7, 8, 13, 256}) {
    for (size_t sd : {1, 3, 8}) {
      std::vector<float> book(count * sd), sub(sd), out(count);
      for (float& v : book) v = normal(rng);
      for (float& v : sub) v = normal(rng);
      squared_distances_to_codewords(sub.data(), transpose_codebook(book, count, sd).data(), count, sd, out.data());
      for (size_t c = 0; c < count; ++c) ASSERT_EQ(out[c], squared_euclidean(sub.data(), book.data() + c * sd, sd));
    }
  }
}

TEST(ProductQuantizer, RandomDataQuantizesCloserThanItsSpread) {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  const size_t n = 3000;
  const PqLayout layout{16, 4, 16, 4};
  std::vector<float> data(n * 16);
  for (float& v : data) v = normal(rng);
  const PqCodebooks books = *pq_train_codebooks(data, n, layout, 8);
  const PqCodebooks by_coordinate = transpose_codebooks(books, 16, 4);
  // The reconstruction error is well below the data's own variance.
  double error = 0, spread = 0;
  std::vector<uint8_t> code(4);
  for (size_t i = 0; i < n; ++i) {
    const float* v = data.data() + i * 16;
    pq_encode(by_coordinate, layout, std::span<const float>(v, 16), code.data());
    for (size_t s = 0; s < 4; ++s) {
      error += squared_euclidean(v + s * 4, books[s].data() + code[s] * 4, 4);
      for (size_t d = 0; d < 4; ++d) spread += v[s * 4 + d] * v[s * 4 + d];
    }
  }
  EXPECT_LT(error, 0.6 * spread);
}

}  // namespace
}  // namespace morvid
