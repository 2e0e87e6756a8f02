/*
 * Turns a VectorManifest into its binary snapshot form and back. Serialising makes two passes over
 * the same data: measure checks that every value bound for a 32-bit field fits and sums the exact
 * byte count, then serialize_vector_store grows the output once and a Cursor writes field by field
 * with no bounds checks, so both passes must keep the same order and agree on every size. Decoding
 * checks each length against the bytes left before reading it, and rebuilds vector_to_node from
 * the node pairs.
 */
#include "core/vectors/store_codec.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/vectors/format_reader.h"

namespace morvid {
namespace {

// The limit that every 32-bit field of the format is checked against; next_vector_id is stored as
// a u64 and is never compared with it.
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// Collects the first value that does not fit its 32-bit field.
struct FitCheck {
  // Stays empty while every value fits; need records only the first failure, so a later oversized
  // field does not replace the name reported to the caller.
  std::string problem;
  void need(uint64_t value, const char* field) {
    if (problem.empty() && value > kU32Max) problem = std::string(field) + " " + std::to_string(value) + " exceeds 32 bits";
  }
};

// Checks every 32-bit field and returns the encoded size.
std::expected<uint64_t, std::string> measure(const VectorManifest& s) {
  FitCheck fit;
  fit.need(s.config.dimensions, "dimensions");
  fit.need(s.config.row_group_size, "row_group_size");
  fit.need(s.config.fragment_target_size, "fragment_target_size");
  fit.need(s.fragments.size(), "number of fragments");
  fit.need(s.active_fragment_id, "active_fragment_id");
  fit.need(s.total_vectors, "total_vectors");
  fit.need(s.total_deleted, "total_deleted");
  // Sizes add up as in the format: 68 header bytes, then per fragment 32 bytes plus 4 per bitmap
  // word, and per row group 16 bytes plus 4 per float; a store whose only fragment has no row
  // groups or bitmap words, and whose maps are empty, measures 68 + 32 + 4 + 4 = 108.
  uint64_t size = kVectorStoreHeaderSize;
  for (const Fragment& f : s.fragments) {
    fit.need(f.id, "fragment id");
    fit.need(f.row_groups.size(), "number of row groups");
    fit.need(f.total_vectors, "fragment total_vectors");
    fit.need(f.deleted_count, "fragment deleted_count");
    // Lengths are written in bytes, so four times the word count must fit, not the count itself.
    fit.need(uint64_t{4} * f.deletion_bitmap.size(), "deletion bitmap length");
    size += kVectorFragmentHeaderSize + uint64_t{4} * f.deletion_bitmap.size();
    for (const RowGroup& rg : f.row_groups) {
      fit.need(rg.id, "row group id");
      fit.need(rg.count, "row group count");
      fit.need(uint64_t{4} * rg.data.size(), "row group data length");
      size += kVectorRowGroupHeaderSize + uint64_t{4} * rg.data.size();
    }
  }
  fit.need(s.node_to_vector.size(), "node-to-vector count");
  fit.need(s.vector_locations.size(), "vector-location count");
  for (const auto& [id, loc] : s.vector_locations) {
    fit.need(loc.fragment_id, "location fragment_id");
    fit.need(loc.local_index, "location local_index");
  }
  if (!fit.problem.empty()) return std::unexpected(fit.problem);
  // Each map entry takes 16 bytes (two u64, or a u64 and two u32) after its u32 count.
  size += 4 + 16 * uint64_t{s.node_to_vector.size()} + 4 + 16 * uint64_t{s.vector_locations.size()};
  return size;
}

// Writes at a cursor into a buffer already sized for the whole store.
struct Cursor {
  uint8_t* p;
  void u8(uint8_t v) { *p++ = v; }
  void u32(uint64_t v) { store_le<uint32_t>(p, static_cast<uint32_t>(v)); p += 4; }
  void u64(uint64_t v) { store_le<uint64_t>(p, v); p += 8; }
  void zeros(size_t n) { std::fill_n(p, n, uint8_t{0}); p += n; }
  // Copies count 32-bit words (floats or bitmap words) byte for byte; the copy is skipped when
  // count is 0, because an empty vector's data() may be null.
  void words(const void* src, size_t count) {
    if (count) std::memcpy(p, src, count * 4);
    p += count * 4;
  }
};

// Hash-map iteration order depends on the table's history, so entries are copied out and sorted by
// their unique keys, which lets equal maps write equal bytes.
template <typename Map>
std::vector<std::pair<uint64_t, typename Map::mapped_type>> sorted_entries(const Map& map) {
  std::vector<std::pair<uint64_t, typename Map::mapped_type>> out(map.begin(), map.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::string fragment_field(uint64_t f, const char* what) { return "fragment " + std::to_string(f) + " " + what; }
std::string row_group_field(uint64_t f, uint64_t g, const char* what) {
  return "fragment " + std::to_string(f) + " row group " + std::to_string(g) + " " + what;
}
std::string not_whole_words(uint64_t length) {
  return std::to_string(length) + " bytes is not a multiple of 4";
}

}  // namespace

std::expected<void, std::string> serialize_vector_store(const VectorManifest& s, Bytes& out) {
  auto size = measure(s);
  if (!size) return std::unexpected(std::move(size).error());
  // Because measuring comes first, a failure returns before out is resized and leaves it
  // untouched; writing from start keeps whatever out already held.
  const size_t start = out.size();
  out.resize(start + static_cast<size_t>(*size));
  Cursor c{out.data() + start};

  c.u32(kVectorStoreMagic);
  c.u32(s.config.dimensions);
  // The metric is narrowed to its byte code and widened into a u32 field, so its three upper bytes
  // are zero; the decoder reads only the byte at +8.
  c.u32(static_cast<uint8_t>(s.config.metric));
  c.u32(s.config.row_group_size);
  c.u32(s.config.fragment_target_size);
  c.u8(s.config.normalize_on_insert ? 1 : 0);
  c.zeros(3);
  c.u32(s.fragments.size());
  c.u32(s.active_fragment_id);
  c.u32(s.total_vectors);
  c.u32(s.total_deleted);
  c.u64(s.next_vector_id);
  // The header fields so far fill 48 bytes; 20 zero bytes pad the header to kVectorStoreHeaderSize
  // (68).
  c.zeros(20);

  for (const Fragment& f : s.fragments) {
    c.u32(f.id);
    c.u8(static_cast<uint8_t>(f.state));
    c.zeros(3);
    c.u32(f.row_groups.size());
    c.u32(f.total_vectors);
    c.u32(f.deleted_count);
    c.u32(uint64_t{4} * f.deletion_bitmap.size());
    c.zeros(8);
    for (const RowGroup& rg : f.row_groups) {
      c.u32(rg.id);
      c.u32(rg.count);
      c.u32(uint64_t{4} * rg.data.size());
      c.u32(0);
      c.words(rg.data.data(), rg.data.size());
    }
    c.words(f.deletion_bitmap.data(), f.deletion_bitmap.size());
  }

  c.u32(s.node_to_vector.size());
  for (const auto& [node, vector] : sorted_entries(s.node_to_vector)) {
    c.u64(node);
    c.u64(vector);
  }
  c.u32(s.vector_locations.size());
  for (const auto& [vector, loc] : sorted_entries(s.vector_locations)) {
    c.u64(vector);
    c.u32(loc.fragment_id);
    c.u32(loc.local_index);
  }
  return {};
}

std::expected<VectorManifest, VectorFormatError> decode_vector_store(ByteSpan bytes) {
  using E = VectorFormatError;
  VectorFormatReader r(bytes);
  // The fixed header is checked as a whole, so the reads by offset below cannot run past the
  // bytes.
  if (!r.has(kVectorStoreHeaderSize)) return std::unexpected(r.underflow("manifest header", kVectorStoreHeaderSize));
  const uint32_t magic = r.at<uint32_t>(0);
  if (magic != kVectorStoreMagic) return std::unexpected(E::invalid_magic(kVectorStoreMagic, magic));
  const uint8_t metric_code = r.at<uint8_t>(8);
  auto metric = distance_metric_from_code(metric_code);
  if (!metric) return std::unexpected(E::invalid_metric(metric_code));

  VectorManifest s;
  s.config.dimensions = r.at<uint32_t>(4);
  s.config.metric = *metric;
  s.config.row_group_size = r.at<uint32_t>(12);
  s.config.fragment_target_size = r.at<uint32_t>(16);
  // Only a byte of exactly 1 reads as true; any other value, including 2, gives false.
  s.config.normalize_on_insert = r.at<uint8_t>(20) == 1;
  const uint32_t num_fragments = r.at<uint32_t>(24);
  s.active_fragment_id = r.at<uint32_t>(28);
  s.total_vectors = r.at<uint32_t>(32);
  s.total_deleted = r.at<uint32_t>(36);
  s.next_vector_id = r.at<uint64_t>(40);
  // Locating a vector divides by the row-group size.
  if (s.config.row_group_size == 0) return std::unexpected(E::invalid_field("row_group_size", "0"));
  // The fields above were read by offset, and skipping moves the cursor to the first fragment
  // header.
  r.skip(kVectorStoreHeaderSize);

  // The reserve is capped by how many fragment headers the remaining bytes could hold: a count of
  // 4294967295 over 100 remaining bytes reserves 3, so a false count cannot force a huge
  // allocation before the loop fails on truncation.
  s.fragments.reserve(std::min<uint64_t>(num_fragments, r.remaining() / kVectorFragmentHeaderSize));
  for (uint64_t fi = 0; fi < num_fragments; ++fi) {
    if (!r.has(kVectorFragmentHeaderSize)) {
      return std::unexpected(r.underflow(fragment_field(fi, "header"), kVectorFragmentHeaderSize));
    }
    Fragment f;
    f.id = r.u32();
    // Any nonzero state byte becomes Sealed, so an unknown code is not refused.
    f.state = r.u8() == 0 ? FragmentState::Active : FragmentState::Sealed;
    r.skip(3);
    const uint32_t num_row_groups = r.u32();
    f.total_vectors = r.u32();
    f.deleted_count = r.u32();
    const uint32_t bitmap_length = r.u32();
    r.skip(8);

    f.row_groups.reserve(std::min<uint64_t>(num_row_groups, r.remaining() / kVectorRowGroupHeaderSize));
    for (uint64_t gi = 0; gi < num_row_groups; ++gi) {
      if (!r.has(kVectorRowGroupHeaderSize)) {
        return std::unexpected(r.underflow(row_group_field(fi, gi, "header"), kVectorRowGroupHeaderSize));
      }
      RowGroup rg;
      rg.id = r.u32();
      rg.count = r.u32();
      const uint32_t data_length = r.u32();
      r.skip(4);
      // Truncation is checked before divisibility, so a data length that is both too long and not
      // whole words is reported as an underflow.
      if (!r.has(data_length)) return std::unexpected(r.underflow(row_group_field(fi, gi, "data"), data_length));
      if (data_length % 4 != 0) {
        return std::unexpected(E::invalid_field(row_group_field(fi, gi, "data length"), not_whole_words(data_length)));
      }
      rg.data.resize(data_length / 4);
      r.copy_words(rg.data.data(), rg.data.size());
      f.row_groups.push_back(std::move(rg));
    }

    if (!r.has(bitmap_length)) return std::unexpected(r.underflow(fragment_field(fi, "deletion bitmap"), bitmap_length));
    if (bitmap_length % 4 != 0) {
      return std::unexpected(E::invalid_field(fragment_field(fi, "deletion bitmap length"), not_whole_words(bitmap_length)));
    }
    f.deletion_bitmap.resize(bitmap_length / 4);
    r.copy_words(f.deletion_bitmap.data(), f.deletion_bitmap.size());
    s.fragments.push_back(std::move(f));
  }

  if (!r.has(4)) return std::unexpected(r.underflow("node-to-vector mapping count", 4));
  const uint64_t pairs = r.u32();
  // pairs is at most 2^32 − 1, so pairs * 16 cannot overflow 64 bits, and the presence check is
  // exact before anything is reserved.
  if (!r.has(pairs * 16)) return std::unexpected(r.underflow("node-to-vector mapping data", pairs * 16));
  s.node_to_vector.reserve(pairs);
  s.vector_to_node.reserve(pairs);
  for (uint64_t i = 0; i < pairs; ++i) {
    const uint64_t node = r.u64();
    const uint64_t vector = r.u64();
    // Repeated ids overwrite earlier entries: in each map, the last pair for a key wins.
    s.node_to_vector[node] = vector;
    s.vector_to_node[vector] = node;
  }

  if (!r.has(4)) return std::unexpected(r.underflow("vector-to-location mapping count", 4));
  const uint64_t locations = r.u32();
  if (!r.has(locations * 16)) return std::unexpected(r.underflow("vector-to-location mapping data", locations * 16));
  s.vector_locations.reserve(locations);
  for (uint64_t i = 0; i < locations; ++i) {
    const uint64_t vector = r.u64();
    VectorLocation loc;
    loc.fragment_id = r.u32();
    loc.local_index = r.u32();
    s.vector_locations[vector] = loc;
  }
  return s;
}

}  // namespace morvid
