// The snapshot format "GDS1", version 4: the complete, self-checking image of
// the graph at one checkpoint, laid out as flat little-endian arrays that
// readers index in place in a read-only mapping.
//
//   [0, 88)            header (SnapshotHeader)
//   [88, 88 + 24 * T)  section table: T entries (SectionEntry), entry i for section id i
//   ... zero to 832    data start = 88 + 24 * T rounded up to 64 (832 for T = 29)
//   sections           each at a multiple of 64, zero bytes between them, placed
//                      in emission order: 0..14, 23, 24, 15..22, 25..28
//   trailer            at the end of the last section rounded up to 64: u32
//                      CRC-32 of every byte before it
//
// Header (88 bytes): u32 magic 0x31534447 ("GDS1"), u32 version, u32
// min_reader_version, u32 flags, then u64 generation, created_at_ns,
// node_count, edge_count, max_node_id, label_count, etype_count,
// propkey_count, string_count.
//
// Section entry (24 bytes): u64 offset (from the snapshot's first byte), u64
// stored length, u32 compression code, u32 uncompressed size. Length 0 means
// absent. Sections are compressed independently (core/compression.h).
//
// Sections (N nodes in ascending id order, their position is the node's
// "phys"; E edges, grouped by source phys, each group ordered by edge type
// then destination phys, the position is the "edge index"; S strings):
//   0  node ids                u64 x N
//   1  node-id map             i32 x (max_node_id + 1): phys of id i, or -1
//   2  out-edge offsets        u32 x (N + 1)
//   3  out-edge destinations   u32 x E (phys)
//   4  out-edge types          u32 x E
//   5  in-edge offsets         u32 x (N + 1), grouped by destination phys,
//                              each group ordered by type, source phys, edge index
//   6  in-edge sources         u32 x E (phys)
//   7  in-edge types           u32 x E
//   8  in-edge edge indexes    u32 x E
//   9  string offsets          u32 x (S + 1), byte offsets into section 10
//   10 string bytes            UTF-8, concatenated; string 0 is the empty string
//   11 label names             u32 x (label_count + 1): string id by label id, 0 = none
//   12 edge-type names         u32 x (etype_count + 1)
//   13 property-key names      u32 x (propkey_count + 1)
//   14 node keys               u32 x N: string id of each node's key, 0 = none
//   15 key-index entries       24-byte KeyIndexEntry per keyed node
//   16 key-index buckets       u32 x (B + 1), B = max(16, 2 x entries)
//   17 node property offsets   u32 x (N + 1)
//   18 node property keys      u32 per property, ascending within a node
//   19 node property values    16-byte value records
//   20 edge property offsets   u32 x (E + 1), by edge index
//   21 edge property keys      u32
//   22 edge property values    16-byte value records
//   23 node label offsets      u32 x (N + 1)
//   24 node label ids          u32, ascending and unique within a node
//   25 vector offsets          u64 x (V + 1), byte offsets into section 26
//   26 vector data             f32 components of every vector value
//   27 vector-store index      written and read by the vector store
//   28 vector-store data       written and read by the vector store
//
// Value record (16 bytes): u8 tag (PropTag), 7 zero bytes, u64 payload: 0 for
// Null; 1/0 for Bool; the bits of Int or Float; the string id of a String;
// the vector index k of a Vector (components: bytes [off[k], off[k + 1]) of 26).
//
// Key-index entry (24 bytes): u64 XXH64 (seed 0) of the key, u32 key string
// id, u32 zero, u64 node id. An entry lives in bucket hash mod B; entries are
// sorted by bucket, hash, string id, node id.
#pragma once

#include <array>
#include <cstdint>

#include "util/binary.h"

