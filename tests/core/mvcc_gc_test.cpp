#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/mvcc/mvcc_gc.h"
#include "core/mvcc/mvcc_manager.h"
#include "mvcc_test_support.h"

namespace morvid {
namespace {

SharedValue iv(int64_t v) { return share_value(PropertyValue::integer(v)); }

constexpr uint64_t kLongAgo = 0;            // commit wall-clock time
constexpr uint64_t kNow = 10'000'000;       // far past any retention window

// Moves the clock to `ts` with empty commits stamped long ago.
void advance_to(TxManager& tm, uint64_t ts) {
  while (tm.current_ts() < ts) {
    TxBegin t = tm.begin();
    ASSERT_TRUE(tm.commit(t.txid, kLongAgo).has_value());
    tm.publish_commit(t.txid);
  }
}

std::vector<uint64_t> stamps(const std::optional<std::vector<PropVersion>>& chain) {
  std::vector<uint64_t> out;
  if (chain) {
    for (const PropVersion& v : *chain) out.push_back(v.commit_ts);
  }
  return out;
}

// A transaction active since 10, node chain 12, 9, 4: 4 goes, 9 is what the
// transaction sees.
TEST(MvccGc, KeepsTheNewestVersionOlderThanTheOldestReader) {
  TxManager tm(1, 1);
  advance_to(tm, 10);
  tm.begin();
  advance_to(tm, 13);
  VersionChainStore s;
  for (uint64_t ts : {4, 9, 12}) s.append_node_version(1, std::nullopt, 100 + ts, ts);
  MvccGcState gc;
  PruneRule rule = build_prune_rule(tm, gc, kNow);
  EXPECT_EQ(rule.horizon, 10u);
  EXPECT_EQ(s.prune_node(1, rule), 1u);
  ASSERT_NE(s.node_chain(1), nullptr);
  EXPECT_EQ(s.node_chain(1)->size(), 2u);
  EXPECT_EQ(s.node_chain(1)->front().commit_ts, 9u);
}

// The depth rule drops only what no reader needs: with readers at 4 and 10
// and depth 2, the chain base, 3, 5, 8, 20 keeps 20 and 8 (depth, and the
// reader at 10) and 3 (the reader at 4); the base is below the first
// phase's newest old version and 5 is needed by nobody.
TEST(MvccGc, DepthRuleNeverTakesAVersionAReaderNeeds) {
  TxManager tm(1, 1);
  advance_to(tm, 4);
  TxBegin r4 = tm.begin();
  advance_to(tm, 10);
  TxBegin r10 = tm.begin();
  advance_to(tm, 21);
  VersionChainStore s;
  s.append_node_prop_version(1, 1, iv(0), 0, 0);
  for (uint64_t ts : {3, 5, 8, 20}) s.append_node_prop_version(1, 1, iv(static_cast<int64_t>(ts)), 50, ts);
  MvccGcState gc;
  gc.max_chain_depth = 2;
  PruneRule rule = build_prune_rule(tm, gc, kNow);
  EXPECT_EQ(s.prune_node(1, rule), 1u);  // the base, by the first phase
  EXPECT_EQ(stamps(s.node_prop_version(1, 1)), (std::vector<uint64_t>{20, 8, 3}));
  EXPECT_EQ((*s.visible_node_prop(1, 1, {r4.txid, r4.start_ts}))->as_int(), 3);
  EXPECT_EQ((*s.visible_node_prop(1, 1, {r10.txid, r10.start_ts}))->as_int(), 8);
  EXPECT_EQ((*s.visible_node_prop(1, 1, {0, tm.read_ts()}))->as_int(), 20);
}

// Without readers and outside the retention window every chain goes, node
// label chains included; a commit inside the window keeps its versions.
TEST(MvccGc, RemovesChainsNoReaderNeedsAndHonoursRetention) {
  for (bool recent : {false, true}) {
    SCOPED_TRACE(recent ? "recent commit" : "old commits");
    TxManager tm(1, 1);
    advance_to(tm, recent ? 5 : 6);  // the versions below commit at 5
    if (recent) {
      TxBegin t = tm.begin();
      ASSERT_TRUE(tm.commit(t.txid, kNow).has_value());  // ts 5, just now
      tm.publish_commit(t.txid);
    }
    VersionChainStore s;
    s.append_node_version(1, std::nullopt, 0, 0);
    s.append_node_deletion(1, 7, 5);
    s.append_edge_version(EdgeKey{1, 2, 3}, true, 7, 5);
    s.append_node_prop_version(1, 1, iv(1), 0, 0);
    s.append_node_prop_version(1, 1, nullptr, 7, 5);
    s.append_node_label_version(1, 4, kLabelAdded, 0, 0);
    s.append_node_label_version(1, 4, kLabelRemoved, 7, 5);
    s.append_edge_prop_version(EdgeKey{1, 2, 3}, 1, iv(1), 7, 5);
    MvccGcState gc;
    PruneRule rule = build_prune_rule(tm, gc, kNow);
    for (uint64_t n : s.nodes_with_chains()) s.prune_node(n, rule);
    for (const EdgeKey& e : s.edges_with_chains()) s.prune_edge(e, rule);
    VersionCounts c = s.counts();
    if (recent) {
      EXPECT_EQ(c.node_versions, 2u);
      EXPECT_EQ(c.node_label_versions, 2u);
      EXPECT_EQ(c.node_prop_versions, 2u);
      EXPECT_EQ(c.edge_chains, 1u);
      EXPECT_EQ(tm.commit_times().size(), 1u);
    } else {
      EXPECT_EQ(c.node_chains + c.edge_chains + c.node_prop_versions + c.edge_prop_versions +
                    c.node_label_versions,
                0u);
      EXPECT_TRUE(s.nodes_with_chains().empty());
      EXPECT_TRUE(tm.commit_times().empty());
      EXPECT_TRUE(tm.records().empty());
    }
  }
}

// Through the manager: while a reader is open the collector keeps what it
// sees; once it ends, a pass clears the store and reads stay right.
TEST(MvccGc, PassesKeepExactlyWhatOpenReadersNeed) {
  MvccOptions options;
  options.retention_ms = 0;
  options.max_chain_depth = 1;
  mvcc_test::MiniDb db(options);
  auto seed = db.begin();
  db.create_node(*seed, 1);
  db.set_prop(*seed, 1, 1, 1);
  ASSERT_TRUE(db.commit(std::move(seed)).has_value());
  auto reader = db.begin();
  for (int64_t v : {2, 3, 4}) {
    auto tx = db.begin();
    db.set_prop(*tx, 1, 1, v);
    ASSERT_TRUE(db.commit(std::move(tx)).has_value());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // leave the retention window
  db.mvcc.run_gc_pass();
  {
    auto hold = db.mvcc.lock_versions();
    // base (what the reader sees) and the newest; the two between are dead.
    EXPECT_EQ(db.mvcc.versions().counts().node_prop_versions, 2u);
  }
  EXPECT_EQ(db.prop(reader.get(), 1, 1), 1);
  EXPECT_EQ(db.prop(nullptr, 1, 1), 4);
  db.rollback(std::move(reader));
  db.mvcc.run_gc_pass();
  {
    auto hold = db.mvcc.lock_versions();
    EXPECT_EQ(db.mvcc.versions().counts().node_prop_versions, 0u);
  }
  EXPECT_EQ(db.prop(nullptr, 1, 1), 4);
  MvccStats stats = db.mvcc.stats();
  EXPECT_EQ(stats.gc_runs, 2u);
  EXPECT_EQ(stats.versions_pruned, 2u);  // the depth rule counts nothing
  EXPECT_EQ(stats.tx.active_transactions, 0u);
}

TEST(MvccGc, StopWakesTheCollectorAtOnce) {
  MvccOptions options;
  options.gc_interval_ms = 3'600'000;
  MvccManager m(options, 1, 1);
  ASSERT_TRUE(m.start().has_value());
  EXPECT_EQ(m.gc_state().gc_runs, 1u);  // the first pass runs on the caller
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Far below the hour's interval, so that a busy machine cannot reach it
  // without the collector waiting the interval out.
  auto t0 = std::chrono::steady_clock::now();
  m.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::minutes(1));
  m.stop();  // idempotent
}

TEST(MvccGc, ZeroIntervalDoesNotSpin) {
  MvccOptions options;
  options.gc_interval_ms = 0;
  MvccManager m(options, 1, 1);
  // Bounded by the time that really went by: a busy machine may sleep
  // longer than asked.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(m.start().has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  m.stop();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  uint64_t runs = m.gc_state().gc_runs;
  EXPECT_GE(runs, 2u);
  EXPECT_LE(runs, static_cast<uint64_t>(elapsed) / kGcMinIntervalMs + 3);
}

TEST(MvccGc, AHugeIntervalWaitsInsteadOfSpinning) {
  for (uint64_t interval : {uint64_t{9'300'000'000'000}, uint64_t{1} << 62, UINT64_MAX}) {
    SCOPED_TRACE(interval);
    MvccOptions options;
    options.gc_interval_ms = interval;
    MvccManager m(options, 1, 1);
    ASSERT_TRUE(m.start().has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m.stop();
    EXPECT_EQ(m.gc_state().gc_runs, 1u);  // only the first pass, on the caller
  }
}

}  // namespace
}  // namespace morvid
