// A hash map keyed by node id, for the per-call bookkeeping of traversals and
// path searches (visited sets, path entries): open addressing with linear
// probing in flat arrays, grown by doubling, so a search allocates in
// proportion to the nodes it visits and probes without chasing pointers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace morvid {

template <typename V>
class IdMap {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  V* find(uint64_t key) {
    if (size_ == 0) return nullptr;
    const size_t mask = keys_.size() - 1;
    for (size_t i = slot_of(key, mask);; i = (i + 1) & mask) {
      if (!used_[i]) return nullptr;
      if (keys_[i] == key) return &values_[i];
    }
  }
  const V* find(uint64_t key) const { return const_cast<IdMap*>(this)->find(key); }
  bool contains(uint64_t key) const { return find(key) != nullptr; }

  // The value of `key`, default-made when new; the flag tells whether it was.
  std::pair<V*, bool> try_emplace(uint64_t key) {
    if ((size_ + 1) * 5 > keys_.size() * 3) grow();
    const size_t mask = keys_.size() - 1;
    size_t i = slot_of(key, mask);
    for (; used_[i]; i = (i + 1) & mask) {
      if (keys_[i] == key) return {&values_[i], false};
    }
    used_[i] = 1;
    keys_[i] = key;
    values_[i] = V{};
    ++size_;
    return {&values_[i], true};
  }

 private:
  static size_t slot_of(uint64_t key, size_t mask) {
    uint64_t h = key * 0x9E3779B97F4A7C15ull;
    h ^= h >> 32;
    return static_cast<size_t>(h) & mask;
  }

  void grow() {
    const size_t capacity = keys_.empty() ? 16 : keys_.size() * 2;
    std::vector<uint64_t> keys(capacity);
    std::vector<V> values(capacity);
    std::vector<uint8_t> used(capacity, 0);
    const size_t mask = capacity - 1;
    for (size_t j = 0; j < keys_.size(); ++j) {
      if (!used_[j]) continue;
      size_t i = slot_of(keys_[j], mask);
      while (used[i]) i = (i + 1) & mask;
      used[i] = 1;
      keys[i] = keys_[j];
      values[i] = std::move(values_[j]);
    }
    keys_.swap(keys);
    values_.swap(values);
    used_.swap(used);
  }

  std::vector<uint64_t> keys_;
  std::vector<V> values_;
  std::vector<uint8_t> used_;
  size_t size_ = 0;
};

struct NoValue {};

class IdSet {
 public:
  // Adds `key`; false when it was there already.
  bool insert(uint64_t key) { return map_.try_emplace(key).second; }
  bool contains(uint64_t key) const { return map_.contains(key); }
  size_t size() const { return map_.size(); }

 private:
  IdMap<NoValue> map_;
};

}  // namespace morvid