namespace morvid {

inline constexpr uint32_t kSnapshotMagic = 0x31534447;  // "GDS1"
inline constexpr uint32_t kSnapshotVersion = 4;
inline constexpr uint32_t kSnapshotReaderVersion = 4;    // the highest min_reader_version we read
inline constexpr uint64_t kSnapshotHeaderBytes = 88;
inline constexpr uint64_t kSectionEntryBytes = 24;
inline constexpr uint32_t kSectionCount = 29;
inline constexpr uint64_t kSectionAlign = 64;
inline constexpr uint64_t kValueRecordBytes = 16;
inline constexpr uint64_t kKeyIndexEntryBytes = 24;
inline constexpr uint64_t kMinKeyBuckets = 16;

inline constexpr uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }
// Where the sections begin for a table of `entries` entries.
inline constexpr uint64_t data_start(uint32_t entries) {
  return align_up(kSnapshotHeaderBytes + kSectionEntryBytes * entries, kSectionAlign);
}
static_assert(data_start(kSectionCount) == 832);

// Table size by format version: 29 entries from version 4 on.
inline constexpr uint32_t section_table_entries(uint32_t version) {
  return version > 3 ? 29 : version == 3 ? 27 : version == 2 ? 25 : 23;
}

// Whether a map over the node ids (one entry per id up to the largest) may
// be held in memory: only while it costs at most a few entries per node.
// Sparser ids are looked up by a binary search of the ascending node ids,
// so one very large id never sizes an allocation.
inline constexpr bool dense_id_map_affordable(uint64_t max_node_id, uint64_t node_count) {
  return max_node_id < 4 * node_count + (uint64_t{1} << 16);
}

namespace section {
enum : uint32_t {
  kNodeIds = 0,
  kNodeIdMap = 1,
  kOutOffsets = 2,
  kOutDsts = 3,
  kOutTypes = 4,
  kInOffsets = 5,
  kInSrcs = 6,
  kInTypes = 7,
  kInEdgeIndexes = 8,
  kStringOffsets = 9,
  kStringBytes = 10,
  kLabelNames = 11,
  kEtypeNames = 12,
  kPropkeyNames = 13,
  kNodeKeys = 14,
  kKeyEntries = 15,
  kKeyBuckets = 16,
  kNodePropOffsets = 17,
  kNodePropKeys = 18,
  kNodePropValues = 19,
  kEdgePropOffsets = 20,
  kEdgePropKeys = 21,
  kEdgePropValues = 22,
  kLabelOffsets = 23,
  kLabelIds = 24,
  kVectorOffsets = 25,
  kVectorData = 26,
  kVectorStoreIndex = 27,
  kVectorStoreData = 28,
};
}  // namespace section

// The order in which the writer places sections (the stored layout files
// have always had; readers take sections in any order). A section made
// early waits, compressed, until the ones before it are final.
inline constexpr std::array<uint32_t, kSectionCount> kEmissionOrder = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 23, 24, 15, 16, 17, 18, 19, 20, 21, 22, 25, 26, 27, 28};

namespace snapshot_flag {
enum : uint32_t {
  kInEdges = 0x01,       // always set: sections 5-8 hold the in-edges
  kProperties = 0x02,    // some node or edge has a property
  kKeyBuckets = 0x04,    // the key index has more than one bucket offset (always)
  kLabels = 0x10,        // always set: sections 23-24 hold the labels
  kVectorValues = 0x20,  // sections 25-26 are written
  kVectorStores = 0x40,  // sections 27-28 are written
};
}  // namespace snapshot_flag

struct SectionEntry {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t compression = 0;
  uint32_t uncompressed_size = 0;
  bool operator==(const SectionEntry&) const = default;
};

struct SnapshotHeader {
  uint32_t magic = kSnapshotMagic;
  uint32_t version = kSnapshotVersion;
  uint32_t min_reader_version = kSnapshotReaderVersion;
  uint32_t flags = 0;
  uint64_t generation = 0;
  uint64_t created_at_ns = 0;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  uint64_t max_node_id = 0;
  uint64_t label_count = 0;
  uint64_t etype_count = 0;
  uint64_t propkey_count = 0;
  uint64_t string_count = 0;
};

// Stores the header at p[0, 88) and reads it back (the caller checks the size).
void store_snapshot_header(uint8_t* p, const SnapshotHeader& h);
SnapshotHeader load_snapshot_header(const uint8_t* p);
void store_section_entry(uint8_t* p, const SectionEntry& e);
SectionEntry load_section_entry(const uint8_t* p);

}  // namespace morvid
