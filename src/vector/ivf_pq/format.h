// The byte form of an IVF-PQ index. Little-endian throughout; floats as their
// raw bits.
//
//   offset  size  field
//   0       4     magic 0x49565051 ("QPVI" on disk)
//   4       4     dimensions
//   8       4     n_clusters
//   12      4     n_probe
//   16      4     num_subspaces
//   20      4     num_centroids
//   24      4     max_iterations
//   28      1     metric code (0 cosine, 1 euclidean, 2 dot product)
//   29      1     trained (1 = true; anything else false)
//   30      1     use_residuals (1 = true; anything else false)
//   31      17    reserved
//   then, in order:
//   coarse centroids  u32 C, C f32
//   inverted lists    u32 L, L x (u32 cluster, u32 N, N u64 ids)
//   codebooks         u32 S, S x (u32 F, F f32)
//   codes             u32 K, K x (u64 vector id, u32 B, B bytes)
//   distances         u8 flag; when 1: u32 D, D f32
//   zero vectors      only when some coded vector was all zeros under cosine:
//                     u32 marker 0x4F52455A ("ZERO"), u32 Z, Z u64 ids
//
// List and code entries follow the maps' visiting order; a reader takes any
// order, a repeated cluster or code id replacing the earlier entry, and keeps
// an id listed more than once (as older builds wrote a re-inserted id) at its
// first listing. Other bytes
// after the last section are ignored, as builds before the zero-vector
// section ignore it (their cosine search then scores those vectors by what
// their codes reconstruct).
#pragma once

#include <cstdint>
#include <expected>

#include "core/vectors/format_error.h"
#include "util/binary.h"
#include "vector/ivf_pq/index.h"

namespace morvid {

inline constexpr uint32_t kIvfPqMagic = 0x49565051;
inline constexpr size_t kIvfPqHeaderSize = 48;
inline constexpr uint32_t kIvfPqZeroVectorsMarker = 0x4F52455A;

// Fails (InvalidField) when a count exceeds `max_count` (the format's 32 bits
// unless a test lowers it).
std::expected<Bytes, VectorFormatError> serialize_ivf_pq_index(const IvfPqIndexState& index,
                                                               uint64_t max_count = 0xFFFFFFFFu);

// Checks every length before it reads or reserves. Refuses sizes the
// constructor refuses, codebooks that disagree with the configuration, codes
// of another length than num_subspaces, code bytes naming no codeword, and a trained index whose centroid or
// distance-table sizes disagree with it.
std::expected<IvfPqIndexState, VectorFormatError> deserialize_ivf_pq_index(ByteSpan data);

}  // namespace morvid
