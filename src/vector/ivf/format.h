// The byte form of an IVF index. Little-endian throughout:
//
//   offset  size  field
//   0       4     magic 0x49564631 ("1FVI" on disk)
//   4       4     n_clusters
//   8       4     dimensions
//   12      4     n_probe
//   16      1     trained (1 = trained; any other value reads as untrained)
//   17      1     reserved
//   18      1     metric code (0 cosine, 1 euclidean, 2 dot product)
//   19      13    reserved
//   32      4     F: number of centroid floats
//   36      4F    centroids, row-major
//   36+4F   4     L: number of inverted lists
//   then L records: cluster index u32, id count n u32, n ids u64 each
//
// The lists follow in the map's visiting order, empty ones included; a reader
// takes them in any order, a later record for a cluster replacing an earlier
// one, and keeps an id listed more than once (as older builds wrote a
// re-inserted id) at its first listing. Bytes after the last record are
// ignored. The training buffer is not stored.
#pragma once

#include <cstdint>
#include <expected>

#include "util/binary.h"
#include "core/vectors/format_error.h"
#include "vector/ivf/index.h"

namespace morvid {

inline constexpr uint32_t kIvfMagic = 0x49564631;
inline constexpr size_t kIvfHeaderSize = 32;

inline constexpr uint64_t kIvfMaxCount = 0xFFFFFFFFu;

// Fails (InvalidField) when a count (centroid floats, lists, ids of a list)
// exceeds `max_count`, the format's 32 bits unless a test lowers it, rather
// than writing bytes that cannot be read back.
std::expected<Bytes, VectorFormatError> serialize_ivf_index(const IvfIndexState& index,
                                                            uint64_t max_count = kIvfMaxCount);

// Checks every length before it reads or reserves. A trained index must hold
// exactly n_clusters x dimensions centroid floats.
std::expected<IvfIndexState, VectorFormatError> deserialize_ivf_index(ByteSpan data);

}  // namespace morvid
