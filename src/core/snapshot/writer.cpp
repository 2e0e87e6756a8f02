#include "core/snapshot/writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>

#include "core/snapshot/format.h"
#include "core/snapshot/string_table.h"
#include "platform/clock.h"
#include "util/checksum.h"
#include "util/limits.h"

namespace morvid {
namespace {

constexpr uint32_t kNoEdge = UINT32_MAX;

DbError invalid(std::string text) { return DbError::make(DbError::Kind::InvalidSnapshot, std::move(text)); }

// Every section records its size in 32 bits; positions and ids inside the
// sections are 32-bit as well, and each is bounded by the size of the section
// that holds it, so checking the sizes covers them.
Status check_section_size(uint32_t id, const char* what, uint64_t count, uint64_t element_bytes) {
  const bool fits = count <= kMaxSectionBytes / element_bytes;
  if (fits) return {};
  return fail(invalid("Too many " + std::string(what) + " for one snapshot: section " + std::to_string(id) +
                      " would need " + std::to_string(count) + " elements of " + std::to_string(element_bytes) +
                      " bytes, more than " + std::to_string(kMaxSectionBytes) + " bytes"));
}

// The highest id of a name map, which sizes its name array (0 when empty).
uint32_t highest_name_id(const std::map<uint32_t, std::string>& names) {
  return names.empty() ? 0 : names.rbegin()->first;
}

struct OutSlot {
  uint32_t etype;
  uint32_t dst;    // phys
  uint32_t input;  // position in the input's edge list
};
struct InSlot {
  uint32_t etype;
  uint32_t src;  // phys
  uint32_t edge;  // edge index
};
struct KeyEntry {
  uint64_t bucket;  // hash mod the bucket count
  uint64_t hash;
  uint32_t sid;
  uint64_t node;
};

uint32_t count_vectors(const SnapshotProps& props, uint64_t& floats) {
  uint32_t n = 0;
  for (const auto& [key, value] : props) {
    if (value.tag() == PropTag::Vector) {
      ++n;
      floats += value.as_vector().size();
    }
  }
  return n;
}

}  // namespace

// Lays the sections out in emission order, each at a multiple of 64,
// compressing them when the options ask for it, and keeps them in the image.
class SectionSink {
 public:
  SectionSink(const CompressionOptions& options, uint64_t capacity) : options_(options) {
    image_.held_.reserve(capacity);
    image_.held_.resize(data_start(kSectionCount));
    length_ = image_.held_.size();
  }

  // Section `id` of exactly `size` bytes, written by fill(uint8_t* dest).
  template <typename Fill>
  void emit(uint32_t id, uint64_t size, Fill&& fill) {
    uint8_t* dest = reserve(id, size);
    if (size > 0) fill(dest);
    if (auto c = compress_section(options_, id, ByteSpan(dest, size))) store_compressed(id, size, *c);
  }

  // An array section of u32 values produced by at(i) for i in [0, n).
  template <typename At>
  void emit_u32(uint32_t id, uint64_t n, At&& at) {
    emit(id, 4 * n, [&](uint8_t* d) {
      for (uint64_t i = 0; i < n; ++i) store_le<uint32_t>(d + 4 * i, at(i));
    });
  }

  // Section `id` of exactly `size` bytes that is never held whole: it is
  // compressed piece by piece, or, stored as it is, produced piece by piece
  // each time the image is handed out.
  void emit_produced(uint32_t id, uint64_t size, SnapshotImage::Fill fill) {
    Bytes piece;
    uint64_t done = 0;
    const std::function<ByteSpan()> next = [&]() -> ByteSpan {
      const uint64_t take = std::min<uint64_t>(SnapshotImage::kPieceBytes, size - done);
      if (take == 0) return {};
      piece.resize(take);
      fill(done, std::span<uint8_t>(piece.data(), take));
      done += take;
      return ByteSpan(piece.data(), take);
    };
    if (auto c = compress_section_pieces(options_, id, size, next)) {
      uint8_t* dest = reserve(id, c->bytes.size());
      std::memcpy(dest, c->bytes.data(), c->bytes.size());
      table_[id].compression = static_cast<uint32_t>(c->compression);
      table_[id].uncompressed_size = static_cast<uint32_t>(size);
      return;
    }
    reserve(id, 0);
    table_[id] = SectionEntry{table_[id].offset, size, 0, static_cast<uint32_t>(size)};
    image_.produced_.push_back(SnapshotImage::Produced{image_.held_.size(), size, std::move(fill)});
    length_ += size;
  }

