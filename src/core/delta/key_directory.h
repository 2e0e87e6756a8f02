// Which node ids hold which key, among a set of created node records: a
// transaction's, the records a shared delta has not sealed yet, or one
// sealed node run's. Each key names the lowest id holding it, as a
// snapshot's key index does; a key held by several ids keeps all of them.
// The empty key is no key: callers never enter it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "absl/container/flat_hash_map.h"

namespace morvid {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class KeyDirectory {
 public:
  bool empty() const { return lowest_.empty(); }
  // The number of distinct keys.
  size_t size() const { return lowest_.size(); }
  // Whether no key is held by two ids.
  bool distinct() const { return shared_.empty(); }

  std::optional<uint64_t> lowest(std::string_view key) const {
    auto it = lowest_.find(key);
    if (it == lowest_.end()) return std::nullopt;
    return it->second;
  }
  // Visits the ids holding `key`, ascending, as fn(id).
  template <typename Fn>
  void for_each_holder(std::string_view key, Fn&& fn) const {
    auto it = lowest_.find(key);
    if (it == lowest_.end()) return;
    if (!shared_.empty()) {
      if (auto dup = shared_.find(key); dup != shared_.end()) {
        for (uint64_t id : dup->second) fn(id);
        return;
      }
    }
    fn(it->second);
  }
  // Visits every (key, id) held, as fn(key, id), in no particular order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const auto& [key, id] : lowest_) {
      if (!shared_.empty()) {
        if (auto dup = shared_.find(key); dup != shared_.end()) {
          for (uint64_t holder : dup->second) fn(std::string_view(key), holder);
          continue;
        }
      }
      fn(std::string_view(key), id);
    }
  }

  void add(uint64_t id, std::string_view key) {
    auto [it, inserted] = lowest_.try_emplace(key, id);
    if (inserted || it->second == id) return;
    auto& holders = shared_[std::string(key)];
    holders.insert(it->second);
    holders.insert(id);
    it->second = *holders.begin();
  }
  // Other holders keep the key.
  void remove(uint64_t id, std::string_view key) {
    auto it = lowest_.find(key);
    if (it == lowest_.end()) return;
    auto dup = shared_.empty() ? shared_.end() : shared_.find(key);
    if (dup == shared_.end()) {
      if (it->second == id) lowest_.erase(it);
      return;
    }
    dup->second.erase(id);
    it->second = *dup->second.begin();
    if (dup->second.size() == 1) shared_.erase(dup);
  }

  void reserve(size_t keys) { lowest_.reserve(keys); }
  void prefetch(std::string_view key) const { lowest_.prefetch(key); }
  void clear() {
    if (!lowest_.empty()) lowest_.clear();
    if (!shared_.empty()) shared_.clear();
  }
  friend bool operator==(const KeyDirectory&, const KeyDirectory&) = default;

 private:
  // Open addressing: a load of nodes makes one entry per node, and a
  // node-based map would cost an allocation each.
  absl::flat_hash_map<std::string, uint64_t, StringHash, std::equal_to<>> lowest_;
  // The keys held by two or more ids, with all of them.
  std::unordered_map<std::string, std::set<uint64_t>, StringHash, std::equal_to<>> shared_;
};

}  // namespace morvid
