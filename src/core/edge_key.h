// An edge has no id of its own: it is the triple (source, edge type,
// destination). The log payloads, the delta and the reads all key edges by it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvid {

struct EdgeKey {
  uint64_t src = 0;
  uint32_t etype = 0;
  uint64_t dst = 0;

  friend bool operator==(const EdgeKey&, const EdgeKey&) = default;
};

struct EdgeKeyHash {
  size_t operator()(const EdgeKey& e) const noexcept {
    // Mixes the three fields (a multiply-xorshift finaliser) so that
    // neighbouring ids do not crowd one bucket.
    uint64_t h = e.src * 0x9E3779B97F4A7C15ull;
    h ^= (static_cast<uint64_t>(e.etype) + 0x632BE59BD9B4E019ull) + (h << 6) + (h >> 2);
    h ^= e.dst * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 31;
    h *= 0x94D049BB133111EBull;
    h ^= h >> 29;
    return static_cast<size_t>(h);
  }
};

}  // namespace morvid
