// The pieces the IVF and IVF-PQ byte forms share: the count limit a writer
// checks, and the inverted lists (a u32 count, then per list the cluster
// index u32, the id count n u32 and n ids u64 each).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/vectors/format_error.h"
#include "core/vectors/format_reader.h"
#include "vector/ivf/index.h"

namespace morvid {

// InvalidField naming `field` when `count` exceeds `max_count`.
std::expected<void, VectorFormatError> check_format_count(const char* field, uint64_t count, uint64_t max_count);

// The bytes write_inverted_lists takes, the count included.
uint64_t inverted_lists_size(const InvertedLists& lists);

// Writes the lists at `p` and returns the position after them.
uint8_t* write_inverted_lists(uint8_t* p, const InvertedLists& lists);

// Reads the lists into `out`, a later record for a cluster replacing an
// earlier one. `name` ("IVF", "IVF-PQ") starts each field named in an error.
std::expected<void, VectorFormatError> read_inverted_lists(VectorFormatReader& r, const std::string& name,
                                                           InvertedLists& out);

}  // namespace morvid
