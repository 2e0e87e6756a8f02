// Single lookups over a parsed snapshot. Every index from the file is bounds-
// checked with divisions rather than multiplications, so a crafted 64-bit id
// or offset can never wrap around into another element.
#include <algorithm>
#include <cstring>

#include "core/snapshot/reader.h"
#include "platform/cpu_features.h"
#include "util/checksum.h"
#include "util/parallel.h"
#include "util/utf8.h"

namespace morvid {

// Searching the id array instead of indexing the id map is chosen when the map is unusable, or
// when the map section is compressed and dense_id_map_affordable refuses for the header's
// max_node_id and node_count.
bool SnapshotReader::searches_node_ids() const {
  return map_unusable_ || (entries_[section::kNodeIdMap].compression != 0 &&
                           !dense_id_map_affordable(header_.max_node_id, header_.node_count));
}

namespace {

// phys_of_node over sections already at hand: `ids` the node ids by slot,
// `map` the id map (absent: the ids are searched).
std::optional<uint32_t> phys_in(std::optional<ByteSpan> ids, std::optional<ByteSpan> map, bool search,
                                uint64_t max_node_id, uint64_t id) {
  // The search path assumes the ids ascend by slot. node_slots_sound checks that each slot's id
  // leads back to that same slot.
  if (search) {
    // An id above the header's max_node_id is refused before any search.
    if (id > max_node_id || !ids) return std::nullopt;
    const uint64_t n = std::min<uint64_t>(ids->size() / 8, uint64_t{INT32_MAX} + 1);  // a phys is an i32
    uint64_t lo = 0;
    uint64_t hi = n;
    // This is a lower-bound search: lo ends at the first slot whose id is not below `id`. For ids
    // [2, 5, 9] and id 5, mid 1 holds 5, so hi becomes 1; then mid 0 holds 2, so lo becomes 1, and
    // slot 1 matches. For id 6, lo ends at 2, which holds 9, so nothing is found.
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (load_le<uint64_t>(ids->data() + 8 * mid) < id) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    // Besides lo == n, this also catches an id that would sort between two stored ids.
    if (lo == n || load_le<uint64_t>(ids->data() + 8 * lo) != id) return std::nullopt;
    return static_cast<uint32_t>(lo);
  }
  // With no map section and no search, no id can be placed.
  if (!map) return std::nullopt;
  // The map is indexed by the id itself. A negative entry marks an id with no slot, as does an id
  // past the map's end.
  auto entry = element_at<int32_t>(*map, id);
  if (!entry || *entry < 0) return std::nullopt;
  // The id map and the id array must agree: a damaged map never names
  // another node's slot.
  if (!ids || u64_at(*ids, static_cast<uint32_t>(*entry)) != id) return std::nullopt;
  return static_cast<uint32_t>(*entry);
}

// node_slots_sound checks at least this many slots per thread.
constexpr uint64_t kSlotsPerPart = uint64_t{1} << 17;

}  // namespace

// While searching, no map is passed, so phys_in never reads the id map section.
std::optional<uint32_t> SnapshotReader::phys_of_node(uint64_t id) const {
  const bool search = searches_node_ids();
  return phys_in(section_span(section::kNodeIds), search ? std::nullopt : section_span(section::kNodeIdMap), search,
                 header_.max_node_id, id);
}

// The answer is cached in slots_sound_: 0 means not yet checked, 1 sound, 2 unsound. The acquire
// load pairs with the release store below. Two threads calling at first may both run the check.
bool SnapshotReader::node_slots_sound() const {
  const uint8_t known = slots_sound_.load(std::memory_order_acquire);
  if (known != 0) return known == 1;
  bool sound = true;
  if (auto ids = section_span(section::kNodeIds)) {
    // Every slot is looked up: the sections are taken once, not per lookup,
    // and a large snapshot's slots are split over a few threads.
    const bool search = searches_node_ids();
    const std::optional<ByteSpan> map = search ? std::nullopt : section_span(section::kNodeIdMap);
    // Slots are capped at UINT32_MAX, so every slot index p stays within a phys.
    const uint64_t n = std::min<uint64_t>(ids->size() / 8, UINT32_MAX);
    // There is one part per kSlotsPerPart slots, at least one and at most usable_cores(). For
    // example, 1,000,000 slots give 1,000,000 / 131,072 = 7 parts on a machine with at least 7
    // cores. Part t covers slots [n*t/parts, n*(t+1)/parts).
    const size_t parts = static_cast<size_t>(std::clamp<uint64_t>(n / kSlotsPerPart, 1, usable_cores()));
    std::vector<uint8_t> part_sound(parts, 1);
    run_parts(parts, [&](size_t t) {
      for (uint64_t p = n * t / parts, end = n * (t + 1) / parts; p < end; ++p) {
        // A slot is unsound when its id finds no slot or finds another one. The part stops at its
        // first such slot, while the other parts run on.
        if (phys_in(ids, map, search, header_.max_node_id, load_le<uint64_t>(ids->data() + 8 * p)) != p) {
          part_sound[t] = 0;
          return;
        }
      }
    });
    // The snapshot is sound only if no part saw a bad slot. A snapshot without an id section
    // counts as sound.
    sound = std::all_of(part_sound.begin(), part_sound.end(), [](uint8_t s) { return s != 0; });
  }
  slots_sound_.store(sound ? 1 : 2, std::memory_order_release);
  return sound;
}

std::optional<uint64_t> SnapshotReader::node_id(uint32_t phys) const {
  auto ids = section_span(section::kNodeIds);
  if (!ids) return std::nullopt;
  return u64_at(*ids, phys);
}

// Sid 0 is always the empty string, and no section is read for it.
std::optional<std::string_view> SnapshotReader::string_ref(uint32_t sid) const {
  if (sid == 0) return std::string_view();
  return string_refs().at(sid);
}

// StringRefs takes the two string sections once, so callers resolving many sids avoid a section
// lookup per string.
SnapshotReader::StringRefs SnapshotReader::string_refs() const {
  return StringRefs{section_span(section::kStringOffsets), section_span(section::kStringBytes)};
}

// The offsets give the byte range of the sid. A reversed range, a range past the byte section, or
// text that is not valid UTF-8 yields nothing.
std::optional<std::string_view> SnapshotReader::StringRefs::at(uint32_t sid) const {
  if (sid == 0) return std::string_view();
  if (!offsets || !bytes) return std::nullopt;
  auto range = range_at(*offsets, sid);
  if (!range || range->first > range->second || range->second > bytes->size()) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()) + range->first, range->second - range->first);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// This is the same as at(), except that the text is not checked for valid UTF-8.
