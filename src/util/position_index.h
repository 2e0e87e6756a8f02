// An open-addressing hash index over the positions 0..n-1 of a column the
// caller keeps (a vector of keys, say): it stores positions only, each with
// 32 bits of its key's hash so that most probes compare no key, and asks the
// caller to compare the key at a position and, when it grows, to hash the key
// at a position. Positions are never removed, so it needs no tombstones and
// grows by re-entering 0..n-1 in column order. Linear probing, at most three
// quarters full.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace morvid {

class PositionIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  // The largest number of positions it holds.
  static constexpr size_t kMaxPositions = kNone - 1;

  size_t size() const { return size_; }

  // The position whose key `matches(position)` says is the one hashed to
  // `hash`, or kNone.
  template <typename Matches>
  uint32_t find(uint64_t hash, Matches&& matches) const {
    if (slots_.empty()) return kNone;
    const auto tag = static_cast<uint32_t>(hash >> 32);
    for (size_t i = start_of(hash);; i = next(i)) {
      const Slot& s = slots_[i];
      if (s.pos == kNone) return kNone;
      if (s.tag == tag && matches(s.pos)) return s.pos;
    }
  }

  // Asks the processor to load the slot where a probe for `hash` starts, for
  // a caller about to probe many keys it knows in advance.
  void prefetch(uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[start_of(hash)]);
  }

  // find, or else enters position size() for that key: {position, whether
  // entered}. The caller appends the key to its column when entered.
  // `hash_at(position)` hashes the key at a position already entered.
  template <typename Matches, typename HashAt>
  std::pair<uint32_t, bool> find_or_enter(uint64_t hash, Matches&& matches, HashAt&& hash_at) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow(size_ + 1, hash_at);
    const auto tag = static_cast<uint32_t>(hash >> 32);
    for (size_t i = start_of(hash);; i = next(i)) {
      Slot& s = slots_[i];
      if (s.pos == kNone) {
        s = Slot{tag, static_cast<uint32_t>(size_)};
        return {static_cast<uint32_t>(size_++), true};
      }
      if (s.tag == tag && matches(s.pos)) return {s.pos, false};
    }
  }

  // Room for `n` positions in all without growing.
  template <typename HashAt>
  void reserve(size_t n, HashAt&& hash_at) {
    if (n * 4 > slots_.size() * 3) grow(n, hash_at);
  }

  // Holds no position and no memory.
  void clear() {
    std::vector<Slot>().swap(slots_);
    size_ = 0;
  }
  // Holds no position, keeping its slots for positions entered next.
  void clear_keeping_slots() {
    std::fill(slots_.begin(), slots_.end(), Slot{});
    size_ = 0;
  }

 private:
  struct Slot {
    uint32_t tag = 0;
    uint32_t pos = kNone;
  };

  // The slot a probe for `hash` starts at: the low 32 bits scaled to the
  // table (the high 32 are the tag), so that the table need not be a power
  // of two in size.
  size_t start_of(uint64_t hash) const {
    return static_cast<size_t>((uint64_t{static_cast<uint32_t>(hash)} * slots_.size()) >> 32);
  }
  size_t next(size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }

  // Grows by half at a time, so the table is between half and three
  // quarters full (a doubling table is down to three eighths right after it
  // grows, a quarter more memory on average).
  template <typename HashAt>
  void grow(size_t n, HashAt& hash_at) {
    size_t capacity = 16;
    while (n * 4 > capacity * 3) capacity += capacity / 2;
    slots_.assign(capacity, Slot{});
    for (size_t pos = 0; pos < size_; ++pos) {
      const uint64_t hash = hash_at(static_cast<uint32_t>(pos));
      size_t i = start_of(hash);
      while (slots_[i].pos != kNone) i = next(i);
      slots_[i] = Slot{static_cast<uint32_t>(hash >> 32), static_cast<uint32_t>(pos)};
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace morvid
