#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "vector/brute_force.h"
#include "vector/ivf/format.h"
#include "vector/ivf/index.h"
#include "vector/ivf/search.h"
#include "vector/search_manifest.h"
#include "core/vectors/store.h"

namespace morvid {
namespace {

IvfIndexState make(int64_t dims, int64_t clusters, DistanceMetric metric = DistanceMetric::Euclidean) {
  auto s = IvfIndexState::create(dims, clusters, 10, metric);
  EXPECT_TRUE(s);
  return *s;
}

// Two clusters of 2-d points: around (0, 0) and around (10, 10).
const std::vector<float> kBlobs = {0, 0, 0, 1, 1, 0, 10, 10, 10, 11, 11, 10};

IvfIndexState trained_blobs() {
  IvfIndexState s = make(2, 2);
  EXPECT_TRUE(s.add_training_vectors(kBlobs, 6));
  EXPECT_TRUE(s.train());
  return s;
}

// A store holding `rows` (one fragment, node id = vector id + 100).
VectorManifest store_of(const std::vector<std::vector<float>>& rows, size_t dims, uint64_t row_group_size = 4) {
  VectorStoreConfig c = default_vector_store_config(dims);
  c.row_group_size = row_group_size;
  c.normalize_on_insert = false;
  VectorManifest m = VectorManifest::create(c);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(m.insert(100 + i, rows[i]));
  return m;
}

// The store as a search reads it.
std::unique_ptr<SearchManifest> prepared(const VectorManifest& store) {
  return prepare_search_manifest(store, ManifestUse::Search);
}

TEST(IvfIndex, CreateRefusesBadSizes) {
  EXPECT_EQ(IvfIndexState::create(-1, 1, 1, DistanceMetric::Cosine).error().message(),
            "dimensions must not be negative, got -1");
  EXPECT_EQ(IvfIndexState::create(4, 0, 1, DistanceMetric::Cosine).error().message(),
            "n_clusters must be at least 1, got 0");
  EXPECT_EQ(IvfIndexState::create(4, 2, -5, DistanceMetric::Cosine).error().message(),
            "n_probe must not be negative, got -5");
}

TEST(IvfIndex, AStoppedTrainingChangesNothing) {
  // The k-means asks before each seed and each round; a stop at any of them
  // leaves the index untrained with its buffer, ready to train again.
  for (int allowed : {0, 1, 3}) {
    IvfIndexState s = make(2, 2);
    ASSERT_TRUE(s.add_training_vectors(kBlobs, 6));
    int asked = 0;
    auto result = s.train([&] { return asked++ >= allowed; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Training cancelled");
    EXPECT_EQ(asked, allowed + 1);
    EXPECT_FALSE(s.trained);
    EXPECT_TRUE(s.centroids.empty() && s.inverted_lists.empty());
    EXPECT_EQ(*s.training_vectors, kBlobs);
    EXPECT_EQ(s.training_count, 6u);
    EXPECT_TRUE(s.train());
    EXPECT_EQ(s.centroids.size(), 4u);
  }
}

TEST(IvfIndex, TrainingFailureKeepsTheBuffer) {
  IvfIndexState s = make(2, 4);
  EXPECT_EQ(s.add_training_vectors(std::vector<float>(5), 3).error().message(),
            "Dimension mismatch: expected 6, got 5");
  EXPECT_EQ(s.add_training_vectors(std::vector<float>{}, -1).error().message(), "num_vectors must not be negative, got -1");
  ASSERT_TRUE(s.add_training_vectors(std::vector<float>{0, 0, 1, 1, 2, 2, 9, 9}, 3));  // the fourth vector is ignored
  EXPECT_EQ(s.training_count, 3u);
  EXPECT_EQ(s.train().error().message(), "Not enough training vectors: 3 < 4 clusters");
  EXPECT_EQ(s.train().error().message(), "Not enough training vectors: 3 < 4 clusters");
  EXPECT_EQ(s.training_count, 3u);
  EXPECT_EQ(s.training_vectors->size(), 6u);
  ASSERT_TRUE(s.add_training_vectors(std::vector<float>{5, 5}, 1));
  ASSERT_TRUE(s.train());
  EXPECT_TRUE(s.trained);
  EXPECT_FALSE(s.training_vectors);
  EXPECT_EQ(s.training_count, 0u);
  EXPECT_EQ(s.add_training_vectors(std::vector<float>{1, 1}, 1).error().message(), "Index already trained");
}

TEST(IvfIndex, InsertDeleteAndStats) {
  IvfIndexState s = trained_blobs();
  IvfStats st = s.stats();
  EXPECT_EQ(st.total_vectors, 0);
  EXPECT_EQ(st.empty_cluster_count, 2);
  const size_t low = s.nearest_centroid(std::vector<float>{0, 0});
  EXPECT_NE(low, s.nearest_centroid(std::vector<float>{10, 10}));
  const size_t high = s.nearest_centroid(std::vector<float>{10, 10});
  ASSERT_TRUE(s.insert(1, std::vector<float>{0.5, 0.5}));
  ASSERT_TRUE(s.insert(2, std::vector<float>{10, 10}));
  ASSERT_TRUE(s.insert(3, std::vector<float>{0, 1}));
  EXPECT_EQ(s.insert(4, std::vector<float>{1}).error().message(), "Dimension mismatch: expected 2, got 1");
  // An id inserted again stands once: in the same list where it was, or
  // moved to the list of its new vector.
  ASSERT_TRUE(s.insert(1, std::vector<float>{0.5, 0.5}));
  EXPECT_EQ(s.inverted_lists[low], (std::vector<uint64_t>{1, 3}));
  ASSERT_TRUE(s.insert(1, std::vector<float>{10, 9}));
  EXPECT_EQ(s.inverted_lists[low], (std::vector<uint64_t>{3}));
  EXPECT_EQ(s.inverted_lists[high], (std::vector<uint64_t>{2, 1}));
  st = s.stats();
  EXPECT_EQ(st.total_vectors, 3);
  EXPECT_EQ(st.min_cluster_size, 1);
  EXPECT_EQ(st.max_cluster_size, 2);
  EXPECT_DOUBLE_EQ(st.avg_vectors_per_cluster, 1.5);
  // The id goes from its list whatever list the vector leads to, once.
  EXPECT_EQ(s.remove(1, std::vector<float>{0, 0}), true);
  EXPECT_EQ(s.inverted_lists[high], (std::vector<uint64_t>{2}));
  EXPECT_EQ(s.remove(1, std::vector<float>{10, 10}), false);
  EXPECT_EQ(s.stats().total_vectors, 2);
  // A delete refuses what an insert refuses, and changes nothing then.
  EXPECT_EQ(s.remove(2, std::vector<float>{0, 0, 0}).error().message(), "Dimension mismatch: expected 2, got 3");
  EXPECT_EQ(s.remove(2, std::vector<float>{NAN, 10}).error().message(), "Invalid vector: Vector contains NaN");
  EXPECT_EQ(s.remove(2, std::vector<float>{INFINITY, 10}).error().message(),
            "Invalid vector: Vector contains Infinity");
  EXPECT_EQ(s.stats().total_vectors, 2);
  s.clear();
  EXPECT_FALSE(s.trained);
  EXPECT_EQ(s.stats().total_vectors, 0);
  EXPECT_EQ(s.insert(1, std::vector<float>{0, 0}).error().message(), "Index not trained");
  EXPECT_EQ(s.remove(2, std::vector<float>{10, 10}), false);
}

TEST(IvfFormat, RoundTripAndSizes) {
  IvfIndexState fresh = make(4, 100, DistanceMetric::Cosine);
  EXPECT_EQ(serialize_ivf_index(fresh)->size(), 40u);

  IvfIndexState s = make(3, 2, DistanceMetric::DotProduct);
  ASSERT_TRUE(s.add_training_vectors(std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}, 3));
  ASSERT_TRUE(s.train());
  ASSERT_TRUE(s.insert(7, std::vector<float>{1, 0, 0}));
  const Bytes bytes = *serialize_ivf_index(s);
  EXPECT_EQ(bytes.size(), 88u);
  EXPECT_EQ(std::memcmp(bytes.data(), "1FVI", 4), 0);
  auto back = deserialize_ivf_index(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->centroids, s.centroids);
  EXPECT_EQ(back->inverted_lists, s.inverted_lists);
  EXPECT_EQ(back->metric, DistanceMetric::DotProduct);
  EXPECT_EQ(back->n_clusters, 2u);
  EXPECT_EQ(back->dimensions, 3u);
  EXPECT_TRUE(back->trained);
  EXPECT_FALSE(back->training_vectors);
  EXPECT_TRUE(back->train());  // already trained: nothing to do

  // An untrained index read from bytes has no buffer to train on.
  auto untrained = deserialize_ivf_index(*serialize_ivf_index(fresh));
  ASSERT_TRUE(untrained);
  EXPECT_EQ(untrained->train().error().message(), "No training vectors provided");
}

TEST(IvfFormat, CountsBeyondTheFormatAreRefused) {
  IvfIndexState s = trained_blobs();  // 4 centroid floats, 2 lists
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.insert(i, std::vector<float>{0, 0}));
  EXPECT_TRUE(serialize_ivf_index(s, 5));
  EXPECT_EQ(serialize_ivf_index(s, 4).error().message(), "Invalid IVF inverted list length: 5 exceeds the format's limit of 4");
  EXPECT_EQ(serialize_ivf_index(s, 3).error().message(), "Invalid IVF centroid count: 4 exceeds the format's limit of 3");
  EXPECT_EQ(serialize_ivf_index(s, 1).error().message(), "Invalid IVF centroid count: 4 exceeds the format's limit of 1");
  s.centroids.clear();
  EXPECT_EQ(serialize_ivf_index(s, 1).error().message(), "Invalid IVF inverted list count: 2 exceeds the format's limit of 1");
}

Bytes header(uint32_t clusters, uint32_t dims, uint8_t trained, uint8_t metric = 0) {
  Bytes b(32, 0);
  store_le<uint32_t>(b.data(), kIvfMagic);
  store_le<uint32_t>(b.data() + 4, clusters);
  store_le<uint32_t>(b.data() + 8, dims);
  store_le<uint32_t>(b.data() + 12, 3);
  b[16] = trained;
  b[18] = metric;
  return b;
}

void put_u32(Bytes& b, uint32_t v) {
  b.resize(b.size() + 4);
  store_le<uint32_t>(b.data() + b.size() - 4, v);
}

TEST(IvfFormat, IdsListedMoreThanOnceByOlderBuildsLoadOnce) {
  // Builds that listed a re-inserted id again wrote it as often as it was
  // inserted. A later record for a cluster still replaces an earlier one;
  // of the rest, each id keeps its first listing.
  const IvfIndexState blobs = trained_blobs();
  const uint32_t low = static_cast<uint32_t>(blobs.nearest_centroid(std::vector<float>{0, 0}));
  const uint32_t high = 1 - low;
  Bytes b = header(2, 2, 1, /*metric=*/1);
  put_u32(b, 4);
  for (float f : blobs.centroids) {
    b.resize(b.size() + 4);
    store_le<float>(b.data() + b.size() - 4, f);
  }
  const std::pair<uint32_t, std::vector<uint64_t>> records[] = {{high, {6}}, {low, {5, 6, 5}}, {high, {5, 7, 7}}};
  put_u32(b, 3);
  for (const auto& [cluster, ids] : records) {
    put_u32(b, cluster);
    put_u32(b, static_cast<uint32_t>(ids.size()));
    for (uint64_t id : ids) {
      b.resize(b.size() + 8);
      store_le<uint64_t>(b.data() + b.size() - 8, id);
    }
  }
  auto read = deserialize_ivf_index(b);
  ASSERT_TRUE(read);
  IvfIndexState& s = *read;
  EXPECT_EQ(s.inverted_lists[low], (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(s.inverted_lists[high], (std::vector<uint64_t>{7}));
  EXPECT_EQ(s.stats().total_vectors, 3);
  // The ids stand once from then on: an insert moves 5, a delete removes it.
  ASSERT_TRUE(s.insert(5, std::vector<float>{10, 10}));
  EXPECT_EQ(s.inverted_lists[low], (std::vector<uint64_t>{6}));
  EXPECT_EQ(s.inverted_lists[high], (std::vector<uint64_t>{7, 5}));
  EXPECT_EQ(s.remove(5, std::vector<float>{10, 10}), true);
  EXPECT_EQ(s.stats().total_vectors, 2);
  // 6 kept its listing in the low list; the vector of its other listing
  // still removes it.
  EXPECT_EQ(s.remove(6, std::vector<float>{10, 12}), true);
  EXPECT_EQ(s.remove(6, std::vector<float>{0, 2}), false);
  ASSERT_TRUE(s.insert(6, std::vector<float>{0, 2}));
  const auto store = prepared(store_of({{0.5, 0.5}, {0, 1}, {1, 0}, {10, 10}, {10, 11}, {11, 10}, {0, 2}, {10, 12}}, 2));
  auto hits = ivf_search(s, *store, std::vector<float>{0, 0}, -1, SearchParams{uint64_t{2}, std::nullopt});
  ASSERT_TRUE(hits);
  std::vector<uint64_t> found;
  for (const SearchHit& h : *hits) found.push_back(h.vector_id);
  EXPECT_EQ(found, (std::vector<uint64_t>{6, 7}));
}

TEST(IvfFormat, DamagedBytesAreCleanErrors) {
  struct Case {
    Bytes bytes;
    std::string message;
  };
  Bytes pq = header(1, 1, 0);
  store_le<uint32_t>(pq.data(), 0x49565051);
  Bytes centroids_short = header(1, 1, 0);
  put_u32(centroids_short, 10);
  centroids_short.resize(centroids_short.size() + 20);
  Bytes list_header = header(1, 1, 0);
  put_u32(list_header, 0);
  put_u32(list_header, 2);
  put_u32(list_header, 5);
  put_u32(list_header, 1);
  list_header.resize(list_header.size() + 8);  // list 0 complete, list 1 missing
  Bytes huge_list = header(1, 1, 0);
  put_u32(huge_list, 0);
  put_u32(huge_list, 1);
  put_u32(huge_list, 0);
  put_u32(huge_list, 0xFFFFFFFF);  // claims four billion ids
  Bytes trained_short = header(2, 3, 1);
  put_u32(trained_short, 5);
  trained_short.resize(trained_short.size() + 20);
  put_u32(trained_short, 0);
  const Case cases[] = {
      {Bytes(31), "Buffer underflow in IVF header: need 32 bytes at offset 0, but only 31 available"},
      {header(1, 1, 0), "Buffer underflow in IVF centroid count: need 4 bytes at offset 32, but only 0 available"},
      {pq, "Invalid magic: expected 0x49564631, got 0x49565051"},
      {header(1, 1, 0, 3), "Invalid metric value: 3. Expected 0 (cosine), 1 (euclidean), or 2 (dot)"},
      {centroids_short, "Buffer underflow in IVF centroids: need 40 bytes at offset 36, but only 20 available"},
      {list_header, "Buffer underflow in IVF inverted list 1 header: need 8 bytes at offset 56, but only 0 available"},
      {huge_list,
       "Buffer underflow in IVF inverted list 0 data: need 34359738360 bytes at offset 48, but only 0 available"},
      {trained_short, "Invalid IVF centroids: a trained index needs 2 x 3 floats, found 5"},
  };
  for (const Case& c : cases) {
    auto r = deserialize_ivf_index(c.bytes);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }

  // Accepted oddities: trained byte 2 reads as untrained, a repeated cluster
  // keeps the later list, trailing bytes are ignored.
  Bytes odd = header(2, 1, 2);
  put_u32(odd, 0);
  put_u32(odd, 2);
  for (uint32_t ids : {1u, 2u}) {
    put_u32(odd, 5);
    put_u32(odd, ids);
    for (uint32_t i = 0; i < ids; ++i) {
      put_u32(odd, 40 + i);
      put_u32(odd, 0);
    }
  }
  odd.push_back(0xAB);
  auto r = deserialize_ivf_index(odd);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->trained);
  EXPECT_EQ(r->inverted_lists.at(5), (std::vector<uint64_t>{40, 41}));

  // Every truncation of a valid index is an error, never a crash.
  const Bytes good = *serialize_ivf_index(trained_blobs());
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(deserialize_ivf_index(ByteSpan(good.data(), n)));
}

TEST(IvfFormat, IndexWithFewerCentroidsNeverReadsPastThem) {
  // An untrained index may carry any centroid count; once it is trained
  // from bytes it must agree. Here: trained with n_clusters 3 but after
  // a direct edit only one centroid row, as a damaged state would be.
  IvfIndexState s = trained_blobs();
  s.n_clusters = 5;  // more clusters than centroid rows
  EXPECT_EQ(s.readable_centroids(), 2u);
  ASSERT_TRUE(s.insert(9, std::vector<float>{10, 10}));
  const VectorManifest store = store_of({{10, 10}}, 2);
  auto hits = ivf_search(s, *prepared(store), std::vector<float>{10, 10}, 5, SearchParams{uint64_t{100}, {}});
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());  // id 9 is not in the store's locations
}

TEST(IvfSearch, AllClustersProbedMatchesBruteForce) {
  std::mt19937 gen(11);
  std::normal_distribution<float> normal;
  const size_t n = 600, dims = 8;
  for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::DotProduct}) {
    std::vector<std::vector<float>> rows(n, std::vector<float>(dims));
    std::vector<float> flat;
    for (auto& r : rows) {
      for (float& v : r) v = normal(gen);
      if (metric == DistanceMetric::Cosine) normalize_vector(r);
      flat.insert(flat.end(), r.begin(), r.end());
    }
    IvfIndexState s = make(dims, 16, metric);
    ASSERT_TRUE(s.add_training_vectors(flat, n));
    ASSERT_TRUE(s.train());
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(s.insert(i, rows[i]));
    const VectorManifest store = store_of(rows, dims, 64);
    std::vector<int64_t> nodes(n);
    for (size_t i = 0; i < n; ++i) nodes[i] = 100 + static_cast<int64_t>(i);
    for (int q = 0; q < 10; ++q) {
      std::vector<float> query(dims);
      for (float& v : query) v = normal(gen);
      auto hits = ivf_search(s, *prepared(store), query, 10, SearchParams{uint64_t{16}, {}});
      ASSERT_TRUE(hits);
      std::vector<float> qn = query;
      if (metric == DistanceMetric::Cosine) normalize_vector(qn);
      auto exact = brute_force_search_matrix(flat, dims, nodes, qn, 10, metric);
      ASSERT_TRUE(exact);
      ASSERT_EQ(hits->size(), 10u);
      for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(static_cast<int64_t>((*hits)[i].node_id), (*exact)[i].node_id);
        EXPECT_EQ((*hits)[i].distance, (*exact)[i].distance);
      }
    }
  }
}

