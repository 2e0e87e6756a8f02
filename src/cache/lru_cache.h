// A bounded map with least-recently-used eviction: a hash table from key to
// a node of a doubly linked list kept in recency order (front = most recent).
//
// The table is not reserved up front from max_size: a maximum may be far
// larger than memory (2**62 is accepted), so the table grows only with the
// entries actually held. Clearing keeps the table's buckets for reuse.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

#include "util/error.h"

namespace morvid {

inline DbError lru_zero_max_size_error() {
  return DbError::make(DbError::Kind::InvalidQuery, "LRU cache max_size must be greater than 0");
}

template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
class LruCache {
 public:
  // Fails when max_size is 0; allocates nothing.
  static Result<LruCache> create(uint64_t max_size) {
    if (max_size == 0) return fail(lru_zero_max_size_error());
    return LruCache(max_size);
  }

  uint64_t max_size() const { return max_size_; }
  uint64_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }

  // Inserts or replaces the value of `key` and makes it the most recent.
  // Returns the key evicted to stay within max_size, if any.
  std::optional<K> put(K key, V value) {
    if (auto it = table_.find(key); it != table_.end()) {
      it->second->second = std::move(value);
      list_.splice(list_.begin(), list_, it->second);
      return std::nullopt;
    }
    std::optional<K> evicted;
    if (table_.size() >= max_size_) {
      evicted = std::move(list_.back().first);
      table_.erase(*evicted);
      list_.pop_back();
    }
    list_.emplace_front(key, std::move(value));
    table_.emplace(std::move(key), list_.begin());
    return evicted;
  }

  // The value of `key`, made the most recent; nullptr when absent.
  template <typename Q>
  V* get(const Q& key) {
    auto it = table_.find(key);
    if (it == table_.end()) return nullptr;
    list_.splice(list_.begin(), list_, it->second);
    return &it->second->second;
  }

  template <typename Q>
  bool contains(const Q& key) const {
    return table_.find(key) != table_.end();
  }

  // Removes the entry of `key`; false when there was none.
  template <typename Q>
  bool remove(const Q& key) {
    auto it = table_.find(key);
    if (it == table_.end()) return false;
    list_.erase(it->second);
    table_.erase(it);
    return true;
  }

  void clear() {
    list_.clear();
    table_.clear();
  }

  // Keys from the most recent to the least recent.
  template <typename F>
  void for_each_key(F&& f) const {
    for (const auto& entry : list_) f(entry.first);
  }

 private:
  using Entry = std::pair<K, V>;
  using List = std::list<Entry>;

  explicit LruCache(uint64_t max_size) : max_size_(max_size) {}

  uint64_t max_size_;
  List list_;  // std::list keeps its iterators valid across moves of the cache
  std::unordered_map<K, typename List::iterator, Hash, Eq> table_;
};

}  // namespace morvid
