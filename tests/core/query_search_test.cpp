// The searches' fast paths against the plain reads they stand for: the
// adjacency read straight from the snapshot against the merged read, and the
// shortest-path search (early stop, positions for ids, discovered bits)
// against the search as first written, with a full queue and a settled set,
// on random graphs with ties everywhere.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "api/id_map.h"
#include "api/neighbor_reader.h"
#include "api/shortest_path.h"
#include "api/traversal.h"
#include "query_fixture.h"

namespace morvid {
namespace {

std::vector<AdjEntry> merged(const GraphView& v, uint64_t n, TraversalDirection dir) {
  return dir == TraversalDirection::In ? in_edges(v, n) : out_edges(v, n);
}

void expect_reader_matches(const GraphView& v, uint64_t max_id) {
  const NeighborReader reader(v);
  std::vector<AdjEntry> got;
  for (TraversalDirection dir : {TraversalDirection::Out, TraversalDirection::In}) {
    for (uint64_t n = 0; n <= max_id; ++n) {
      SCOPED_TRACE(n);
      reader.edges_into(n, dir, got);
      EXPECT_EQ(got, merged(v, n, dir));
    }
  }
}

TEST(QuerySearch, NeighborReaderReadsTheSnapshotOnlyWhenNoDeltaTouchesEdges) {
  auto f = make_fixture();
  {
    SCOPED_TRACE("snapshot alone");
    EXPECT_TRUE(NeighborReader(f->snapshot_view()).direct(TraversalDirection::Out));
    EXPECT_TRUE(NeighborReader(f->snapshot_view()).direct(TraversalDirection::In));
    expect_reader_matches(f->snapshot_view(), 9);
  }
  {
    // Node and property changes alone leave the edges as the snapshot has them.
    SCOPED_TRACE("delta without edge changes");
    TxDelta tx;
    tx.create_node(20, "new");
    tx.set_node_prop(1, 1, share_value(PropertyValue::integer(5)));
    const SharedDelta shared = committed(std::move(tx));
    const GraphView v{.snapshot = f->snapshot.get(), .shared = &shared};
    EXPECT_TRUE(NeighborReader(v).direct(TraversalDirection::Out));
    expect_reader_matches(v, 21);
  }
  {
    // An added out-edge changes both directions' maps.
    SCOPED_TRACE("delta with an edge");
    TxDelta tx;
    tx.note_edge_added(3, 1, 1);
    const SharedDelta shared = committed(std::move(tx));
    const GraphView v{.snapshot = f->snapshot.get(), .shared = &shared};
    EXPECT_FALSE(NeighborReader(v).direct(TraversalDirection::Out));
    EXPECT_FALSE(NeighborReader(v).direct(TraversalDirection::In));
    expect_reader_matches(v, 9);
  }
  {
    SCOPED_TRACE("fixture with deletions");
    EXPECT_FALSE(NeighborReader(f->shared_view()).direct(TraversalDirection::Out));
    expect_reader_matches(f->shared_view(), 9);
    expect_reader_matches(f->tx_view(), 9);
  }
}

// The search as first written: a queue with its stale pairs, a settled set,
// an entry map with improvements, and no stop before the target surfaces.
PathSearchResult reference_search(const GraphView& v, uint64_t source, uint64_t target, uint64_t depth_limit,
                                  TraversalDirection dir) {
  struct Entry {
    std::optional<uint64_t> pred;
    EdgeTriple edge;
    double cost;
    uint64_t depth;
  };
  std::map<uint64_t, Entry> entries{{source, Entry{std::nullopt, {}, 0.0, 0}}};
  std::set<uint64_t> settled;
  PathQueue queue;
  queue.push(source, 0.0);
  while (auto popped = queue.pop()) {
    const uint64_t n = *popped;
    if (!settled.insert(n).second) continue;
    if (n == target) {
      PathSearchResult r;
      for (uint64_t at = n;;) {
        const Entry& e = entries.at(at);
        r.path.insert(r.path.begin(), at);
        if (!e.pred) break;
        r.edges.insert(r.edges.begin(), e.edge);
        at = *e.pred;
      }
      r.total_weight = entries.at(n).cost;
      r.found = true;
      return r;
    }
    const Entry current = entries.at(n);
    if (current.depth >= depth_limit) continue;
    for (TraversalDirection d : {TraversalDirection::Out, TraversalDirection::In}) {
      if (dir != TraversalDirection::Both && d != dir) continue;
      for (const AdjEntry& a : merged(v, n, d)) {
        if (settled.contains(a.node)) continue;
        auto it = entries.find(a.node);
        if (it != entries.end() && !(current.cost + 1.0 < it->second.cost)) continue;
        const EdgeTriple edge = d == TraversalDirection::In ? EdgeTriple{a.node, a.etype, n} : EdgeTriple{n, a.etype, a.node};
        entries[a.node] = Entry{n, edge, current.cost + 1.0, current.depth + 1};
        queue.push(a.node, current.cost + 1.0);
      }
    }
  }
  return path_not_found();
}

TEST(QuerySearch, PathsEqualTheFullSearchOnRandomGraphs) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const uint64_t n = 40 + round * 10;
    std::vector<SnapshotNodeInput> nodes;
    for (uint64_t id = 1; id <= n; ++id) nodes.push_back(node_in(id, {}));
    std::set<std::tuple<uint64_t, uint32_t, uint64_t>> picked;
    while (picked.size() < n * 3) {
      picked.insert({rng() % n + 1, static_cast<uint32_t>(rng() % 2 + 1), rng() % n + 1});
    }
    std::vector<SnapshotEdgeInput> edges;
    for (const auto& [s, t, d] : picked) edges.push_back(edge_in(s, t, d));
    auto reader = must_parse(write_graph(std::move(nodes), std::move(edges)));
    // Odd rounds put a delta on top (an extra node with edges, a deletion), so
    // the merged reads and the ids above the snapshot's are searched too.
    TxDelta tx;
    if (round % 2 == 1) {
      tx.create_node(n + 5, std::nullopt);
      tx.note_edge_added(1, 1, n + 5);
      tx.note_edge_added(n + 5, 2, n / 2);
      tx.delete_node(3);
    }
    const SharedDelta shared = committed(std::move(tx));
    const GraphView v{.snapshot = reader.get(), .shared = round % 2 == 1 ? &shared : nullptr};
    for (uint64_t s = 1; s <= n + 5; s += 3) {
      for (uint64_t t = 1; t <= n + 5; t += 2) {
        for (auto [text, dir] : {std::pair<const char*, TraversalDirection>{"out", TraversalDirection::Out},
                                 {"in", TraversalDirection::In},
                                 {"both", TraversalDirection::Both}}) {
          for (uint32_t limit : {2u, 100u}) {
            const PathSearchResult want = reference_search(v, s, t, limit, dir);
            const PathSearchResult got = shortest_path_unit(v, s, t, std::nullopt, limit, text);
            ASSERT_EQ(got.path, want.path) << s << " -> " << t << " " << text << " depth " << limit;
            ASSERT_EQ(got.edges, want.edges);
            ASSERT_EQ(got.found, want.found);
            if (want.found) {
              ASSERT_EQ(got.total_weight, want.total_weight);
            }
          }
        }
      }
    }
  }
}

