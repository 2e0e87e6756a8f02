// The delta's sorted-array sets against the standard ordered containers:
// random inserts, overwrites and erasures over a few keys, so that entries
// go in at the front, middle and end and come out again.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/delta/compact_vector.h"
#include "core/delta/label_set.h"
#include "core/delta/prop_map.h"
#include "core/delta/value_arena.h"

namespace morvid {
namespace {

TEST(LabelSet, ActsAsAnOrderedSet) {
  for (uint32_t seed = 0; seed < 200; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    LabelSet set;
    std::set<uint32_t> model;
    for (int step = 0; step < 60; ++step) {
      const uint32_t id = rng() % 12;
      if (rng() % 3 == 0) {
        EXPECT_EQ(set.erase(id), model.erase(id));
      } else {
        EXPECT_EQ(set.insert(id), model.insert(id).second);
      }
      ASSERT_EQ(std::vector<uint32_t>(set.begin(), set.end()), std::vector<uint32_t>(model.begin(), model.end()));
      for (uint32_t probe = 0; probe < 12; ++probe) EXPECT_EQ(set.contains(probe), model.contains(probe));
      EXPECT_EQ(set.empty(), model.empty());
    }
  }
  EXPECT_EQ((LabelSet{3, 1, 3, 2}), (LabelSet{1, 2, 3}));
}

TEST(PropMap, ActsAsAnOrderedMapOfSharedValues) {
  for (uint32_t seed = 0; seed < 200; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    PropMap map;
    std::map<uint32_t, SharedValue> model;
    for (int step = 0; step < 60; ++step) {
      const uint32_t key = rng() % 12;
      switch (rng() % 3) {
        case 0: EXPECT_EQ(map.erase(key), model.erase(key)); break;
        case 1:  // a deletion marker is an entry too
          map.insert_or_assign(key, nullptr);
          model.insert_or_assign(key, nullptr);
          break;
        default: {
          SharedValue v = share_value(PropertyValue::integer(static_cast<int64_t>(rng() % 5)));
          map.insert_or_assign(key, v);
          model.insert_or_assign(key, v);
        }
      }
      ASSERT_EQ(map.size(), model.size());
      auto it = model.begin();
      for (const auto& [k, v] : map) {
        EXPECT_EQ(k, it->first);
        EXPECT_EQ(v.get(), it->second.get());  // the value itself, not a copy
        ++it;
      }
      for (uint32_t probe = 0; probe < 12; ++probe) {
        EXPECT_EQ(map.find(probe) != map.end(), model.contains(probe));
        if (auto found = map.find(probe); found != map.end()) {
          EXPECT_EQ(found->second, model.at(probe));
        }
      }
    }
  }
}

TEST(PropMap, EqualityComparesValuesAndMarkers) {
  const auto map = [](std::initializer_list<std::pair<uint32_t, SharedValue>> entries) {
    PropMap m;
    for (const auto& [k, v] : entries) m.insert_or_assign(k, v);
    return m;
  };
  const SharedValue one = share_value(PropertyValue::integer(1));
  EXPECT_EQ(map({{1, one}, {2, nullptr}}), map({{2, nullptr}, {1, share_value(PropertyValue::integer(1))}}));
  EXPECT_NE(map({{1, one}}), map({{1, nullptr}}));
  EXPECT_NE(map({{1, one}}), map({{1, share_value(PropertyValue::integer(2))}}));
  EXPECT_NE(map({{1, one}}), map({{2, one}}));
  EXPECT_NE(map({{1, one}}), map({}));
}

// Every way a vector of shared values is copied, moved, grown, cut and
// dropped leaves each value held exactly by its copies: a missed destructor
// or a double one shows in the use counts.
TEST(CompactVector, HoldsEachItemOnceThroughCopiesMovesAndGrowth) {
  std::vector<SharedValue> values;
  for (int i = 0; i < 9; ++i) values.push_back(share_value(PropertyValue::integer(i)));
  {
    CompactVector<SharedValue> a;
    EXPECT_TRUE(a.empty());
    for (const SharedValue& v : values) a.insert(a.begin() + static_cast<ptrdiff_t>(a.size() / 2), v);  // growth, mid inserts
    ASSERT_EQ(a.size(), values.size());
    for (const SharedValue& v : values) EXPECT_EQ(v.use_count(), 2);
    CompactVector<SharedValue> b = a;  // copy
    for (const SharedValue& v : values) EXPECT_EQ(v.use_count(), 3);
    EXPECT_TRUE(a == b);
    b.erase(b.begin() + 3);
    b.erase(b.end() - 1);
    EXPECT_EQ(b.size(), values.size() - 2);
    EXPECT_FALSE(a == b);
    CompactVector<SharedValue> c = std::move(b);  // move: b holds nothing
    EXPECT_TRUE(b.empty());
    c = c;  // self-assignment keeps it
    EXPECT_EQ(c.size(), values.size() - 2);
    b = a;  // copy-assign into a moved-from one
    a = std::move(c);  // move-assign over a full one releases its old items
    EXPECT_EQ(a.size(), values.size() - 2);
    a.clear();
    EXPECT_TRUE(a.empty());
    a.reserve(3);
    EXPECT_GE(a.capacity(), 3u);
    for (const SharedValue& v : values) EXPECT_EQ(v.use_count(), 2);  // only b holds them now
  }
  for (const SharedValue& v : values) EXPECT_EQ(v.use_count(), 1);
}

// Values taken from an arena outlive it, and the block goes with the last of
// them; an arena sized too small still hands out every value.
TEST(ValueArena, ValuesKeepTheirBlockAlive) {
  std::vector<SharedValue> taken;
  {
    ValueArena arena(2);
    for (int i = 0; i < 3; ++i) taken.push_back(arena.add(PropertyValue::string(std::string(40, static_cast<char>('a' + i)))));
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*taken[static_cast<size_t>(i)], PropertyValue::string(std::string(40, static_cast<char>('a' + i))));
  EXPECT_EQ(taken[0].use_count(), 2);  // the two in the block share it
  EXPECT_EQ(taken[2].use_count(), 1);  // past the capacity: a value of its own
  taken.erase(taken.begin());
  EXPECT_EQ(taken[0].use_count(), 1);
}

}  // namespace
}  // namespace morvid
