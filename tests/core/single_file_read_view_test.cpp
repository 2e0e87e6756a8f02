// The engine's read views: the graph queries over a snapshot, the shared
// delta and the calling thread's transaction; the listing index kept honest
// across commits.
#include <thread>

#include "api/adjacency.h"
#include "api/neighbor_reader.h"
#include "api/pagination.h"
#include "core/header.h"
#include "core/maintenance/auto_checkpoint.h"
#include "core/tx/read_view.h"
#include "core/snapshot/writer.h"
#include "core/view/edge_reads.h"
#include "core/view/node_reads.h"
#include "single_file_test_support.h"
#include "snapshot_test_support.h"

namespace morvid {
namespace {

class ReadViewTest : public SingleFileTest {
 protected:
  // A file whose snapshot holds nodes 1 ("a"), 2 ("b") and 3, and the edges
  // 1 -1-> 2, 1 -2-> 3, 2 -1-> 3.
  void SetUp() override {
    SingleFileTest::SetUp();
    close_db(open_db());
    SnapshotInput in;
    in.nodes.push_back(SnapshotNodeInput{{}, "a", {}, 1});
    in.nodes.push_back(SnapshotNodeInput{{}, "b", {}, 2});
    in.nodes.push_back(SnapshotNodeInput{{}, std::nullopt, {}, 3});
    in.edges.push_back(SnapshotEdgeInput{{}, 1, 2, 1});
    in.edges.push_back(SnapshotEdgeInput{{}, 1, 3, 2});
    in.edges.push_back(SnapshotEdgeInput{{}, 2, 3, 1});
    in.etype_names = {{1, "E"}, {2, "F"}};
    in.generation = 1;
    install_snapshot(std::move(in));
  }

  static std::vector<uint64_t> nodes(SingleFileDB& db) {
    ReadView v(db.state());
    return list_nodes(v);
  }
  static uint64_t node_count(SingleFileDB& db) {
    ReadView v(db.state());
    return count_nodes(v);
  }
  static uint64_t edge_count(SingleFileDB& db) {
    ReadView v(db.state());
    return count_edges(v);
  }
  // What another thread (without a transaction) sees.
  static std::vector<uint64_t> nodes_elsewhere(SingleFileDB& db) {
    std::vector<uint64_t> out;
    std::thread t([&] { out = nodes(db); });
    t.join();
    return out;
  }
};

TEST_F(ReadViewTest, LayersTheTransactionOverTheCommittedView) {
  auto db = open_db();
  EXPECT_EQ(nodes(*db), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(edge_count(*db), 3u);

  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_delete_node(1));
  EXPECT_EQ(*db->tx_create_node("c"), 4u);
  ASSERT_TRUE(db->tx_add_edge(4, 1, 2));
  {
    ReadView v(db->state());
    EXPECT_EQ(list_nodes(v), (std::vector<uint64_t>{2, 3, 4}));
    EXPECT_EQ(count_edges(v), 2u);  // 2 -1-> 3 and 4 -1-> 2
    EXPECT_EQ(get_node_by_key(v, "a"), std::nullopt);
    EXPECT_EQ(get_node_by_key(v, "c"), 4u);
  }
  EXPECT_EQ(nodes_elsewhere(*db), (std::vector<uint64_t>{1, 2, 3}));
  ASSERT_TRUE(db->commit_tx());
  EXPECT_EQ(nodes_elsewhere(*db), (std::vector<uint64_t>{2, 3, 4}));
  close_db(std::move(db));
}

TEST_F(ReadViewTest, CachedCountsAndOrdersFollowEveryCommit) {
  auto db = open_db();
  // Each round reads (filling the index for the current versions), then
  // commits a change the next read must see.
  for (uint64_t round = 0; round < 3; ++round) {
    EXPECT_EQ(node_count(*db), 3 + round);
    EXPECT_EQ(edge_count(*db), 3 + round);
    ASSERT_TRUE(db->begin_tx(false, false));
    const uint64_t n = *db->tx_create_node(std::nullopt);
    ASSERT_TRUE(db->tx_add_edge(n, 1, 1));
    ASSERT_TRUE(db->commit_tx());
  }
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_delete_node(2));
  ASSERT_TRUE(db->commit_tx());
  EXPECT_EQ(nodes(*db), (std::vector<uint64_t>{1, 3, 4, 5, 6}));
  EXPECT_EQ(edge_count(*db), 4u);  // 1 -2-> 3 and the three new ones