TEST(IvfSearch, StoreEntriesItCannotReadAreSkipped) {
  IvfIndexState s = trained_blobs();
  std::vector<std::vector<float>> rows = {{0.1f, 0}, {0, 1}, {1, 0}, {1, 1}, {0.5, 0.5}};
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_TRUE(s.insert(i, rows[i]));
  ASSERT_TRUE(s.insert(77, std::vector<float>{0, 0}));  // not in the store
  VectorManifest store = store_of(rows, 2, 2);
  store.vector_to_node.erase(4);                          // no node: reported as 0
  store.fragments[0].deletion_bitmap = {0b10};            // vector 1 deleted
  store.fragments[0].row_groups[1].data.resize(2);        // vector 3 lies outside its data
  store.vector_locations[2].fragment_id = 9;              // vector 2: no such fragment
  auto hits = ivf_search(s, *prepared(store), std::vector<float>{0, 0}, -1, std::nullopt);
  ASSERT_TRUE(hits);
  std::vector<std::pair<uint64_t, uint64_t>> got;
  for (const SearchHit& h : *hits) got.push_back({h.vector_id, h.node_id});
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 100}, {4, 0}}));

  store.config.row_group_size = 0;  // nothing can be placed; no division by zero
  EXPECT_TRUE(ivf_search(s, *prepared(store), std::vector<float>{0, 0}, -1, std::nullopt)->empty());
  store.config.dimensions = 3;
  EXPECT_EQ(ivf_search(s, *prepared(store), std::vector<float>{0, 0}, 1, std::nullopt).error().message(),
            "Dimension mismatch: the manifest holds vectors of 3 dimensions, the index 2");
}

