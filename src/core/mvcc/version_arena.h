// Many short version chains in parallel arrays indexed by a u32 slot. Each
// slot links to the next older version of its chain; released slots are
// reused through a free list, so a steady rate of changes and collections
// does not grow the arrays.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace morvid {

inline constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();

template <typename V>
struct VersionArena {
  std::vector<V> values;
  std::vector<uint64_t> txids;
  std::vector<uint64_t> commit_ts;
  std::vector<uint32_t> prev;  // next older slot of the same chain, or kNoSlot
  std::vector<uint32_t> free;  // released slots; the last one is reused first
  uint64_t live = 0;           // slots in use

  // A new newest version in front of `older`; returns its slot. Aborts when
  // the arena would pass 2^32 - 1 slots (an internal limit, not data-driven).
  uint32_t push(uint32_t older, V value, uint64_t txid, uint64_t ts) {
    uint32_t slot;
    if (!free.empty()) {
      slot = free.back();
      free.pop_back();
      values[slot] = std::move(value);
      txids[slot] = txid;
      commit_ts[slot] = ts;
      prev[slot] = older;
    } else {
      if (values.size() >= kNoSlot) __builtin_trap();
      slot = static_cast<uint32_t>(values.size());
      values.push_back(std::move(value));
      txids.push_back(txid);
      commit_ts.push_back(ts);
      prev.push_back(older);
    }
    ++live;
    return slot;
  }

  // Drops the slot's value (releasing a shared property value) and frees it.
  void release(uint32_t slot) {
    values[slot] = V{};
    prev[slot] = kNoSlot;
    free.push_back(slot);
    --live;
  }
};

}  // namespace morvid
