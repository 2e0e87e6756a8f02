// Drives the log's frame parser, the record payload decoders and the
// vector-store codec over arbitrary bytes. Shared by the fuzz targets and by
// a test over crafted inputs: whatever the input, these must return without
// crashing, hanging or allocating without bound, and what decodes must
// encode to bytes that decode to the same encoding again.
#pragma once

#include <cstdlib>
#include <optional>
#include <vector>

#include "core/vectors/store_codec.h"
#include "core/wal/payload.h"
#include "core/wal/record.h"

namespace morvid {

// A broken round trip: abort, which both the fuzzer and the test report.
inline void exercise_check(bool holds) {
  if (!holds) std::abort();
}

// Every frame a scan finds lies inside the buffer, after the one before,
// and encodes again to a frame that parses back to the same record.
inline void exercise_wal_frames(ByteSpan data) {
  uint64_t last_end = 0;
  for (const WalFrameView& f : scan_wal_frames(data, 0, data.size())) {
    exercise_check(f.offset >= last_end && f.next_offset > f.offset && f.next_offset <= data.size());
    exercise_check(f.next_offset % 8 == 0);
    last_end = f.next_offset;
    auto again = encode_wal_record(WalRecord{static_cast<WalRecordType>(f.record_type), f.txid,
                                             Bytes(f.payload.begin(), f.payload.end())});
    exercise_check(again.has_value());
    auto parsed = parse_wal_record(*again, 0);
    exercise_check(parsed && parsed->record_type == f.record_type && parsed->txid == f.txid &&
                   parsed->next_offset == again->size() &&
                   std::equal(parsed->payload.begin(), parsed->payload.end(), f.payload.begin(), f.payload.end()));
  }
  // A parse anywhere stays inside the buffer.
  for (uint64_t pos = 0; pos < data.size() && pos < 64; ++pos) {
    if (auto f = parse_wal_frame(data, pos)) exercise_check(f->next_offset <= data.size());
  }
}

namespace exercise_detail {

// encode(decode(bytes)), when it decodes.
template <typename Decode, typename Encode>
std::optional<Bytes> reencoded(ByteSpan bytes, Decode decode, Encode encode) {
  auto v = decode(bytes);
  if (!v) return std::nullopt;
  Bytes out;
  encode(out, *v);
  return out;
}

// A decoded payload encodes to bytes that decode and encode to the same bytes.
template <typename Decode, typename Encode>
void round_trip(ByteSpan bytes, Decode decode, Encode encode) {
  auto once = reencoded(bytes, decode, encode);
  if (!once) return;
  auto twice = reencoded(*once, decode, encode);
  exercise_check(twice.has_value() && *twice == *once);
}

}  // namespace exercise_detail

// The first byte picks the payload layout; the rest is the payload.
inline void exercise_wal_payload(ByteSpan data) {
  using namespace exercise_detail;
  if (data.empty()) return;
  const ByteSpan p = data.subspan(1);
  switch (data[0] % 14) {
    case 0:
      return round_trip(p, decode_create_node_payload,
                        [](Bytes& out, const NewNode& n) { append_create_node_payload(out, n.id, n.key); });
    case 1:
      return round_trip(p, decode_create_nodes_batch_payload,
                        [](Bytes& out, const std::vector<NewNode>& v) { append_create_nodes_batch_payload(out, v); });
    case 2:
      return round_trip(p, decode_node_payload, [](Bytes& out, uint64_t id) { append_node_payload(out, id); });
    case 3:
      return round_trip(p, decode_edge_payload, [](Bytes& out, const EdgeKey& e) { append_edge_payload(out, e); });
    case 4:
      return round_trip(p, decode_edge_props_payload,
                        [](Bytes& out, const EdgeWithProps& e) { append_edge_props_payload(out, e.edge, e.props); });
    case 5:
      return round_trip(p, decode_add_edges_batch_payload,
                        [](Bytes& out, const std::vector<EdgeKey>& v) { append_add_edges_batch_payload(out, v); });
    case 6:
      return round_trip(p, decode_add_edges_props_batch_payload, [](Bytes& out, const std::vector<EdgeWithProps>& v) {
        append_add_edges_props_batch_payload(out, v);
      });
    case 7:
      return round_trip(p, decode_define_name_payload,
                        [](Bytes& out, const DefinedName& d) { append_define_name_payload(out, d.id, d.name); });
    case 8:
      return round_trip(p, decode_node_label_payload,
                        [](Bytes& out, const NodeLabelPayload& l) { append_node_label_payload(out, l.node, l.label); });
    case 9:
      return round_trip(p, decode_node_key_payload,
                        [](Bytes& out, const NodePropKey& k) { append_node_key_payload(out, k.node, k.propkey); });
    case 10:
      return round_trip(p, decode_set_node_prop_payload, [](Bytes& out, const NodePropPayload& s) {
        append_set_node_prop_payload(out, s.node, s.propkey, s.value);
      });
    case 11:
      return round_trip(p, decode_edge_key_payload,
                        [](Bytes& out, const EdgePropKey& k) { append_edge_key_payload(out, k.edge, k.propkey); });
    case 12:
      return round_trip(p, decode_set_edge_prop_payload, [](Bytes& out, const EdgePropPayload& s) {
        append_set_edge_prop_payload(out, s.edge, s.propkey, s.value);
      });
    default:
      return round_trip(p, decode_set_node_vector_payload, [](Bytes& out, const NodeVectorPayload& v) {
        append_set_node_vector_payload(out, v.node, v.propkey, v.values);
      });
  }
}

// A store that decodes serializes to bytes that decode and serialize to the
// same bytes.
inline void exercise_vector_store(ByteSpan data) {
  const auto reencoded = [](ByteSpan bytes) -> std::optional<Bytes> {
    auto store = decode_vector_store(bytes);
    if (!store) return std::nullopt;
    Bytes out;
    if (!serialize_vector_store(*store, out)) return std::nullopt;
    return out;
  };
  auto once = reencoded(data);
  if (!once) return;
  auto twice = reencoded(*once);
  exercise_check(twice.has_value() && *twice == *once);
}

}  // namespace morvid
