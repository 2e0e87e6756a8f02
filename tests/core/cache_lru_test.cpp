/*
 * Tests LruCache: a zero maximum is refused while very large ones work, eviction order, recency
 * refresh on get and replacing put, removal at each list position, clear, and string_view lookup
 * on text keys. keys_of lists the keys as for_each_key yields them, which the expectations show is
 * most recent first.
 */
#include "cache/lru_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "cache/cache_keys.h"

namespace morvid {
namespace {

using IntCache = LruCache<int, std::string>;

std::vector<int> keys_of(const IntCache& c) {
  std::vector<int> out;
  c.for_each_key([&](int k) { out.push_back(k); });
  return out;
}

TEST(LruCache, ZeroMaximumIsRefusedAndHugeMaximumAllocatesNothing) {
  auto zero = IntCache::create(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "Invalid query: LRU cache max_size must be greater than 0");

  // A maximum of 1 keeps only the later of two puts; any larger maximum keeps both.
  for (uint64_t max : {uint64_t{1}, uint64_t{1} << 62, ~uint64_t{0}}) {
    auto c = IntCache::create(max);
    ASSERT_TRUE(c) << max;
    EXPECT_EQ(c->max_size(), max);
    EXPECT_EQ(c->size(), 0u);
    c->put(1, "a");
    c->put(2, "b");
    EXPECT_EQ(c->size(), max == 1 ? 1u : 2u);
  }
}

TEST(LruCache, EvictsLeastRecentlyUsed) {
  auto c = IntCache::create(2).value();
  EXPECT_FALSE(c.put(1, "a"));
  EXPECT_FALSE(c.put(2, "b"));
  ASSERT_NE(c.get(1), nullptr);  // 1 becomes the most recent
  // put reports the evicted key: the get above made 1 most recent, so in a full cache of 2 adding
  // 3 evicts 2.
  auto evicted = c.put(3, "c");
  ASSERT_TRUE(evicted);
  EXPECT_EQ(*evicted, 2);
  EXPECT_EQ(keys_of(c), (std::vector<int>{3, 1}));
  // Replacing a value refreshes recency and evicts nothing.
  EXPECT_FALSE(c.put(1, "A"));
  EXPECT_EQ(*c.get(1), "A");
  EXPECT_EQ(keys_of(c), (std::vector<int>{1, 3}));
  EXPECT_EQ(c.get(2), nullptr);
}

TEST(LruCache, RemoveKeepsTheListLinked) {
  struct Case {
    int removed;
    std::vector<int> left;
  };
  // Head, middle and tail of the recency list 4, 3, 2, 1.
  for (const Case& tc : {Case{4, {3, 2, 1}}, Case{2, {4, 3, 1}}, Case{1, {4, 3, 2}}}) {
    auto c = IntCache::create(10).value();
    for (int k = 1; k <= 4; ++k) c.put(k, std::to_string(k));
    EXPECT_TRUE(c.remove(tc.removed));
    // A second removal of the same key finds nothing and reports false.
    EXPECT_FALSE(c.remove(tc.removed));
    EXPECT_EQ(keys_of(c), tc.left);
    EXPECT_EQ(c.size(), 3u);
    // A new key becomes the head after a removal, showing the list links still hold.
    c.put(9, "9");
    EXPECT_EQ(keys_of(c).front(), 9);
  }
}

TEST(LruCache, ClearEmptiesAndStaysUsable) {
  auto c = IntCache::create(3).value();
  for (int k = 1; k <= 3; ++k) c.put(k, "x");
  c.clear();
  EXPECT_TRUE(c.empty());
  EXPECT_TRUE(keys_of(c).empty());
  // Clearing an already empty cache is allowed, and puts after it work as usual.
  c.clear();
  c.put(5, "y");
  EXPECT_EQ(keys_of(c), (std::vector<int>{5}));
}

TEST(LruCache, TextKeysAreFoundByView) {
  // CacheTextHash with std::equal_to<> lets contains and remove take a string_view for std::string
  // keys.
  auto c = LruCache<std::string, int, CacheTextHash, std::equal_to<>>::create(4).value();
  c.put("alice", 1);
  std::string_view view = "alice";
  EXPECT_TRUE(c.contains(view));
  EXPECT_TRUE(c.remove(view));
  EXPECT_FALSE(c.contains(std::string_view("alice")));
}

}  // namespace
}  // namespace morvid