  SnapshotImage finish(const SnapshotHeader& header) {
    const uint64_t trailer = align_up(length_, kSectionAlign);
    image_.held_.resize(image_.held_.size() + (trailer - length_), 0);
    uint8_t* p = image_.held_.data();
    store_snapshot_header(p, header);
    for (uint32_t id = 0; id < kSectionCount; ++id) {
      if (emitted_[id]) store_section_entry(p + kSnapshotHeaderBytes + kSectionEntryBytes * id, table_[id]);
    }
    image_.size_ = trailer + 4;
    return std::move(image_);
  }

 private:
  // Pads to the next multiple of 64, records the section there with `size`
  // uncompressed bytes, and returns where they go in the held bytes.
  uint8_t* reserve(uint32_t id, uint64_t size) {
    const uint64_t pos = align_up(length_, kSectionAlign);
    Bytes& held = image_.held_;
    const uint64_t at = held.size() + (pos - length_);
    held.resize(at + size, 0);
    length_ = pos + size;
    table_[id] = SectionEntry{pos, size, 0, static_cast<uint32_t>(size)};
    emitted_[id] = true;
    return held.data() + at;
  }

  // Replaces the section just reserved (its `size` uncompressed bytes, held
  // last) by its compressed form.
  void store_compressed(uint32_t id, uint64_t size, const CompressedSection& c) {
    Bytes& held = image_.held_;
    const uint64_t at = held.size() - size;
    held.resize(at);
    held.insert(held.end(), c.bytes.begin(), c.bytes.end());
    length_ = length_ - size + c.bytes.size();
    table_[id].length = c.bytes.size();
    table_[id].compression = static_cast<uint32_t>(c.compression);
  }

  const CompressionOptions& options_;
  SnapshotImage image_;
  uint64_t length_ = 0;  // the snapshot's length so far: held and produced bytes
  std::array<SectionEntry, kSectionCount> table_{};
  std::array<bool, kSectionCount> emitted_{};
};

namespace {

// Bytes [from, from + out.size()) of the node-id map over `ids` (ascending,
// a node's position is its phys): -1 for every id without a node. `from` and
// the length are multiples of 4.
void fill_node_id_map(const std::vector<uint64_t>& ids, uint64_t from, std::span<uint8_t> out) {
  const uint64_t first = from / 4;
  const uint64_t end = first + out.size() / 4;
  std::memset(out.data(), 0xFF, out.size());
  for (auto it = std::lower_bound(ids.begin(), ids.end(), first); it != ids.end() && *it < end; ++it) {
    store_le<int32_t>(out.data() + 4 * (*it - first), static_cast<int32_t>(it - ids.begin()));
  }
}

uint64_t section_capacity(uint64_t bytes) { return align_up(bytes, kSectionAlign); }

// Writes the 16-byte value record of `v` at d. Vectors get the next vector index.
void store_value_record(uint8_t* d, const PropertyValue& v, const StringTable& strings, uint64_t& next_vector) {
  uint64_t payload = 0;
  switch (v.tag()) {
    case PropTag::Null: break;
    case PropTag::Bool: payload = v.as_bool() ? 1 : 0; break;
    case PropTag::Int: payload = static_cast<uint64_t>(v.as_int()); break;
    case PropTag::Float: {
      const double f = v.as_float();
      std::memcpy(&payload, &f, sizeof payload);
      break;
    }
    case PropTag::String: payload = strings.find(v.as_string()).value_or(0); break;
    case PropTag::Vector: payload = next_vector++; break;
  }
  d[0] = static_cast<uint8_t>(v.tag());
  store_le<uint64_t>(d + 8, payload);
}

// Everything the sections are written from, built before the first byte.
class SnapshotBuilder {
 public:
  explicit SnapshotBuilder(SnapshotInput& in) : input_(in) {}

  Result<SnapshotImage> build() {
    MORVID_TRY(order_nodes());
    MORVID_TRY(resolve_edges());
    MORVID_TRY(check_name_arrays());
    build_out_edges();
    build_in_edges();
    normalize_nodes_and_edges();
    intern_strings();
    build_key_index();
    plan_edge_properties();
    MORVID_TRY(check_sizes());
    return emit();
  }