TEST(IvfSearch, HeapTiesThresholdAndMulti) {
  IvfIndexState s = make(2, 1, DistanceMetric::Euclidean);
  ASSERT_TRUE(s.add_training_vectors(std::vector<float>{0, 0}, 1));
  ASSERT_TRUE(s.train());
  // Three vectors at the same distance: the first offered stay.
  const std::vector<std::vector<float>> rows = {{1, 0}, {0, 1}, {-1, 0}, {3, 0}};
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_TRUE(s.insert(i, rows[i]));
  const VectorManifest store = store_of(rows, 2);
  auto two = ivf_search(s, *prepared(store), std::vector<float>{0, 0}, 2, std::nullopt);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].vector_id + (*two)[1].vector_id, 1u);  // vectors 0 and 1
  EXPECT_TRUE(ivf_search(s, *prepared(store), std::vector<float>{0, 0}, 0, std::nullopt)->empty());
  EXPECT_TRUE(ivf_search(s, *prepared(store), std::vector<float>{0, 0}, 5, SearchParams{uint64_t{0}, {}})->empty());
  // Euclidean similarity 1 / (1 + d): 0.5 keeps the three at distance 1.
  EXPECT_EQ(ivf_search(s, *prepared(store), std::vector<float>{0, 0}, -1, SearchParams{{}, 0.5f})->size(), 3u);

  // Two queries meeting one node at 1 and 3: min, max, avg, sum.
  const std::vector<float> q1 = {0, 0}, q2 = {4, 0};
  const std::span<const float> queries[] = {q1, q2};
  auto distance_of_node = [&](Aggregation a, uint64_t node) {
    auto r = ivf_search_multi(s, *prepared(store), queries, 10, a, std::nullopt);
    for (const SearchHit& h : *r) {
      if (h.node_id == node) return h.distance;
    }
    return -1.0f;
  };
  EXPECT_EQ(distance_of_node(Aggregation::Min, 100), 1.0f);
  EXPECT_EQ(distance_of_node(Aggregation::Max, 100), 3.0f);
  EXPECT_EQ(distance_of_node(Aggregation::Avg, 100), 2.0f);
  EXPECT_EQ(distance_of_node(Aggregation::Sum, 100), 4.0f);
  EXPECT_EQ(parse_aggregation("AVERAGE"), Aggregation::Avg);
  EXPECT_EQ(parse_aggregation("median"), Aggregation::Min);
  // The options' n_probe reaches every per-query search.
  EXPECT_TRUE(ivf_search_multi(s, *prepared(store), queries, 10, Aggregation::Min, SearchParams{uint64_t{0}, {}})->empty());
}

}  // namespace
}  // namespace morvid
