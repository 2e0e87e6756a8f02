/*
 * Tests VectorManifest and the map helpers that keep one store per prop key. A store places each
 * node's vector in a row group inside a fragment and maps node ids to vector ids, and vector ids
 * to locations. Inserts fill row groups and seal fragments as the configured sizes are reached.
 * Replacing or deleting a vector marks it in its fragment's deletion bitmap and drops it from the
 * maps. Refused inserts and refused batch checks must leave every store unchanged. Damaged
 * locations or data must read as no vector rather than index outside the buffers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/vectors/store.h"
#include "core/vectors/store_map.h"

namespace morvid {
namespace {

// Starts from the defaults and overrides the row group size, the fragment target and normalization
// for each test.
VectorStoreConfig config(uint64_t dims, uint64_t row_group_size = 1024, uint64_t fragment_target = 100000,
                         bool normalize = true) {
  VectorStoreConfig c = default_vector_store_config(dims);
  c.row_group_size = row_group_size;
  c.fragment_target_size = fragment_target;
  c.normalize_on_insert = normalize;
  return c;
}

// Copies a node's vector out, or returns an empty vector when the store has none for that node.
std::vector<float> read(const VectorManifest& s, uint64_t node) {
  auto v = s.vector_of_node(node);
  return v ? std::vector<float>(v->begin(), v->end()) : std::vector<float>{};
}

TEST(VectorStore, FirstInsertsFillRowGroupsAndFragments) {
  VectorManifest s = VectorManifest::create(config(2));
  ASSERT_EQ(s.fragments.size(), 1u);
  EXPECT_EQ(*s.insert(100, std::vector<float>{1, 0}), 0u);
  EXPECT_EQ(s.vector_locations.at(0), (VectorLocation{0, 0}));
  ASSERT_EQ(s.fragments[0].row_groups.size(), 1u);
  // A new row group reserves room for a full group: 1024 rows x 2 floats.
  EXPECT_GE(s.fragments[0].row_groups[0].data.capacity(), 1024u * 2);
  EXPECT_EQ(s.fragments[0].deletion_bitmap, std::vector<uint32_t>{0});

  // This makes 1025 vectors in all. The last one opens row group 1 with a single row, and the
  // bitmap grows to ceil(1025/32) = 33 words.
  for (uint64_t n = 1; n < 1025; ++n) ASSERT_TRUE(s.insert(100 + n, std::vector<float>{1, float(n)}));
  EXPECT_EQ(s.fragments[0].row_groups.size(), 2u);
  EXPECT_EQ(s.vector_locations.at(1024), (VectorLocation{0, 1024}));
  EXPECT_EQ(s.fragments[0].deletion_bitmap.size(), 33u);
  EXPECT_EQ(s.fragments[0].row_groups[1].id, 1u);
  EXPECT_EQ(s.fragments[0].row_groups[1].count, 1u);

  // The insert that fills a fragment seals it and opens the next one at once.
  VectorManifest small = VectorManifest::create(config(2, 2, 3));
  for (uint64_t n = 0; n < 3; ++n) ASSERT_TRUE(small.insert(n, std::vector<float>{1, 1}));
  ASSERT_EQ(small.fragments.size(), 2u);
  EXPECT_EQ(small.fragments[0].state, FragmentState::Sealed);
  EXPECT_EQ(small.fragments[0].row_groups.size(), 2u);
  EXPECT_EQ(small.active_fragment_id, 1u);
  ASSERT_TRUE(small.insert(3, std::vector<float>{1, 1}));
  EXPECT_EQ(small.vector_locations.at(3), (VectorLocation{1, 0}));

  // A target of one vector seals a fragment on every insert, so 4 inserts leave 4 sealed fragments
  // plus one just opened.
  VectorManifest one_each = VectorManifest::create(config(1, 1024, 1));
  for (uint64_t n = 0; n < 4; ++n) {
    ASSERT_TRUE(one_each.insert(n, std::vector<float>{2}));
    EXPECT_EQ(one_each.vector_locations.at(n), (VectorLocation{n, 0}));
  }
  EXPECT_EQ(one_each.fragments.size(), 5u);
}

TEST(VectorStore, NormalisesOnlyWhenConfigured) {
  VectorManifest s = VectorManifest::create(config(2));
  ASSERT_TRUE(s.insert(1, std::vector<float>{3, 4}));
  // The vector 3, 4 has norm 5, so it is stored as 0.6, 0.8.
  EXPECT_EQ(read(s, 1), (std::vector<float>{0.6f, 0.8f}));
  // A vector with so small a norm is stored as given instead of being scaled.
  ASSERT_TRUE(s.insert(2, std::vector<float>{1e-11f, 0}));
  EXPECT_EQ(read(s, 2), (std::vector<float>{1e-11f, 0}));
  // With normalization off, the vector is kept as given even under the cosine metric.
  VectorStoreConfig raw = config(2, 1024, 100000, false);
  raw.metric = DistanceMetric::Cosine;
  VectorManifest r = VectorManifest::create(raw);
  ASSERT_TRUE(r.insert(1, std::vector<float>{3, 4}));
  EXPECT_EQ(read(r, 1), (std::vector<float>{3, 4}));
}

TEST(VectorStore, RefusalsChangeNothing) {
  VectorManifest s = VectorManifest::create(config(4));
  ASSERT_TRUE(s.insert(1, std::vector<float>{1, 2, 3, 4}));
  const VectorManifest before = s;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case { std::vector<float> v; std::string message; };
  const Case cases[] = {
      {{1, 2, 3}, "Vector dimension mismatch: expected 4, got 3"},
      {{1, nan, 3, nan}, "Invalid vector: Vector contains NaN"},
      {{1, 2, 3, -std::numeric_limits<float>::infinity()}, "Invalid vector: Vector contains Infinity"},
      {{0, 0, -0.0f, 0}, "Invalid vector: Vector is all zeros"},
      {{nan, 1, 2}, "Vector dimension mismatch: expected 4, got 3"},  // length is checked first
  };
  // Each case must be refused by insert with its message and refused by check_insert, and the
  // store must still equal the copy.
  for (const Case& c : cases) {
    auto r = s.insert(1, c.v);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(s.check_insert(c.v));
    EXPECT_EQ(s, before);
  }
}

TEST(VectorStore, ReplaceAndDelete) {
  VectorManifest s = VectorManifest::create(config(2));
  // Inserting node 7 again replaces its vector: the new vector gets id 1, and id 0 is marked
  // deleted in fragment 0.
  ASSERT_EQ(*s.insert(7, std::vector<float>{1, 0}), 0u);
  ASSERT_EQ(*s.insert(7, std::vector<float>{0, 1}), 1u);
  EXPECT_TRUE(s.fragments[0].is_deleted(0));
  EXPECT_EQ(s.fragments[0].deleted_count, 1u);
  EXPECT_EQ(s.total_deleted, 1u);
  // total_vectors counts every vector written, deleted ones included, while vector_locations keeps
  // only live vectors.
  EXPECT_EQ(s.total_vectors, 2u);
  EXPECT_EQ(s.node_to_vector, (VectorIdMap{{7, 1}}));
  EXPECT_EQ(s.vector_to_node, (VectorIdMap{{1, 7}}));
  EXPECT_EQ(s.vector_locations.size(), 1u);
  EXPECT_EQ(read(s, 7), (std::vector<float>{0, 1}));

  s.delete_vector(1);
  const VectorManifest after = s;
  s.delete_vector(1);  // a second delete changes nothing
  // A node id with no vector is ignored.
  s.delete_node(12345);
  EXPECT_EQ(s, after);
  EXPECT_FALSE(s.has_vector(7));

  // n inserts without replacement and d deletes.
  VectorManifest c = VectorManifest::create(config(1, 4));
  for (uint64_t n = 0; n < 50; ++n) ASSERT_TRUE(c.insert(n, std::vector<float>{float(n + 1)}));
  for (uint64_t n = 0; n < 50; n += 5) c.delete_node(n);
  EXPECT_EQ(c.total_vectors, 50u);
  EXPECT_EQ(c.total_deleted, 10u);
  // Deletes do not give ids back, so next_vector_id stays at 50.
  EXPECT_EQ(c.next_vector_id, 50u);
  EXPECT_EQ(c.node_to_vector.size(), 40u);
  EXPECT_EQ(c.vector_to_node.size(), 40u);
  EXPECT_EQ(c.vector_locations.size(), 40u);
  EXPECT_TRUE(c.has_vector(1));
  EXPECT_FALSE(c.has_vector(5));
}

// A store loaded from a damaged file: reads give "no vector" instead of
// reading outside the data, and writes fail or succeed without crashing.
TEST(VectorStore, DamagedStoresReadAsNoVector) {
  VectorManifest s = VectorManifest::create(config(2, 4));
  // With row groups of 4, vectors 0-3 fill row group 0 and vectors 4 and 5 sit in row group 1.
  for (uint64_t n = 0; n < 6; ++n) ASSERT_TRUE(s.insert(n, std::vector<float>{1, float(n)}));

  VectorManifest short_data = s;
  short_data.fragments[0].row_groups[1].data.resize(1);  // holds half of vector 4
  // Vector 4 needs floats 0-1 of row group 1 and vector 5 needs floats 2-3; both reach past the
  // single float left.
  EXPECT_FALSE(short_data.vector_of_node(4));
  EXPECT_FALSE(short_data.vector_of_node(5));
  EXPECT_TRUE(short_data.vector_of_node(3));
  // The next insert does not land behind the broken numbers.
  ASSERT_TRUE(short_data.insert(9, std::vector<float>{0, 1}));
  EXPECT_EQ(read(short_data, 9), (std::vector<float>{0, 1}));

  VectorManifest bad_location = s;
  // Local index 1000 lies past the rows present, and fragment 42 does not exist.
  bad_location.vector_locations[2] = VectorLocation{0, 1000};
  EXPECT_FALSE(bad_location.vector_of_node(2));
  bad_location.vector_locations[3] = VectorLocation{42, 0};
  EXPECT_FALSE(bad_location.vector_of_node(3));
  // Deleting such a node still removes it for good.
  bad_location.delete_node(2);
  bad_location.delete_node(3);
  EXPECT_FALSE(bad_location.node_to_vector.contains(2));
  EXPECT_FALSE(bad_location.node_to_vector.contains(3));
  EXPECT_FALSE(bad_location.vector_to_node.contains(2));
  EXPECT_FALSE(bad_location.vector_locations.contains(3));

  VectorManifest zero_groups = s;
  // A row group size of 0 leaves no way to place a location: reads give no vector, inserts are
  // refused, and deletes still clear the maps.
  zero_groups.config.row_group_size = 0;
  EXPECT_FALSE(zero_groups.vector_of_node(1));
  auto refused = zero_groups.insert(77, std::vector<float>{1, 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invariant violation: row_group_size is 0");
  zero_groups.delete_node(1);
  EXPECT_FALSE(zero_groups.node_to_vector.contains(1));
}

TEST(VectorStore, HugeRowGroupsNeverReserveWithoutBound) {
  const uint64_t max32 = std::numeric_limits<uint32_t>::max();
  // Row group and fragment sizes at the 32-bit maximum must not make the first insert reserve a
  // full group.
  VectorManifest s = VectorManifest::create(config(4, max32, max32));
  ASSERT_TRUE(s.insert(1, std::vector<float>{1, 2, 3, 4}));
  // The capacity is counted in floats and must stay at most 2^24.
  EXPECT_LE(s.fragments[0].row_groups[0].data.capacity(), size_t{1} << 24);

  // 2^62 rows x 4 floats would not fit in 64 bits, yet the insert must still succeed.
  VectorManifest overflow = VectorManifest::create(config(4, uint64_t{1} << 62, max32));
  ASSERT_TRUE(overflow.insert(1, std::vector<float>{1, 2, 3, 4}));

  // Two damaged row groups: a third would start at local index 2 x (2^32 - 1),
  // which the 32-bit location cannot hold.
  VectorManifest far = s;
  // A second row group, id 1, claims 5 rows but holds no data.
  far.fragments[0].row_groups.push_back(RowGroup{1, 5, {}});
  const VectorManifest before = far;
  auto refused = far.insert(2, std::vector<float>{1, 1, 1, 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, VectorStoreError::Kind::InvariantViolation);
  EXPECT_EQ(far, before);
}

TEST(VectorStoreMap, InsertCreatesStoresAndSkipsRefusals) {
  VectorStoreMap stores;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // An all-zero, an empty and a NaN vector are each refused before any store exists.
  EXPECT_FALSE(insert_node_vector(stores, 3, 1, std::vector<float>{0, 0, 0}));
  EXPECT_FALSE(insert_node_vector(stores, 3, 1, std::vector<float>{}));
  EXPECT_FALSE(insert_node_vector(stores, 3, 1, std::vector<float>{nan}));
  EXPECT_TRUE(stores.empty()) << "a refused first vector creates no store";

  ASSERT_TRUE(insert_node_vector(stores, 3, 1, std::vector<float>{3, 4}));
  const VectorManifest& s = stores.at(3);
  // The first accepted vector creates the store with the default config for its length of 2.
  EXPECT_EQ(s.config, default_vector_store_config(2));
  EXPECT_EQ(s.config.row_group_size, 1024u);
  EXPECT_EQ(s.config.fragment_target_size, 100000u);
  EXPECT_TRUE(s.config.normalize_on_insert);
  EXPECT_EQ(s.config.metric, DistanceMetric::Cosine);
  auto wrong = insert_node_vector(stores, 3, 2, std::vector<float>{1, 2, 3});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Vector dimension mismatch: expected 2, got 3");
  EXPECT_EQ(stores.at(3).node_to_vector.size(), 1u);
}

// Rebuilding from vector properties: refused values are skipped, the rest
// enter their stores in order.
TEST(VectorStoreMap, RebuildSkipsRefusedValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> zeros = {0, 0, 0, 0}, four = {1, 2, 3, 4}, five = {1, 2, 3, 4, 5}, with_nan = {1, nan, 3, 4},
                           three = {3, 4, 0};
  // Each item is node, prop key and vector. Nodes 1, 3 and 4 are refused for zeros, wrong length
  // and NaN.
  const NodeVectorItem items[] = {
      {1, 3, zeros}, {2, 3, four}, {3, 3, five}, {4, 3, with_nan}, {5, 5, three}, {6, 3, four},
  };
  VectorStoreMap stores;
  EXPECT_EQ(insert_node_vectors(stores, items), 3u);
  ASSERT_EQ(stores.size(), 2u);
  // Key 3's dimensions come from node 2, the first accepted vector, because node 1's refused zeros
  // created no store.
  EXPECT_EQ(stores.at(3).config.dimensions, 4u);
  // Node 6 gets vector id 1, after node 2's id 0.
  EXPECT_EQ(stores.at(3).node_to_vector, (VectorIdMap{{2, 0}, {6, 1}}));
  // The vector 3, 4, 0 has norm 5 and is normalized on insert.
  EXPECT_EQ(read(stores.at(5), 5), (std::vector<float>{0.6f, 0.8f, 0}));

  const uint8_t le[] = {0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0};  // 1.0, -2.0
  EXPECT_EQ(*floats_from_le_bytes(le), (std::vector<float>{1, -2}));
  // Seven bytes are not a whole number of floats, so they are refused; no bytes at all give an
  // empty vector.
  EXPECT_FALSE(floats_from_le_bytes(std::span<const uint8_t>(le, 7)));
  EXPECT_TRUE(floats_from_le_bytes({})->empty());
}

TEST(VectorStoreMap, DeletingANodeRemovesItsVectorsUnderEveryKey) {
  VectorStoreMap stores;
  for (uint32_t key : {1u, 2u}) {
    ASSERT_TRUE(insert_node_vector(stores, key, 10, std::vector<float>{1, 2}));
    ASSERT_TRUE(insert_node_vector(stores, key, 11, std::vector<float>{2, 1}));
  }
  // Removes node 10's vector from every store that has one.
  delete_node_vectors(stores, 10);
  for (uint32_t key : {1u, 2u}) {
    EXPECT_FALSE(stores.at(key).has_vector(10));
    EXPECT_TRUE(stores.at(key).has_vector(11));
  }
  // Only the store under key 2 loses node 11; key 99 has no store and is ignored.
  delete_node_vector(stores, 2, 11);
  delete_node_vector(stores, 99, 11);  // no such store
  EXPECT_TRUE(stores.at(1).has_vector(11));
  EXPECT_FALSE(stores.at(2).has_vector(11));
  // A node id used again starts afresh.
  ASSERT_EQ(*insert_node_vector(stores, 1, 10, std::vector<float>{0, 5}), 2u);
  EXPECT_EQ(*stores.at(1).vector_of_node(10)->begin(), 0.0f);
}

TEST(VectorStoreMap, CheckFindsEveryRefusalBeforeApply) {
  VectorStoreMap stores;
  ASSERT_TRUE(insert_node_vector(stores, 1, 1, std::vector<float>{1, 1, 1}));
  const VectorStoreMap before = stores;
  const std::vector<float> v3 = {1, 2, 3}, v4 = {1, 2, 3, 4}, zeros = {0, 0, 0};
  // Builds a write that sets a node's vector under a prop key. A write holding std::nullopt
  // removes it instead.
  auto set = [](uint64_t node, uint32_t key, const std::vector<float>& v) {
    return VectorWrite{node, key, std::span<const float>(v)};
  };
  struct Case { std::vector<VectorWrite> writes; std::string error; };
  // The first case creates key 2 with 3 dimensions inside the batch itself, so the check must take
  // earlier writes in the same batch into account. The last case removes node 1 under key 1 and
  // sets node 9 under keys 3 and 1.
  const Case cases[] = {
      {{set(7, 2, v3), set(8, 2, v4)},
       "Invalid query: Failed to apply vector insert during commit for node 8 (prop 2): Vector dimension mismatch: "
       "expected 3, got 4"},
      {{set(7, 1, v4)},
       "Invalid query: Failed to apply vector insert during commit for node 7 (prop 1): Vector dimension mismatch: "
       "expected 3, got 4"},
      {{set(5, 1, v3), set(6, 4, zeros)},
       "Invalid query: Failed to apply vector insert during commit for node 6 (prop 4): Invalid vector: Vector is all "
       "zeros"},
      {{VectorWrite{1, 1, std::nullopt}, set(9, 3, v3), set(9, 1, v3)}, ""},
  };
  for (const Case& c : cases) {
    auto checked = check_vector_writes(stores, c.writes);
    // Checking never changes the stores.
    EXPECT_EQ(stores, before);
    if (c.error.empty()) {
      ASSERT_TRUE(checked);
      VectorStoreMap applied = stores;
      ASSERT_TRUE(apply_vector_writes(applied, c.writes));
      EXPECT_FALSE(applied.at(1).has_vector(1));
      EXPECT_TRUE(applied.at(1).has_vector(9));
      EXPECT_TRUE(applied.at(3).has_vector(9));
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.error);
    VectorStoreMap applied = stores;
    // Applying a refused batch must fail with the same message as the check.
    auto result = apply_vector_writes(applied, c.writes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
}

}  // namespace
}  // namespace morvid
