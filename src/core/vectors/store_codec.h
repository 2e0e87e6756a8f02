// The binary form of one vector store, as saved in the vector-store blob
// section of a snapshot. Little-endian throughout, no padding:
//
//   header, 68 bytes:
//     +0  u32 magic 0x56454331 ("1CEV")   +4  u32 dimensions
//     +8  u32 metric code (lowest byte read) +12 u32 row_group_size
//     +16 u32 fragment_target_size         +20 u8 normalize_on_insert (1 = true), 3 zero bytes
//     +24 u32 number of fragments          +28 u32 active_fragment_id
//     +32 u32 total_vectors                +36 u32 total_deleted
//     +40 u64 next_vector_id               +48 20 zero bytes
//   per fragment:
//     header, 32 bytes: +0 u32 id, +4 u8 state (0 Active, else Sealed), 3 zero bytes,
//       +8 u32 number of row groups, +12 u32 total_vectors, +16 u32 deleted_count,
//       +20 u32 deletion-bitmap length in bytes, 8 zero bytes
//     per row group: 16-byte header {u32 id, u32 count, u32 data length in bytes, u32 0},
//       then the f32 data
//     the deletion bitmap, u32 words
//   u32 count, then {u64 node id, u64 vector id} pairs       (node_to_vector)
//   u32 count, then {u64 vector id, u32 fragment_id, u32 local_index} (vector_locations)
//
// vector_to_node is not stored; it is rebuilt from node_to_vector. The
// writer lists both maps sorted by their key so that equal stores give equal
// bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/vectors/format_error.h"
#include "core/vectors/store.h"
#include "util/binary.h"

namespace morvid {

inline constexpr uint32_t kVectorStoreMagic = 0x56454331;
inline constexpr uint64_t kVectorStoreHeaderSize = 68;
inline constexpr uint64_t kVectorFragmentHeaderSize = 32;
inline constexpr uint64_t kVectorRowGroupHeaderSize = 16;

// Appends the binary form of a store to out. Fails, leaving out as it was,
// when a value does not fit its 32-bit field; the text names the field.
std::expected<void, std::string> serialize_vector_store(const VectorManifest& store, Bytes& out);

// Decodes one store from exactly its bytes. Besides truncation, a wrong magic
// and an unknown metric, it refuses a row_group_size of 0 and a row-group data
// or bitmap length that is not a multiple of 4 (InvalidField). Counts are
// checked against the bytes present before anything is reserved.
std::expected<VectorManifest, VectorFormatError> decode_vector_store(ByteSpan bytes);

}  // namespace morvid
