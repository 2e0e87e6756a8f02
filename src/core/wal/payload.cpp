/*
 * Encodes each log record payload by appending little-endian fields to a caller's byte vector, and
 * decodes payloads back into the structs declared in payload.h. The file-local helpers do the
 * shared work: put and put_edge grow the buffer by a fixed width and store in place, put_value
 * asks for the encoded size and then encodes into the new space, and read_props walks (propkey,
 * value) pairs while advancing a position it shares with its caller. Encoders that can total their
 * size reserve it once before their puts, so the vector grows only once. Decoders check each bound
 * before reading, return nullopt at the first entry that does not fit, and cap batch reservations
 * by the bytes actually left.
 */
#include "core/wal/payload.h"

#include <algorithm>
#include <cstring>

#include "util/utf8.h"

namespace morvid {
namespace {

template <typename T>
void put(Bytes& out, T v) {
  // The offset is kept across the resize rather than a pointer, because resizing may move the
  // buffer; the pointer is taken from data() afterwards.
  size_t at = out.size();
  out.resize(at + sizeof v);
  store_le<T>(out.data() + at, v);
}

void put_bytes(Bytes& out, const void* data, size_t n) {
  // A zero-length write returns before any pointer arithmetic on the data pointer, which may be
  // null for an empty span or string.
  if (n == 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

void put_edge(Bytes& out, const EdgeKey& e) {
  size_t at = out.size();
  // Twenty bytes: src at 0, etype at 8, dst at 12, the same offsets edge_at reads.
  out.resize(at + 20);
  uint8_t* p = out.data() + at;
  store_le<uint64_t>(p, e.src);
  store_le<uint32_t>(p + 8, e.etype);
  store_le<uint64_t>(p + 12, e.dst);
}

void put_value(Bytes& out, const PropertyValue& v) {
  size_t at = out.size();
  // The size is asked for first so the buffer grows by exactly that many bytes and the value is
  // encoded straight into them.
  uint64_t n = prop_value_encoded_size(v);
  out.resize(at + static_cast<size_t>(n));
  encode_prop_value(v, std::span<uint8_t>(out.data() + at, static_cast<size_t>(n)));
}

void put_key(Bytes& out, const std::optional<std::string>& key) {
  // An absent key and an empty key both write length 0, and the decoders read length 0 back as no
  // key.
  uint32_t k = key ? static_cast<uint32_t>(key->size()) : 0;
  put<uint32_t>(out, k);
  if (key) put_bytes(out, key->data(), key->size());
}

// Used only to size reservations; an absent key adds no bytes.
uint64_t key_bytes(const std::optional<std::string>& key) { return key ? key->size() : 0; }

EdgeKey edge_at(const uint8_t* p) {
  return EdgeKey{load_le<uint64_t>(p), load_le<uint32_t>(p + 8), load_le<uint64_t>(p + 12)};
}

// A count read from a payload sizes a reservation only as far as the bytes
// left could hold entries of at least `min_entry` bytes.
size_t bounded_reserve(uint64_t count, uint64_t bytes_left, uint64_t min_entry) {
  // For example, a damaged count of 1,000,000 with 100 bytes left and min_entry 5 reserves just 20
  // entries; the decode loop still fails on its own bound checks.
  return static_cast<size_t>(std::min(count, bytes_left / min_entry));
}

std::optional<std::string> text_at(const uint8_t* p, uint64_t n) {
  std::string_view text(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  // Invalid UTF-8 gives nullopt, which the node decoders store as no key and the name decoder
  // treats as an absent record.
  if (!is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

// Reads `count` (propkey, value) pairs from `pos`; advances pos.
bool read_props(ByteSpan p, uint64_t& pos, uint64_t count, std::vector<PropEntry>& out) {
  // Each pair is counted as at least 5 bytes for the reservation; this bounds the allocation only
  // and does not validate anything.
  out.reserve(bounded_reserve(count, p.size() - pos, 5));
  for (uint64_t i = 0; i < count; ++i) {
    // Only the 4-byte propkey is checked here; the value's bounds are left to decode_prop_value,
    // whose failure ends the read.
    if (!range_ok(p.size(), pos, 4)) return false;
    uint32_t key = load_le<uint32_t>(p.data() + pos);
    auto value = decode_prop_value(p, pos + 4);
    if (!value) return false;
    out.emplace_back(key, std::move(value->value));
    // The position moves past the key and the value's own decoded size, so the next pair starts
    // right behind this one.
    pos += 4 + value->size;
  }
  return true;
}

}  // namespace

// ---- encoders ----

void append_create_node_payload(Bytes& out, uint64_t node, const std::optional<std::string>& key) {
  // 12 is the node u64 plus the key length u32.
  out.reserve(out.size() + 12 + key_bytes(key));
  put<uint64_t>(out, node);
  put_key(out, key);
}

void append_node_payload(Bytes& out, uint64_t node) { put<uint64_t>(out, node); }

void append_replica_position_payload(Bytes& out, const ReplicaPosition& position) {
  put<uint64_t>(out, position.epoch);
  put<uint64_t>(out, position.log_index);
}

void append_edge_payload(Bytes& out, const EdgeKey& e) { put_edge(out, e); }

void append_node_label_payload(Bytes& out, uint64_t node, uint32_t label) {
  put<uint64_t>(out, node);
  put<uint32_t>(out, label);
}

void append_node_key_payload(Bytes& out, uint64_t node, uint32_t propkey) {
  put<uint64_t>(out, node);
  put<uint32_t>(out, propkey);
}

void append_set_node_prop_payload(Bytes& out, uint64_t node, uint32_t propkey, const PropertyValue& v) {
  const size_t at = out.size();
  // The buffer is grown once to the full size, then write_set_node_prop_payload fills it in place,
  // so both entry points share a single layout.
  out.resize(at + 12 + static_cast<size_t>(prop_value_encoded_size(v)));
  write_set_node_prop_payload(std::span<uint8_t>(out).subspan(at), node, propkey, v);
}

void write_set_node_prop_payload(std::span<uint8_t> out, uint64_t node, uint32_t propkey, const PropertyValue& v) {
  // No bound is checked here: the caller must pass exactly 12 plus the encoded value size, with
  // the value going from offset 12 on.
  store_le<uint64_t>(out.data(), node);
  store_le<uint32_t>(out.data() + 8, propkey);
  encode_prop_value(v, out.subspan(12));
}

void append_edge_key_payload(Bytes& out, const EdgeKey& e, uint32_t propkey) {
  put_edge(out, e);
  put<uint32_t>(out, propkey);
}

void append_set_edge_prop_payload(Bytes& out, const EdgeKey& e, uint32_t propkey, const PropertyValue& v) {
  // 24 is the 20-byte edge plus the propkey.
  out.reserve(out.size() + 24 + prop_value_encoded_size(v));
  put_edge(out, e);
  put<uint32_t>(out, propkey);
  put_value(out, v);
}

void append_set_node_vector_payload(Bytes& out, uint64_t node, uint32_t propkey, std::span<const float> values) {
  // 16 is node, propkey and count; each float takes 4 bytes.
  out.reserve(out.size() + 16 + 4 * values.size());
  put<uint64_t>(out, node);
  put<uint32_t>(out, propkey);
  put<uint32_t>(out, static_cast<uint32_t>(values.size()));
  // The floats are copied as raw bytes, which is what the decoder's memcpy reads back.
  put_bytes(out, values.data(), values.size() * sizeof(float));
}

void append_define_name_payload(Bytes& out, uint32_t id, std::string_view name) {
  out.reserve(out.size() + 8 + name.size());
  put<uint32_t>(out, id);
  put<uint32_t>(out, static_cast<uint32_t>(name.size()));
  put_bytes(out, name.data(), name.size());
}

void append_create_nodes_batch_payload(Bytes& out, std::span<const NewNode> nodes) {
  // The exact size is summed first: for two nodes with keys "ab" and none, 4 + (12 + 2) + 12 = 30
  // bytes.
  uint64_t size = 4;
  for (const NewNode& n : nodes) size += 12 + key_bytes(n.key);
  out.reserve(out.size() + size);
  put<uint32_t>(out, static_cast<uint32_t>(nodes.size()));
  for (const NewNode& n : nodes) {
    put<uint64_t>(out, n.id);
    put_key(out, n.key);
  }
}

void append_add_edges_batch_payload(Bytes& out, std::span<const EdgeKey> edges) {
  out.reserve(out.size() + 4 + 20 * edges.size());
  put<uint32_t>(out, static_cast<uint32_t>(edges.size()));
  for (const EdgeKey& e : edges) put_edge(out, e);
}

// Nothing is reserved here; the batch encoder reserves for every edge before calling this once per
// edge.
void append_edge_props_payload(Bytes& out, const EdgeKey& e, std::span<const PropEntry> props) {
  put_edge(out, e);
  put<uint32_t>(out, static_cast<uint32_t>(props.size()));
  for (const PropEntry& kv : props) {
    put<uint32_t>(out, kv.first);
    put_value(out, kv.second);
  }
}

void append_add_edges_props_batch_payload(Bytes& out, std::span<const EdgeWithProps> edges) {
  uint64_t size = 4;
  for (const EdgeWithProps& e : edges) {
    // Each edge needs its 20 bytes plus a 4-byte count, and each property adds 4 bytes plus its
    // value.
    size += 24;
    for (const PropEntry& kv : e.props) size += 4 + prop_value_encoded_size(kv.second);
  }
  out.reserve(out.size() + size);
  put<uint32_t>(out, static_cast<uint32_t>(edges.size()));
  for (const EdgeWithProps& e : edges) append_edge_props_payload(out, e.edge, e.props);
}

Bytes encode_create_node_payload(uint64_t node, const std::optional<std::string>& key) {
  Bytes out;
  append_create_node_payload(out, node, key);
  return out;
}

Bytes encode_define_name_payload(uint32_t id, std::string_view name) {
  Bytes out;
  append_define_name_payload(out, id, name);
  return out;
}

// ---- decoders ----

std::optional<NewNode> decode_create_node_payload(ByteSpan p) {
  // 12 bytes is the node id and the key length; anything shorter cannot hold them.
  if (p.size() < 12) return std::nullopt;
  NewNode n;
  n.id = load_le<uint64_t>(p.data());
  uint64_t k = load_le<uint32_t>(p.data() + 8);
  // A key that runs past the payload leaves the node without a key while the record stays present,
  // unlike the batch decoder, which rejects it.
  if (k != 0 && range_ok(p.size(), 12, k)) n.key = text_at(p.data() + 12, k);
  return n;
}

std::optional<std::vector<NewNode>> decode_create_nodes_batch_payload(ByteSpan p) {
  if (p.size() < 4) return std::nullopt;
  uint64_t count = load_le<uint32_t>(p.data());
  std::vector<NewNode> nodes;
  // Each entry takes at least 12 fixed bytes, so the reservation stays within what the payload
  // could hold.
  nodes.reserve(bounded_reserve(count, p.size() - 4, 12));
  uint64_t pos = 4;
  for (uint64_t i = 0; i < count; ++i) {
    if (!range_ok(p.size(), pos, 12)) return std::nullopt;
    NewNode n;
    n.id = load_le<uint64_t>(p.data() + pos);
    uint64_t k = load_le<uint32_t>(p.data() + pos + 8);
    pos += 12;
    // Here a key running past the end makes the whole batch absent.
    if (!range_ok(p.size(), pos, k)) return std::nullopt;
    if (k != 0) n.key = text_at(p.data() + pos, k);
    // The position moves past the key bytes even when text_at rejected them, so the next entry
    // still starts in the right place.
    pos += k;
    nodes.push_back(std::move(n));
  }
  return nodes;
}

std::optional<EdgeWithProps> decode_edge_props_payload(ByteSpan p) {
  // 24 is the edge plus the property count.
  if (p.size() < 24) return std::nullopt;
  EdgeWithProps e;
  e.edge = edge_at(p.data());
  uint64_t count = load_le<uint32_t>(p.data() + 20);
  uint64_t pos = 24;
  if (!read_props(p, pos, count, e.props)) return std::nullopt;
  return e;
}

std::optional<std::vector<EdgeKey>> decode_add_edges_batch_payload(ByteSpan p) {
  if (p.size() < 4) return std::nullopt;
  uint64_t count = load_le<uint32_t>(p.data());
  // Dividing avoids overflow in 20 * count: a 44-byte payload gives (44 - 4) / 20 = 2, so any
  // count above 2 is refused before the exact reservation below.
  if ((p.size() - 4) / 20 < count) return std::nullopt;
  std::vector<EdgeKey> edges;
  edges.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) edges.push_back(edge_at(p.data() + 4 + 20 * i));
  return edges;
}

std::optional<std::vector<EdgeWithProps>> decode_add_edges_props_batch_payload(ByteSpan p) {
  if (p.size() < 4) return std::nullopt;
  uint64_t count = load_le<uint32_t>(p.data());
  std::vector<EdgeWithProps> edges;
  // Each edge entry needs at least 24 bytes, its edge and its property count.
  edges.reserve(bounded_reserve(count, p.size() - 4, 24));
  uint64_t pos = 4;
  for (uint64_t i = 0; i < count; ++i) {
    if (!range_ok(p.size(), pos, 24)) return std::nullopt;
    EdgeWithProps e;
    e.edge = edge_at(p.data() + pos);
    uint64_t props = load_le<uint32_t>(p.data() + pos + 20);
    pos += 24;
    if (!read_props(p, pos, props, e.props)) return std::nullopt;
    edges.push_back(std::move(e));
  }
  return edges;
}

std::optional<DefinedName> decode_define_name_payload(ByteSpan p) {
  if (p.size() < 8) return std::nullopt;
  // The id at 0 is read last, only once the name has been checked.
  uint64_t n = load_le<uint32_t>(p.data() + 4);
  if (!range_ok(p.size(), 8, n)) return std::nullopt;
  auto name = text_at(p.data() + 8, n);
  // Unlike a node key, a name that is not UTF-8 makes the whole record absent.
  if (!name) return std::nullopt;
  return DefinedName{load_le<uint32_t>(p.data()), std::move(*name)};
}

std::optional<NodeVectorPayload> decode_set_node_vector_payload(ByteSpan p) {
  if (p.size() < 16) return std::nullopt;
  uint64_t count = load_le<uint32_t>(p.data() + 12);
  // Same division check: the floats must fit in the bytes after the 16-byte header.
  if ((p.size() - 16) / 4 < count) return std::nullopt;
  NodeVectorPayload v;
  v.node = load_le<uint64_t>(p.data());
  v.propkey = load_le<uint32_t>(p.data() + 8);
  v.values.resize(static_cast<size_t>(count));
  // The copy is skipped for a count of zero, and the values are taken over as raw bytes.
  if (count != 0) std::memcpy(v.values.data(), p.data() + 16, static_cast<size_t>(count) * 4);
  return v;
}

std::optional<uint64_t> decode_node_payload(ByteSpan p) {
  if (p.size() < 8) return std::nullopt;
  return load_le<uint64_t>(p.data());
}

std::optional<ReplicaPosition> decode_replica_position_payload(ByteSpan p) {
  if (p.size() < 16) return std::nullopt;
  return ReplicaPosition{load_le<uint64_t>(p.data()), load_le<uint64_t>(p.data() + 8)};
}

std::optional<EdgeKey> decode_edge_payload(ByteSpan p) {
  if (p.size() < 20) return std::nullopt;
  return edge_at(p.data());
}

std::optional<NodeLabelPayload> decode_node_label_payload(ByteSpan p) {
  if (p.size() < 12) return std::nullopt;
  return NodeLabelPayload{load_le<uint64_t>(p.data()), load_le<uint32_t>(p.data() + 8)};
}

std::optional<NodePropKey> decode_node_key_payload(ByteSpan p) {
  if (p.size() < 12) return std::nullopt;
  return NodePropKey{load_le<uint64_t>(p.data()), load_le<uint32_t>(p.data() + 8)};
}

std::optional<NodePropPayload> decode_set_node_prop_payload(ByteSpan p) {
  if (p.size() < 12) return std::nullopt;
  // The value is decoded from offset 12 of the whole span, and its failure makes the record
  // absent.
  auto value = decode_prop_value(p, 12);
  if (!value) return std::nullopt;
  return NodePropPayload{load_le<uint64_t>(p.data()), load_le<uint32_t>(p.data() + 8), std::move(value->value)};
}

std::optional<EdgePropKey> decode_edge_key_payload(ByteSpan p) {
  if (p.size() < 24) return std::nullopt;
  return EdgePropKey{edge_at(p.data()), load_le<uint32_t>(p.data() + 20)};
}

std::optional<EdgePropPayload> decode_set_edge_prop_payload(ByteSpan p) {
  if (p.size() < 24) return std::nullopt;
  // The value follows the edge and the propkey at offset 24.
  auto value = decode_prop_value(p, 24);
  if (!value) return std::nullopt;
  return EdgePropPayload{edge_at(p.data()), load_le<uint32_t>(p.data() + 20), std::move(value->value)};
}

}  // namespace morvid
