// A filter of a run's edges, about ten bits an entry, so that a point read
// skips most runs that do not hold an edge: three bits of one 64-bit word
// per edge, the word and the bits taken from a hash of the edge.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvid {

// The filter's hash of an edge: the three parts mixed, then finished so
// that every bit depends on all of them.
inline uint64_t edge_hash(uint64_t src, uint32_t etype, uint64_t dst) {
  uint64_t h = src * 0x9E3779B97F4A7C15ull ^ (dst + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full ^ etype;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 33);
}

// The word of a filter of `words` (below 2^32: a run places its entries
// with 32 bits) an edge's hash falls in: the high half scaled. Its three
// bits there: three 6-bit slices of the low half.
inline size_t filter_word(uint64_t h, size_t words) { return static_cast<size_t>(((h >> 32) * words) >> 32); }
inline uint64_t filter_bits(uint64_t h) {
  return (uint64_t{1} << (h & 63)) | (uint64_t{1} << ((h >> 6) & 63)) | (uint64_t{1} << ((h >> 12) & 63));
}

// About ten bits an entry: a few in a hundred absent edges pass.
inline constexpr size_t kFilterBitsPerEntry = 10;

}  // namespace morvid