std::optional<std::string_view> SnapshotReader::StringRefs::checked_at(uint32_t sid) const {
  if (sid == 0) return std::string_view();
  if (!offsets || !bytes) return std::nullopt;
  auto range = range_at(*offsets, sid);
  if (!range || range->first > range->second || range->second > bytes->size()) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes->data()) + range->first, range->second - range->first);
}

// Sids above the header's string_count are refused before the sections are read.
std::optional<std::string_view> SnapshotReader::cached_string(uint32_t sid) const {
  if (sid > header_.string_count) return std::nullopt;
  return string_ref(sid);
}

std::optional<std::string> snapshot_string(const SnapshotReader& reader, uint32_t sid) {
  auto view = reader.string_ref(sid);
  if (!view) return std::nullopt;
  return std::string(*view);
}

// Here a key sid of 0 means the node has no key. This differs from string_ref, which would give
// the empty string.
std::optional<std::string_view> SnapshotReader::node_key_ref(uint32_t phys) const {
  auto keys = section_span(section::kNodeKeys);
  if (!keys) return std::nullopt;
  auto sid = u32_at(*keys, phys);
  if (!sid || *sid == 0) return std::nullopt;
  return string_ref(*sid);
}

std::optional<std::string> SnapshotReader::node_key(uint32_t phys) const {
  auto text = node_key_ref(phys);
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Each value record is kValueRecordBytes wide, with a tag byte at 0 and a little-endian 64-bit
// payload at 8. The bounds test subtracts rather than adding to pos, so a huge pos cannot wrap.
// Tag 3 is the payload's bit pattern as a double. Tag 4 is a string sid, and tag 5 is an index
// into the vector offsets. Any other tag, or a dangling reference, yields nothing.
std::optional<PropertyValue> SnapshotReader::prop_value(ByteSpan values, uint64_t pos) const {
  if (pos > values.size() || values.size() - pos < kValueRecordBytes) return std::nullopt;
  const uint8_t tag = values[pos];
  const uint64_t payload = load_le<uint64_t>(values.data() + pos + 8);
  switch (tag) {
    case 0: return PropertyValue::null();
    case 1: return PropertyValue::boolean(payload != 0);
    case 2: return PropertyValue::integer(static_cast<int64_t>(payload));
    case 3: {
      double f;
      std::memcpy(&f, &payload, sizeof f);
      return PropertyValue::floating(f);
    }
    case 4: {
      auto text = string_ref(static_cast<uint32_t>(payload));
      if (!text) return std::nullopt;
      return PropertyValue::string(std::string(*text));
    }
    case 5: {
      if (!has_flag(snapshot_flag::kVectorValues)) return std::nullopt;
      auto offsets = section_span(section::kVectorOffsets);
      if (!offsets) return std::nullopt;
      // When every vector is empty the writer leaves section 26 out (it has
      // no bytes); an empty range still reads as [].
      const ByteSpan data = section_span(section::kVectorData).value_or(ByteSpan{});
      // payload + 1 below would wrap to 0 for this value.
      if (payload == UINT64_MAX) return std::nullopt;
      auto start = u64_at(*offsets, payload);
      auto end = u64_at(*offsets, payload + 1);
      // The vector spans [offsets[payload], offsets[payload+1]) in the data section and must hold
      // whole floats. Offsets 8 and 20 give 3 floats.
      if (!start || !end || *start > *end || *end > data.size() || (*end - *start) % 4 != 0) return std::nullopt;
      std::vector<float> v(static_cast<size_t>((*end - *start) / 4));
      // The copy is skipped for an empty vector, since the data span may then be empty.
      if (!v.empty()) std::memcpy(v.data(), data.data() + *start, v.size() * 4);
      return PropertyValue::vector(std::move(v));
    }
    default: return std::nullopt;
  }
}

namespace {

using PropRange = SnapshotReader::PropRows;

// The property range of holder k and the three sections it lives in.
std::optional<PropRange> prop_range(const SnapshotReader& r, std::optional<ByteSpan> offsets,
                                           std::optional<ByteSpan> keys, std::optional<ByteSpan> values, uint64_t k) {
  // The end of the range is clipped to the key array, and it never falls below the start, so end -
  // start cannot underflow. For a range of (10, 50) over a 40-byte key array, the end is min(50,
  // 10) = 10, which gives an empty range. Values are not clipped here because prop_value
  // bounds-checks each record.
  if (!r.has_flag(snapshot_flag::kProperties) || !offsets || !keys || !values) return std::nullopt;
  auto range = range_at(*offsets, k);
  if (!range) return std::nullopt;
  // Entries stop where the key array ends.
  const uint64_t end = std::min<uint64_t>(range->second, keys->size() / 4);
  return PropRange{*keys, *values, range->first, std::max<uint64_t>(end, range->first)};
}

// The last decodable record of `key` in the range, as the full map would hold it.
std::optional<PropertyValue> find_prop(const SnapshotReader& r, const std::optional<PropRange>& range,
                                              uint32_t key) {
  if (!range) return std::nullopt;
  // The walk goes from the end down, so a later duplicate of the key wins, and an undecodable
  // record falls back to an earlier one.
  for (uint64_t i = range->end; i > range->start; --i) {
    if (load_le<uint32_t>(range->keys.data() + 4 * (i - 1)) != key) continue;
    if (auto value = r.prop_value(range->values, (i - 1) * kValueRecordBytes)) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<SnapshotReader::PropRows> SnapshotReader::prop_rows(bool node, uint64_t index) const {
  if (node) {
    return prop_range(*this, section_span(section::kNodePropOffsets), section_span(section::kNodePropKeys),
                      section_span(section::kNodePropValues), index);
  }
  return prop_range(*this, section_span(section::kEdgePropOffsets), section_span(section::kEdgePropKeys),
                    section_span(section::kEdgePropValues), index);
}

std::optional<SnapshotProps> SnapshotReader::node_props(uint32_t phys) const {
  return props_in(section::kNodePropOffsets, section::kNodePropKeys, section::kNodePropValues, phys);
}

std::optional<SnapshotProps> SnapshotReader::edge_props(uint64_t edge) const {
  return props_in(section::kEdgePropOffsets, section::kEdgePropKeys, section::kEdgePropValues, edge);
}

// Every record in the range is decoded, and undecodable ones are dropped. normalize_props then
// settles the order and duplicates of the list.
std::optional<SnapshotProps> SnapshotReader::props_in(uint32_t offsets_id, uint32_t keys_id, uint32_t values_id,
                                                      uint64_t index) const {
  if (!has_flag(snapshot_flag::kProperties)) return std::nullopt;
  auto r = prop_range(*this, section_span(offsets_id), section_span(keys_id), section_span(values_id), index);
  if (!r) return std::nullopt;
  SnapshotProps props;
  props.reserve(static_cast<size_t>(r->end - r->start));
  for (uint64_t i = r->start; i < r->end; ++i) {
    auto value = prop_value(r->values, i * kValueRecordBytes);
    if (value) props.emplace_back(load_le<uint32_t>(r->keys.data() + 4 * i), std::move(*value));
  }
  normalize_props(props);
  return props;
}

std::optional<PropertyValue> SnapshotReader::node_prop(uint32_t phys, uint32_t key) const {
  return find_prop(*this,
                   prop_range(*this, section_span(section::kNodePropOffsets), section_span(section::kNodePropKeys),
                              section_span(section::kNodePropValues), phys),
                   key);
}

std::optional<PropertyValue> SnapshotReader::edge_prop(uint64_t edge, uint32_t key) const {
  return find_prop(*this,
                   prop_range(*this, section_span(section::kEdgePropOffsets), section_span(section::kEdgePropKeys),
                              section_span(section::kEdgePropValues), edge),
                   key);
}

// The label ids are clipped to the id array just as property ranges are.
std::optional<SnapshotReader::LabelRows> SnapshotReader::label_rows(uint32_t phys) const {
  if (!has_flag(snapshot_flag::kLabels)) return std::nullopt;
  auto offsets = section_span(section::kLabelOffsets);
  auto ids = section_span(section::kLabelIds);
  if (!offsets || !ids) return std::nullopt;
  auto range = range_at(*offsets, phys);
  if (!range) return std::nullopt;
  const uint64_t end = std::min<uint64_t>(range->second, ids->size() / 4);
  return LabelRows{*ids, range->first, std::max<uint64_t>(end, range->first)};
}

std::optional<std::vector<uint32_t>> SnapshotReader::node_labels(uint32_t phys) const {
  auto rows = label_rows(phys);
  if (!rows) return std::nullopt;
  std::vector<uint32_t> labels;
  for (uint64_t i = rows->start; i < rows->end; ++i) labels.push_back(load_le<uint32_t>(rows->ids.data() + 4 * i));
  return labels;
}

// A missing offsets section or an out-of-range phys yields a default iterator. Unlike in_edges,
// this needs no snapshot flag.
SnapshotEdgeIter SnapshotReader::out_edges(uint32_t phys) const {
  SnapshotEdgeIter it;
  auto offsets = section_span(section::kOutOffsets);
  auto range = offsets ? range_at(*offsets, phys) : std::nullopt;
  if (!range) return it;
  it.types_ = section_span(section::kOutTypes).value_or(ByteSpan());
  it.dsts_ = section_span(section::kOutDsts).value_or(ByteSpan());
  it.begin_ = it.pos_ = range->first;
  it.end_ = range->second;
  return it;
}

SnapshotInEdgeIter SnapshotReader::in_edges(uint32_t phys) const {
  SnapshotInEdgeIter it;
  if (!has_flag(snapshot_flag::kInEdges)) return it;
  auto offsets = section_span(section::kInOffsets);
  auto range = offsets ? range_at(*offsets, phys) : std::nullopt;
  if (!range) return it;
  it.srcs_ = section_span(section::kInSrcs).value_or(ByteSpan());
  it.types_ = section_span(section::kInTypes).value_or(ByteSpan());
  it.edges_ = section_span(section::kInEdgeIndexes).value_or(ByteSpan());
  it.pos_ = range->first;
  it.end_ = range->second;
  return it;
}

// At a row that any of the three arrays cannot supply, iteration ends without advancing, so later
// calls also return nothing.
std::optional<SnapshotInEdgeIter::Edge> SnapshotInEdgeIter::next() {
  if (pos_ >= end_) return std::nullopt;
  auto src = u32_at(srcs_, pos_);
  auto type = u32_at(types_, pos_);
  auto edge = u32_at(edges_, pos_);
  if (!src || !type || !edge) return std::nullopt;
  ++pos_;
  return Edge{*src, *type, *edge};
}

// The out rows of a node are binary-searched by (type, dst), so they must be sorted in that order.
// The result is the row's position in the out arrays.
std::optional<uint64_t> SnapshotReader::find_edge(uint32_t src, uint32_t etype, uint32_t dst) const {
  auto offsets = section_span(section::kOutOffsets);
  auto types = section_span(section::kOutTypes);
  auto dsts = section_span(section::kOutDsts);
  if (!offsets || !types || !dsts) return std::nullopt;
  auto range = range_at(*offsets, src);
  if (!range) return std::nullopt;
  uint64_t lo = range->first;
  uint64_t hi = range->second;
  // A range that runs past either array can only come from a damaged file.
  if (lo > hi || hi > types->size() / 4 || hi > dsts->size() / 4) return std::nullopt;
  // This tells whether row i sorts before (etype, dst), comparing type first and destination
  // second.
  const auto below = [&](uint64_t i) {
    const uint32_t t = load_le<uint32_t>(types->data() + 4 * i);
    const uint32_t d = load_le<uint32_t>(dsts->data() + 4 * i);
    return t < etype || (t == etype && d < dst);
  };
  // The original upper bound is kept because the search narrows hi.
  const uint64_t end = hi;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (below(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const bool found = lo < end && load_le<uint32_t>(types->data() + 4 * lo) == etype &&
                     load_le<uint32_t>(dsts->data() + 4 * lo) == dst;
  if (found) return lo;
  return std::nullopt;
}

// The buckets section holds bucket_count + 1 u32 offsets. With 40 bytes there are 10 offsets,
// which make 9 buckets. The key hash modulo bucket_count picks the bucket, and its range is
// clipped to the entries present.
SnapshotKeyIter SnapshotReader::nodes_with_key(std::string_view key) const {
  SnapshotKeyIter it;
  auto entries = section_span(section::kKeyEntries);
  auto buckets = section_span(section::kKeyBuckets);
  if (!entries || !buckets) return it;
  const uint64_t bucket_count = buckets->size() / 4 == 0 ? 0 : buckets->size() / 4 - 1;
  if (bucket_count == 0) return it;  // no index
  const uint64_t hash = xxh64(key);
  auto range = range_at(*buckets, hash % bucket_count);
  if (!range) return it;
  it.reader_ = this;
  // The iterator keeps a view of `key`, so the caller's string must outlive it.
  it.key_ = key;
  it.hash_ = hash;
  it.entries_ = *entries;
  it.pos_ = range->first;
  it.end_ = std::min<uint64_t>(range->second, entries->size() / kKeyIndexEntryBytes);
  return it;
}

// An entry holds a 64-bit hash at offset 0, a u32 string sid at 8 and a 64-bit result at 16. The
// hash is compared first, and the stored text is then compared to the key, so hash collisions are
// skipped.
std::optional<uint64_t> SnapshotKeyIter::next() {
  while (pos_ < end_) {
    const uint8_t* e = entries_.data() + kKeyIndexEntryBytes * pos_++;
    if (load_le<uint64_t>(e) != hash_) continue;
    auto text = reader_->string_ref(load_le<uint32_t>(e + 8));
    if (text && *text == key_) return load_le<uint64_t>(e + 16);
  }
  return std::nullopt;
}

// A null reader, or an id with no slot on either end, means no edge. Otherwise the ids become
// slots and find_edge decides.
bool snapshot_has_edge(const SnapshotReader* snapshot, uint64_t src, uint32_t etype, uint64_t dst) {
  if (!snapshot) return false;
  auto s = snapshot->phys_of_node(src);
  if (!s) return false;
  auto d = snapshot->phys_of_node(dst);
  if (!d) return false;
  return snapshot->find_edge(*s, etype, *d).has_value();
}

}  // namespace morvid