 private:
  Status order_nodes() {
    auto& nodes = input_.nodes;
    MORVID_TRY(check_section_size(section::kNodeIds, "nodes", nodes.size(), 8));
    for (const auto& n : nodes) {
      if (n.id > kMaxNodeId) {
        return fail(invalid("Node id " + std::to_string(n.id) + " is above the largest node id a snapshot can hold (" +
                            std::to_string(kMaxNodeId) + ")"));
      }
    }
    sort_by_id(nodes);
    for (size_t i = 1; i < nodes.size(); ++i) {
      if (nodes[i].id == nodes[i - 1].id) return fail(invalid("Duplicate node id " + std::to_string(nodes[i].id)));
    }
    max_node_id_ = nodes.empty() ? 0 : nodes.back().id;
    auto ids = std::make_shared<std::vector<uint64_t>>(nodes.size());
    for (size_t p = 0; p < nodes.size(); ++p) (*ids)[p] = nodes[p].id;
    ids_ = std::move(ids);
    // A dense map answers the edges' lookups fastest.
    if (dense_id_map_affordable(max_node_id_, nodes.size())) {
      dense_phys_.assign(max_node_id_ + 1, -1);
      for (size_t p = 0; p < nodes.size(); ++p) dense_phys_[nodes[p].id] = static_cast<int32_t>(p);
    }
    return {};
  }

  // Orders nodes by id, moving each node once (they are large); input that
  // is already in order (a snapshot's own nodes usually are) is left alone.
  static void sort_by_id(std::vector<SnapshotNodeInput>& nodes) {
    const auto by_id = [](const auto& a, const auto& b) { return a.id < b.id; };
    if (std::is_sorted(nodes.begin(), nodes.end(), by_id)) return;
    std::vector<std::pair<uint64_t, uint32_t>> order(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) order[i] = {nodes[i].id, static_cast<uint32_t>(i)};
    std::sort(order.begin(), order.end());  // the position breaks ties, as a stable sort would
    std::vector<SnapshotNodeInput> sorted;
    sorted.reserve(nodes.size());
    for (const auto& [id, at] : order) sorted.push_back(std::move(nodes[at]));
    nodes = std::move(sorted);
  }

  int32_t phys_of(uint64_t id) const {
    if (id > max_node_id_) return -1;
    if (!dense_phys_.empty()) return dense_phys_[id];
    const auto it = std::lower_bound(ids_->begin(), ids_->end(), id);
    return it != ids_->end() && *it == id ? static_cast<int32_t>(it - ids_->begin()) : -1;
  }

  Status resolve_edges() {
    const auto& edges = input_.edges;
    MORVID_TRY(check_section_size(section::kOutDsts, "edges", edges.size(), 4));
    edge_src_.resize(edges.size());
    edge_dst_.resize(edges.size());
    for (size_t i = 0; i < edges.size(); ++i) {
      const int32_t s = phys_of(edges[i].src);
      const int32_t d = phys_of(edges[i].dst);
      if (s < 0 || d < 0) {
        return fail(invalid("Edge references missing node(s): src=" + std::to_string(edges[i].src) +
                            ", dst=" + std::to_string(edges[i].dst)));
      }
      edge_src_[i] = static_cast<uint32_t>(s);
      edge_dst_[i] = static_cast<uint32_t>(d);
    }
    return {};
  }

  Status check_name_arrays() {
    MORVID_TRY(check_section_size(section::kLabelNames, "label names",
                                  uint64_t{highest_name_id(input_.label_names)} + 1, 4));
    MORVID_TRY(check_section_size(section::kEtypeNames, "edge-type names",
                                  uint64_t{highest_name_id(input_.etype_names)} + 1, 4));
    MORVID_TRY(check_section_size(section::kPropkeyNames, "property-key names",
                                  uint64_t{highest_name_id(input_.propkey_names)} + 1, 4));
    return {};
  }

