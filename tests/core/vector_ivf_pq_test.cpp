#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "vector/ivf_pq/format.h"
#include "vector/ivf_pq/index.h"
#include "vector/ivf_pq/search.h"

namespace morvid {
namespace {

IvfPqIndexState trained_index(size_t n = 64) {
  IvfPqSettings s;
  s.dimensions = 4;
  s.n_clusters = 2;
  s.num_subspaces = 2;
  s.num_centroids = 4;
  s.metric = DistanceMetric::Euclidean;
  auto index = IvfPqIndexState::create(s);
  EXPECT_TRUE(index);
  std::mt19937 rng(1);
  std::normal_distribution<float> normal;
  std::vector<float> data(n * 4);
  for (float& v : data) v = normal(rng);
  EXPECT_TRUE(index->add_training_vectors(data, static_cast<int64_t>(n)));
  EXPECT_TRUE(index->train());
  for (size_t i = 0; i < 10; ++i) EXPECT_TRUE(index->insert(i, std::span<const float>(data).subspan(i * 4, 4)));
  return std::move(*index);
}

TEST(IvfPqIndex, TrainBuildsTheDistanceTableAndLists) {
  const IvfPqIndexState s = trained_index();
  ASSERT_TRUE(s.centroid_distances);
  ASSERT_EQ(s.centroid_distances->size(), 4u);
  EXPECT_EQ((*s.centroid_distances)[1], (*s.centroid_distances)[2]);
  EXPECT_EQ((*s.centroid_distances)[0], 0.0f);
  EXPECT_EQ(s.lists.code_count(), 10u);
  EXPECT_EQ(s.stats().total_vectors, 10);
}

TEST(IvfPqIndex, AdcSumsEightSubspacesAtATime) {
  // Sixteen subspaces of one codeword. One by one, each 1 would vanish
  // against 1e8; summed as a block of eight first, they count.
  std::vector<float> table(16, 0.0f);
  table[0] = 1e8f;
  for (int s = 8; s < 16; ++s) table[s] = 1.0f;
  const std::vector<uint8_t> code(16, 0);
  EXPECT_EQ(adc_distance(table.data(), 1, code.data(), 16), 100000008.0f);
  EXPECT_EQ(adc_distance(table.data(), 1, code.data(), 11), 1e8f);  // the last three one at a time
}

TEST(IvfPqFormat, RoundTripAndLimits) {
  const IvfPqIndexState s = trained_index();
  const Bytes bytes = *serialize_ivf_pq_index(s);
  auto back = deserialize_ivf_pq_index(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->centroids, s.centroids);
  EXPECT_EQ(back->codebooks, s.codebooks);
  EXPECT_EQ(back->lists.codes(), s.lists.codes());
  EXPECT_EQ(back->lists.ids(), s.lists.ids());
  EXPECT_EQ(back->centroid_distances, s.centroid_distances);
  EXPECT_EQ(back->subspace_dim, 2u);
  // Every count is checked against the format's 32 bits before writing.
  EXPECT_EQ(serialize_ivf_pq_index(s, 9).error().message(),
            "Invalid IVF-PQ PQ codes count: 10 exceeds the format's limit of 9");
  // Every truncation is an error.
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(deserialize_ivf_pq_index(ByteSpan(bytes.data(), n)));
}

TEST(IvfPqIndex, AnIdStandsOnce) {
  IvfPqIndexState s = trained_index();
  // The two centroids themselves, so that v and w lead to different lists
  // whatever the training drew.
  const std::vector<float> v(s.centroids.begin(), s.centroids.begin() + 4);
  const std::vector<float> w(s.centroids.begin() + 4, s.centroids.begin() + 8);
  ASSERT_NE(v, w);
  ASSERT_TRUE(s.insert(42, v));
  const PqCodes before = s.lists.codes();
  ASSERT_TRUE(s.insert(42, v));
  EXPECT_EQ(s.lists.codes(), before);
  EXPECT_EQ(s.stats().total_vectors, 11);
  ASSERT_TRUE(s.insert(42, w));  // another list: the listing moves
  EXPECT_EQ(s.stats().total_vectors, 11);
  EXPECT_EQ(s.lists.code_count(), 11u);
  EXPECT_EQ(s.remove(42, v), true);  // listing and code go, though v leads to another list
  EXPECT_EQ(s.stats().total_vectors, 10);
  EXPECT_EQ(s.lists.code_count(), 10u);
  EXPECT_EQ(s.remove(42, w), false);
  EXPECT_EQ(s.remove(1, std::vector<float>{NAN, 0, 0, 0}).error().message(), "Invalid vector: Vector contains NaN");
  EXPECT_EQ(s.remove(1, std::vector<float>{0, 0}).error().message(), "Dimension mismatch: expected 4, got 2");
  EXPECT_EQ(s.lists.code_count(), 10u);
}

TEST(IvfPqFormat, IdsListedMoreThanOnceByOlderBuildsLoadOnce) {
  const IvfPqIndexState s = trained_index();
  const Bytes bytes = *serialize_ivf_pq_index(s);
  // The lists section follows the header and the centroids.
  size_t pos = kIvfPqHeaderSize;
  pos += 4 + 4 * size_t{load_le<uint32_t>(bytes.data() + pos)};
  const size_t lists_at = pos;
  const uint32_t count = load_le<uint32_t>(bytes.data() + pos);
  ASSERT_EQ(count, 2u);
  pos += 4;
  std::vector<std::pair<uint32_t, std::vector<uint64_t>>> records;
  for (uint32_t n = 0; n < count; ++n) {
    auto& [cluster, ids] = records.emplace_back(load_le<uint32_t>(bytes.data() + pos), std::vector<uint64_t>{});
    ids.resize(load_le<uint32_t>(bytes.data() + pos + 4));
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = load_le<uint64_t>(bytes.data() + pos + 8 + 8 * i);
    pos += 8 + 8 * ids.size();
  }
  ASSERT_FALSE(records[0].second.empty());
  ASSERT_FALSE(records[1].second.empty());
  // As an older build wrote an id inserted again: once more in its own list
  // and once in the other one, after its first listing.
  records[1].second.push_back(records[1].second[0]);
  records[1].second.push_back(records[0].second[0]);
  Bytes patched(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(lists_at));
  auto put = [&](uint64_t v, size_t n) {
    patched.resize(patched.size() + n);
    for (size_t i = 0; i < n; ++i) patched[patched.size() - n + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(count, 4);
  for (const auto& [cluster, ids] : records) {
    put(cluster, 4);
    put(ids.size(), 4);
    for (uint64_t id : ids) put(id, 8);
  }
  patched.insert(patched.end(), bytes.begin() + static_cast<ptrdiff_t>(pos), bytes.end());
  auto back = deserialize_ivf_pq_index(patched);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->lists.ids(), s.lists.ids());
  EXPECT_EQ(back->lists.codes(), s.lists.codes());
  EXPECT_EQ(back->stats().total_vectors, 10);
  EXPECT_EQ(serialize_ivf_pq_index(*back)->size(), bytes.size());
}

TEST(IvfPqFormat, InconsistentTrainedIndexIsRefused) {
  IvfPqIndexState s = trained_index();
  IvfPqIndexState short_book = s;
  short_book.codebooks[1].pop_back();
  EXPECT_EQ(deserialize_ivf_pq_index(*serialize_ivf_pq_index(short_book)).error().message(),
            "Invalid IVF-PQ PQ subspace 1 centroids: 7 floats, expected 8");
  IvfPqIndexState short_table = s;
  short_table.centroid_distances->pop_back();
  EXPECT_EQ(deserialize_ivf_pq_index(*serialize_ivf_pq_index(short_table)).error().message(),
            "Invalid IVF-PQ centroid distances: a trained index needs 2 x 2 floats, found 3");
  IvfPqIndexState few_books = s;
  few_books.codebooks.pop_back();
  EXPECT_EQ(deserialize_ivf_pq_index(*serialize_ivf_pq_index(few_books)).error().message(),
            "Invalid IVF-PQ codebooks: 1 codebooks for 2 subspaces");
  // An untrained index read from bytes with a table too large to build
  // refuses to train instead of aborting.
  IvfPqIndexState huge = s;
  huge.clear();
  huge.n_clusters = 20000;
  auto read = deserialize_ivf_pq_index(*serialize_ivf_pq_index(huge));
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->add_training_vectors(std::vector<float>(20000 * 4, 1.0f), 20000));
  EXPECT_EQ(read->train().error().message(),
            "Training failed: n_clusters 20000 needs a centroid distance table above 1 GiB (at most 16384 clusters)");
  EXPECT_EQ(read->training_count, 20000u);
}

}  // namespace
}  // namespace morvid
