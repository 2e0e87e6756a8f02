// The engine's read views: the graph queries over a snapshot, the shared
// delta and the calling thread's transaction; the listing index kept honest
// across commits.
#include <filesystem>
#include <functional>
#include <shared_mutex>
#include <random>
#include <thread>

#include "api/adjacency.h"
#include "api/neighbor_reader.h"
#include "api/pagination.h"
#include "core/header.h"
#include "core/maintenance/auto_checkpoint.h"
#include "core/single_file/db_internal.h"
#include "core/tx/read_view.h"
#include "core/snapshot/writer.h"
#include "core/view/edge_reads.h"
#include "core/view/node_reads.h"
#include "core/view/point_reads.h"
#include "engine/integrity.h"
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
    ReadView v(db_state(db));
    return list_nodes(v);
  }
  static uint64_t node_count(SingleFileDB& db) {
    ReadView v(db_state(db));
    return count_nodes(v);
  }
  static uint64_t edge_count(SingleFileDB& db) {
    ReadView v(db_state(db));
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
    ReadView v(db_state(*db));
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
    ReadView v(db_state(*db));
    NodePage first = get_nodes_page(v, 2, std::nullopt);
    EXPECT_EQ(first.items, (std::vector<uint64_t>{1, 3}));
    cursor = first.next_cursor;
  }
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_create_node_with_id(2, std::nullopt));
  ASSERT_TRUE(db->commit_tx());
  {
    ReadView v(db_state(*db));
    NodePage second = get_nodes_page(v, 2, *cursor);
    EXPECT_EQ(second.items, (std::vector<uint64_t>{4, 5}));
    EXPECT_EQ(second.total, 6u);
  }
  close_db(std::move(db));
}

// Everything a view shows of the nodes 1..top (with the key lookups of
// "k1".."k{top}") and of every edge.
struct Picture {
  std::vector<uint64_t> nodes;
  uint64_t node_count = 0;
  std::vector<EdgeTriple> edges;
  uint64_t edge_count = 0;
  std::vector<std::optional<PropList>> edge_props;
  std::vector<std::optional<std::string>> keys;
  std::vector<std::optional<std::vector<uint32_t>>> labels;
  std::vector<std::optional<PropList>> props;
  std::vector<std::optional<uint64_t>> by_key;
  bool operator==(const Picture&) const = default;
};

Picture picture_of(const GraphView& v, uint64_t top) {
  Picture p;
  p.nodes = list_nodes(v);
  p.node_count = count_nodes(v);
  p.edges = list_edges(v);
  p.edge_count = count_edges(v);
  for (const EdgeTriple& e : p.edges) p.edge_props.push_back(edge_props(v, e.src, e.etype, e.dst));
  for (uint64_t n = 1; n <= top; ++n) {
    p.keys.push_back(node_key(v, n));
    p.labels.push_back(node_labels(v, n));
    p.props.push_back(node_props(v, n));
    p.by_key.push_back(get_node_by_key(v, "k" + std::to_string(n)));
  }
  return p;
}

Picture picture_of(SingleFileDB& db, uint64_t top) {
  ReadView v(db_state(db));
  return picture_of(v, top);
}