  // Out-edges grouped by source phys, each group by (edge type, destination
  // phys), parallel edges in input order.
  void build_out_edges() {
    const size_t n = input_.nodes.size();
    const size_t e = input_.edges.size();
    out_off_.assign(n + 1, 0);
    for (size_t i = 0; i < e; ++i) ++out_off_[edge_src_[i] + 1];
    for (size_t p = 0; p < n; ++p) out_off_[p + 1] += out_off_[p];
    std::vector<uint32_t> cursor(out_off_.begin(), out_off_.end() - 1);
    out_slots_.resize(e);
    for (size_t i = 0; i < e; ++i) {
      out_slots_[cursor[edge_src_[i]]++] = OutSlot{input_.edges[i].etype, edge_dst_[i], static_cast<uint32_t>(i)};
    }
    for (size_t p = 0; p < n; ++p) {
      std::sort(out_slots_.begin() + out_off_[p], out_slots_.begin() + out_off_[p + 1],
                [](const OutSlot& a, const OutSlot& b) {
                  return std::tie(a.etype, a.dst, a.input) < std::tie(b.etype, b.dst, b.input);
                });
    }
    edge_src_ = {};
    edge_dst_ = {};
    dense_phys_ = {};
  }

  // In-edges grouped by destination phys, each group by (edge type, source
  // phys, edge index).
  void build_in_edges() {
    const size_t n = input_.nodes.size();
    in_off_.assign(n + 1, 0);
    for (const OutSlot& s : out_slots_) ++in_off_[s.dst + 1];
    for (size_t p = 0; p < n; ++p) in_off_[p + 1] += in_off_[p];
    std::vector<uint32_t> cursor(in_off_.begin(), in_off_.end() - 1);
    in_slots_.resize(out_slots_.size());
    for (size_t p = 0; p < n; ++p) {
      for (uint32_t e = out_off_[p]; e < out_off_[p + 1]; ++e) {
        in_slots_[cursor[out_slots_[e].dst]++] = InSlot{out_slots_[e].etype, static_cast<uint32_t>(p), e};
      }
    }
    for (size_t p = 0; p < n; ++p) {
      std::sort(in_slots_.begin() + in_off_[p], in_slots_.begin() + in_off_[p + 1],
                [](const InSlot& a, const InSlot& b) {
                  return std::tie(a.etype, a.src, a.edge) < std::tie(b.etype, b.src, b.edge);
                });
    }
  }

  // Properties by key (last value of a repeated key), labels ascending and
  // unique. Runs before interning: interning borrows the texts, which must
  // not move afterwards.
  void normalize_nodes_and_edges() {
    for (auto& node : input_.nodes) {
      normalize_props(node.props);
      std::sort(node.labels.begin(), node.labels.end());
      node.labels.erase(std::unique(node.labels.begin(), node.labels.end()), node.labels.end());
      label_total_ += node.labels.size();
      node_prop_total_ += node.props.size();
      if (!node.props.empty()) has_props_ = true;
    }
    edge_has_props_.assign(input_.edges.size(), 0);
    for (size_t i = 0; i < input_.edges.size(); ++i) {
      normalize_props(input_.edges[i].props);
      if (input_.edges[i].props.empty()) continue;
      edge_has_props_[i] = 1;
      has_props_ = true;
      any_edge_props_ = true;
    }
  }

  // Names first (labels, edge types, property keys, each by id), then keys,
  // then the string values of nodes, then those of edges.
  void intern_strings() {
    size_t expected = 1 + input_.label_names.size() + input_.etype_names.size() + input_.propkey_names.size();
    for (const auto& node : input_.nodes) expected += node.key ? 1 : 0;
    strings_.reserve(expected);
    name_sids_[0] = intern_names(input_.label_names);
    name_sids_[1] = intern_names(input_.etype_names);
    name_sids_[2] = intern_names(input_.propkey_names);
    key_sids_.resize(input_.nodes.size(), 0);
    for (size_t p = 0; p < input_.nodes.size(); ++p) {
      if (input_.nodes[p].key) key_sids_[p] = strings_.intern(*input_.nodes[p].key);
    }
    const auto intern_values = [&](const SnapshotProps& props) {
      for (const auto& [key, value] : props) {
        if (value.tag() == PropTag::String) strings_.intern(value.as_string());
      }
    };
    for (const auto& node : input_.nodes) intern_values(node.props);
    for (const auto& edge : input_.edges) intern_values(edge.props);
  }

  std::vector<uint32_t> intern_names(const std::map<uint32_t, std::string>& names) {
    std::vector<uint32_t> sids(uint64_t{highest_name_id(names)} + 1, 0);
    for (const auto& [id, name] : names) {
      if (id != 0) sids[id] = strings_.intern(name);  // id 0 is never a name
    }
    return sids;
  }

