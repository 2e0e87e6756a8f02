// The node and edge counts a shared delta keeps through each merge, against
// a recount of what a reader without a transaction sees, over random
// transactions merged one by one over a snapshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <tuple>
#include <vector>

#include "core/db/db_state.h"
#include "core/delta/hidden_edges.h"
#include "core/delta/merge.h"
#include "core/single_file/collect_db_stats.h"
#include "core/snapshot/format.h"
#include "core/tx/write_ops.h"
#include "core/vectors/pending_vectors.h"
#include "core/view/graph_view.h"
#include "core/view/live_counts.h"
#include "query_fixture.h"

namespace morvid {
namespace {

struct Counts {
  uint64_t nodes = 0;
  uint64_t edges = 0;
  friend bool operator==(const Counts&, const Counts&) = default;
};

std::ostream& operator<<(std::ostream& os, const Counts& c) { return os << c.nodes << " nodes, " << c.edges << " edges"; }

// What the view shows, node by node, through the layer rules alone.
Counts recount(const GraphView& v, uint64_t top) {
  Counts c;
  for (uint64_t id = 1; id <= top; ++id) {
    if (!node_exists(v, id)) continue;
    ++c.nodes;
    c.edges += out_edges(v, id).size();
  }
  return c;
}

// The counts kept, the edges only once every deleted node's are counted.
std::optional<Counts> kept(const SnapshotReader& s, const SharedDelta& shared) {
  const auto edges = live_edge_count(s.edge_count(), shared);
  if (!edges) return std::nullopt;
  return Counts{s.node_count() + shared.live.nodes_created - shared.live.nodes_deleted, *edges};
}

uint64_t kept_nodes(const SnapshotReader& s, const SharedDelta& shared) {
  return s.node_count() + shared.live.nodes_created - shared.live.nodes_deleted;
}

// Reads the snapshot's adjacency, as a traversal or the statistics' check do.
void read_adjacency(const SnapshotReader& s) {
  for (uint32_t id : {section::kNodeIds, section::kOutOffsets, section::kOutDsts, section::kOutTypes,
                      section::kInOffsets, section::kInSrcs, section::kInTypes}) {
    (void)s.section_data(id);
  }
}

struct World {
  Bytes bytes;
  // The reader the merges count over, and another of the same snapshot for
  // the test's own reads, so that only the steps below decide which of the
  // first's sections are decompressed.
  std::shared_ptr<SnapshotReader> snapshot;
  std::shared_ptr<SnapshotReader> reader;
  SharedDelta shared;
  uint64_t next_id = 0;
  std::vector<EdgeKey> snapshot_edges;
};

// A snapshot over ids 1..30 (a few missing) with edges of three types,
// self-loops among them, every section compressed when `compress`.
World make_world(std::mt19937_64& rng, bool compress) {
  SnapshotInput in;
  std::vector<uint64_t> ids;
  for (uint64_t id = 1; id <= 30; ++id) {
    if (rng() % 6 == 0) continue;
    ids.push_back(id);
    in.nodes.push_back(node_in(id, std::nullopt));
  }
  std::set<std::tuple<uint64_t, uint32_t, uint64_t>> edges;
  for (int i = 0; i < 150; ++i) {
    const uint64_t s = ids[rng() % ids.size()];
    const uint64_t d = rng() % 8 == 0 ? s : ids[rng() % ids.size()];
    edges.emplace(s, static_cast<uint32_t>(1 + rng() % 3), d);
  }
  World w;
  for (const auto& [s, t, d] : edges) {
    in.edges.push_back(edge_in(s, t, d));
    w.snapshot_edges.push_back(EdgeKey{s, t, d});
  }
  if (compress) in.compression = CompressionOptions{true, CompressionType::Zstd, 1, 3};
  auto bytes = write_snapshot(std::move(in));
  EXPECT_TRUE(bytes);
  w.bytes = bytes ? *bytes : Bytes{};
  w.snapshot = must_parse(w.bytes);
  w.reader = must_parse(w.bytes);
  w.next_id = 31;
  return w;
}

// One merge as a commit makes it, the counts kept around it.
void merge(World& w, TxDelta tx, uint64_t walk_budget) {
  const SnapshotReader* snap = w.snapshot.get();
  LiveCountMerge counting(snap, tx);
  merge_tx_delta(w.shared, std::move(tx),
                 [snap](uint64_t s, uint32_t t, uint64_t d) { return snapshot_has_edge(snap, s, t, d); },
                 counting.nodes());
  counting.finish(w.shared, walk_budget);
}

// A random transaction of the writes that change the counts: nodes made
// (new, or again at a dead id), deleted (live, dead or never held), edges
// added and deleted (there or not), self-loops among them.
TxDelta random_tx(std::mt19937_64& rng, World& w) {
  TxDelta tx;
  PendingVectors vectors;
  const GraphView v{.snapshot = w.reader.get(), .shared = &w.shared, .tx = &tx};
  const auto pick = [&](bool live) -> std::optional<uint64_t> {
    for (int tries = 0; tries < 20; ++tries) {
      const uint64_t id = 1 + rng() % (w.next_id + 2);
      if (node_exists(v, id) == live) return id;
    }
    return std::nullopt;
  };
  const int ops = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < ops; ++i) {
    const unsigned op = rng() % 100;
    if (op < 15) {
      apply_create_node(tx, w.next_id++, std::nullopt);
    } else if (op < 25) {
      if (auto id = pick(false); id && *id < w.next_id) apply_create_node(tx, *id, std::nullopt);
    } else if (op < 50) {
      if (auto id = pick(true)) apply_delete_node(tx, vectors, *id);
    } else if (op < 55) {
      apply_delete_node(tx, vectors, pick(false).value_or(w.next_id + 5));
    } else if (op < 75) {
      auto s = pick(true);
      auto d = rng() % 5 == 0 ? s : pick(true);
      if (s && d) apply_add_edge(tx, EdgeKey{*s, static_cast<uint32_t>(1 + rng() % 3), *d});
    } else {
      // A visible edge as a rule, else one that may not be there.
      auto s = pick(true);
      if (!s) continue;
      const std::vector<AdjEntry> outs = out_edges(v, *s);
      if (!outs.empty() && rng() % 4 != 0) {
        const AdjEntry& e = outs[rng() % outs.size()];
        apply_delete_edge(tx, EdgeKey{*s, e.etype, e.node});
      } else {
        apply_delete_edge(tx, EdgeKey{*s, static_cast<uint32_t>(1 + rng() % 3), pick(true).value_or(*s)});
      }
    }
  }
  return tx;
}

class KeptCountsTest : public ::testing::TestWithParam<std::tuple<uint64_t, bool>> {};

TEST_P(KeptCountsTest, EqualARecountAfterEveryMerge) {
  const auto [seed, compress] = GetParam();
  std::mt19937_64 rng(seed);
  World w = make_world(rng, compress);
  // A small budget, so that waiting nodes are counted over several merges.
  const uint64_t budget = 1 + rng() % 8;
  for (int step = 0; step < 400; ++step) {
    TxDelta tx = random_tx(rng, w);
    if (rng() % 10 == 0) continue;  // rolled back: nothing merges
    merge(w, std::move(tx), budget);
    const GraphView v{.snapshot = w.reader.get(), .shared = &w.shared};
    const Counts now = recount(v, w.next_id + 8);
    ASSERT_EQ(kept_nodes(*w.snapshot, w.shared), now.nodes) << "step " << step;
    if (const auto counts = kept(*w.snapshot, w.shared)) {
      ASSERT_EQ(*counts, now) << "step " << step;
    } else {
      // Only a compressed snapshot's adjacency is ever not at hand.
      ASSERT_TRUE(compress) << "step " << step;
    }
    // What the log replay counts from the layers agrees.
    SharedDelta replayed = w.shared.share();
    count_live(w.reader.get(), replayed);
    ASSERT_EQ(kept(*w.reader, replayed), now) << "step " << step;
    ASSERT_EQ(replayed.live.nodes_deleted, w.shared.live.nodes_deleted) << "step " << step;
    switch (rng() % 20) {
      case 0: read_adjacency(*w.snapshot); break;
      // The same snapshot through a new reader (a vacuum moves it so),
      // whose sections are not decompressed yet.
      case 1: w.snapshot = must_parse(w.bytes); break;
      default: break;
    }
  }
  // Once the adjacency is at hand, merges count what waits, a budget each.
  read_adjacency(*w.snapshot);
  for (int i = 0; i < 1000 && w.shared.live.nodes_uncounted != 0; ++i) merge(w, TxDelta{}, budget);
  const GraphView v{.snapshot = w.reader.get(), .shared = &w.shared};
  EXPECT_EQ(kept(*w.snapshot, w.shared), recount(v, w.next_id + 8));
}

INSTANTIATE_TEST_SUITE_P(Seeds, KeptCountsTest,
                         ::testing::Combine(::testing::Range<uint64_t>(1, 9), ::testing::Bool()));

TEST(KeptCounts, ADeletionLeavesACompressedAdjacencyUnread) {
  std::mt19937_64 rng(3);
  World w = make_world(rng, true);
  ASSERT_FALSE(adjacency_at_hand(*w.snapshot));
  // The source of a snapshot edge that is no self-loop.
  const auto e = std::find_if(w.snapshot_edges.begin(), w.snapshot_edges.end(),
                              [](const EdgeKey& k) { return k.src != k.dst; });
  ASSERT_NE(e, w.snapshot_edges.end());
  const uint64_t victim = e->src;
  TxDelta tx;
  PendingVectors vectors;
  apply_delete_node(tx, vectors, victim);
  merge(w, std::move(tx), kWalkBudget);
  EXPECT_FALSE(w.snapshot->section_at_hand(section::kInSrcs));
  EXPECT_FALSE(w.snapshot->section_at_hand(section::kOutDsts));
  EXPECT_EQ(w.shared.live.nodes_uncounted, 1u);
  EXPECT_EQ(w.shared.live.nodes_deleted, 1u);
  EXPECT_FALSE(kept(*w.snapshot, w.shared));
  // Once another read has decompressed it, the next merge counts the edges.
  read_adjacency(*w.snapshot);
  merge(w, TxDelta{}, kWalkBudget);
  const GraphView v{.snapshot = w.reader.get(), .shared = &w.shared};
  EXPECT_EQ(w.shared.live.nodes_uncounted, 0u);
  EXPECT_EQ(kept(*w.snapshot, w.shared), recount(v, 40));
}

TEST(KeptCounts, StatisticsHandTheirCountsOverOnlyWhileTheLayersStandAsHeld) {
  GraphState graph;
  const auto hold = [&] {
    std::shared_lock lock(graph.delta_mutex);
    return graph.hold_delta();
  };
  const auto adopt = [&](const std::shared_ptr<const SharedDelta>& held, uint64_t version, uint64_t deleted) {
    LiveCounts counts;
    counts.nodes_deleted = deleted;
    return adopt_live_counts(graph, held.get(), version, std::move(counts));
  };
  const auto changed = [&] {
    std::unique_lock lock(graph.delta_mutex);
    (void)graph.delta_for_change();
  };
  // Taken by the delta that stands, while the one held keeps its own.
  auto held = hold();
  uint64_t version = graph.versions.snapshot.load();
  EXPECT_TRUE(adopt(held, version, 3));
  EXPECT_EQ(graph.delta().live.nodes_deleted, 3u);
  EXPECT_EQ(held->live.nodes_deleted, 0u);
  // A merge or a name since the hold changed the delta.
  held = hold();
  changed();
  EXPECT_FALSE(adopt(held, version, 4));
  // A snapshot put in place since the hold.
  held = hold();
  note_snapshot_replaced(graph);
  EXPECT_FALSE(adopt(held, version, 5));
  EXPECT_EQ(graph.delta().live.nodes_deleted, 3u);
  version = graph.versions.snapshot.load();
  EXPECT_TRUE(adopt(held, version, 6));
  EXPECT_EQ(graph.delta().live.nodes_deleted, 6u);
}

}  // namespace
}  // namespace morvid
