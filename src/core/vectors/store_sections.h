// The two snapshot sections that save the vector stores, built and read here
// so that the snapshot writer and reader only pass bytes through.
//
// Section 27, the vector-store index: u32 count, then per store a packed
// 20-byte entry {u32 property key id, u64 offset into section 28, u64 byte
// length}, in ascending key order; 4 + 20 x count bytes.
// Section 28, the vector-store blob: the stores' binary forms (store_codec.h)
// concatenated in index order, the first at offset 0, no padding.
// Both sections exist only when at least one store exists (snapshot flag
// 0x40) and are never compressed.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "core/snapshot/input.h"
#include "core/vectors/store_map.h"
#include "util/binary.h"
#include "util/error.h"

namespace morvid {

inline constexpr uint32_t kVectorStoreIndexSection = 27;
inline constexpr uint32_t kVectorStoreBlobSection = 28;

// Where one store's bytes lie inside section 28.
struct VectorStoreEntry {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const VectorStoreEntry&) const = default;
};

// Stores still held in the snapshot: property key id -> entry.
using LazyVectorStoreMap = std::unordered_map<uint32_t, VectorStoreEntry>;

// Builds both sections from the loaded stores, in the snapshot writer's record
// (`index` is section 27, `data` section 28); both are empty when there is no
// store (write neither section then, and leave flag 0x40 clear). Fails with
// a Serialization error when a store holds a value too large for its 32-bit
// field, rather than saving a truncated store.
Result<VectorStoreSections> encode_vector_store_sections(const VectorStoreMap& stores);

// The bytes of a section as SnapshotReader::section_data gives them: nothing
// for an absent section. An empty span counts as absent too.
using SectionSpan = std::optional<ByteSpan>;

// Reads the index and checks every entry against the blob; decodes no store.
// No index: an empty map (the blob is not consulted). Errors are
// InvalidSnapshot with the index's texts.
Result<LazyVectorStoreMap> load_vector_store_sections(SectionSpan index, SectionSpan blob);

// Decodes the store of one key from its entry. Errors are InvalidSnapshot;
// a decode failure reads "Failed to deserialize vector store for prop key {}: {}".
Result<VectorManifest> deserialize_vector_store(SectionSpan blob, uint32_t prop_key, VectorStoreEntry entry);

// Decodes every entry at once (a snapshot whose loader does not keep stores
// lazily); the first failure is returned and nothing is kept.
Result<VectorStoreMap> deserialize_all_vector_stores(SectionSpan blob, const LazyVectorStoreMap& entries);

// Materialises one store on maps the caller owns (no locks): a lazy entry of
// the key is decoded into `loaded` and only then removed; a decode failure is
// returned and the entry stays, so a store that cannot be decoded is never
// silently forgotten and fails every use alike. A key already loaded keeps
// its loaded store (the lazy entry is dropped); a key in neither map is no
// error.
Status materialize_vector_store_entry(SectionSpan blob, VectorStoreMap& loaded, LazyVectorStoreMap& lazy,
                                      uint32_t prop_key);

}  // namespace morvid
