#include "core/delta/tx_edges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>

namespace morvid {
namespace {

using Triple = std::tuple<uint64_t, uint32_t, uint64_t>;
using EdgeList = std::vector<std::pair<uint32_t, uint64_t>>;

EdgeList model_at(const std::map<Triple, uint8_t>& model, uint64_t n, bool out, uint8_t kind) {
  EdgeList edges;
  for (const auto& [t, state] : model) {
    const auto& [s, e, d] = t;
    if ((state & kind) && (out ? s : d) == n) edges.emplace_back(e, out ? d : s);
  }
  std::sort(edges.begin(), edges.end());
  return edges;
}

// Every read of the column against a plain map of edge -> state.
void expect_reads_like(const TxEdges& col, const std::map<Triple, uint8_t>& model, const std::vector<uint64_t>& ids) {
  for (uint8_t kind : {edge_state::kAdded, edge_state::kDeleted}) {
    uint64_t count = 0;
    std::vector<EdgeKey> want;
    for (const auto& [t, state] : model) {
      if (state & kind) {
        ++count;
        want.push_back(EdgeKey{std::get<0>(t), std::get<1>(t), std::get<2>(t)});
      }
    }
    EXPECT_EQ(col.count(kind), count);
    EXPECT_EQ(col.sorted(kind), want);
    std::vector<EdgeKey> visited;
    col.for_each(kind, [&](uint64_t s, uint32_t e, uint64_t d) { visited.push_back(EdgeKey{s, e, d}); });
    std::sort(visited.begin(), visited.end(), [](const EdgeKey& a, const EdgeKey& b) {
      return std::tie(a.src, a.etype, a.dst) < std::tie(b.src, b.etype, b.dst);
    });
    EXPECT_EQ(visited, want);
    for (uint64_t n : ids) {
      for (bool out : {true, false}) {
        EdgeList got;
        col.edges_at(n, out, kind, got);
        EXPECT_EQ(got, model_at(model, n, out, kind)) << "node " << n << (out ? " out" : " in");
      }
    }
  }
  for (const auto& [t, state] : model) {
    EXPECT_EQ(col.state(EdgeKey{std::get<0>(t), std::get<1>(t), std::get<2>(t)}), state);
  }
}

// Random writes (states set, additions dropped at a node) with reads by node
// in between, so that levels of every size form and merge, and the index
// grows several times; ids from a few values (repeats, self-loops) or spread
// over all 64 bits. A third of the columns start with a loaded batch
// (repeats included; a copy of it is handed over at once, unread), and now
// and then every write is cancelled and a batch loaded over the entries
// left holding nothing; half of the columns end handed over sorted, half
// cleared.
TEST(TxEdges, ReadsLikeAPlainMapThroughWritesAndReads) {
  for (uint32_t seed = 0; seed < 200; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> ids;
    const size_t distinct = seed % 2 == 0 ? 6 : 40;
    for (size_t i = 0; i < distinct; ++i) ids.push_back(seed % 4 == 3 ? rng() : 1 + i);
    auto id = [&] { return ids[rng() % ids.size()]; };
    TxEdges col;
    std::map<Triple, uint8_t> model;
    if (seed % 3 == 0) {
      std::vector<EdgeKey> batch(rng() % 300);
      for (EdgeKey& e : batch) {
        e = EdgeKey{id(), 1 + static_cast<uint32_t>(rng() % 3), id()};
        model[Triple{e.src, e.etype, e.dst}] = edge_state::kAdded;
      }
      EXPECT_EQ(col.load_added(batch), model.size());
      TxEdges unread;
      unread.load_added(batch);
      std::vector<EdgeKey> want;
      for (const auto& [t, state] : model) want.push_back(EdgeKey{std::get<0>(t), std::get<1>(t), std::get<2>(t)});
      EXPECT_EQ(unread.take_added_sorted(), want);
      expect_reads_like(unread, {}, ids);
    }
    const int writes = 1 + static_cast<int>(rng() % 600);
    for (int i = 0; i < writes; ++i) {
      const EdgeKey e{id(), 1 + static_cast<uint32_t>(rng() % 3), id()};
      const Triple t{e.src, e.etype, e.dst};
      switch (rng() % 8) {
        case 0: {  // a node deletion takes the additions at it
          const uint64_t n = id();
          uint64_t want = 0;
          for (auto& [k, state] : model) {
            if ((std::get<0>(k) == n || std::get<2>(k) == n) && (state & edge_state::kAdded)) {
              state &= static_cast<uint8_t>(~edge_state::kAdded);
              ++want;
            }
          }
          EXPECT_EQ(col.drop_added_at(n), want);
          break;
        }
        case 1:  // a read by node between writes
          if (rng() % 4 == 0) expect_reads_like(col, model, {id()});
          break;
        case 2: col.reserve(rng() % 50); break;
        case 3: {  // a batch into a column that holds nothing: every write so far cancelled
          if (rng() % 4 != 0) break;
          for (auto& [k, state] : model) {
            EXPECT_EQ(col.set(EdgeKey{std::get<0>(k), std::get<1>(k), std::get<2>(k)}, 0), state);
            state = 0;
          }
          ASSERT_FALSE(col.holds_any());
          std::vector<EdgeKey> batch(1 + rng() % 20);
          std::map<Triple, uint8_t> loaded;
          for (EdgeKey& b : batch) {
            b = EdgeKey{id(), 1 + static_cast<uint32_t>(rng() % 3), id()};
            loaded[Triple{b.src, b.etype, b.dst}] = edge_state::kAdded;
          }
          EXPECT_EQ(col.load_added(batch), loaded.size());
          for (const auto& [k, state] : loaded) model[k] = state;
          break;
        }
        default: {
          const auto state = static_cast<uint8_t>(rng() % 4);
          const auto it = model.find(t);
          EXPECT_EQ(col.set(e, state), it == model.end() ? 0 : it->second);
          if (it != model.end() || state != 0) model[t] = state;
        }
      }
      if (HasFailure()) return;
    }
    expect_reads_like(col, model, ids);
    expect_reads_like(col, model, ids);  // again, with the column read by node since its last write
    if (seed % 2 == 0) {
      std::vector<EdgeKey> want;
      for (const auto& [t, state] : model) {
        if (state & edge_state::kAdded) want.push_back(EdgeKey{std::get<0>(t), std::get<1>(t), std::get<2>(t)});
      }
      EXPECT_EQ(col.take_added_sorted(), want);
    } else {
      col.clear();
    }
    expect_reads_like(col, {}, ids);
    if (HasFailure()) return;
  }
}

TEST(TxEdges, SortEdgesOrdersBySourceTypeAndDestination) {
  for (uint32_t seed = 0; seed < 50; ++seed) {
    std::mt19937_64 rng(seed);
    std::vector<EdgeKey> edges(rng() % 3000);
    for (EdgeKey& e : edges) {
      // Sources differing in low bits only, or in all 64.
      e = EdgeKey{seed % 2 ? rng() : rng() % 5000, static_cast<uint32_t>(rng() % 4), rng() % 7};
    }
    std::vector<EdgeKey> want = edges;
    std::sort(want.begin(), want.end(), [](const EdgeKey& a, const EdgeKey& b) {
      return std::tie(a.src, a.etype, a.dst) < std::tie(b.src, b.etype, b.dst);
    });
    sort_edges(edges);
    EXPECT_EQ(edges, want) << seed;
  }
}

}  // namespace
}  // namespace morvid