  // A page walk resumes after its cursor across a commit.
  std::optional<std::string> cursor;
  {
    ReadView v(db->state());
    NodePage first = get_nodes_page(v, 2, std::nullopt);
    EXPECT_EQ(first.items, (std::vector<uint64_t>{1, 3}));
    cursor = first.next_cursor;
  }
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_create_node_with_id(2, std::nullopt));
  ASSERT_TRUE(db->commit_tx());
  {
    ReadView v(db->state());
    NodePage second = get_nodes_page(v, 2, *cursor);
    EXPECT_EQ(second.items, (std::vector<uint64_t>{4, 5}));
    EXPECT_EQ(second.total, 6u);
  }
  close_db(std::move(db));
}

// A damaged node-id map that names node 3's slot for id 1, opened in salvage
// mode: the map and the id array disagree, so node 1 is absent to every read
// (never node 3's data under id 1), node 3 reads as before, and a checkpoint
// changes none of it.
TEST_F(ReadViewTest, ANodeWhoseIdMapNamesAnotherSlotIsAbsent) {
  SnapshotInput in;
  for (uint64_t id : {1, 2, 3}) {
    SnapshotNodeInput n;
    n.id = id;
    n.key = std::string(1, static_cast<char>('a' + id - 1));
    n.labels = {1};
    n.props = {{1, PropertyValue::integer(static_cast<int64_t>(id) * 10)}};
    in.nodes.push_back(std::move(n));
  }
  in.edges.push_back(SnapshotEdgeInput{{}, 1, 2, 1});
  in.edges.push_back(SnapshotEdgeInput{{}, 2, 1, 1});
  in.edges.push_back(SnapshotEdgeInput{{}, 3, 2, 1});
  in.label_names = {{1, "L"}};
  in.etype_names = {{1, "E"}};
  in.propkey_names = {{1, "p"}};
  in.generation = 2;
  Bytes bytes = *write_snapshot(std::move(in));
  const SectionEntry map = entry_of(bytes, section::kNodeIdMap);
  ASSERT_EQ(map.compression, 0u);
  ASSERT_GE(map.length, 4 * 4u);
  ASSERT_EQ(load_le<int32_t>(bytes.data() + map.offset + 4 * 3), 2);  // node 3 in slot 2
  store_le<int32_t>(bytes.data() + map.offset + 4 * 1, 2);
  install_snapshot_bytes(bytes);

  SingleFileOpenOptions salvage = small_options();
  salvage.snapshot_parse_mode = SnapshotParseMode::Salvage;
  auto db = open_db(salvage);
  ASSERT_TRUE(db);
  const auto expect_consistent = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_FALSE(db->tx_node_exists(1));
    EXPECT_EQ(db->tx_get_node_prop(1, 1), std::nullopt);
    EXPECT_FALSE(db->tx_node_has_label(1, 1));
    EXPECT_TRUE(db->tx_get_node_labels(1).empty());
    EXPECT_FALSE(db->tx_edge_exists(1, 1, 2));
    EXPECT_FALSE(db->tx_edge_exists(2, 1, 1));
    EXPECT_TRUE(db->tx_node_exists(3));
    EXPECT_EQ(db->tx_get_node_prop(3, 1), PropertyValue::integer(30));
    EXPECT_TRUE(db->tx_edge_exists(3, 1, 2));
    ReadView v(db->state());
    EXPECT_FALSE(node_exists(v, 1));
    EXPECT_EQ(node_props(v, 1), std::nullopt);
    EXPECT_EQ(node_key(v, 1), std::nullopt);
    EXPECT_EQ(node_labels(v, 1), std::nullopt);
    EXPECT_EQ(get_node_by_key(v, "a"), std::nullopt);
    EXPECT_EQ(get_node_by_key(v, "c"), 3u);
    EXPECT_EQ(node_key(v, 3), "c");
    EXPECT_EQ(list_nodes(v), (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(count_nodes(v), 2u);
    const auto edges = list_edges(v);
    EXPECT_EQ(edges, (std::vector<EdgeTriple>{{3, 1, 2}}));
    EXPECT_EQ(count_edges(v), 1u);
    EXPECT_EQ(in_edges(v, 2), (std::vector<AdjEntry>{{1, 3}}));
    EXPECT_TRUE(out_edges(v, 2).empty());
    EXPECT_TRUE(out_edges(v, 1).empty());
    EXPECT_EQ(neighbor_ids(v, 2, TraversalDirection::In), (std::vector<uint64_t>{3}));
    EXPECT_EQ(neighbor_count(v, 2, TraversalDirection::Out), 0u);
    const NeighborReader reader(v);
    std::vector<AdjEntry> adjacency;
    reader.edges_into(2, TraversalDirection::In, adjacency);
    EXPECT_EQ(adjacency, (std::vector<AdjEntry>{{1, 3}}));
  };
  expect_consistent("as opened");
  ASSERT_TRUE(db->checkpoint());
  expect_consistent("after a checkpoint");
  close_db(std::move(db));
}

}  // namespace
}  // namespace morvid