  void build_key_index() {
    for (size_t p = 0; p < input_.nodes.size(); ++p) {
      const auto& node = input_.nodes[p];
      if (node.key) keys_.push_back(KeyEntry{0, xxh64(*node.key), key_sids_[p], node.id});
    }
    buckets_ = std::max<uint64_t>(kMinKeyBuckets, 2 * uint64_t{keys_.size()});
    for (KeyEntry& k : keys_) k.bucket = k.hash % buckets_;
    std::sort(keys_.begin(), keys_.end(), [](const KeyEntry& x, const KeyEntry& y) {
      return std::tie(x.bucket, x.hash, x.sid, x.node) < std::tie(y.bucket, y.hash, y.sid, y.node);
    });
  }

  // The properties of edge index e are those of the last input edge with the
  // same (source, type, destination) that has any, so parallel copies of one
  // edge all carry the newest properties.
  void plan_edge_properties() {
    if (!any_edge_props_) return;
    edge_props_of_.assign(out_slots_.size(), kNoEdge);
    const size_t n = input_.nodes.size();
    for (size_t p = 0; p < n; ++p) {
      uint32_t run = out_off_[p];
      while (run < out_off_[p + 1]) {
        uint32_t end = run;
        uint32_t chosen = kNoEdge;
        const auto same_triple = [&](uint32_t e) {
          return out_slots_[e].etype == out_slots_[run].etype && out_slots_[e].dst == out_slots_[run].dst;
        };
        while (end < out_off_[p + 1] && same_triple(end)) {
          if (edge_has_props_[out_slots_[end].input]) chosen = out_slots_[end].input;
          ++end;
        }
        for (uint32_t e = run; e < end; ++e) edge_props_of_[e] = chosen;
        run = end;
      }
    }
    for (uint32_t chosen : edge_props_of_) {
      if (chosen != kNoEdge) edge_prop_total_ += input_.edges[chosen].props.size();
    }
  }

  const SnapshotProps* edge_props(uint64_t e) const {
    if (edge_props_of_.empty() || edge_props_of_[e] == kNoEdge) return nullptr;
    return &input_.edges[edge_props_of_[e]].props;
  }

  Status check_sizes() {
    MORVID_TRY(check_section_size(section::kStringOffsets, "strings", strings_.count() + 1, 4));
    MORVID_TRY(check_section_size(section::kStringBytes, "string bytes", strings_.byte_size(), 1));
    MORVID_TRY(check_section_size(section::kKeyEntries, "keyed nodes", keys_.size(), kKeyIndexEntryBytes));
    MORVID_TRY(check_section_size(section::kKeyBuckets, "keyed nodes", buckets_ + 1, 4));
    MORVID_TRY(check_section_size(section::kLabelIds, "node labels", label_total_, 4));
    MORVID_TRY(check_section_size(section::kNodePropValues, "node properties", node_prop_total_, kValueRecordBytes));
    MORVID_TRY(check_section_size(section::kEdgePropValues, "edge properties", edge_prop_total_, kValueRecordBytes));
    for (const auto& node : input_.nodes) vector_count_ += count_vectors(node.props, vector_floats_);
    for (uint64_t e = 0; e < out_slots_.size(); ++e) {
      if (const SnapshotProps* props = edge_props(e)) vector_count_ += count_vectors(*props, vector_floats_);
    }
    MORVID_TRY(check_section_size(section::kVectorOffsets, "vector values", vector_count_ + 1, 8));
    MORVID_TRY(check_section_size(section::kVectorData, "vector components", vector_floats_, 4));
    const VectorStoreSections& stores = input_.vector_stores;
    MORVID_TRY(check_section_size(section::kVectorStoreIndex, "vector-store bytes", stores.index.size(), 1));
    MORVID_TRY(check_section_size(section::kVectorStoreData, "vector-store bytes", stores.data.size(), 1));
    return {};
  }

