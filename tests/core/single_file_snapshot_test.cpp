// Opening a file that holds a snapshot: names and counters come from it,
// reads layer the deltas over it, and replay respects it.
#include "core/header.h"
#include "core/snapshot/format.h"
#include "core/snapshot/writer.h"
#include "single_file_test_support.h"

namespace morvid {
namespace {

class SnapshotOpenTest : public SingleFileTest {
 protected:
  // A database whose snapshot holds nodes 1 ("a", label 1, property 1 = 7)
  // and 2, the edge 1 -E-> 2 with property 1 = "e", and the names L, E, P.
  void SetUp() override {
    SingleFileTest::SetUp();
    close_db(open_db());
    SnapshotInput in;
    in.nodes.push_back(SnapshotNodeInput{{1}, "a", {{1, PropertyValue::integer(7)}}, 1});
    in.nodes.push_back(SnapshotNodeInput{{}, std::nullopt, {}, 2});
    in.edges.push_back(SnapshotEdgeInput{{{1, PropertyValue::string("e")}}, 1, 2, 1});
    in.label_names = {{1, "L"}};
    in.etype_names = {{1, "E"}};
    in.propkey_names = {{1, "P"}};
    in.generation = 1;
    snapshot_offset_ = install_snapshot(std::move(in)) * 4096;
  }
  uint64_t snapshot_offset_ = 0;
};

TEST_F(SnapshotOpenTest, NamesCountersAndReadsComeFromTheSnapshot) {
  auto db = open_db();
  EXPECT_EQ(db->label_id_by_name("L"), 1u);
  EXPECT_EQ(db->get_etype_name(1), "E");
  EXPECT_EQ(*db->propkey_get_or_create("Q"), 2u);
  EXPECT_TRUE(db->tx_node_exists(1));
  EXPECT_EQ(db->tx_get_node_labels(1), std::vector<uint32_t>{1});
  EXPECT_EQ(db->tx_get_node_prop(1, 1), PropertyValue::integer(7));
  EXPECT_TRUE(db->tx_edge_exists(1, 1, 2));
  EXPECT_EQ(db->tx_get_edge_prop(1, 1, 2, 1), PropertyValue::string("e"));

  ASSERT_TRUE(db->begin_tx(false, false));
  EXPECT_EQ(*db->tx_create_node(std::nullopt), 3u);
  EXPECT_EQ(db->tx_create_node_with_id(1, std::nullopt).error().message(), "Internal error: Node ID already exists: 1");
  ASSERT_TRUE(db->tx_add_edge(1, 1, 2));  // already in the snapshot: it keeps its properties
  EXPECT_EQ(db->tx_get_edge_prop(1, 1, 2, 1), PropertyValue::string("e"));
  ASSERT_TRUE(db->tx_delete_node(1));
  EXPECT_FALSE(db->tx_edge_exists(1, 1, 2));
  ASSERT_TRUE(db->tx_create_node_with_id(1, "fresh"));
  EXPECT_TRUE(db->tx_get_node_labels(1).empty());
  EXPECT_FALSE(db->tx_get_node_prop(1, 1).has_value());
  EXPECT_FALSE(db->tx_edge_exists(1, 1, 2));
  ASSERT_TRUE(db->commit_tx());
  EXPECT_TRUE(db->tx_get_node_labels(1).empty());
  EXPECT_FALSE(db->tx_edge_exists(1, 1, 2));
  close_db(std::move(db));

  db = open_db();  // the replay creates node 1 afresh over the snapshot's version
  EXPECT_TRUE(db->tx_node_exists(1));
  EXPECT_TRUE(db->tx_get_node_labels(1).empty());
  EXPECT_FALSE(db->tx_get_node_prop(1, 1).has_value());
  EXPECT_FALSE(db->tx_edge_exists(1, 1, 2));
  EXPECT_TRUE(db->tx_node_exists(3));
  close_db(std::move(db));
}

TEST_F(SnapshotOpenTest, ADamagedSnapshotFailsStrictOpensAndIsSkippedInSalvage) {
  Bytes file = file_bytes(path("db.morvid"));
  // A byte of the key index: the structure stays sound, the checksum breaks.
  const SectionEntry keys = load_section_entry(file.data() + snapshot_offset_ + kSnapshotHeaderBytes + kSectionEntryBytes * 15);
  ASSERT_GT(keys.length, 0u);
  file[snapshot_offset_ + keys.offset] ^= 0xFF;
  write_file_bytes(path("db.morvid"), file);
  EXPECT_EQ(open_error(small_options()).substr(0, 12), "CRC mismatch");
  SingleFileOpenOptions salvage = small_options();
  salvage.snapshot_parse_mode = SnapshotParseMode::Salvage;
  auto db = open_db(salvage);
  EXPECT_TRUE(db->tx_node_exists(2));
  close_db(std::move(db));

  file[snapshot_offset_] ^= 0xFF;  // the magic: no snapshot at all
  write_file_bytes(path("db.morvid"), file);
  testing::internal::CaptureStderr();
  db = open_db(salvage);
  EXPECT_EQ(testing::internal::GetCapturedStderr().substr(0, 36), "Warning: Failed to parse snapshot: I");
  EXPECT_FALSE(db->tx_node_exists(2));
  close_db(std::move(db));
}

}  // namespace
}  // namespace morvid
