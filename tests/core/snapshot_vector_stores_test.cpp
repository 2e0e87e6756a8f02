// The vector stores a database takes from its snapshot: rebuilt from vector
// property values when the snapshot saved none, and a saved store that cannot
// be decoded failing every use alike instead of being forgotten.
#include <functional>

#include "core/single_file/db_internal.h"
#include "core/snapshot/format.h"
#include "core/snapshot/writer.h"
#include "core/tx/vector_access.h"
#include "core/vectors/snapshot_vector_stores.h"
#include "core/vectors/store_sections.h"
#include "single_file_test_support.h"
#include "snapshot_test_support.h"

namespace morvid {
namespace {

using Floats = std::vector<float>;

class SnapshotVectorStoresTest : public SingleFileTest {
 protected:
  void SetUp() override {
    SingleFileTest::SetUp();
    close_db(open_db());
  }
  static SnapshotNodeInput node(uint64_t id, SnapshotProps props) {
    return SnapshotNodeInput{{}, std::nullopt, std::move(props), id};
  }
  static std::optional<Floats> get(const SingleFileDB& db, uint64_t node, uint32_t key) {
    auto v = db.tx_get_node_vector(node, key);
    if (!v) return std::nullopt;
    return *v;
  }
};

// Keys 3 and 5 get one store each, made with the default configuration on
// their first vector (ascending node id); values the store refuses are
// skipped and stay properties. The same holds after a checkpoint and a reopen.
TEST_F(SnapshotVectorStoresTest, StoresAreRebuiltFromVectorPropertiesWhenNoneWasSaved) {
  SnapshotInput in;
  in.nodes.push_back(node(4, {{3, PropertyValue::vector({1, 2, 3})}}));  // wrong length for key 3
  in.nodes.push_back(node(1, {{3, PropertyValue::vector({3, 4})}, {5, PropertyValue::vector({0, 2, 0})}}));
  in.nodes.push_back(node(2, {{3, PropertyValue::vector({0, 0})}, {7, PropertyValue::vector({})}}));
  in.nodes.push_back(node(3, {{3, PropertyValue::vector({0, 5})}, {9, PropertyValue::integer(1)}}));
  in.generation = 1;
  install_snapshot(std::move(in));

  const auto expect_rebuilt = [](SingleFileDB& db) {
    DbState& s = db_state(db);
    ASSERT_TRUE(materialize_all_vector_stores(s));
    ASSERT_EQ(s.vectors.vector_stores.size(), 2u);
    EXPECT_EQ(s.vectors.vector_stores.at(3).config, default_vector_store_config(2));
    EXPECT_EQ(s.vectors.vector_stores.at(5).config, default_vector_store_config(3));
    EXPECT_EQ(get(db, 1, 3), (Floats{0.6f, 0.8f}));
    EXPECT_EQ(get(db, 3, 3), (Floats{0, 1}));
    EXPECT_EQ(get(db, 1, 5), (Floats{0, 1, 0}));
    EXPECT_FALSE(db.tx_has_node_vector(2, 3));  // all zeros
    EXPECT_FALSE(db.tx_has_node_vector(4, 3));  // another length than node 1's
    EXPECT_FALSE(db.tx_has_node_vector(2, 7));  // empty
    // Every property stays what it was, refused or not.
    EXPECT_EQ(db.tx_get_node_prop(1, 3), PropertyValue::vector({3, 4}));
    EXPECT_EQ(db.tx_get_node_prop(2, 3), PropertyValue::vector({0, 0}));
    EXPECT_EQ(db.tx_get_node_prop(4, 3), PropertyValue::vector({1, 2, 3}));
    EXPECT_EQ(db.tx_get_node_prop(2, 7), PropertyValue::vector({}));
    EXPECT_EQ(db.tx_get_node_prop(3, 9), PropertyValue::integer(1));
  };
  auto db = open_db();
  EXPECT_TRUE(db_state(*db).vectors.lazy_vector_stores.empty());
  EXPECT_EQ(db_state(*db).vectors.vector_stores.size(), 2u);
  expect_rebuilt(*db);
  ASSERT_TRUE(db->checkpoint());  // the stores are saved now, the properties too
  expect_rebuilt(*db);
  EXPECT_TRUE(db_state(*db).graph.snapshot->has_flag(snapshot_flag::kVectorStores));
  close_db(std::move(db));
  db = open_db();
  expect_rebuilt(*db);
  close_db(std::move(db));
}

// A saved store whose bytes cannot be decoded (its magic damaged, the
// snapshot's checksum still right) fails every use the same way: reads see no
// vector, writes and checkpoints report the error, and its lazy entry is
// never dropped, so no later snapshot is written without the store.
TEST_F(SnapshotVectorStoresTest, AnUndecodableStoreFailsEveryUseAndIsNeverForgotten) {
  VectorStoreMap stores;
  ASSERT_TRUE(insert_node_vector(stores, 2, 1, Floats{3, 4}));
  auto sections = encode_vector_store_sections(stores);
  ASSERT_TRUE(sections);
  sections->data[0] ^= 0xFF;  // the store's magic; the writer checksums what it is given
  SnapshotInput in;
  in.nodes.push_back(node(1, {}));
  in.vector_stores = std::move(*sections);
  in.generation = 1;
  install_snapshot(std::move(in));
  const std::string error =
      "Invalid snapshot: Failed to deserialize vector store for prop key 2: Invalid magic: expected 0x56454331, got "
      "0x564543CE";

  auto db = open_db();  // stores are decoded on first use, not at open
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(db->tx_has_node_vector(1, 2));
    EXPECT_FALSE(db->tx_get_node_vector(1, 2));
    ASSERT_TRUE(db->begin_tx(false, false));
    auto set = db->tx_set_node_vector(1, 2, Floats{1, 0});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), error);
    ASSERT_TRUE(db->rollback_tx());
    auto checkpointed = db->checkpoint();
    ASSERT_FALSE(checkpointed);
    EXPECT_EQ(checkpointed.error().message(), error);
    // A commit that must reach every store (a node deletion) fails too, and
    // changes nothing.
    ASSERT_TRUE(db->begin_tx(false, false));
    ASSERT_TRUE(db->tx_delete_node(1));
    auto committed = db->commit_tx();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message(), error);
    EXPECT_TRUE(db->tx_node_exists(1));
    EXPECT_EQ(db_state(*db).vectors.lazy_vector_stores.count(2), 1u);
    EXPECT_EQ(db_state(*db).vectors.vector_stores.count(2), 0u);
    if (round == 0) {
      close_db(std::move(db));
      db = open_db();
    }
  }
  close_db(std::move(db));
}

