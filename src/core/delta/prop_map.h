// A node's or an edge's property changes as one array sorted by property key:
// an item changes a few properties at most, so a search of a short array
// beats a hash map, and the changes cost one allocation instead of one per
// property plus a bucket array; the map itself is one pointer wide
// (CompactVector). A null value marks the property deleted.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/delta/compact_vector.h"
#include "core/property_value.h"

namespace morvid {

class PropMap {
 public:
  using value_type = std::pair<uint32_t, SharedValue>;
  using iterator = CompactVector<value_type>::iterator;
  using const_iterator = CompactVector<value_type>::const_iterator;

  const_iterator find(uint32_t key) const {
    auto it = lower(key);
    return it != entries_.end() && it->first == key ? it : entries_.end();
  }
  bool contains(uint32_t key) const { return find(key) != entries_.end(); }
  void insert_or_assign(uint32_t key, SharedValue value) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const value_type& e, uint32_t k) { return e.first < k; });
    if (it != entries_.end() && it->first == key) {
      it->second = std::move(value);
    } else {
      entries_.emplace(it, key, std::move(value));
    }
  }
  // Returns the number removed (0 or 1).
  size_t erase(uint32_t key) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const value_type& e, uint32_t k) { return e.first < k; });
    if (it == entries_.end() || it->first != key) return 0;
    entries_.erase(it);
    return 1;
  }
  void reserve(size_t n) { entries_.reserve(n); }
  void clear() { entries_.clear(); }

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  // Ascending by key; values may be moved out of a map about to go.
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // Equal keys with the same values: the same shared value or equal ones,
  // both null or neither.
  friend bool operator==(const PropMap& a, const PropMap& b) {
    return std::equal(a.entries_.begin(), a.entries_.end(), b.entries_.begin(), b.entries_.end(),
                      [](const value_type& x, const value_type& y) {
                        if (x.first != y.first) return false;
                        if (!x.second || !y.second) return !x.second && !y.second;
                        return x.second == y.second || *x.second == *y.second;
                      });
  }

 private:
  const_iterator lower(uint32_t key) const {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const value_type& e, uint32_t k) { return e.first < k; });
  }

  CompactVector<value_type> entries_;
};

}  // namespace morvid
