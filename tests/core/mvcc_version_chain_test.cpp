/*
 * Checks the version chain store. The tests cover the rule that decides whether a reader sees a
 * version, chains kept apart by the full identity of their item, the newest visible version
 * deciding an item's state, chain copies that outlive later appends, and slot reuse in the arena.
 */
#include <gtest/gtest.h>

#include "core/mvcc/version_chain.h"

namespace morvid {
namespace {

// Wraps an integer as a shared property value for appending.
SharedValue iv(int64_t v) { return share_value(PropertyValue::integer(v)); }

// Gives -1 for no visible version or a null value. The tests store only non-negative integers, so
// -1 cannot be mistaken for a stored value.
int64_t value_of(const std::optional<SharedValue>& v) { return v && *v ? (*v)->as_int() : -1; }

// A version is visible when it was committed strictly before the reader's start or was written by
// the reader's own txid. A txid 0 version at timestamp 0 is the base version and is always
// visible. A nonzero txid at timestamp 0 never committed, so no one else sees it.
TEST(MvccVersionChain, VisibilityRule) {
  struct Row {
    uint64_t txid, ts;
    MvccReader reader;
    bool visible;
  };
  const Row rows[] = {
      {5, 10, {7, 10}, false},  // committed at the reader's start
      {5, 10, {7, 11}, true},   // committed before it
      {0, 0, {7, 1}, true},     // base version
      {7, 20, {7, 1}, true},    // the reader's own
      {0, 20, {0, 20}, true},   // txid 0 is a reader without transaction's own
      {5, 0, {7, 99}, false},   // never committed
  };
  for (const Row& r : rows) EXPECT_EQ(version_visible(r.txid, r.ts, r.reader), r.visible) << r.txid << "@" << r.ts;
}

// Items whose ids agree in their low bits keep chains of their own.
TEST(MvccVersionChain, ChainsAreKeyedByFullIdentity) {
  VersionChainStore s;
  // Each pair of ids below differs only in a high bit: bit 40 of a node id, bit 24 of a property
  // key, bit 20 of an edge source, bit 12 of an edge property key. Each must still keep a chain of
  // its own.
  const uint64_t far = (uint64_t{1} << 40) + 1;
  s.append_node_prop_version(1, 3, iv(1), 0, 0);
  s.append_node_prop_version(far, 3, iv(2), 0, 0);
  s.append_node_prop_version(1, 3 + (1u << 24), iv(3), 0, 0);
  const EdgeKey a{1, 5, 2}, b{1 + (uint64_t{1} << 20), 5, 2};
  s.append_edge_version(a, true, 0, 0);
  s.append_edge_prop_version(a, 4, iv(4), 0, 0);
  s.append_edge_prop_version(b, 4 + (1u << 12), iv(5), 0, 0);
  s.append_node_label_version(1, 9, kLabelAdded, 0, 0);
  MvccReader r{0, 100};
  EXPECT_EQ(value_of(s.visible_node_prop(1, 3, r)), 1);
  EXPECT_EQ(value_of(s.visible_node_prop(far, 3, r)), 2);
  EXPECT_EQ(value_of(s.visible_node_prop(1, 3 + (1u << 24), r)), 3);
  EXPECT_EQ(s.edge_state(a, r), ChainVerdict::Present);
  // b has only a property version and no edge version, so its edge state is None rather than
  // Present.
  EXPECT_EQ(s.edge_state(b, r), ChainVerdict::None);
  EXPECT_FALSE(s.visible_edge_prop(b, 4, r).has_value());
  EXPECT_EQ(value_of(s.visible_edge_prop(b, 4 + (1u << 12), r)), 5);
  EXPECT_FALSE(s.has_node_label_chain(far, 9));
  // Both property keys of node 1 are listed, the lower one first.
  EXPECT_EQ(s.node_prop_keys(1), (std::vector<uint32_t>{3, 3 + (1u << 24)}));
  EXPECT_EQ(s.edge_chains_from(1).size(), 1u);
  EXPECT_EQ(s.edge_chains_to(2).size(), 1u);
}

TEST(MvccVersionChain, NewestVisibleVersionDecides) {
  VersionChainStore s;
  s.append_node_version(4, "k", 0, 0);
  // Txid 8 deleted node 4 at timestamp 5. A reader starting at 5 still sees the node, while one
  // starting at 6 does not, because visibility is strict.
  s.append_node_deletion(4, 8, 5);
  s.append_node_label_version(4, 1, kLabelRemoved, 0, 0);
  s.append_node_label_version(4, 1, kLabelAdded, 8, 5);
  EXPECT_EQ(s.node_state(4, {1, 5}), ChainVerdict::Present);
  EXPECT_EQ(s.node_state(4, {1, 6}), ChainVerdict::Absent);
  EXPECT_EQ(s.node_state(5, {1, 6}), ChainVerdict::None);
  // The label was removed in the base version and added again at timestamp 5, so it follows the
  // same cut between readers starting at 5 and at 6.
  EXPECT_EQ(s.visible_node_label(4, 1, {1, 5}), false);
  EXPECT_EQ(s.visible_node_label(4, 1, {1, 6}), true);
  const auto* chain = s.node_chain(4);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->front().key, "k");  // oldest first
  // A chain copy stays valid after later appends.
  s.append_node_prop_version(4, 2, iv(1), 0, 0);
  auto copy = s.node_prop_version(4, 2);
  s.append_node_prop_version(4, 2, iv(2), 9, 6);
  ASSERT_TRUE(copy.has_value());
  ASSERT_EQ(copy->size(), 1u);
  EXPECT_EQ(copy->front().value->as_int(), 1);
  EXPECT_EQ(s.node_prop_version(4, 2)->size(), 2u);
}

TEST(MvccVersionChain, ReleasedSlotsAreReused) {
  VersionArena<SharedValue> a;
  // Two slots are pushed, s1 linked to s0, and both are released.
  uint32_t s0 = a.push(kNoSlot, iv(1), 1, 1);
  uint32_t s1 = a.push(s0, iv(2), 2, 2);
  a.release(s0);
  a.release(s1);
  uint32_t s2 = a.push(kNoSlot, iv(3), 3, 3);
  // Released slots are reused last in, first out, so values does not grow. The reused slot's prev
  // link is reset to kNoSlot instead of keeping its old link to s0.
  EXPECT_EQ(s2, s1);  // most recently released first
  EXPECT_EQ(a.values.size(), 2u);
  EXPECT_EQ(a.live, 1u);
  EXPECT_EQ(a.prev[s2], kNoSlot);
}

}  // namespace
}  // namespace morvid
