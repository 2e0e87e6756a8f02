// The bytes of one snapshot section as the reader hands them out, and checked
// element reads over them. Every read checks its bounds (without overflow for
// any 64-bit index) and reports what does not fit as absent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "util/binary.h"

namespace morvid {

// Either a view of the mapping (owner empty) or of a decompressed copy held by
// `owner`. The view is valid while the reader lives; holding `owner` keeps a
// decompressed copy alive beyond that.
struct SectionBytes {
  ByteSpan bytes;
  std::shared_ptr<const Bytes> owner;

  bool mapped() const { return owner == nullptr; }
  const uint8_t* data() const { return bytes.data(); }
  size_t size() const { return bytes.size(); }
};

// Element `index` of a little-endian array of T.
template <typename T>
inline std::optional<T> element_at(ByteSpan s, uint64_t index) {
  if (index >= s.size() / sizeof(T)) return std::nullopt;
  return load_le<T>(s.data() + sizeof(T) * index);
}
inline std::optional<uint32_t> u32_at(ByteSpan s, uint64_t index) { return element_at<uint32_t>(s, index); }
inline std::optional<uint64_t> u64_at(ByteSpan s, uint64_t index) { return element_at<uint64_t>(s, index); }

// The range [off[k], off[k + 1]) of a u32 offset array (absent without both elements).
inline std::optional<std::pair<uint32_t, uint32_t>> range_at(ByteSpan offsets, uint64_t k) {
  const uint64_t n = offsets.size() / 4;
  if (n < 2 || k > n - 2) return std::nullopt;
  return std::pair{load_le<uint32_t>(offsets.data() + 4 * k), load_le<uint32_t>(offsets.data() + 4 * k + 4)};
}

// The first of the first `count` elements of an ascending little-endian u64
// array (`count` within it) that is `value` or above; `count` when none is.
inline uint64_t lower_bound_u64(ByteSpan s, uint64_t count, uint64_t value) {
  uint64_t lo = 0, hi = count;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (load_le<uint64_t>(s.data() + 8 * mid) < value) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace morvid
