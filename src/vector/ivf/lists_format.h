// The pieces the IVF and IVF-PQ byte forms share: the count limit a writer
// checks, and the inverted lists (a u32 count, then per list the cluster
// index u32, the id count n u32 and n ids u64 each).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/vectors/format_error.h"
#include "core/vectors/format_reader.h"
#include "util/binary.h"
#include "vector/ivf/index.h"

namespace morvid {

// InvalidField naming `field` when `count` exceeds `max_count`.
std::expected<void, VectorFormatError> check_format_count(const char* field, uint64_t count, uint64_t max_count);

// The bytes write_inverted_lists takes, the count included.
template <class Lists>
uint64_t inverted_lists_size(const Lists& lists) {
  uint64_t size = 4;
  for (const auto& [cluster, list] : lists) size += 8 + 8 * uint64_t{list_ids(list).size()};
  return size;
}

// Writes the ids of the lists at `p` and returns the position after them.
template <class Lists>
uint8_t* write_inverted_lists(uint8_t* p, const Lists& lists) {
  store_le<uint32_t>(p, static_cast<uint32_t>(lists.size()));
  p += 4;
  for (const auto& [cluster, list] : lists) {
    const std::span<const uint64_t> ids = list_ids(list);
    store_le<uint32_t>(p, static_cast<uint32_t>(cluster));
    store_le<uint32_t>(p + 4, static_cast<uint32_t>(ids.size()));
    p += 8;
    for (uint64_t id : ids) {
      store_le<uint64_t>(p, id);
      p += 8;
    }
  }
  return p;
}

// Reads the lists into `out` and the cluster of each id into `listed`, a
// later record for a cluster replacing an earlier one. An id stands once:
// builds that listed a re-inserted id again wrote it more than once, and
// only its first listing in the bytes is kept (the one of its first insert
// when both are in one list; across lists the bytes tell no order). `name`
// ("IVF", "IVF-PQ") starts each field named in an error.
std::expected<void, VectorFormatError> read_inverted_lists(VectorFormatReader& r, const std::string& name,
                                                           InvertedLists& out, ListedClusters& listed);

}  // namespace morvid