// A view holds the shared delta as it stood when the view began: commits on
// another thread go on meanwhile without waiting for it, change nothing it
// reads (entries of its runs restaged, deleted, merged; names defined), and
// the views after them read them all, as a reopen and a checkpoint do.
TEST_F(ReadViewTest, AHeldViewReadsAsItBeganWhileAnotherThreadCommits) {
  SingleFileOpenOptions o = small_options();
  o.auto_checkpoint = false;
  auto db = open_db(o);
  DbState& state = db_state(*db);
  const auto shared_delta = [&state] {
    std::shared_lock lock(state.graph.delta_mutex);
    return state.graph.hold_delta().get();
  };
  constexpr uint64_t kTop = 24;
  // Nodes 4..19 in small commits, so that the shared delta holds several
  // runs of nodes, edges and edge properties.
  for (uint64_t i = 4; i < 20; ++i) {
    const SharedDelta* before = shared_delta();
    ASSERT_TRUE(db->begin_tx(false, false));
    const std::string key = "k" + std::to_string(i);
    const uint64_t n = *db->tx_create_node(key);
    ASSERT_TRUE(db->tx_set_node_prop(n, 1, PropertyValue::integer(static_cast<int64_t>(i))));
    ASSERT_TRUE(db->tx_add_edge(n, 1, 1));
    ASSERT_TRUE(db->tx_set_edge_prop(n, 1, 1, 2, PropertyValue::integer(static_cast<int64_t>(i))));
    ASSERT_TRUE(db->commit_tx());
    // No reader held it: the commit changed it in place.
    EXPECT_EQ(shared_delta(), before);
  }

  Picture began;
  Picture after;
  {
    const ReadView held(state);
    began = picture_of(held, kTop);
    std::thread writer([&db] {
      const auto commit = [&db](const std::function<void()>& changes) {
        ASSERT_TRUE(db->begin_tx(false, false));
        changes();
        ASSERT_TRUE(db->commit_tx());
      };
      for (uint64_t i = 4; i < 20; i += 3) {
        commit([&] { ASSERT_TRUE(db->tx_set_node_prop(i, 1, PropertyValue::integer(static_cast<int64_t>(i * 100)))); });
      }
      commit([&] {
        ASSERT_TRUE(db->tx_delete_node(5));
        ASSERT_TRUE(db->tx_delete_node(2));
      });
      commit([&] { ASSERT_TRUE(db->tx_delete_edge(7, 1, 1)); });
      commit([&] {
        ASSERT_TRUE(db->tx_set_edge_prop(10, 1, 1, 3, PropertyValue::integer(-10)));
        ASSERT_TRUE(db->tx_delete_edge_prop(13, 1, 1, 2));
      });
      const uint32_t label = *db->label_get_or_create("L");
      commit([&] {
        ASSERT_TRUE(db->tx_add_node_label(4, label));
        ASSERT_TRUE(db->tx_add_node_label(3, label));
        ASSERT_EQ(*db->tx_create_node("k5"), 20u);
      });
    });
    writer.join();
    EXPECT_EQ(picture_of(held, kTop), began);
    std::thread elsewhere([&] { after = picture_of(*db, kTop); });
    elsewhere.join();
  }
  EXPECT_NE(after, began);
  EXPECT_EQ(after.by_key[4], 20u);  // "k5"
  EXPECT_FALSE(after.keys[1]);     // node 2 deleted
  // 1 -1-> 2 and 2 -1-> 3 went with node 2, 5 -1-> 1 with node 5, and 7 -1-> 1.
  EXPECT_EQ(after.edge_count, began.edge_count - 4);
  EXPECT_EQ(picture_of(*db, kTop), after);
  close_db(std::move(db));
  db = open_db(o);
  EXPECT_EQ(picture_of(*db, kTop), after);
  ASSERT_TRUE(db->checkpoint());
  EXPECT_EQ(picture_of(*db, kTop), after);
  close_db(std::move(db));
}

// Readers on several threads check whole views (a query's and a point
// read's, in turn) while a writer commits and checkpoints: each view shows
// every commit whole or not at all. Round r sets node 1's property 1 to r
// and adds node "r{r}" with the edge 1 -1-> to it.
class ConcurrentViewsTest : public ReadViewTest, public testing::WithParamInterface<bool> {};

TEST_P(ConcurrentViewsTest, EveryViewShowsEachCommitWholeOrNotAtAll) {
  SingleFileOpenOptions o = small_options();
  o.mvcc = GetParam();
  o.auto_checkpoint = false;
  auto db = open_db(o);
  constexpr int64_t kRounds = 120;
  constexpr int kReaders = 3;
  constexpr int kViews = 150;
  std::thread writer([&db] {
    for (int64_t r = 1; r <= kRounds; ++r) {
      ASSERT_TRUE(db->begin_tx(false, false));
      const uint64_t n = *db->tx_create_node("r" + std::to_string(r));
      ASSERT_TRUE(db->tx_set_node_prop(1, 1, PropertyValue::integer(r)));
      ASSERT_TRUE(db->tx_add_edge(1, 1, n));
      ASSERT_TRUE(db->commit_tx());
      if (r % 30 == 0) {
        ASSERT_TRUE(db->checkpoint());
      }
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&db] {
      for (int k = 0; k < kViews; ++k) {
        const ReadView v(db_state(*db), k % 2 == 0 ? ViewLength::Query : ViewLength::Point);
        const std::optional<PropertyValue> round = point_node_prop(v, 1, 1);
        const uint64_t r = round ? static_cast<uint64_t>(round->as_int()) : 0;
        const bool whole = count_nodes(v) == 3 + r && count_edges(v) == 3 + r && out_edges(v, 1).size() == 2 + r &&
                           (r == 0 || get_node_by_key(v, "r" + std::to_string(r))) &&
                           !get_node_by_key(v, "r" + std::to_string(r + 1));
        EXPECT_TRUE(whole) << "round " << r;
        if (!whole) return;
      }
    });
  }
  writer.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(node_count(*db), 3 + kRounds);
  close_db(std::move(db));
}

INSTANTIATE_TEST_SUITE_P(Mvcc, ConcurrentViewsTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "On" : "Off"; });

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
    ReadView v(db_state(*db));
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

