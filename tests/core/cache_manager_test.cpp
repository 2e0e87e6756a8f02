/*
 * Tests the cache manager's construction from options, its per-layer invalidation, and its
 * eviction with index upkeep and statistics, then the slot wrapper that forwards to an optional
 * manager. create returns a result holding an optional manager: the error side carries validation
 * failures, and an empty optional means no options were given. The tests read the layers' fields
 * (entries, node_index, edge_index, hits, misses) directly to check that each index keeps pace
 * with its LRU store. CacheStats lists property, traversal and query hits, misses and sizes in
 * that order, then the three maximum sizes; the key layer has no column.
 */
#include "cache/cache_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "cache/cache_slot.h"

namespace morvid {
namespace {

// Moves the manager out of a successful create. The EXPECT only records a failure, so callers must
// pass options known to be valid.
CacheManager make_manager(CacheOptions options = {}) {
  auto m = CacheManager::create(options);
  EXPECT_TRUE(m && m->has_value());
  return std::move(**m);
}

TEST(CacheManager, AbsentOptionsBuildNoManager) {
  auto m = CacheManager::create(std::nullopt);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->has_value());
}

// The property maximum in stats is the node and edge maxima added together: 10000 + 10000 = 20000.
TEST(CacheManager, AbsentSettingsTakeTheDefaults) {
  CacheManager m = make_manager();
  EXPECT_EQ(m.property.node_props.max_size(), 10000u);
  EXPECT_EQ(m.property.edge_props.max_size(), 10000u);
  EXPECT_EQ(m.traversal.max_size(), 5000u);
  EXPECT_EQ(m.traversal.max_neighbors_per_entry, 100u);
  EXPECT_EQ(m.query.max_size(), 1000u);
  EXPECT_FALSE(m.query.ttl);
  EXPECT_EQ(m.key.entries.max_size(), 10000u);
  EXPECT_TRUE(m.enabled);
  EXPECT_EQ(m.stats(), (CacheStats{0, 0, 0, 0, 0, 0, 0, 0, 0, 20000, 5000, 1000}));
}

TEST(CacheManager, GivenSettingsAndTtl) {
  CacheOptions o;
  o.property = PropertyCacheOptions{1, 2};
  o.traversal = TraversalCacheOptions{3, 100};
  o.query = QueryCacheOptions{4, 1500};
  o.enabled = false;
  CacheManager m = make_manager(o);
  // The property maximum is 1 + 2 = 3, and the traversal and query maxima are 3 and 4 as given;
  // enabled false does not change the stats.
  EXPECT_EQ(m.stats(), (CacheStats{0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 3, 4}));
  // A TTL of 1500 ms splits into whole seconds and nanoseconds: 1 s plus 500 ms, which is {1,
  // 500000000}.
  EXPECT_EQ(m.query.ttl, (CacheTtl{1, 500000000}));
  EXPECT_FALSE(m.enabled);
  // The largest millisecond count, 18446744073709551615, gives 18446744073709551 seconds with 615
  // ms left over, so the conversion does not overflow.
  EXPECT_EQ(CacheTtl::from_ms(~uint64_t{0}), (CacheTtl{18446744073709551ull, 615000000}));
}

TEST(CacheManager, ZeroMaximumFailsAndHugeMaximaWork) {
  const uint64_t huge = uint64_t{1} << 62;
  auto with = [](uint64_t node, uint64_t edge, uint64_t trav, uint64_t query) {
    CacheOptions o;
    o.property = PropertyCacheOptions{node, edge};
    o.traversal = TraversalCacheOptions{trav, 100};
    o.query = QueryCacheOptions{query, std::nullopt};
    return CacheManager::create(o);
  };
  // Each call puts a zero into a different one of the four maxima; any one of them fails the whole
  // create with the same error.
  for (auto r : {with(0, 1, 1, 1), with(1, 0, 1, 1), with(1, 1, 0, 1), with(1, 1, 1, 0)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "LRU cache max_size must be greater than 0");
  }
  auto r = with(huge, huge, huge, huge);
  ASSERT_TRUE(r && r->has_value());
  // 2^62 + 2^62 = 2^63 still fits in 64 bits, so this sum is exact.
  EXPECT_EQ((*r)->stats().property_cache_max_size, huge * 2);
  // Node and edge maxima both at the top of the range, whose sum does not fit in 64 bits.
  auto all_max = with(~uint64_t{0}, ~uint64_t{0}, 1, 1);
  ASSERT_TRUE(all_max && all_max->has_value());
  EXPECT_EQ((*all_max)->stats().property_cache_max_size, ~uint64_t{0});  // saturates
}

using TKey = std::tuple<uint64_t, uint8_t, uint32_t, bool>;

// Flattens every live traversal key into a tuple so that whole key sets compare in one EXPECT.
// Keys built by TraversalKey::any show edge type 0 and any_type true.
std::set<TKey> traversal_keys(const CacheManager& m) {
  std::set<TKey> out;
  m.traversal.entries.for_each_key(
      [&](const TraversalKey& k) { out.insert({k.node, k.direction, k.edge_type, k.any_type}); });
  return out;
}

// Lists the nodes that still have an entry in the traversal layer's per-node index, whatever keys
// that entry holds.
std::set<uint64_t> indexed_nodes(const CacheManager& m) {
  std::set<uint64_t> out;
  for (const auto& [node, keys] : m.traversal.node_index) out.insert(node);
  return out;
}

TEST(CacheManager, InvalidateEdgeReachesExactlyItsTraversalEntries) {
  CacheManager m = make_manager();
  const uint64_t s = 7, d = 9;
  const uint32_t t = 5;
  // Edge types above 1022 and node ids above 2**53 must not alias anything.
  const uint64_t big = (uint64_t{1} << 60) + s;
  for (auto key : {TraversalKey::of(s, 0, t), TraversalKey::any(s, 0), TraversalKey::of(s, 0, t + 1),
                   TraversalKey::of(s, 1, t), TraversalKey::of(s, 0, t + 1024), TraversalKey::of(big, 0, t),
                   TraversalKey::of(d, 1, t), TraversalKey::any(d, 1), TraversalKey::of(d, 0, t),
                   TraversalKey::any(d, 0)}) {
    ASSERT_TRUE(m.traversal.put(key, {1, 2}));
  }
  // The edge s -t-> d removes exactly four keys: s's direction-0 key of type t, s's direction-0
  // any-type key, d's direction-1 key of type t, and d's direction-1 any-type key. Other types,
  // the other direction, type t + 1024 and node 2^60 + s all survive.
  m.invalidate_edge(s, t, d);
  EXPECT_EQ(traversal_keys(m), (std::set<TKey>{{s, 0, t + 1, false},
                                               {s, 1, t, false},
                                               {s, 0, t + 1024, false},
                                               {big, 0, t, false},
                                               {d, 0, t, false},
                                               {d, 0, 0, true}}));
  // Invalidating what is left of d empties its index entry.
  m.traversal.invalidate(d, 0, t);
  // Type 12345 was never cached, yet this call still drops d's direction-0 any-type key. That
  // leaves d with no keys, so its index entry goes too.
  m.traversal.invalidate(d, 0, 12345);
  EXPECT_EQ(indexed_nodes(m), (std::set<uint64_t>{s, big}));
  // The four survivors all sit on s or on big.
  EXPECT_EQ(m.traversal.size(), 4u);
}

TEST(CacheManager, InvalidateNodeAndEdgeDropOnlyTheirProperties) {
  CacheManager m = make_manager();
  const EdgeRef e{1, 3, 2}, other_edge{1, 4, 2};
  // Null values are enough here, because only the keys and the indexes are checked.
  m.property.put_node_property(1, 10, nullptr);
  m.property.put_node_property(1, 11, nullptr);
  m.property.put_node_property(2, 10, nullptr);
  m.property.put_edge_property(e, 10, nullptr);
  m.property.put_edge_property(other_edge, 10, nullptr);
  m.traversal.put(TraversalKey::of(1, 0, 3), {2});
  m.traversal.put(TraversalKey::of(1, 1, 8), {5});
  m.key.entries.put("k1", 1);
  m.query.entries.put("q", std::make_shared<int>(4));

  // This drops node 1's two property entries and both traversal keys on node 1. The key and query
  // layers are not touched.
  m.invalidate_node(1);
  EXPECT_EQ(m.property.node_props.size(), 1u);
  EXPECT_TRUE(m.property.node_props.contains(NodePropCacheKey{2, 10}));
  EXPECT_EQ(m.property.edge_props.size(), 2u);  // edges of node 1 are the edge invalidation's job
  EXPECT_EQ(m.traversal.size(), 0u);
  EXPECT_EQ(m.key.entries.size(), 1u);
  EXPECT_EQ(m.query.size(), 1u);

  m.invalidate_edge(1, 3, 2);
  EXPECT_FALSE(m.property.edge_props.contains(EdgePropCacheKey{e, 10}));
  EXPECT_TRUE(m.property.edge_props.contains(EdgePropCacheKey{other_edge, 10}));
  // Only other_edge is still indexed, so dropping e's last property also removed e's index entry.
  EXPECT_EQ(m.property.edge_index.size(), 1u);

  // Never-cached items: nothing changes.
  m.invalidate_node(99);
  m.invalidate_edge(5, 5, 5);
  m.invalidate_key("absent");
  // One node property and one edge property remain: 1 + 1 = 2.
  EXPECT_EQ(m.stats().property_cache_size, 2u);
  m.invalidate_key("k1");
  EXPECT_EQ(m.key.entries.size(), 0u);
}

TEST(CacheManager, EvictionKeepsTheIndexesInStep) {
  CacheOptions o;
  o.property = PropertyCacheOptions{1, 1};
  o.traversal = TraversalCacheOptions{1, 2};
  CacheManager m = make_manager(o);
  m.property.put_node_property(1, 10, nullptr);
  m.property.put_node_property(2, 10, nullptr);  // evicts node 1's entry
  EXPECT_FALSE(m.property.node_index.contains(1));
  m.property.put_edge_property(EdgeRef{1, 1, 2}, 1, nullptr);
  m.property.put_edge_property(EdgeRef{3, 1, 4}, 1, nullptr);
  // With an edge maximum of 1, the second edge evicts the first together with its edge_index
  // entry.
  EXPECT_FALSE(m.property.edge_index.contains(EdgeRef{1, 1, 2}));
  m.traversal.put(TraversalKey::of(1, 0, 1), {});
  m.traversal.put(TraversalKey::of(2, 0, 1), {});
  EXPECT_FALSE(m.traversal.node_index.contains(1));
  // The neighbour limit is 2, so this put is refused and the existing key stays; the traversal
  // size remains 1.
  EXPECT_FALSE(m.traversal.put(TraversalKey::of(3, 0, 1), {1, 2, 3}));  // longer than 2 neighbours
  EXPECT_EQ(m.stats().property_cache_size, 2u);
  EXPECT_EQ(m.stats().traversal_cache_size, 1u);
}

// A manager holding one entry in every layer, with counters set.
void fill(CacheManager& m) {
  // Leaves property size 2 (one node entry plus one edge entry) and traversal size 1, matching the
  // size columns expected below.
  m.property.put_node_property(1, 1, nullptr);
  m.property.put_edge_property(EdgeRef{1, 1, 2}, 1, nullptr);
  m.traversal.put(TraversalKey::of(1, 0, 1), {2});
  m.query.entries.put("q", nullptr);
  m.key.entries.put("k", 1);
  // Counters are set directly, with distinct values per layer, so a zero shows exactly which layer
  // was reset.
  m.property.hits = 3, m.property.misses = 1;
  m.traversal.hits = 4, m.traversal.misses = 2;
  m.query.hits = 5, m.query.misses = 6;
  m.key.hits = 7, m.key.misses = 8;
}

// A default slot holds no manager: is_enabled is false, stats is empty, and every other call
// returns without effect.
TEST(CacheSlot, WithoutManagerEverythingIsASilentNoOp) {
  CacheSlot slot;
  EXPECT_FALSE(slot.is_enabled());
  EXPECT_FALSE(slot.stats());
  slot.invalidate_node(1);
  slot.invalidate_edge(1, 2, 3);
  slot.invalidate_key("k");
  slot.clear_all();
  slot.clear_property();
  slot.clear_traversal();
  slot.clear_key();
  slot.clear_query();
  slot.reset_stats();
  EXPECT_FALSE(slot.stats());
}

TEST(CacheSlot, FreshManagerReportsZeros) {
  CacheSlot slot(make_manager());
  EXPECT_TRUE(slot.is_enabled());
  slot.invalidate_node(1);
  slot.invalidate_edge(1, 2, 3);
  slot.clear_all();
  // Invalidating and clearing an empty manager leaves the counters at zero and the maxima at their
  // defaults.
  EXPECT_EQ(slot.stats(), (CacheStats{0, 0, 0, 0, 0, 0, 0, 0, 0, 20000, 5000, 1000}));
}

TEST(CacheSlot, ClearsAndResetsTouchOnlyTheirLayers) {
  struct Case {
    const char* name;
    void (CacheSlot::*op)();
    CacheStats expected;
    // The key layer's size and hits are checked separately, because CacheStats has no columns for
    // them.
    uint64_t key_entries, key_hits;
  };
  const uint64_t P = 20000, T = 5000, Q = 1000;
  // reset_stats zeroes every counter, key hits included, but keeps all entries. Each clear_
  // operation empties one layer and zeroes only that layer's counters, so clear_key leaves
  // CacheStats unchanged.
  const Case cases[] = {
      {"reset_stats", &CacheSlot::reset_stats, {0, 0, 2, 0, 0, 1, 0, 0, 1, P, T, Q}, 1, 0},
      {"clear_property", &CacheSlot::clear_property, {0, 0, 0, 4, 2, 1, 5, 6, 1, P, T, Q}, 1, 7},
      {"clear_traversal", &CacheSlot::clear_traversal, {3, 1, 2, 0, 0, 0, 5, 6, 1, P, T, Q}, 1, 7},
      {"clear_query", &CacheSlot::clear_query, {3, 1, 2, 4, 2, 1, 0, 0, 0, P, T, Q}, 1, 7},
      {"clear_key", &CacheSlot::clear_key, {3, 1, 2, 4, 2, 1, 5, 6, 1, P, T, Q}, 0, 0},
      {"clear_all", &CacheSlot::clear_all, {0, 0, 0, 0, 0, 0, 0, 0, 0, P, T, Q}, 0, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    CacheSlot slot(make_manager());
    // fill runs on the slot's own manager through with_manager, before the operation under test.
    slot.with_manager(fill);
    (slot.*tc.op)();
    EXPECT_EQ(slot.stats(), tc.expected);
    slot.with_manager([&](CacheManager& m) {
      EXPECT_EQ(m.key.entries.size(), tc.key_entries);
      EXPECT_EQ(m.key.hits, tc.key_hits);
    });
  }
}

TEST(CacheSlot, DisabledManagerIsReportedButNotInvalidated) {
  CacheOptions o;
  o.enabled = false;
  CacheSlot slot(make_manager(o));
  slot.with_manager(fill);
  EXPECT_FALSE(slot.is_enabled());
  // With enabled false, these invalidations and clear_all leave every entry in place, so the sizes
  // stay 2 and 1.
  slot.invalidate_node(1);
  slot.invalidate_edge(1, 1, 2);
  slot.invalidate_key("k");
  slot.clear_all();
  auto s = slot.stats();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->property_cache_size, 2u);
  EXPECT_EQ(s->traversal_cache_size, 1u);
  slot.reset_stats();  // needs only a manager
  EXPECT_EQ(slot.stats()->property_cache_hits, 0u);
  // reset_stats zeroed the counters but kept the query entry.
  EXPECT_EQ(slot.stats()->query_cache_size, 1u);
}

}  // namespace
}  // namespace morvid
