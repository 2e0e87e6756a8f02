// The cluster each listed vector id of an index stands under. An id stands
// in one list, once, so that an insert of a listed id can find its listing
// and replace it. An index keeps one entry per id, so an entry is packed
// into 12 bytes (the id and a 32-bit cluster index: clusters are counted in
// 32 bits, as the byte forms store them) instead of the 16 a map's pair of
// 64-bit words would take.
#pragma once

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace morvid {

class ListedClusters {
 public:
  // The cluster of a listed id.
  std::optional<uint64_t> find(uint64_t id) const {
    auto it = set_.find(id);
    if (it == set_.end()) return std::nullopt;
    return uint64_t{it->cluster};
  }
  bool contains(uint64_t id) const { return set_.contains(id); }
  size_t size() const { return set_.size(); }

  // Lists the id under `cluster`; false (and nothing changed) when it is
  // listed already.
  bool emplace(uint64_t id, uint64_t cluster) { return set_.insert(Entry{id, narrow(cluster)}).second; }
  // Lists the id under `cluster`, moving it when it is listed. Allocates
  // only for a new id, and not when room was reserved for it.
  void assign(uint64_t id, uint64_t cluster) {
    auto [it, fresh] = set_.insert(Entry{id, narrow(cluster)});
    if (!fresh) it->cluster = narrow(cluster);
  }
  void erase(uint64_t id) { set_.erase(id); }
  void reserve(size_t n) { set_.reserve(n); }
  void clear() { set_.clear(); }

 private:
  struct __attribute__((packed)) Entry {
    uint64_t id;
    mutable uint32_t cluster;  // not part of the key
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(uint64_t id) const { return absl::Hash<uint64_t>{}(id); }
    size_t operator()(const Entry& e) const { return (*this)(uint64_t{e.id}); }
  };
  struct Eq {
    using is_transparent = void;
    static uint64_t key(uint64_t id) { return id; }
    static uint64_t key(const Entry& e) { return e.id; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return key(a) == key(b);
    }
  };
  static uint32_t narrow(uint64_t cluster) { return static_cast<uint32_t>(cluster); }

  absl::flat_hash_set<Entry, Hash, Eq> set_;
};

}  // namespace morvid