  uint64_t capacity() const {
    const uint64_t n = input_.nodes.size();
    const uint64_t e = out_slots_.size();
    uint64_t total = data_start(kSectionCount) + kSectionAlign + 4;
    const uint64_t sizes[] = {8 * n,
                              0,  // the node-id map is never held whole
                              4 * (n + 1),
                              4 * e,
                              4 * e,
                              4 * (n + 1),
                              4 * e,
                              4 * e,
                              4 * e,
                              4 * (strings_.count() + 1),
                              strings_.byte_size(),
                              4 * name_sids_[0].size(),
                              4 * name_sids_[1].size(),
                              4 * name_sids_[2].size(),
                              4 * n,
                              kKeyIndexEntryBytes * keys_.size(),
                              4 * (buckets_ + 1),
                              4 * (n + 1),
                              4 * node_prop_total_,
                              kValueRecordBytes * node_prop_total_,
                              4 * (e + 1),
                              4 * edge_prop_total_,
                              kValueRecordBytes * edge_prop_total_,
                              4 * (n + 1),
                              4 * label_total_,
                              8 * (vector_count_ + 1),
                              4 * vector_floats_,
                              input_.vector_stores.index.size(),
                              input_.vector_stores.data.size()};
    for (uint64_t s : sizes) total += section_capacity(s);
    return total;
  }

  Result<SnapshotImage> emit() {
    const CompressionOptions options = input_.compression.value_or(CompressionOptions{});
    SectionSink sink(options, capacity());
    const auto& nodes = input_.nodes;
    const uint64_t n = nodes.size();
    const uint64_t e = out_slots_.size();

    sink.emit(section::kNodeIds, 8 * n, [&](uint8_t* d) {
      for (uint64_t p = 0; p < n; ++p) store_le<uint64_t>(d + 8 * p, nodes[p].id);
    });
    sink.emit_produced(section::kNodeIdMap, 4 * (max_node_id_ + 1),
                       [ids = ids_](uint64_t from, std::span<uint8_t> out) { fill_node_id_map(*ids, from, out); });
    sink.emit_u32(section::kOutOffsets, n + 1, [&](uint64_t i) { return out_off_[i]; });
    sink.emit_u32(section::kOutDsts, e, [&](uint64_t i) { return out_slots_[i].dst; });
    sink.emit_u32(section::kOutTypes, e, [&](uint64_t i) { return out_slots_[i].etype; });
    sink.emit_u32(section::kInOffsets, n + 1, [&](uint64_t i) { return in_off_[i]; });
    sink.emit_u32(section::kInSrcs, e, [&](uint64_t i) { return in_slots_[i].src; });
    sink.emit_u32(section::kInTypes, e, [&](uint64_t i) { return in_slots_[i].etype; });
    sink.emit_u32(section::kInEdgeIndexes, e, [&](uint64_t i) { return in_slots_[i].edge; });
    in_slots_ = {};

    emit_strings(sink);
    sink.emit_u32(section::kLabelNames, name_sids_[0].size(), [&](uint64_t i) { return name_sids_[0][i]; });
    sink.emit_u32(section::kEtypeNames, name_sids_[1].size(), [&](uint64_t i) { return name_sids_[1][i]; });
    sink.emit_u32(section::kPropkeyNames, name_sids_[2].size(), [&](uint64_t i) { return name_sids_[2][i]; });
    sink.emit_u32(section::kNodeKeys, n, [&](uint64_t p) { return key_sids_[p]; });

    emit_labels(sink);
    emit_key_index(sink);
    emit_properties(sink);
    emit_vectors(sink);
    if (!input_.vector_stores.empty()) {
      const Bytes& index = input_.vector_stores.index;
      const Bytes& data = input_.vector_stores.data;
      sink.emit(section::kVectorStoreIndex, index.size(),
                [&](uint8_t* d) { std::memcpy(d, index.data(), index.size()); });
      sink.emit(section::kVectorStoreData, data.size(),
                [&](uint8_t* d) { std::memcpy(d, data.data(), data.size()); });
    }

    SnapshotHeader h;
    h.flags = snapshot_flag::kInEdges | snapshot_flag::kLabels | snapshot_flag::kKeyBuckets;
    if (has_props_) h.flags |= snapshot_flag::kProperties;
    if (vector_count_ > 0) h.flags |= snapshot_flag::kVectorValues;
    if (!input_.vector_stores.empty()) h.flags |= snapshot_flag::kVectorStores;
    h.generation = input_.generation;
    const uint64_t now = wall_clock_ns();
    h.created_at_ns = now > INT64_MAX ? 0 : now;  // a clock before 1970 wraps to a huge value
    h.node_count = n;
    h.edge_count = e;
    h.max_node_id = max_node_id_;
    h.label_count = name_sids_[0].size() - 1;
    h.etype_count = name_sids_[1].size() - 1;
    h.propkey_count = name_sids_[2].size() - 1;
    h.string_count = strings_.count();
    return sink.finish(h);
  }

