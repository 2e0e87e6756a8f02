#include "core/delta/edge_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>

namespace morvid {
namespace {

using Key = std::tuple<uint64_t, uint32_t, uint64_t>;  // (src, etype, dst)
using Model = std::map<Key, uint8_t>;                    // nonzero states only

// Runs of random entries over a few nodes, so that runs name the same edges:
// additions, deletions, both, and tombstones cancelling older entries. After
// every push the stack must read as the model (point reads, the cursors at
// each node both ways, the whole listing, the sources and destinations of
// each kind and their counts) and hold
// about log2 runs; so must it after reads merged it for themselves, and as
// a copy or moved.
// Seeds spread the ids three ways: dense (runs index ids), apart (runs
// search their distinct ids) and apart by more than 32 bits (runs keep
// whole ids instead of offsets). Some runs add only, so that runs without
// a state column are read and merged with runs holding one. Edge types are
// few, many or far apart, so that a run orders its destinations by one
// counting pass, by two, or by comparison.
TEST(EdgeRuns, ReadLikeAPlainMapThroughPushesAndMerges) {
  for (uint32_t seed = 0; seed < 200; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const uint32_t nodes = 2 + pick(12);
    const uint64_t spreads[] = {1, 1'000'003, (uint64_t{1} << 36) + 7};
    const uint64_t spread = spreads[seed % 3];
    const auto id = [&](uint64_t i) { return i * spread; };
    const uint32_t etypes[] = {3, 1000, 100'000};
    const uint32_t etype_count = etypes[(seed / 3) % 3];
    const auto etype = [&](uint32_t i) { return 1 + i * (etype_count / 3); };
    // Every read of the stack against the model: point reads, the cursors
    // at each node both ways, the whole listing, the sources of each kind.
    const auto check = [&](const EdgeRuns& r, const Model& model) {
      for (uint64_t s = 0; s <= id(nodes); s += spread) {
        for (uint32_t t = etype(0); t <= etype(2); t += etype(1) - etype(0)) {
          for (uint64_t d = 0; d <= id(nodes); d += spread) {
            auto it = model.find(Key{s, t, d});
            ASSERT_EQ(r.state(s, t, d), it == model.end() ? 0 : it->second) << s << " " << t << " " << d;
          }
        }
      }
      for (uint64_t n = 0; n <= id(nodes); n += spread) {  // id(nodes) holds nothing
        std::vector<std::tuple<uint32_t, uint64_t, uint8_t>> out, in, want_out, want_in;
        r.for_each_at(n, true, [&](uint32_t t, uint64_t o, uint8_t st) { out.emplace_back(t, o, st); });
        r.for_each_at(n, false, [&](uint32_t t, uint64_t o, uint8_t st) { in.emplace_back(t, o, st); });
        for (const auto& [k, state] : model) {
          const auto& [s, t, d] = k;
          if (s == n) want_out.emplace_back(t, d, state);
          if (d == n) want_in.emplace_back(t, s, state);
        }
        std::sort(want_in.begin(), want_in.end());
        ASSERT_EQ(out, want_out) << "out of " << n;
        ASSERT_EQ(in, want_in) << "into " << n;
      }
      Model listed;
      Key last{};
      bool first = true;
      r.for_each([&](uint64_t s, uint32_t t, uint64_t d, uint8_t state) {
        const Key k{s, t, d};
        EXPECT_TRUE(first || last < k);
        first = false;
        last = k;
        listed[k] = state;
      });
      ASSERT_EQ(listed, model);
      for (const int kind : {int{edge_state::kAdded}, int{edge_state::kDeleted}, edge_state::kAdded | edge_state::kDeleted}) {
        const auto k8 = static_cast<uint8_t>(kind);
        std::vector<uint64_t> sources, destinations;
        std::set<uint64_t> want_sources, want_destinations;
        r.for_each_source(k8, [&](uint64_t s) { sources.push_back(s); });
        r.for_each_node(false, k8, [&](uint64_t d) { destinations.push_back(d); });
        for (const auto& [k, state] : model) {
          if (state & kind) {
            want_sources.insert(std::get<0>(k));
            want_destinations.insert(std::get<2>(k));
          }
        }
        ASSERT_EQ(sources, std::vector<uint64_t>(want_sources.begin(), want_sources.end())) << "sources of " << kind;
        ASSERT_EQ(destinations, std::vector<uint64_t>(want_destinations.begin(), want_destinations.end()))
            << "destinations of " << kind;
        ASSERT_EQ(r.count_nodes(true, k8), want_sources.size()) << "sources of " << kind;
        ASSERT_EQ(r.count_nodes(false, k8), want_destinations.size()) << "destinations of " << kind;
      }
    };
    EdgeRuns runs;
    Model model;
    size_t pushed = 0;
    // Copies held as a reader holds them, with the model of the time: the
    // pushes and merges after them change nothing they read.
    std::vector<std::pair<EdgeRuns, Model>> held;
    for (int step = 0; step < 40; ++step) {
      // Mostly small runs, now and then a large one, as commits come.
      std::map<Key, uint8_t> batch;
      const uint32_t size = pick(8) == 0 ? pick(200) : pick(6);
      const bool adds_only = pick(4) == 0;
      for (uint32_t i = 0; i < size; ++i) {
        batch[Key{id(pick(nodes)), etype(pick(3)), id(pick(nodes))}] =
            adds_only ? edge_state::kAdded : static_cast<uint8_t>(pick(4));
      }
      std::vector<EdgeEntry> entries;
      for (const auto& [k, state] : batch) {
        entries.push_back(EdgeEntry{std::get<0>(k), std::get<2>(k), std::get<1>(k), state});
        if (state == 0) {
          model.erase(k);
        } else {
          model[k] = state;
        }
      }
      pushed += entries.size();
      runs.push(std::move(entries));
      EXPECT_LE(runs.run_count(), static_cast<size_t>(std::bit_width(pushed)) + 1);
      ASSERT_NO_FATAL_FAILURE(check(runs, model));
      // Now and then reads at enough nodes that they merge the stack into
      // one run for themselves; the stack takes it at the next push.
      if (pick(3) == 0 && runs.run_count() > 1) {
        for (int round = 0; round < 1000 && runs.run_count() > 1; ++round) ASSERT_NO_FATAL_FAILURE(check(runs, model));
        ASSERT_EQ(runs.run_count(), 1u);
      }
      // A stack moved or copied (deltas are) reads the same.
      if (pick(8) == 0) {
        const EdgeRuns copy = runs;
        ASSERT_NO_FATAL_FAILURE(check(copy, model));
        runs = EdgeRuns(std::move(runs));
        ASSERT_NO_FATAL_FAILURE(check(runs, model));
      }
      if (pick(6) == 0) held.emplace_back(runs, model);
    }
    for (const auto& [copy, then] : held) ASSERT_NO_FATAL_FAILURE(check(copy, then));
    runs.clear();
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(runs.state(0, 1, 0), 0);
  }
}

// Two runs of plain additions read at one node, both ways, whatever their
// other ends span: each run packs its ends as offsets from its smallest, so
// that the two runs' offsets may stand on one base or on two. Cases: ends
// close together, the two runs' ends just within and just beyond 2^32 of
// each other, far apart, and runs naming the same edges.
TEST(EdgeRuns, TwoRunsOfAdditionsReadInOrderWhateverTheirEndsSpan) {
  constexpr uint64_t k32 = uint64_t{1} << 32;
  const struct {
    const char* name;
    std::vector<uint64_t> older, newer;  // the other ends (edge types 1 and 2 each)
  } cases[] = {
      {"close", {5, 9, 12}, {6, 9, 40}},
      {"within 2^32", {3, 10}, {4, 3 + k32 - 1}},
      {"beyond 2^32", {3, 10}, {4, 3 + k32}},
      {"newer far below", {k32 * 8, k32 * 8 + 2}, {1, 2}},
      {"one end each, far apart", {uint64_t{1} << 40}, {7}},
      {"the same edges", {11, 12}, {11, 12}},
  };
  const uint64_t n = uint64_t{1} << 20;  // the node read; ends never equal it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EdgeRuns runs;
    std::set<std::pair<uint32_t, uint64_t>> want;
    // The older run is larger so that the newer does not merge into it.
    for (const auto* ends : {&c.older, &c.newer}) {
      std::vector<EdgeEntry> out, in;
      for (const uint32_t t : {1u, 2u}) {
        for (const uint64_t e : *ends) {
          out.push_back(EdgeEntry{n, e, t, edge_state::kAdded});
          in.push_back(EdgeEntry{e, n, t, edge_state::kAdded});
          want.emplace(t, e);
        }
      }
      if (ends == &c.older) {
        for (uint64_t filler = 0; filler < 8 * (ends->size() + c.newer.size()); ++filler) {
          out.push_back(EdgeEntry{n + 1 + filler, n + 1, 1, edge_state::kAdded});
        }
      }
      std::sort(out.begin(), out.end(), src_order_less);
      std::sort(in.begin(), in.end(), src_order_less);
      std::vector<EdgeEntry> entries;
      std::merge(out.begin(), out.end(), in.begin(), in.end(), std::back_inserter(entries), src_order_less);
      runs.push(std::move(entries));
    }
    ASSERT_EQ(runs.run_count(), 2u);
    const std::vector<std::pair<uint32_t, uint64_t>> wanted(want.begin(), want.end());
    for (const bool out : {true, false}) {
      std::vector<std::pair<uint32_t, uint64_t>> got;
      runs.for_each_at(n, out, [&](uint32_t t, uint64_t other, uint8_t state) {
        EXPECT_EQ(state, edge_state::kAdded);
        got.emplace_back(t, other);
      });
      EXPECT_EQ(got, wanted) << (out ? "out" : "in");
    }
  }
}

// A run's filter lets a point read pass over it: every edge the run names
// passes (tombstones included, since they hide older runs' entries), and
// of edges it does not name few pass, in a run built from entries and in
// one made by merging two runs, with ids dense and apart.
TEST(EdgeRuns, FilterPassesEveryEntryAndFewOthers) {
  for (const uint64_t spread : {uint64_t{1}, uint64_t{1'000'003}}) {
    SCOPED_TRACE(spread);
    std::mt19937_64 rng(spread);
    std::map<Key, uint8_t> older, newer;
    for (int i = 0; i < 20'000; ++i) {
      const Key k{(rng() % 5000) * spread, 1 + static_cast<uint32_t>(rng() % 3), (rng() % 5000) * spread};
      (i % 2 ? older : newer)[k] = static_cast<uint8_t>(rng() % 4);
    }
    const auto run_of = [](const std::map<Key, uint8_t>& entries) {
      std::vector<EdgeEntry> list;
      for (const auto& [k, state] : entries) list.push_back(EdgeEntry{std::get<0>(k), std::get<2>(k), std::get<1>(k), state});
      return EdgeRun(list);
    };
    const EdgeRun a = run_of(older), b = run_of(newer);
    const EdgeRun merged(a, b, false);
    std::map<Key, uint8_t> both = older;
    for (const auto& [k, state] : newer) both[k] = state;
    for (const auto& [run, named] : {std::pair{&a, &older}, std::pair{&merged, &both}}) {
      for (const auto& [k, state] : *named) ASSERT_TRUE(run->may_hold(std::get<0>(k), std::get<1>(k), std::get<2>(k)));
      int passed = 0, absent = 0;
      for (int i = 0; i < 20'000; ++i) {
        const Key k{(rng() % 5000) * spread, 1 + static_cast<uint32_t>(rng() % 3), (rng() % 5000) * spread};
        if (named->contains(k)) continue;
        ++absent;
        passed += run->may_hold(std::get<0>(k), std::get<1>(k), std::get<2>(k));
      }
      EXPECT_LT(passed, absent / 20) << passed << " of " << absent;
    }
  }
}

// Readers on several threads at once (as under the delta's shared lock):
// one of them merges the stack for the reads while the others go on over
// the runs, and every read, before, during and after, lists each node's
// edges as the runs hold them.
TEST(EdgeRuns, ReadersOnSeveralThreadsReadAlikeWhileOneMergesTheStack) {
  constexpr uint64_t kNodes = 2000;
  std::mt19937_64 rng(7);
  std::map<Key, uint8_t> older, newer;
  for (int i = 0; i < 30'000; ++i) {
    const Key k{rng() % kNodes, 1 + static_cast<uint32_t>(rng() % 3), rng() % kNodes};
    if (i % 5) {  // the older run more than twice the newer: both stay
      older[k] = edge_state::kAdded;
    } else {
      newer[k] = static_cast<uint8_t>(rng() % 4);
    }
  }
  EdgeRuns runs;
  Model model;
  for (const auto* entries : {&older, &newer}) {
    std::vector<EdgeEntry> list;
    for (const auto& [k, state] : *entries) {
      list.push_back(EdgeEntry{std::get<0>(k), std::get<2>(k), std::get<1>(k), state});
      if (state == 0) {
        model.erase(k);
      } else {
        model[k] = state;
      }
    }
    runs.push(std::move(list));
  }
  ASSERT_EQ(runs.run_count(), 2u);
  using Listing = std::vector<std::tuple<uint32_t, uint64_t, uint8_t>>;
  std::vector<Listing> want(kNodes);
  for (const auto& [k, state] : model) want[std::get<0>(k)].emplace_back(std::get<1>(k), std::get<2>(k), state);

  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      Listing got;
      for (int round = 0; round < 20; ++round) {
        for (uint64_t i = 0; i < kNodes; ++i) {
          const uint64_t n = (i * 7 + static_cast<uint64_t>(t) * 501) % kNodes;
          got.clear();
          runs.for_each_at(n, true, [&](uint32_t et, uint64_t o, uint8_t st) { got.emplace_back(et, o, st); });
          if (got != want[n]) wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(runs.run_count(), 1u);
}

}  // namespace
}  // namespace morvid
