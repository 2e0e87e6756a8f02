// A node's label ids as one sorted array: a node carries a few labels at most,
// so a search of a short array beats a hash set, and the set costs one
// allocation instead of one per label; the set itself is one pointer wide
// (CompactVector).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "core/delta/compact_vector.h"

namespace morvid {

class LabelSet {
 public:
  using const_iterator = CompactVector<uint32_t>::const_iterator;

  LabelSet() = default;
  LabelSet(std::initializer_list<uint32_t> ids) {
    for (uint32_t id : ids) insert(id);
  }

  bool contains(uint32_t id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }
  // Returns whether the id was new.
  bool insert(uint32_t id) {
    auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it != ids_.end() && *it == id) return false;
    ids_.insert(it, id);
    return true;
  }
  // Returns the number removed (0 or 1).
  size_t erase(uint32_t id) {
    auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it == ids_.end() || *it != id) return 0;
    ids_.erase(it);
    return 1;
  }

  // The set interface's range forms.
  template <typename It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(static_cast<uint32_t>(*first));
  }
  const_iterator erase(const_iterator it) { return ids_.erase(it); }

  bool empty() const { return ids_.empty(); }
  size_t size() const { return ids_.size(); }
  // Ascending.
  const_iterator begin() const { return ids_.begin(); }
  const_iterator end() const { return ids_.end(); }

  friend bool operator==(const LabelSet&, const LabelSet&) = default;

 private:
  CompactVector<uint32_t> ids_;
};

}  // namespace morvid
