// The exercises the fuzz targets run (log_exercise.h), over well-formed
// inputs and every truncation and single-bit flip of them: nothing crashes,
// and what decodes round-trips to a fixed encoding.
#include <gtest/gtest.h>

#include <functional>

#include "log_exercise.h"

namespace morvid {
namespace {

// The input, each of its prefixes, and each single-bit flip of it.
void each_variant(const Bytes& input, const std::function<void(ByteSpan)>& exercise) {
  // The whole input goes first, then every prefix and every bit flip; a 10-byte input gives 1 + 10
  // + 80 = 91 calls.
  exercise(input);
  // Prefixes run from length 0, the empty span, up to one byte short of the input; the whole input
  // was already exercised above.
  for (size_t n = 0; n < input.size(); ++n) exercise(ByteSpan(input).first(n));
  for (size_t i = 0; i < input.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      // Each flip works on a fresh copy, so every variant differs from the input in exactly one
      // bit.
      Bytes flipped = input;
      flipped[i] ^= static_cast<uint8_t>(1u << bit);
      exercise(flipped);
    }
  }
}

TEST(LogCodecExercise, FramesOfEveryKindAndTheirDamage) {
  Bytes log;
  const Bytes node = encode_create_node_payload(7, std::string("key"));
  // A whole transaction with txid 3: an empty Begin, a CreateNode with a payload, and an empty
  // Commit, so that truncations can cut inside any of the three frames.
  ASSERT_TRUE(append_wal_frame(log, WalRecordType::Begin, 3, {}));
  ASSERT_TRUE(append_wal_frame(log, WalRecordType::CreateNode, 3, node));
  ASSERT_TRUE(append_wal_frame(log, WalRecordType::Commit, 3, {}));
  each_variant(log, exercise_wal_frames);
}

TEST(LogCodecExercise, PayloadsOfEveryLayoutAndTheirDamage) {
  const EdgeKey edge{1, 2, 3};
  const std::vector<PropEntry> props = {{4, PropertyValue::integer(-5)}, {6, PropertyValue::string("six")}};
  const std::vector<float> values = {0.5f, -1.0f, 2.0f};
  struct Case {
    uint8_t layout;  // the exercise's selector
    Bytes payload;
  };
  // The index of each case is its layout number, the value the exercise reads from the first byte
  // modulo 14.
  std::vector<Case> cases(14);
  append_create_node_payload(cases[0].payload, 9, std::string("k"));
  // One node has no key and one has a key, so both forms go into the batch.
  const std::vector<NewNode> nodes = {{1, std::nullopt}, {2, std::string("b")}};
  append_create_nodes_batch_payload(cases[1].payload, nodes);
  append_node_payload(cases[2].payload, 11);
  append_edge_payload(cases[3].payload, edge);
  append_edge_props_payload(cases[4].payload, edge, props);
  const std::vector<EdgeKey> edges = {edge, {4, 5, 6}};
  append_add_edges_batch_payload(cases[5].payload, edges);
  // One edge has properties and one has an empty list.
  const std::vector<EdgeWithProps> with_props = {{edge, props}, {{7, 8, 9}, {}}};
  append_add_edges_props_batch_payload(cases[6].payload, with_props);
  append_define_name_payload(cases[7].payload, 3, "name");
  append_node_label_payload(cases[8].payload, 12, 2);
  append_node_key_payload(cases[9].payload, 13, 4);
  append_set_node_prop_payload(cases[10].payload, 14, 4, PropertyValue::floating(1.5));
  append_edge_key_payload(cases[11].payload, edge, 4);
  append_set_edge_prop_payload(cases[12].payload, edge, 4, PropertyValue::string("v"));
  append_set_node_vector_payload(cases[13].payload, 15, 4, values);
  for (size_t layout = 0; layout < cases.size(); ++layout) {
    SCOPED_TRACE(layout);
    // With the selector byte in front, the bytes match what the exercise expects; a flip in that
    // byte can turn 3 into 11, so the edge payload also reaches the edge-key decoder.
    Bytes input = {static_cast<uint8_t>(layout)};
    input.insert(input.end(), cases[layout].payload.begin(), cases[layout].payload.end());
    // The flips of the selector byte feed each payload to other decoders too.
    each_variant(input, exercise_wal_payload);
  }
}

TEST(LogCodecExercise, AVectorStoreAndItsDamage) {
  VectorStoreConfig config;
  config.dimensions = 2;
  config.row_group_size = 2;
  config.fragment_target_size = 3;
  VectorManifest store = VectorManifest::create(config);
  for (uint64_t n = 1; n <= 5; ++n) {
    const float v[2] = {static_cast<float>(n), 1.0f};
    ASSERT_TRUE(store.insert(n, v));
  }
  // The store is serialized after both inserts and a delete.
  store.delete_node(2);
  Bytes bytes;
  ASSERT_TRUE(serialize_vector_store(store, bytes));
  each_variant(bytes, exercise_vector_store);
}

}  // namespace
}  // namespace morvid
