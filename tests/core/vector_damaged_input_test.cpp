// The index byte readers and the manifest reader over damaged input: the
// harness of the fuzz targets, run over seeded mutations of valid input.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vector_exercise.h"

namespace morvid {
namespace {

// Valid input, then copies with a few bytes changed and cut at a random
// length, each handed to `exercise`.
template <class Input, class F>
void mutate_and_exercise(const Input& valid, F&& exercise, int rounds) {
  // The fixed seed makes every run draw the same mutations, so a failing input reproduces.
  std::mt19937 rng(7);
  // The unchanged input goes first, so the readers' accepting path is exercised as well as their
  // refusals.
  exercise(valid);
  for (int i = 0; i < rounds; ++i) {
    // Each round starts again from the valid input, so damage never accumulates across rounds.
    Input damaged = valid;
    // One to four positions are overwritten with a random byte. `valid` must not be empty, since
    // `size() - 1` would wrap around.
    for (int j = std::uniform_int_distribution<int>(1, 4)(rng); j > 0; --j) {
      damaged[std::uniform_int_distribution<size_t>(0, damaged.size() - 1)(rng)] =
          static_cast<typename Input::value_type>(rng());
    }
    // The bound is the current size, so this only shortens. Lengths run from zero up to the whole
    // input, so empty and truncated inputs are included.
    damaged.resize(std::uniform_int_distribution<size_t>(0, damaged.size())(rng));
    exercise(damaged);
  }
}

// Returns `n * dims` standard-normal floats. The fixed seed gives the same data on every call.
std::vector<float> rows(size_t n, size_t dims) {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  std::vector<float> out(n * dims);
  for (float& v : out) v = normal(rng);
  return out;
}

TEST(VectorDamagedInput, IvfBytes) {
  // Four dimensions, three clusters and an n_probe of 2, in the order the create refusals
  // elsewhere report them.
  auto index = IvfIndexState::create(4, 3, 2, DistanceMetric::Euclidean);
  ASSERT_TRUE(index);
  const std::vector<float> data = rows(30, 4);
  ASSERT_TRUE(index->add_training_vectors(data, 30));
  ASSERT_TRUE(index->train());
  // The ids are `i % 3`, so ids 0 to 2 are each inserted ten times. A re-inserted id stands once,
  // so the lists hold three ids.
  for (size_t i = 0; i < 30; ++i) ASSERT_TRUE(index->insert(i % 3, std::span<const float>(data).subspan(i * 4, 4)));
  // Serialization of this index must succeed, since its result is dereferenced.
  mutate_and_exercise(*serialize_ivf_index(*index), [](const Bytes& b) { exercise_ivf_bytes(b); }, 2000);
}

TEST(VectorDamagedInput, IvfPqBytes) {
  IvfPqSettings s;
  s.dimensions = 4;
  s.n_clusters = 3;
  s.num_subspaces = 2;
  s.num_centroids = 8;
  s.max_iterations = 3;
  auto index = IvfPqIndexState::create(s);
  ASSERT_TRUE(index);
  const std::vector<float> data = rows(30, 4);
  ASSERT_TRUE(index->add_training_vectors(data, 30));
  ASSERT_TRUE(index->train());
  // The ids are `i % 7`, giving seven distinct ids across thirty inserts.
  for (size_t i = 0; i < 30; ++i) ASSERT_TRUE(index->insert(i % 7, std::span<const float>(data).subspan(i * 4, 4)));
  mutate_and_exercise(*serialize_ivf_pq_index(*index), [](const Bytes& b) { exercise_ivf_pq_bytes(b); }, 2000);
}

TEST(VectorDamagedInput, ManifestJson) {
  const std::string valid =
      R"({"config":{"dimensions":2,"metric":"Euclidean","row_group_size":2,"fragment_target_size":4,)"
      R"("normalize_on_insert":false},"fragments":[{"id":0,"state":"Active","row_groups":[{"id":0,"count":2,)"
      R"("data":[1,2,3,4]},{"id":1,"count":1,"data":[5,6]}],"total_vectors":3,"deletion_bitmap":[2],)"
      R"("deleted_count":1}],"active_fragment_id":0,"total_vectors":3,"total_deleted":1,"next_vector_id":3,)"
      R"("node_to_vector":{"10":0,"12":2},"vector_to_node":{"0":10,"2":12},)"
      R"("vector_locations":{"0":{"fragment_id":0,"local_index":0},"1":{"fragment_id":0,"local_index":1},)"
      R"("2":{"fragment_id":0,"local_index":2}}})";
  auto store = read_search_manifest(valid, ManifestUse::Search);
  ASSERT_TRUE(store);
  // `deletion_bitmap` [2] is 0b10, which marks vector 1 deleted, so only vectors 0 and 2 keep
  // rows.
  EXPECT_EQ((*store)->rows.size(), 2u);  // vector 1 is deleted
  // Vector 2 has local index 2 with a row group size of 2. That places it in row group 1 at offset
  // 0, whose data is [5, 6].
  EXPECT_EQ((*store)->row(2)[1], 6.0f);
  // A deleted vector has no row.
  EXPECT_EQ((*store)->row(1), nullptr);
  // A vector a map names must have a location, whatever the reader keeps.
  std::string unlocated = valid;
  const std::string map = R"("vector_to_node":{"0":10,"2":12})";
  // This adds vectors 9 and 7 to the map, and neither has an entry in `vector_locations`.
  unlocated.replace(unlocated.find(map), map.size(), R"("vector_to_node":{"0":10,"2":12,"9":19,"7":14})");
  // Every use refuses it with the same message, even NodeMap, which reads only the maps.
  for (ManifestUse use : {ManifestUse::Full, ManifestUse::Search, ManifestUse::NodeMap}) {
    EXPECT_EQ(read_manifest_json(unlocated, use).error(),
              "vector_to_node names vector 7, which has no entry in vector_locations");
  }
  // More rounds than the byte tests, over characters of the JSON text.
  mutate_and_exercise(valid, [](const std::string& t) { exercise_manifest(t); }, 3000);
}

}  // namespace
}  // namespace morvid