// Everything the read paths give for one view, to compare the reads of a
// damaged snapshot before and after a checkpoint.
struct ReadsOfView {
  std::vector<uint64_t> nodes;
  uint64_t node_count = 0;
  std::vector<EdgeTriple> edges;
  uint64_t edge_count = 0;
  std::vector<std::vector<AdjEntry>> out, in, direct_out, direct_in;
  std::vector<uint64_t> page_walk;
  std::optional<uint64_t> keyed;
  std::vector<std::optional<std::string>> keys;
  std::vector<std::optional<std::vector<uint32_t>>> labels;
  std::vector<std::optional<PropList>> props;
  bool operator==(const ReadsOfView&) const = default;
};

// `in_edges`: compare the in-edge reads too (a damaged snapshot's in-edge
// sections may disagree with its out-edges, which a checkpoint keeps).
void expect_same_reads(const ReadsOfView& got, const ReadsOfView& want, bool in_edges = true) {
  EXPECT_EQ(got.nodes, want.nodes);
  EXPECT_EQ(got.node_count, want.node_count);
  EXPECT_EQ(got.edges, want.edges);
  EXPECT_EQ(got.edge_count, want.edge_count);
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.direct_out, want.direct_out);
  if (in_edges) {
    EXPECT_EQ(got.in, want.in);
    EXPECT_EQ(got.direct_in, want.direct_in);
  }
  EXPECT_EQ(got.page_walk, want.page_walk);
  EXPECT_EQ(got.keyed, want.keyed);
  EXPECT_EQ(got.keys, want.keys);
  EXPECT_EQ(got.labels, want.labels);
  EXPECT_EQ(got.props, want.props);
}

ReadsOfView reads_of(SingleFileDB& db) {
  ReadView v(db_state(db));
  ReadsOfView r;
  r.nodes = list_nodes(v);
  r.node_count = count_nodes(v);
  r.edges = list_edges(v);
  r.edge_count = count_edges(v);
  const NeighborReader reader(v);
  for (uint64_t n = 0; n <= 10; ++n) {
    r.out.push_back(out_edges(v, n));
    r.in.push_back(in_edges(v, n));
    std::vector<AdjEntry> direct;
    reader.edges_into(n, TraversalDirection::Out, direct);
    r.direct_out.push_back(direct);
    reader.edges_into(n, TraversalDirection::In, direct);
    r.direct_in.push_back(direct);
    r.keys.push_back(node_key(v, n));
    r.labels.push_back(node_labels(v, n));
    r.props.push_back(node_props(v, n));
  }
  std::optional<std::string> cursor;
  do {
    EdgePage page = get_edges_page(v, 1, cursor);
    for (const EdgeTriple& e : page.items) r.page_walk.push_back(e.src);
    cursor = page.next_cursor;
  } while (cursor && r.page_walk.size() < 16);
  r.keyed = get_node_by_key(v, "a");
  return r;
}

// Random damage to a sample snapshot (table entries zeroed or cut, header
// counts changed, bytes inside sections flipped), opened in salvage mode:
// every read, a checkpoint and a reopen run without a crash, and whatever
// the checkpoint wrote reads the same after a reopen.
TEST_F(ReadViewTest, RandomlyDamagedSnapshotsOpenInSalvageWithoutACrash) {
  const Bytes sample = *write_snapshot(sample_input());
  std::mt19937_64 rng(38);
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Bytes bytes = sample;
    const auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    for (int change = 0, changes = 1 + static_cast<int>(pick(4)); change < changes; ++change) {
      const auto id = static_cast<uint32_t>(pick(kSectionCount));
      SectionEntry e = entry_of(bytes, id);
      switch (pick(4)) {
        case 0: set_entry(bytes, id, SectionEntry{}); break;
        case 1:
          e.length = e.length / 2 / 4 * 4;
          e.uncompressed_size = e.compression == 0 ? static_cast<uint32_t>(e.length) : e.uncompressed_size;
          if (e.length == 0) e = SectionEntry{};
          set_entry(bytes, id, e);
          break;
        case 2: store_le<uint64_t>(bytes.data() + 32 + 8 * pick(7), pick(64)); break;
        case 3:
          if (e.length > 0) bytes[e.offset + pick(e.length)] ^= static_cast<uint8_t>(1 + pick(255));
          break;
      }
    }
    std::filesystem::remove(path("db.morvid"));
    close_db(open_db());
    install_snapshot_bytes(bytes);
    SingleFileOpenOptions salvage = small_options();
    salvage.snapshot_parse_mode = SnapshotParseMode::Salvage;
    testing::internal::CaptureStderr();
    auto db = SingleFileDB::open(path("db.morvid"), salvage);
    (void)testing::internal::GetCapturedStderr();
    if (!db) continue;
    (void)reads_of(**db);
    const bool checkpointed = (*db)->checkpoint().has_value();
    const ReadsOfView after = reads_of(**db);
    close_db(std::move(*db));
    testing::internal::CaptureStderr();
    auto reopened = open_db(salvage);
    (void)testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reopened);
    if (checkpointed) expect_same_reads(reads_of(*reopened), after);
    close_db(std::move(reopened));
  }
}

