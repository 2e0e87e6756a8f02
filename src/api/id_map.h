// A hash map keyed by node id, for the per-call bookkeeping of traversals and
// path searches (visited sets, path entries): open addressing with linear
// probing in one flat array, grown by doubling, so a search allocates in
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
  IdMap() = default;
  IdMap(const IdMap&) = default;
  IdMap& operator=(const IdMap&) = default;
  // A moved-from map is empty and usable.
  IdMap(IdMap&& other) noexcept
      : slots_(std::move(other.slots_)),
        size_(std::exchange(other.size_, 0)),
        generation_(std::exchange(other.generation_, 1)) {
    other.slots_.clear();
  }
  IdMap& operator=(IdMap&& other) noexcept {
    if (this != &other) {
      slots_ = std::move(other.slots_);
      other.slots_.clear();
      size_ = std::exchange(other.size_, 0);
      generation_ = std::exchange(other.generation_, 1);
    }
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return slots_.size(); }

  // Empties the map in O(1), keeping its room: slots of an older generation
  // count as free. A search that runs often keeps one map and clears it.
  void clear() {
    size_ = 0;
    if (++generation_ != 0) return;
    for (Slot& s : slots_) s.generation = 0;  // wrapped: no slot may look current
    generation_ = 1;
  }
  // Gives the room back as well.
  void release() {
    std::vector<Slot>().swap(slots_);
    size_ = 0;
    generation_ = 1;
  }

  // Room for `n` keys without growing (a hint; never shrinks).
  void reserve(size_t n) {
    size_t capacity = 16;
    while (capacity * 3 < n * 5) capacity *= 2;
    if (capacity > slots_.size()) rehash(capacity);
  }

  V* find(uint64_t key) {
    if (size_ == 0) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = slot_of(key, mask);; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.generation != generation_) return nullptr;
      if (s.key == key) return &s.value;
    }
  }
  const V* find(uint64_t key) const { return const_cast<IdMap*>(this)->find(key); }
  bool contains(uint64_t key) const { return find(key) != nullptr; }

  // The value of `key`, default-made when new; the flag tells whether it was.
  std::pair<V*, bool> try_emplace(uint64_t key) {
    if ((size_ + 1) * 5 > slots_.size() * 3) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    const size_t mask = slots_.size() - 1;
    size_t i = slot_of(key, mask);
    for (; slots_[i].generation == generation_; i = (i + 1) & mask) {
      if (slots_[i].key == key) return {&slots_[i].value, false};
    }
    Slot& s = slots_[i];
    s.generation = generation_;
    s.key = key;
    s.value = V{};
    ++size_;
    return {&s.value, true};
  }

 private:
  // Key, generation and value side by side: one probe touches one place. A
  // slot is in use when its generation is the map's.
  struct Slot {
    uint64_t key = 0;
    uint32_t generation = 0;
    V value{};
  };

  static size_t slot_of(uint64_t key, size_t mask) {
    uint64_t h = key * 0x9E3779B97F4A7C15ull;
    h ^= h >> 32;
    return static_cast<size_t>(h) & mask;
  }

  void rehash(size_t capacity) {
    std::vector<Slot> slots(capacity);
    const size_t mask = capacity - 1;
    for (Slot& old : slots_) {
      if (old.generation != generation_) continue;
      size_t i = slot_of(old.key, mask);
      while (slots[i].generation == 1) i = (i + 1) & mask;
      slots[i] = std::move(old);
      slots[i].generation = 1;
    }
    slots_.swap(slots);
    generation_ = 1;
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
  uint32_t generation_ = 1;  // slots start at 0: free
};

struct NoValue {};

class IdSet {
 public:
  // Adds `key`; false when it was there already.
  bool insert(uint64_t key) { return map_.try_emplace(key).second; }
  bool contains(uint64_t key) const { return map_.contains(key); }
  size_t size() const { return map_.size(); }
  void reserve(size_t n) { map_.reserve(n); }
  size_t capacity() const { return map_.capacity(); }
  void clear() { map_.clear(); }

 private:
  IdMap<NoValue> map_;
};

}  // namespace morvid