// Crafted snapshots (checksum resealed) whose property or vector ranges do not
// hold together fail the rebuild with a clear error, never a crash.
TEST(RebuildVectorStores, MalformedRangesAreClearErrors) {
  SnapshotInput in;
  in.nodes.push_back(SnapshotNodeInput{{}, std::nullopt, {{3, PropertyValue::vector({1, 2, 3})}}, 1});
  const Bytes good = *write_snapshot(std::move(in));
  const auto at = [](Bytes& s, uint32_t section, uint64_t offset) {
    return s.data() + entry_of(s, section).offset + offset;
  };
  struct Case {
    std::function<void(Bytes&)> damage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[&](Bytes& s) { store_le<uint64_t>(at(s, 19, 8), 7); }, "Invalid snapshot: Vector index out of range: 7"},
      {[&](Bytes& s) { store_le<uint64_t>(at(s, 25, 8), 16); },
       "Invalid snapshot: Vector range invalid for idx=0: start=0, end=16, data_len=12"},
      {[&](Bytes& s) { store_le<uint64_t>(at(s, 25, 8), 6); },
       "Invalid snapshot: Vector byte length is not multiple of 4 for idx=0: 6"},
      {[&](Bytes& s) { store_le<uint32_t>(at(s, 17, 4), 2); },
       "Invalid snapshot: Node property entry out of bounds for phys=0, entry=1"},
      {[&](Bytes& s) { store_le<uint32_t>(at(s, 17, 0), 1), store_le<uint32_t>(at(s, 17, 4), 0); },
       "Invalid snapshot: Node property range invalid for phys=0: start=1, end=0"},
  };
  auto ok = rebuild_vector_stores(*must_parse(good));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->at(3).config.dimensions, 3u);
  for (const Case& c : cases) {
    Bytes bad = good;
    c.damage(bad);
    reseal(bad);
    auto r = must_parse(bad);
    ASSERT_TRUE(r);
    auto rebuilt = rebuild_vector_stores(*r);
    ASSERT_FALSE(rebuilt) << c.error;
    EXPECT_EQ(rebuilt.error().message(), c.error);
  }
}

}  // namespace
}  // namespace morvid