TEST(QuerySearch, ThreadScratchCarriesNothingFromOneCallToTheNext) {
  auto f = make_fixture();
  const GraphView v = f->shared_view();
  const auto first = run_traversal(v, 5, 3, std::nullopt, std::nullopt, "both");
  const PathSearchResult path = shortest_path_unit(v, 7, 5, std::nullopt, std::nullopt, "both");
  // A large search in between, over ids with and without discovered bits.
  std::vector<SnapshotNodeInput> nodes;
  std::vector<SnapshotEdgeInput> edges;
  for (uint64_t id = 1; id <= 3000; ++id) nodes.push_back(node_in(id, {}));
  for (uint64_t id = 1; id < 3000; ++id) edges.push_back(edge_in(id, 1, id + 1));
  auto chain = must_parse(write_graph(std::move(nodes), std::move(edges)));
  const GraphView big{.snapshot = chain.get()};
  EXPECT_EQ(run_traversal(big, 1, 5000).size(), 2999u);
  EXPECT_EQ(shortest_path_unit(big, 1, 3000, std::nullopt, 5000).path.size(), 3000u);
  EXPECT_EQ(run_traversal(v, 5, 3, std::nullopt, std::nullopt, "both").size(), first.size());
  const PathSearchResult again = shortest_path_unit(v, 7, 5, std::nullopt, std::nullopt, "both");
  EXPECT_EQ(again.path, path.path);
  EXPECT_EQ(again.edges, path.edges);
}

TEST(QuerySearch, IdMapClearMoveAndGrowth) {
  IdMap<int> m;
  for (uint64_t k = 0; k < 1000; ++k) *m.try_emplace(k * 7919).first = static_cast<int>(k);
  EXPECT_EQ(m.size(), 1000u);
  EXPECT_EQ(*m.find(999 * 7919), 999);
  const size_t room = m.capacity();
  m.clear();
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.capacity(), room);
  EXPECT_FALSE(m.contains(7919));
  EXPECT_TRUE(m.try_emplace(7919).second);
  EXPECT_EQ(*m.find(7919), 0);  // made anew, not the old value
  IdMap<int> moved = std::move(m);
  EXPECT_TRUE(moved.contains(7919));
  EXPECT_FALSE(m.contains(7919));  // NOLINT(bugprone-use-after-move): a moved-from map is empty
  EXPECT_TRUE(m.try_emplace(1).second);
  IdSet s;
  EXPECT_TRUE(s.insert(UINT64_MAX));
  EXPECT_FALSE(s.insert(UINT64_MAX));
  s.clear();
  EXPECT_TRUE(s.insert(UINT64_MAX));
}

}  // namespace
}  // namespace morvid