  void emit_strings(SectionSink& sink) {
    const auto& list = strings_.strings();
    sink.emit(section::kStringOffsets, 4 * (list.size() + 1), [&](uint8_t* d) {
      uint32_t off = 0;
      store_le<uint32_t>(d, 0);
      for (size_t s = 0; s < list.size(); ++s) {
        off += static_cast<uint32_t>(list[s].size());
        store_le<uint32_t>(d + 4 * (s + 1), off);
      }
    });
    sink.emit(section::kStringBytes, strings_.byte_size(), [&](uint8_t* d) {
      for (std::string_view s : list) {
        if (s.empty()) continue;  // an empty view may have no data pointer at all
        std::memcpy(d, s.data(), s.size());
        d += s.size();
      }
    });
  }

  void emit_labels(SectionSink& sink) {
    const auto& nodes = input_.nodes;
    sink.emit(section::kLabelOffsets, 4 * (nodes.size() + 1), [&](uint8_t* d) {
      uint32_t off = 0;
      store_le<uint32_t>(d, 0);
      for (size_t p = 0; p < nodes.size(); ++p) {
        off += static_cast<uint32_t>(nodes[p].labels.size());
        store_le<uint32_t>(d + 4 * (p + 1), off);
      }
    });
    sink.emit(section::kLabelIds, 4 * label_total_, [&](uint8_t* d) {
      for (const auto& node : nodes) {
        for (uint32_t label : node.labels) {
          store_le<uint32_t>(d, label);
          d += 4;
        }
      }
    });
  }

  void emit_key_index(SectionSink& sink) {
    sink.emit(section::kKeyEntries, kKeyIndexEntryBytes * keys_.size(), [&](uint8_t* d) {
      for (const KeyEntry& k : keys_) {
        store_le<uint64_t>(d, k.hash);
        store_le<uint32_t>(d + 8, k.sid);
        store_le<uint64_t>(d + 16, k.node);
        d += kKeyIndexEntryBytes;
      }
    });
    const uint64_t b = buckets_;
    sink.emit(section::kKeyBuckets, 4 * (b + 1), [&](uint8_t* d) {
      // Counts per bucket at element bucket + 1, then running sums.
      for (const KeyEntry& k : keys_) {
        uint8_t* slot = d + 4 * (k.bucket + 1);
        store_le<uint32_t>(slot, load_le<uint32_t>(slot) + 1);
      }
      for (uint64_t i = 1; i <= b; ++i) {
        store_le<uint32_t>(d + 4 * i, load_le<uint32_t>(d + 4 * i) + load_le<uint32_t>(d + 4 * (i - 1)));
      }
    });
  }

  // Offsets, keys and value records of one kind of property holder.
  template <typename PropsOf>
  void emit_property_sections(SectionSink& sink, uint32_t first_section, uint64_t holders, uint64_t total,
                              PropsOf&& props_of, uint64_t& next_vector) {
    sink.emit(first_section, 4 * (holders + 1), [&](uint8_t* d) {
      uint32_t off = 0;
      for (uint64_t h = 0; h < holders; ++h) {
        store_le<uint32_t>(d + 4 * h, off);
        if (const SnapshotProps* props = props_of(h)) off += static_cast<uint32_t>(props->size());
      }
      store_le<uint32_t>(d + 4 * holders, off);
    });
    sink.emit(first_section + 1, 4 * total, [&](uint8_t* d) {
      for (uint64_t h = 0; h < holders; ++h) {
        if (const SnapshotProps* props = props_of(h)) {
          for (const auto& [key, value] : *props) {
            store_le<uint32_t>(d, key);
            d += 4;
          }
        }
      }
    });
    sink.emit(first_section + 2, kValueRecordBytes * total, [&](uint8_t* d) {
      for (uint64_t h = 0; h < holders; ++h) {
        if (const SnapshotProps* props = props_of(h)) {
          for (const auto& [key, value] : *props) {
            store_value_record(d, value, strings_, next_vector);
            d += kValueRecordBytes;
          }
        }
      }
    });
  }

  void emit_properties(SectionSink& sink) {
    uint64_t next_vector = 0;
    const auto node_props = [&](uint64_t p) { return &input_.nodes[p].props; };
    const auto edge_props_at = [&](uint64_t e) { return edge_props(e); };
    emit_property_sections(sink, section::kNodePropOffsets, input_.nodes.size(), node_prop_total_, node_props,
                           next_vector);
    emit_property_sections(sink, section::kEdgePropOffsets, out_slots_.size(), edge_prop_total_, edge_props_at,
                           next_vector);
  }