// A snapshot whose section table lost entries (zeroed) is opened in salvage
// mode, whose parse takes it without its checksum: every read stays within
// the sections that are there (no crash), edges whose out-edge arrays are
// gone are not listed, and the reads agree with each other and with the
// reads after a checkpoint and a reopen; the in-edge reads too while the
// in-edge sections match the out-edges. The header counts stay as written,
// so the parse cuts the edge count to what the remaining sections hold.
// The integrity check reports each edge that only one direction still holds,
// until the checkpoint rebuilds both directions from the out-edges.
struct MissingSections {
  const char* name;
  std::vector<uint32_t> zeroed;
  bool edges_remain;
  bool in_edges_match;
  std::vector<std::string> check_errors;
};

const std::vector<std::string> kOnlyInEdges = {
    "Edge inconsistency: edge 1 -[1]-> 2 found via in-edges but not listed",
    "Edge inconsistency: edge 2 -[1]-> 3 found via in-edges but not listed",  // by node, then type and source
    "Edge inconsistency: edge 1 -[2]-> 3 found via in-edges but not listed"};
const std::vector<std::string> kOnlyOutEdges = {
    "Edge inconsistency: edge 1 -[1]-> 2 listed but not found via in-edges",
    "Edge inconsistency: edge 1 -[2]-> 3 listed but not found via in-edges",
    "Edge inconsistency: edge 2 -[1]-> 3 listed but not found via in-edges"};

class SalvagedSectionsTest : public ReadViewTest, public testing::WithParamInterface<MissingSections> {};

TEST_P(SalvagedSectionsTest, ReadsStayInBoundsAndAgreeAcrossACheckpoint) {
  SnapshotInput in;
  for (uint64_t id : {1, 2, 3}) {
    SnapshotNodeInput n;
    n.id = id;
    if (id == 1) n.key = "a";
    n.props = {{1, PropertyValue::integer(static_cast<int64_t>(id))}};
    in.nodes.push_back(std::move(n));
  }
  in.edges.push_back(SnapshotEdgeInput{{{1, PropertyValue::string("x")}}, 1, 2, 1});
  in.edges.push_back(SnapshotEdgeInput{{}, 1, 3, 2});
  in.edges.push_back(SnapshotEdgeInput{{}, 2, 3, 1});
  in.etype_names = {{1, "E"}, {2, "F"}};
  in.propkey_names = {{1, "p"}};
  in.generation = 2;
  Bytes bytes = *write_snapshot(std::move(in));
  for (uint32_t id : GetParam().zeroed) {
    ASSERT_EQ(entry_of(bytes, id).compression, 0u);
    set_entry(bytes, id, SectionEntry{});
  }
  install_snapshot_bytes(bytes);

  SingleFileOpenOptions salvage = small_options();
  salvage.snapshot_parse_mode = SnapshotParseMode::Salvage;
  auto db = open_db(salvage);
  ASSERT_TRUE(db);
  const ReadsOfView opened = reads_of(*db);
  EXPECT_EQ(check_database(*db).errors, GetParam().check_errors);
  EXPECT_EQ(opened.nodes, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(opened.node_count, 3u);
  EXPECT_EQ(opened.edge_count, opened.edges.size());
  EXPECT_EQ(opened.keyed, 1u);
  if (GetParam().edges_remain) {
    EXPECT_EQ(opened.edges, (std::vector<EdgeTriple>{{1, 1, 2}, {1, 2, 3}, {2, 1, 3}}));
  } else {
    EXPECT_TRUE(opened.edges.empty());
  }
  ASSERT_TRUE(db->checkpoint());
  const ReadsOfView checkpointed = reads_of(*db);
  expect_same_reads(checkpointed, opened, GetParam().in_edges_match);
  EXPECT_TRUE(check_database(*db).errors.empty());
  close_db(std::move(db));
  db = open_db();
  expect_same_reads(reads_of(*db), checkpointed);
  close_db(std::move(db));
}

INSTANTIATE_TEST_SUITE_P(
    Damage, SalvagedSectionsTest,
    testing::Values(MissingSections{"OutAndInEdgeArrays", {3, 4, 5, 6}, false, true, {}},
                    MissingSections{"OutDestinations", {3}, false, false, kOnlyInEdges},
                    MissingSections{"OutTypes", {4}, false, false, kOnlyInEdges},
                    MissingSections{"OutOffsets", {2}, false, false, kOnlyInEdges},
                    MissingSections{"InEdgeArrays", {5, 6, 7, 8}, true, false, kOnlyOutEdges},
                    MissingSections{"EdgeProperties", {20, 21, 22}, true, true, {}}),
    [](const testing::TestParamInfo<MissingSections>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace morvid
