// Cursor pagination and streaming over the merged view.
#include <gtest/gtest.h>

#include "api/pagination.h"
#include "api/streaming.h"
#include "core/view/edge_reads.h"
#include "core/view/listing_index.h"
#include "core/view/node_reads.h"
#include "core/view/ordered_edge_walk.h"
#include "query_fixture.h"

namespace morvid {
namespace {

// Node cursors accept "n:" and then an unsigned decimal with at most one leading plus and any
// number of leading zeros, up to UINT64_MAX. One past that, a minus sign, a space, an upper-case
// prefix, an empty or sign-only number, a doubled plus and an edge cursor all parse to nullopt.
TEST(QueryPaging, CursorTexts) {
  struct NodeCase {
    const char* text;
    std::optional<uint64_t> id;
  };
  const NodeCase nodes[] = {{"n:3", 3},       {"n:+3", 3},    {"n:003", 3},   {"n:18446744073709551615", UINT64_MAX},
                            {"n:18446744073709551616", {}}, {"n:-3", {}},  {"n: 3", {}},   {"N:3", {}},
                            {"n:", {}},        {"n:+", {}},    {"n:++3", {}},  {"e:1:2:3", {}}};
  for (const auto& c : nodes) EXPECT_EQ(parse_node_cursor(c.text), c.id) << c.text;
  struct EdgeCase {
    const char* text;
    std::optional<EdgeTriple> edge;
  };
  // Edge cursors need exactly three numbers after "e:", split by single colons. The middle one is
  // the edge type and must fit 32 bits, so 4294967296 is refused. An empty field, a trailing
  // colon, a missing third part and the other prefix fail as well.
  const EdgeCase edges[] = {{"e:1:2:3", EdgeTriple{1, 2, 3}}, {"e:+1:02:3", EdgeTriple{1, 2, 3}}, {"e:1:2", {}},
                            {"e:1:2:3:", {}}, {"e:1:4294967296:3", {}}, {"e:1::3", {}}, {"E:1:2:3", {}}, {"n:1", {}}};
  for (const auto& c : edges) EXPECT_EQ(parse_edge_cursor(c.text), c.edge) << c.text;
  // Formatting writes no sign or padding, so both texts fall in the accepted forms above.
  EXPECT_EQ(node_cursor(42), "n:42");
  EXPECT_EQ(edge_cursor({1, 2, 3}), "e:1:2:3");
}

TEST(QueryPaging, NodePages) {
  auto f = make_fixture();
  const GraphView v = f->shared_view();  // nodes 1, 2, 3, 4, 5, 7
  struct Case {
    const char* name;
    uint64_t limit;
    std::optional<std::string_view> cursor;
    std::vector<uint64_t> items;
    std::optional<std::string> next;
  };
  // A cursor names the last item already returned, and the page starts at the first id strictly
  // above it, whether or not that id still exists: "n:6" (deleted) yields 7. A cursor that does
  // not parse as a node cursor starts again from id 1 instead of failing. next_cursor is absent
  // once a page reaches the last id: from "n:4" with limit 2, items 5 and 7 end the listing. Limit
  // 0 takes the default, large enough here for all six.
  const Case cases[] = {
      {"first", 2, {}, {1, 2}, "n:2"},
      {"second", 2, "n:2", {3, 4}, "n:4"},
      {"exactly the rest", 2, "n:4", {5, 7}, {}},
      {"after the last", 2, "n:7", {}, {}},
      {"a deleted node resumes after its id", 2, "n:6", {7}, {}},
      {"below the first", 2, "n:0", {1, 2}, "n:2"},
      {"past every id", 2, "n:100", {}, {}},
      {"plus sign", 2, "n:+3", {4, 5}, "n:5"},
      {"malformed restarts", 2, "n:-3", {1, 2}, "n:2"},
      {"edge cursor restarts", 2, "e:1:1:2", {1, 2}, "n:2"},
      {"limit 0 is 100", 0, {}, {1, 2, 3, 4, 5, 7}, {}},
      {"huge limit", UINT64_MAX, {}, {1, 2, 3, 4, 5, 7}, {}},
  };
  // has_more must agree with next_cursor in every case. total counts the whole view (6), whatever
  // the cursor and limit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NodePage page = get_nodes_page(v, c.limit, c.cursor);
    EXPECT_EQ(page.items, c.items);
    EXPECT_EQ(page.next_cursor, c.next);
    EXPECT_EQ(page.has_more, c.next.has_value());
    EXPECT_EQ(page.total, 6u);
  }
  // A view with no layers lists nothing and offers no further page.
  const NodePage empty = get_nodes_page(GraphView{}, 10, std::nullopt);
  EXPECT_TRUE(empty.items.empty());
  EXPECT_FALSE(empty.has_more);
  EXPECT_EQ(empty.total, 0u);
}

TEST(QueryPaging, EdgePages) {
  auto f = make_fixture();
  const GraphView v = f->tx_view();  // (1,1,3) (4,1,7) (5,2,1) (7,1,8) (8,3,1)
  struct Case {
    const char* name;
    uint64_t limit;
    std::optional<std::string_view> cursor;
    std::vector<EdgeTriple> items;
    std::optional<std::string> next;
  };
  // Edges order by source, then type, then target, and a cursor resumes at the first triple after
  // its own in that order. (1,2,4) is absent from this view, yet its cursor still lands between
  // (1,1,3) and (4,1,7). "e:5:1:9" sorts before (5,2,1) because type is compared before target. A
  // cursor at an edge of a deleted node resumes by place in the same way.
  const Case cases[] = {
      {"first", 2, {}, {{1, 1, 3}, {4, 1, 7}}, "e:4:1:7"},
      {"from the shared delta", 2, "e:4:1:7", {{5, 2, 1}, {7, 1, 8}}, "e:7:1:8"},
      {"from the transaction", 2, "e:7:1:8", {{8, 3, 1}}, {}},
      {"from the snapshot", 1, "e:1:1:3", {{4, 1, 7}}, "e:4:1:7"},
      {"a deleted edge resumes after its place", 2, "e:1:2:4", {{4, 1, 7}, {5, 2, 1}}, "e:5:2:1"},
      {"an edge at a deleted node too", 2, "e:1:1:2", {{1, 1, 3}, {4, 1, 7}}, "e:4:1:7"},
      {"between a source's edges", 1, "e:5:1:9", {{5, 2, 1}}, "e:5:2:1"},
      {"past every edge", 2, "e:9:0:0", {}, {}},
      {"malformed restarts", 2, "e:1:1", {{1, 1, 3}, {4, 1, 7}}, "e:4:1:7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EdgePage page = get_edges_page(v, c.limit, c.cursor);
    EXPECT_EQ(page.items, c.items);
    EXPECT_EQ(page.next_cursor, c.next);
    EXPECT_EQ(page.has_more, c.next.has_value());
    // total is the view's five edges on every page.
    EXPECT_EQ(page.total, 5u);
  }
}

// Feeding next_cursor back visits every listed item once, in ascending
// order, for every view and page size, with and without a listing index.
TEST(QueryPaging, WalksVisitEverythingOnce) {
  auto f = make_fixture();
  ListingIndex index;
  // v is a copy per view, so attaching the index below changes only this copy.
  for (GraphView v : {f->snapshot_view(), f->shared_view(), f->tx_view()}) {
    for (bool indexed : {false, true}) {
      if (indexed) {
        v.index = &index;
        // The one index is reused across three views. Giving each view a different second version
        // (1, 2 or 3) keeps counts cached for one view from being served for another, which
        // CountsFollowTheIndexVersions shows would happen at equal versions.
        v.versions = {1, v.tx ? 3u : v.shared ? 2u : 1u};
      }
      for (uint64_t limit : {1u, 2u, 3u, 7u}) {
        std::vector<uint64_t> nodes;
        std::optional<std::string> cursor;
        // cursor starts empty, and the node walk leaves it empty when it ends, so the edge walk
        // below also starts from the first edge.
        do {
          NodePage page = get_nodes_page(v, limit, cursor);
          nodes.insert(nodes.end(), page.items.begin(), page.items.end());
          cursor = page.next_cursor;
        } while (cursor);
        EXPECT_EQ(nodes, list_nodes(v));
        std::vector<EdgeTriple> edges;
        do {
          EdgePage page = get_edges_page(v, limit, cursor);
          edges.insert(edges.end(), page.items.begin(), page.items.end());
          cursor = page.next_cursor;
        } while (cursor);
        std::vector<EdgeTriple> listed = list_edges(v);
        // The walk returns edges in cursor order, so the listing is sorted with edge_before before
        // the two are compared.
        std::sort(listed.begin(), listed.end(), edge_before);
        EXPECT_EQ(edges, listed);
      }
    }
  }
}

// A page across a checkpoint: the cursor keeps its place when the delta has
// been folded into a new snapshot.
TEST(QueryPaging, CursorSurvivesACheckpoint) {
  TxDelta created;
  for (uint64_t id = 1; id <= 5; ++id) created.create_node(id, std::nullopt);
  const SharedDelta shared = committed(std::move(created));
  // Before the checkpoint, all five nodes live only in the shared delta.
  const GraphView before{.shared = &shared};
  const NodePage first = get_nodes_page(before, 2, std::nullopt);
  ASSERT_EQ(first.next_cursor, "n:2");
  // After the checkpoint, a snapshot holding the same five nodes sits under an empty delta.
  auto reader = must_parse(write_graph({node_in(1, {}), node_in(2, {}), node_in(3, {}), node_in(4, {}), node_in(5, {})}, {}));
  SharedDelta empty;
  const GraphView after{.snapshot = reader.get(), .shared = &empty};
  // The cursor holds an id, not a position within a layer, so "n:2" resumes at 3 in the new
  // snapshot.
  const NodePage second = get_nodes_page(after, 2, first.next_cursor);
  EXPECT_EQ(second.items, (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(second.total, 5u);
}

// An edge walk across a checkpoint: edges move from the shared delta into
// the snapshot, which lists them in another place, and the walk neither skips
// nor repeats one.
TEST(QueryPaging, EdgeWalkSurvivesACheckpoint) {
  auto nodes = [] {
    std::vector<SnapshotNodeInput> out;
    for (uint64_t id = 1; id <= 6; ++id) out.push_back(node_in(id, {}));
    return out;
  };
  // The old snapshot holds only (5,1,6); the delta adds (1,1,2) and (3,1,4), which sort before it.
  auto old_snapshot = must_parse(write_graph(nodes(), {edge_in(5, 1, 6)}));
  TxDelta added;
  added.note_edge_added(1, 1, 2);
  added.note_edge_added(3, 1, 4);
  const SharedDelta shared = committed(std::move(added));
  const GraphView before{.snapshot = old_snapshot.get(), .shared = &shared};
  // The new snapshot holds all three edges.
  auto new_snapshot = must_parse(write_graph(nodes(), {edge_in(1, 1, 2), edge_in(3, 1, 4), edge_in(5, 1, 6)}));
  SharedDelta empty;
  const GraphView after{.snapshot = new_snapshot.get(), .shared = &empty};
  const std::vector<EdgeTriple> all = {{1, 1, 2}, {3, 1, 4}, {5, 1, 6}};
  for (uint64_t limit : {1u, 2u}) {
    SCOPED_TRACE(limit);
    const EdgePage first = get_edges_page(before, limit, std::nullopt);
    // Three edges exceed both limits, so the first page must hand out a cursor.
    ASSERT_TRUE(first.has_more);
    std::vector<EdgeTriple> walked = first.items;
    std::optional<std::string> cursor = first.next_cursor;
    while (cursor) {
      // Every later page reads the new snapshot, so the cursor taken in the old view must place
      // itself among edges now stored elsewhere.
      const EdgePage page = get_edges_page(after, limit, cursor);
      walked.insert(walked.end(), page.items.begin(), page.items.end());
      cursor = page.next_cursor;
    }
    EXPECT_EQ(walked, all);
  }
}

TEST(QueryStreaming, BatchSizes) {
  auto f = make_fixture();
  const GraphView v = f->tx_view();  // 6 nodes, 5 edges
  struct Case {
    uint64_t batch_size;
    std::vector<size_t> node_batches, edge_batches;
  };
  // Batches split the listing in order, and every batch is full except the last. Six nodes at size
  // 5 give 5 then 1, and five edges at size 2 give 2, 2, 1. Size 0, and any size at least the
  // count (including 1<<62 and UINT64_MAX), give one batch.
  const Case cases[] = {
      {1, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}},
      {2, {2, 2, 2}, {2, 2, 1}},
      {5, {5, 1}, {5}},
      {6, {6}, {5}},
      {0, {6}, {5}},
      {1ull << 62, {6}, {5}},
      {UINT64_MAX, {6}, {5}},
  };
  // Generic over node and edge batches, so one helper serves all four batch kinds.
  const auto sizes = [](const auto& batches) {
    std::vector<size_t> out;
    for (const auto& b : batches) out.push_back(b.size());
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batch_size);
    const auto nodes = node_id_batches(v, c.batch_size);
    EXPECT_EQ(sizes(nodes), c.node_batches);
    std::vector<uint64_t> flat;
    for (const auto& b : nodes) flat.insert(flat.end(), b.begin(), b.end());
    // Joined back together, the id batches must equal the plain listing, in the same order.
    EXPECT_EQ(flat, list_nodes(v));
    const auto edges = edge_batches(v, c.batch_size);
    EXPECT_EQ(sizes(edges), c.edge_batches);
    EXPECT_EQ(sizes(node_record_batches(v, c.batch_size)), c.node_batches);
    // Record batches split exactly as the id batches do.
    EXPECT_EQ(sizes(edge_record_batches(v, c.batch_size)), c.edge_batches);
    // A batch is reserved for what remains, never for the batch size.
    for (const auto& b : nodes) EXPECT_LE(b.capacity(), 6u);
  }
  // An empty view yields no batches at all, not one empty batch.
  EXPECT_TRUE(node_id_batches(GraphView{}, 0).empty());
  EXPECT_TRUE(edge_record_batches(GraphView{}, 3).empty());

  TxDelta created;
  for (uint64_t id = 1; id <= 2500; ++id) created.create_node(id, std::nullopt);
  const SharedDelta many = committed(std::move(created));
  // Batch size 0 means 1000 per batch: 2500 nodes become 1000, 1000, 500.
  EXPECT_EQ(sizes(node_id_batches(GraphView{.shared = &many}, 0)), (std::vector<size_t>{1000, 1000, 500}));
}

TEST(QueryStreaming, RecordsCarryKeysAndProperties) {
  auto f = make_fixture();
  // At size 100 the six nodes fit in one batch.
  const auto nodes = node_record_batches(f->shared_view(), 100);
  ASSERT_EQ(nodes.size(), 1u);
  ASSERT_EQ(nodes[0].size(), 6u);
  EXPECT_EQ(nodes[0][0].id, 1u);
  EXPECT_EQ(nodes[0][0].key, "a");
  EXPECT_EQ(nodes[0][0].props, (PropList{{1, PropertyValue::integer(11)}}));
  // Node 5, fifth in id order, carries its new key and none of its old properties.
  EXPECT_EQ(nodes[0][4].key, "e2");
  EXPECT_TRUE(nodes[0][4].props.empty());
  const auto edges = edge_record_batches(f->shared_view(), 100);
  // The shared view holds six edges, so one batch of 100 takes them all.
  ASSERT_EQ(edges[0].size(), 6u);
  EXPECT_EQ(edges[0][0].edge, (EdgeTriple{1, 1, 2}));
  EXPECT_EQ(edges[0][0].props, (PropList{{2, PropertyValue::string("x")}}));
  // (5,2,1) is last in source order and carries no properties.
  EXPECT_EQ(edges[0][5].edge, (EdgeTriple{5, 2, 1}));
  EXPECT_TRUE(edges[0][5].props.empty());
}

}  // namespace
}  // namespace morvid
