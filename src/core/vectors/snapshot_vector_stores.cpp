/*
 * load_snapshot_vector_stores picks a source by the snapshot's flags. It may return the saved
 * store sections as lazy entries, decode them at once, or rebuild stores from node properties. The
 * rebuild walks each physical node's property range and keeps the values tagged Vector. It reads
 * each one through the vector offset and data sections and inserts it under its property key.
 */
#include "core/vectors/snapshot_vector_stores.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/property_value.h"
#include "core/snapshot/format.h"
#include "core/vectors/store_sections.h"

namespace morvid {
namespace {

// Decimal text for the error messages.
std::string num(uint64_t v) { return std::to_string(v); }

// Keeps a section's absence while dropping everything but its bytes.
std::optional<ByteSpan> span_of(const std::optional<SectionBytes>& s) {
  if (!s) return std::nullopt;
  return s->bytes;
}

// Reads vector `k` of sections 25 and 26 into `out`. Section 26 may be
// absent when every vector is empty: an empty range reads as [].
Status read_vector(ByteSpan offsets, ByteSpan data, uint64_t k, std::vector<float>& out) {
  // Offsets k and k + 1 must both lie inside section 25.
  if (offsets.size() < 16 || k > (offsets.size() - 16) / 8) return invalid_snapshot("Vector index out of range: " + num(k));
  // The offsets are u64 byte positions into the data section; vector k is the range between
  // entries k and k + 1. For k = 2, these are bytes 16..23 and 24..31.
  const uint64_t start = load_le<uint64_t>(offsets.data() + 8 * k);
  const uint64_t end = load_le<uint64_t>(offsets.data() + 8 * k + 8);
  // When the data section is absent, data is empty, so any non-empty range fails here.
  if (end < start || end > data.size()) {
    return invalid_snapshot("Vector range invalid for idx=" + num(k) + ": start=" + num(start) + ", end=" + num(end) +
                            ", data_len=" + num(data.size()));
  }
  if ((end - start) % 4 != 0) {
    return invalid_snapshot("Vector byte length is not multiple of 4 for idx=" + num(k) + ": " + num(end - start));
  }
  // A 12-byte range gives 3 floats. out is reused across calls, so resizing keeps its capacity.
  out.resize(static_cast<size_t>((end - start) / 4));
  if (!out.empty()) std::memcpy(out.data(), data.data() + start, end - start);  // little-endian host
  return {};
}

}  // namespace

Result<VectorStoreMap> rebuild_vector_stores(const SnapshotReader& r) {
  const auto prop_offsets_s = r.section_data(section::kNodePropOffsets);
  const auto prop_keys_s = r.section_data(section::kNodePropKeys);
  const auto values_s = r.section_data(section::kNodePropValues);
  const auto vec_offsets_s = r.section_data(section::kVectorOffsets);
  const auto vec_data_s = r.section_data(section::kVectorData);
  VectorStoreMap stores;
  // A snapshot lacking any of these four sections yields no stores rather than an error. Only the
  // vector data section may be missing.
  if (!prop_offsets_s || !prop_keys_s || !values_s || !vec_offsets_s) return stores;
  const ByteSpan prop_offsets = prop_offsets_s->bytes;
  const ByteSpan prop_keys = prop_keys_s->bytes;
  const ByteSpan values = values_s->bytes;
  const ByteSpan vec_offsets = vec_offsets_s->bytes;
  const ByteSpan vec_data = vec_data_s ? vec_data_s->bytes : ByteSpan{};

  std::vector<float> vector;
  // phys is capped at UINT32_MAX because node_id takes a 32-bit index.
  for (uint64_t phys = 0; phys < r.node_count() && phys <= UINT32_MAX; ++phys) {
    // Entries phys and phys + 1 need 4 * phys + 8 bytes; phys = 3 needs 20. A short offsets
    // section ends the walk without an error.
    if (prop_offsets.size() < 4 * phys + 8) break;
    const auto node = r.node_id(static_cast<uint32_t>(phys));
    // A physical slot with no node id is skipped.
    if (!node) continue;
    const uint32_t start = load_le<uint32_t>(prop_offsets.data() + 4 * phys);
    const uint32_t end = load_le<uint32_t>(prop_offsets.data() + 4 * phys + 4);
    if (end < start) {
      return invalid_snapshot("Node property range invalid for phys=" + num(phys) + ": start=" + num(start) +
                              ", end=" + num(end));
    }
    for (uint64_t i = start; i < end; ++i) {
      // Each entry is a 4-byte key and a 16-byte value: the tag byte at offset 0 and the u64
      // vector index at offset 8.
      if (prop_keys.size() < 4 * i + 4 || values.size() < 16 * i + 16) {
        return invalid_snapshot("Node property entry out of bounds for phys=" + num(phys) + ", entry=" + num(i));
      }
      if (values[16 * i] != static_cast<uint8_t>(PropTag::Vector)) continue;
      const uint32_t key = load_le<uint32_t>(prop_keys.data() + 4 * i);
      // A bad vector range fails the whole rebuild. A vector the store refuses is ignored by the
      // cast to void below.
      MORVID_TRY(read_vector(vec_offsets, vec_data, load_le<uint64_t>(values.data() + 16 * i + 8), vector));
      (void)insert_node_vector(stores, key, *node, vector);
    }
  }
  return stores;
}

Result<SnapshotVectorStores> load_snapshot_vector_stores(const SnapshotReader& r) {
  SnapshotVectorStores out;
  const auto index = span_of(r.section_data(kVectorStoreIndexSection));
  const auto blob_section = r.section_data(kVectorStoreBlobSection);
  const auto blob = span_of(blob_section);
  // Saved stores take precedence and stay undecoded.
  if (r.has_flag(snapshot_flag::kVectorStores)) {
    out.lazy = MORVID_TRY(load_vector_store_sections(index, blob));
    return out;
  }
  // Neither flag: both maps stay empty.
  if (!r.has_flag(snapshot_flag::kVectorValues)) return out;
  const LazyVectorStoreMap entries = MORVID_TRY(load_vector_store_sections(index, blob));
  if (!entries.empty()) {
    out.loaded = MORVID_TRY(deserialize_all_vector_stores(blob, entries));
    // If the saved entries decode to no stores, control falls through to a rebuild from the node
    // properties.
    if (!out.loaded.empty()) return out;
  }
  out.loaded = MORVID_TRY(rebuild_vector_stores(r));
  return out;
}

}  // namespace morvid