  // Vector values in the order their records took their indexes: node
  // properties by phys, then edge properties by edge index.
  template <typename Visit>
  void for_each_vector(Visit&& visit) const {
    const auto visit_props = [&](const SnapshotProps& props) {
      for (const auto& [key, value] : props) {
        if (value.tag() == PropTag::Vector) visit(value.as_vector());
      }
    };
    for (const auto& node : input_.nodes) visit_props(node.props);
    for (uint64_t e = 0; e < out_slots_.size(); ++e) {
      if (const SnapshotProps* props = edge_props(e)) visit_props(*props);
    }
  }

  void emit_vectors(SectionSink& sink) {
    if (vector_count_ == 0) return;
    sink.emit(section::kVectorOffsets, 8 * (vector_count_ + 1), [&](uint8_t* d) {
      uint64_t off = 0;
      store_le<uint64_t>(d, 0);
      for_each_vector([&](const std::vector<float>& v) {
        off += 4 * v.size();
        d += 8;
        store_le<uint64_t>(d, off);
      });
    });
    sink.emit(section::kVectorData, 4 * vector_floats_, [&](uint8_t* d) {
      for_each_vector([&](const std::vector<float>& v) {
        if (v.empty()) return;
        std::memcpy(d, v.data(), 4 * v.size());
        d += 4 * v.size();
      });
    });
  }

  SnapshotInput& input_;
  uint64_t max_node_id_ = 0;
  std::shared_ptr<const std::vector<uint64_t>> ids_;  // node ids by phys, ascending
  std::vector<int32_t> dense_phys_;                   // phys by id, while edges are resolved, when small
  std::vector<uint32_t> edge_src_, edge_dst_;
  std::vector<uint32_t> out_off_, in_off_;
  std::vector<OutSlot> out_slots_;
  std::vector<InSlot> in_slots_;
  std::vector<uint8_t> edge_has_props_;  // by input position
  std::vector<uint32_t> edge_props_of_;  // by edge index: input edge whose properties it carries
  StringTable strings_;
  std::array<std::vector<uint32_t>, 3> name_sids_;
  std::vector<uint32_t> key_sids_;
  std::vector<KeyEntry> keys_;
  uint64_t buckets_ = kMinKeyBuckets;
  uint64_t label_total_ = 0;
  uint64_t node_prop_total_ = 0;
  uint64_t edge_prop_total_ = 0;
  uint64_t vector_count_ = 0;
  uint64_t vector_floats_ = 0;
  bool has_props_ = false;
  bool any_edge_props_ = false;
};

}  // namespace

Status SnapshotImage::write_to(const Sink& sink) const {
  uint32_t crc = 0;
  const auto hand = [&](ByteSpan bytes) -> Status {
    crc = crc32_update(crc, bytes.data(), bytes.size());
    return sink(bytes);
  };
  uint64_t held = 0;
  Bytes piece;
  for (const Produced& p : produced_) {
    if (p.at > held) MORVID_TRY(hand(ByteSpan(held_.data() + held, p.at - held)));
    held = p.at;
    piece.resize(std::min<uint64_t>(p.size, kPieceBytes));
    for (uint64_t done = 0; done < p.size;) {
      const uint64_t take = std::min<uint64_t>(piece.size(), p.size - done);
      p.fill(done, std::span<uint8_t>(piece.data(), take));
      MORVID_TRY(hand(ByteSpan(piece.data(), take)));
      done += take;
    }
  }
  if (held_.size() > held) MORVID_TRY(hand(ByteSpan(held_.data() + held, held_.size() - held)));
  uint8_t trailer[4];
  store_le<uint32_t>(trailer, crc);
  return sink(ByteSpan(trailer, sizeof trailer));
}

Bytes SnapshotImage::to_bytes() const {
  Bytes out;
  out.reserve(size_);
  (void)write_to([&](ByteSpan b) -> Status {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  });
  return out;
}

Result<SnapshotImage> build_snapshot(SnapshotInput input) {
  SnapshotBuilder builder(input);
  return builder.build();
}

Result<Bytes> write_snapshot(SnapshotInput input) {
  const SnapshotImage image = MORVID_TRY(build_snapshot(std::move(input)));
  return image.to_bytes();
}

}  // namespace morvid
