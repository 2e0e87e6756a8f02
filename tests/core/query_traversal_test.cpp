// Traversal with depth windows and directions, multi-step traversal with its
// direction fallbacks, and shortest paths with the heap's tie rule.
#include <gtest/gtest.h>

#include <cmath>

#include "api/multi_step.h"
#include "api/shortest_path.h"
#include "api/traversal.h"
#include "query_fixture.h"

namespace morvid {
namespace {

// One traversal hit flattened for comparison with ==.
struct Hit {
  uint64_t node;
  uint32_t depth;
  EdgeTriple edge;
  friend bool operator==(const Hit&, const Hit&) = default;
};

std::vector<Hit> hits_of(const std::vector<TraversalHit>& hits) {
  std::vector<Hit> out;
  // A hit without an edge maps to a default EdgeTriple.
  for (const auto& h : hits) out.push_back({h.node, h.depth, h.edge.value_or(EdgeTriple{})});
  return out;
}

TEST(QueryTraversal, DepthWindowsAndDirections) {
  auto f = make_fixture();
  const GraphView v = f->shared_view();
  struct Case {
    const char* name;
    uint64_t start;
    uint32_t max_depth;
    std::optional<uint32_t> etype, min_depth;
    std::optional<std::string_view> direction;
    std::vector<Hit> hits;
  };
  // Hits come breadth-first, each node once at its first depth, with the edge that reached it in
  // stored source-first form: walking in from 7 reports (4,1,7). Only exact "out", "in" or "both"
  // choose a direction. Any other text, such as "IN" or "both ", is treated as out, and so is an
  // absent direction. min_depth 0 acts as 1. max_depth 0, a min above the max, or a missing start
  // give no hits.
  const Case cases[] = {
      {"out", 1, 3, {}, {}, {}, {{2, 1, {1, 1, 2}}, {3, 1, {1, 1, 3}}, {4, 1, {1, 2, 4}}, {7, 2, {4, 1, 7}}}},
      {"min depth 2", 1, 3, {}, 2, "out", {{7, 2, {4, 1, 7}}}},
      {"min depth 0 is 1", 1, 1, {}, 0, {}, {{2, 1, {1, 1, 2}}, {3, 1, {1, 1, 3}}, {4, 1, {1, 2, 4}}}},
      {"max depth 0", 1, 0, {}, {}, {}, {}},
      {"min above max", 1, 2, {}, 3, {}, {}},
      {"type filter", 1, 3, 1, {}, {}, {{2, 1, {1, 1, 2}}, {3, 1, {1, 1, 3}}}},
      {"in", 7, 5, {}, {}, "in", {{4, 1, {4, 1, 7}}, {1, 2, {1, 2, 4}}, {5, 3, {5, 2, 1}}}},
      {"both", 5, 3, {}, {}, "both",
       {{1, 1, {5, 2, 1}}, {2, 2, {1, 1, 2}}, {3, 2, {1, 1, 3}}, {4, 2, {1, 2, 4}}, {7, 3, {4, 1, 7}}}},
      {"upper case is out", 7, 5, {}, {}, "IN", {}},
      {"padded is out", 5, 1, {}, {}, "both ", {{1, 1, {5, 2, 1}}}},
      {"missing start", 99, 3, {}, {}, "both", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hits_of(run_traversal(v, c.start, c.max_depth, c.etype, c.min_depth, c.direction)), c.hits);
    // Each case runs again with the trailing argument false, and both runs must give the same
    // hits.
    EXPECT_EQ(hits_of(run_traversal(v, c.start, c.max_depth, c.etype, c.min_depth, c.direction, false)), c.hits);
  }
  // reachable_nodes gives the hit ids in hit order.
  EXPECT_EQ(reachable_nodes(v, 1, 5), (std::vector<uint64_t>{2, 3, 4, 7}));
  // The transaction's view: node 2 gone, its own edges followed.
  EXPECT_EQ(reachable_nodes(f->tx_view(), 4, 5), (std::vector<uint64_t>{7, 8, 1, 3}));
}

TEST(QueryTraversal, TriangleAndBothWithTwoEdges) {
  // a -> b -> c -> a, and b <-> d by an out- and an in-edge.
  Bytes bytes = write_graph({node_in(1, {}), node_in(2, {}), node_in(3, {}), node_in(4, {})},
                            {edge_in(1, 1, 2), edge_in(2, 1, 3), edge_in(3, 1, 1), edge_in(2, 1, 4), edge_in(4, 1, 2)});
  auto reader = must_parse(bytes);
  const GraphView v{.snapshot = reader.get()};
  // 3 leads back to 1, but the start is not reported again.
  EXPECT_EQ(hits_of(run_traversal(v, 1, 5)), (std::vector<Hit>{{2, 1, {1, 1, 2}}, {3, 2, {2, 1, 3}}, {4, 2, {2, 1, 4}}}));
  // With both directions a neighbour joined both ways comes by the out-edge.
  EXPECT_EQ(hits_of(run_traversal(v, 2, 1, std::nullopt, std::nullopt, "both")),
            (std::vector<Hit>{{3, 1, {2, 1, 3}}, {4, 1, {2, 1, 4}}, {1, 1, {1, 1, 2}}}));
}

TEST(QueryTraversal, MultiStep) {
  auto f = make_fixture();
  const GraphView v = f->shared_view();
  const auto steps = [](std::initializer_list<std::pair<const char*, std::optional<uint32_t>>> list) {
    std::vector<MultiStep> out;
    for (const auto& [dir, etype] : list) out.push_back({step_direction(dir), etype});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<uint64_t> start;
    std::vector<MultiStep> steps;
    std::vector<uint64_t> result;
  };
  // Each step replaces the current list with the neighbours reached over one direction and
  // optional type, each node once in first-reached order. With no steps the start list comes back
  // as given, repeats and missing ids included. step_direction reads any text other than "out" or
  // "in", "OUT" and "" among them, as both. Earlier nodes are not excluded, so out then in over
  // type 2 returns to 1.
  const Case cases[] = {
      {"no steps keeps repeats", {5, 5, 99}, {}, {5, 5, 99}},
      {"out", {1}, steps({{"out", {}}}), {2, 3, 4}},
      {"out then out", {1}, steps({{"out", {}}, {"out", {}}}), {3, 7}},
      {"reached twice listed once", {1, 2}, steps({{"out", 1}}), {2, 3}},
      {"in", {4}, steps({{"in", {}}}), {1}},
      {"both", {4}, steps({{"both", {}}}), {7, 1}},
      {"unknown text is both", {4}, steps({{"OUT", {}}}), {7, 1}},
      {"empty text is both", {4}, steps({{"", {}}}), {7, 1}},
      {"earlier steps exclude nothing", {1}, steps({{"out", 2}, {"in", 2}}), {1}},
      {"filter matching nothing", {1}, steps({{"out", 9}, {"both", {}}}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(traverse_multi(v, c.start, c.steps), c.result);
    // The count must equal the length of the listed result.
    EXPECT_EQ(traverse_multi_count(v, c.start, c.steps), c.result.size());
  }
  const std::vector<uint64_t> start = {1};
  // Out over type 2 reaches 4, and then any out-edge reaches 7, whose key comes back with it.
  const auto keyed = traverse_multi_with_keys(v, start, steps({{"out", 2}, {"out", {}}}));
  ASSERT_EQ(keyed.size(), 1u);
  EXPECT_EQ(keyed[0], (std::pair<uint64_t, std::optional<std::string>>{7, "g"}));
}

// An empty path stands for a path not found.
struct PathCase {
  const char* name;
  uint64_t source, target;
  std::optional<uint32_t> etype, max_depth;
  std::optional<std::string_view> direction;
  std::vector<uint64_t> path;
  std::vector<EdgeTriple> edges;
};

// A found path must weigh one per edge; a missed one must weigh infinity.
void check_paths(const GraphView& v, std::span<const PathCase> cases) {
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PathSearchResult r = shortest_path_unit(v, c.source, c.target, c.etype, c.max_depth, c.direction);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.edges, c.edges);
    EXPECT_EQ(r.found, !c.path.empty());
    if (r.found) {
      EXPECT_EQ(r.total_weight, static_cast<double>(c.edges.size()));
    } else {
      EXPECT_TRUE(std::isinf(r.total_weight));
    }
  }
}

TEST(QueryPaths, DirectionsDepthsAndFilters) {
  auto f = make_fixture();
  // Direction text other than the exact words (for example "In") is read as out, so 7 cannot reach
  // 1. A source equal to its target is a one-node path even at depth 0, and even when the node is
  // missing (99). max_depth counts edges, so 1 to 7 fails at 1. A type filter of 1 also fails,
  // since that path needs (1,2,4). A node deleted in the view is never reached.
  const PathCase cases[] = {
      {"out", 1, 7, {}, {}, {}, {1, 4, 7}, {{1, 2, 4}, {4, 1, 7}}},
      {"against the edges", 7, 1, {}, {}, "out", {}, {}},
      {"in", 7, 1, {}, {}, "in", {7, 4, 1}, {{4, 1, 7}, {1, 2, 4}}},
      {"both", 7, 5, {}, {}, "both", {7, 4, 1, 5}, {{4, 1, 7}, {1, 2, 4}, {5, 2, 1}}},
      {"unknown direction is out", 7, 1, {}, {}, "In", {}, {}},
      {"depth limit", 1, 7, {}, 1, {}, {}, {}},
      {"depth 0, same node", 3, 3, {}, 0, {}, {3}, {}},
      {"missing node is its own path", 99, 99, {}, {}, {}, {99}, {}},
      {"filter", 1, 7, 1, {}, {}, {}, {}},
      {"missing target", 1, 99, {}, {}, "both", {}, {}},
      {"deleted node", 2, 6, {}, {}, "both", {}, {}},
  };
  check_paths(f->shared_view(), cases);
}

TEST(QueryPaths, LongChainsAndDefaultDepth) {
  std::vector<SnapshotNodeInput> nodes;
  std::vector<SnapshotEdgeInput> edges;
  for (uint64_t id = 1; id <= 102; ++id) nodes.push_back(node_in(id, {}));
  for (uint64_t id = 1; id < 102; ++id) edges.push_back(edge_in(id, 1, id + 1));
  auto reader = must_parse(write_graph(std::move(nodes), std::move(edges)));
  // With no max_depth the limit is 100 edges, so reaching 102 needs an explicit 101.
  const GraphView v{.snapshot = reader.get()};
  EXPECT_TRUE(shortest_path_unit(v, 1, 101).found);   // 100 edges
  EXPECT_FALSE(shortest_path_unit(v, 1, 102).found);  // 101 edges
  EXPECT_TRUE(shortest_path_unit(v, 1, 102, std::nullopt, 101).found);
}

// Which of several shortest paths comes back is the heap's doing: equal costs
// leave it in the order its moves give (the right child rises on a tie).
TEST(QueryPaths, TiesFollowTheHeap) {
  {
    // Diamond 1 -> 2 -> 4, 1 -> 3 -> 4: 2 leaves the heap first.
    auto reader = must_parse(write_graph({node_in(1, {}), node_in(2, {}), node_in(3, {}), node_in(4, {})},
                                         {edge_in(1, 1, 2), edge_in(1, 1, 3), edge_in(2, 1, 4), edge_in(3, 1, 4)}));
    const PathCase cases[] = {{"diamond", 1, 4, {}, {}, {}, {1, 2, 4}, {{1, 1, 2}, {2, 1, 4}}}};
    check_paths(GraphView{.snapshot = reader.get()}, cases);
  }
  {
    // 1 -> 2, 3, 4, 5 at cost 1; 3 and 4 lead to 9. After 2, the heap hands
    // out 4 before 3, so the path runs through 4 (a first-in first-out
    // search would take 3).
    auto reader = must_parse(write_graph(
        {node_in(1, {}), node_in(2, {}), node_in(3, {}), node_in(4, {}), node_in(5, {}), node_in(9, {})},
        {edge_in(1, 1, 2), edge_in(1, 1, 3), edge_in(1, 1, 4), edge_in(1, 1, 5), edge_in(3, 1, 9), edge_in(4, 1, 9)}));
    const PathCase cases[] = {{"four-way tie", 1, 9, {}, {}, {}, {1, 4, 9}, {{1, 1, 4}, {4, 1, 9}}}};
    check_paths(GraphView{.snapshot = reader.get()}, cases);
  }
}

TEST(QueryPaths, HeapDropsStalePairs) {
  // Pushing an id again at a lower cost leaves its old pair in the heap. The third pop discards
  // the stale (7, 3.0) on the way to reporting empty, so each id comes out once.
  PathQueue q;
  q.push(7, 3.0);
  q.push(8, 1.0);
  q.push(7, 2.0);  // improves 7; the pair at 3.0 is stale
  EXPECT_EQ(q.pop(), 8u);
  EXPECT_EQ(q.pop(), 7u);
  EXPECT_EQ(q.pop(), std::nullopt);
  EXPECT_EQ(q.heap_size(), 0u);
}

}  // namespace
}  // namespace morvid
