/*
 * Writes and reads the snapshot header and section-table entries as fixed little-endian layouts,
 * one field at a time at fixed offsets. The header's four u32 fields fill bytes 0 to 15 and its
 * nine u64 fields follow. An entry is two u64 then two u32, 24 bytes in all. Store and load walk
 * the fields in the same order, so a loaded header or entry equals the stored one.
 */
#include "core/snapshot/format.h"

namespace morvid {

void store_snapshot_header(uint8_t* p, const SnapshotHeader& h) {
  store_le<uint32_t>(p + 0, h.magic);
  store_le<uint32_t>(p + 4, h.version);
  store_le<uint32_t>(p + 8, h.min_reader_version);
  store_le<uint32_t>(p + 12, h.flags);
  // Field i of this array lands at 16 + 8 * i, so string_count (i = 8) ends at 16 + 72 = 88.
  const uint64_t quads[] = {h.generation,  h.created_at_ns, h.node_count,    h.edge_count,  h.max_node_id,
                            h.label_count, h.etype_count,   h.propkey_count, h.string_count};
  for (size_t i = 0; i < 9; ++i) store_le<uint64_t>(p + 16 + 8 * i, quads[i]);
}

SnapshotHeader load_snapshot_header(const uint8_t* p) {
  SnapshotHeader h;
  h.magic = load_le<uint32_t>(p + 0);
  h.version = load_le<uint32_t>(p + 4);
  h.min_reader_version = load_le<uint32_t>(p + 8);
  h.flags = load_le<uint32_t>(p + 12);
  // Pointers in the same order as the store's array, so each u64 read goes back into the field it
  // came from.
  uint64_t* quads[] = {&h.generation,  &h.created_at_ns, &h.node_count,    &h.edge_count,  &h.max_node_id,
                       &h.label_count, &h.etype_count,   &h.propkey_count, &h.string_count};
  for (size_t i = 0; i < 9; ++i) *quads[i] = load_le<uint64_t>(p + 16 + 8 * i);
  return h;
}

void store_section_entry(uint8_t* p, const SectionEntry& e) {
  store_le<uint64_t>(p + 0, e.offset);
  store_le<uint64_t>(p + 8, e.length);
  store_le<uint32_t>(p + 16, e.compression);
  store_le<uint32_t>(p + 20, e.uncompressed_size);
}

SectionEntry load_section_entry(const uint8_t* p) {
  return SectionEntry{load_le<uint64_t>(p + 0), load_le<uint64_t>(p + 8), load_le<uint32_t>(p + 16),
                      load_le<uint32_t>(p + 20)};
}

}  // namespace morvid
