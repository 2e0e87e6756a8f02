// Bounds of what the storage format can hold, defined once for the whole core.
#pragma once

#include <cstdint>

namespace morvid {

// Page sizes a database file may use: a power of two in [kMinPageSize, kMaxPageSize].
inline constexpr uint64_t kMinPageSize = 4096;
inline constexpr uint64_t kMaxPageSize = 65536;

inline constexpr bool is_valid_page_size(uint64_t p) {
  return p >= kMinPageSize && p <= kMaxPageSize && (p & (p - 1)) == 0;
}

// A snapshot section records its uncompressed size in 32 bits.
inline constexpr uint64_t kMaxSectionBytes = 0xFFFFFFFFull;

// The snapshot's dense node-id map holds 4 bytes for every id from 0 to the
// largest id, and must fit one section: 4 * (id + 1) <= kMaxSectionBytes.
// Larger ids are refused when a node is created.
inline constexpr uint64_t kMaxNodeId = (1ull << 30) - 2;  // 1,073,741,822
static_assert(4 * (kMaxNodeId + 1) <= kMaxSectionBytes);
static_assert(4 * (kMaxNodeId + 2) > kMaxSectionBytes);

}  // namespace morvid
