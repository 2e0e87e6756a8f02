// Payload layouts of the log records, with their encoders and decoders.
// All integers little-endian; "value" is a PropertyValue in its log encoding
// (core/property_value.h); "edge" is src u64, etype u32, dst u64 (20 bytes).
//
//   type                     payload
//   Begin/Commit/Rollback    empty
//   CreateNode (10)          node u64; key length u32 (0 = no key); key bytes
//   DeleteNode (11)          node u64
//   CreateNodesBatch (12)    count u32; count x (node u64, key length u32, key bytes)
//   AddEdge/DeleteEdge       edge
//   AddEdgeProps (22)        edge; count u32; count x (propkey u32, value)
//   AddEdgesBatch (23)       count u32; count x edge
//   AddEdgesPropsBatch (24)  count u32; count x (edge, count u32, count x (propkey u32, value))
//   DefineLabel/Etype/Propkey id u32; name length u32; name bytes
//   AddNodeLabel/RemoveNodeLabel  node u64; label u32
//   SetNodeProp (51)         node u64; propkey u32; value
//   DelNodeProp (52)         node u64; propkey u32
//   SetEdgeProp (53)         edge; propkey u32; value
//   DelEdgeProp (54)         edge; propkey u32
//   SetEdgeProps (55)        as AddEdgeProps
//   SetNodeVector (60)       node u64; propkey u32; count u32; count x f32
//   DelNodeVector (61)       node u64; propkey u32
//   ReplicaPosition (62)     epoch u64; log index u64
//
// Encoders append to a caller's buffer, so a writer can lay the payload out
// directly behind a frame header (wal/record.h) without a temporary. Decoders
// check every bound first and report what does not fit as absent; bytes after
// the decoded fields are ignored. No decoder allocates more than its input
// can hold, whatever count or length a damaged payload states.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/edge_key.h"
#include "core/property_value.h"
#include "util/binary.h"

namespace morvid {

// A node of a CreateNode or CreateNodesBatch record.
struct NewNode {
  uint64_t id = 0;
  std::optional<std::string> key;  // a key of length 0 is logged, and reads back, as no key
  friend bool operator==(const NewNode&, const NewNode&) = default;
};

using PropEntry = std::pair<uint32_t, PropertyValue>;  // (property key, value)

struct EdgeWithProps {
  EdgeKey edge;
  std::vector<PropEntry> props;
  friend bool operator==(const EdgeWithProps&, const EdgeWithProps&) = default;
};

struct DefinedName {
  uint32_t id = 0;
  std::string name;
};

struct NodeLabelPayload {
  uint64_t node = 0;
  uint32_t label = 0;
};

// How far a replica database has applied its source's log, written in the
// transaction that applies it, so that the data and the position it names
// become durable together.
struct ReplicaPosition {
  uint64_t epoch = 0;
  uint64_t log_index = 0;
  bool operator==(const ReplicaPosition&) const = default;
};

struct NodePropKey {
  uint64_t node = 0;
  uint32_t propkey = 0;
};

struct NodePropPayload {
  uint64_t node = 0;
  uint32_t propkey = 0;
  PropertyValue value;
};

struct EdgePropKey {
  EdgeKey edge;
  uint32_t propkey = 0;
};

struct EdgePropPayload {
  EdgeKey edge;
  uint32_t propkey = 0;
  PropertyValue value;
};

struct NodeVectorPayload {
  uint64_t node = 0;
  uint32_t propkey = 0;
  std::vector<float> values;
};

// ---- encoders (append to `out`) ----
void append_create_node_payload(Bytes& out, uint64_t node, const std::optional<std::string>& key);
void append_node_payload(Bytes& out, uint64_t node);                                         // DeleteNode
void append_replica_position_payload(Bytes& out, const ReplicaPosition& position);           // ReplicaPosition
void append_edge_payload(Bytes& out, const EdgeKey& e);                                      // AddEdge, DeleteEdge
void append_node_label_payload(Bytes& out, uint64_t node, uint32_t label);                   // Add/RemoveNodeLabel
void append_node_key_payload(Bytes& out, uint64_t node, uint32_t propkey);                   // DelNodeProp, DelNodeVector
void append_set_node_prop_payload(Bytes& out, uint64_t node, uint32_t propkey, const PropertyValue& v);
// The SetNodeProp payload written in place: `out` holds exactly its size,
// 12 + prop_value_encoded_size(v) bytes.
void write_set_node_prop_payload(std::span<uint8_t> out, uint64_t node, uint32_t propkey, const PropertyValue& v);
void append_edge_key_payload(Bytes& out, const EdgeKey& e, uint32_t propkey);                // DelEdgeProp
void append_set_edge_prop_payload(Bytes& out, const EdgeKey& e, uint32_t propkey, const PropertyValue& v);
void append_set_node_vector_payload(Bytes& out, uint64_t node, uint32_t propkey, std::span<const float> values);
void append_define_name_payload(Bytes& out, uint32_t id, std::string_view name);             // Define*
void append_create_nodes_batch_payload(Bytes& out, std::span<const NewNode> nodes);
void append_add_edges_batch_payload(Bytes& out, std::span<const EdgeKey> edges);
void append_edge_props_payload(Bytes& out, const EdgeKey& e, std::span<const PropEntry> props);  // 22, 55
void append_add_edges_props_batch_payload(Bytes& out, std::span<const EdgeWithProps> edges);

// The two payload builders that return a fresh buffer.
Bytes encode_create_node_payload(uint64_t node, const std::optional<std::string>& key);
Bytes encode_define_name_payload(uint32_t id, std::string_view name);

// ---- decoders ----
// CreateNode: absent below 12 bytes. A key of length 0, one that runs past the
// payload or one that is not UTF-8 leaves the node without a key.
std::optional<NewNode> decode_create_node_payload(ByteSpan p);
// CreateNodesBatch: an entry whose fixed bytes or key bytes do not fit makes
// the whole payload absent; length 0 or invalid UTF-8 gives no key.
std::optional<std::vector<NewNode>> decode_create_nodes_batch_payload(ByteSpan p);
std::optional<EdgeWithProps> decode_edge_props_payload(ByteSpan p);  // AddEdgeProps, SetEdgeProps
std::optional<std::vector<EdgeKey>> decode_add_edges_batch_payload(ByteSpan p);
std::optional<std::vector<EdgeWithProps>> decode_add_edges_props_batch_payload(ByteSpan p);
std::optional<DefinedName> decode_define_name_payload(ByteSpan p);  // absent for a name that is not UTF-8
std::optional<NodeVectorPayload> decode_set_node_vector_payload(ByteSpan p);
// The fixed layouts: absent below their minimum size (8, 20, 12, 12, 12, 24,
// 24, 24 bytes); a value that does not decode makes the set records absent.
std::optional<uint64_t> decode_node_payload(ByteSpan p);                  // DeleteNode
std::optional<ReplicaPosition> decode_replica_position_payload(ByteSpan p);  // ReplicaPosition
std::optional<EdgeKey> decode_edge_payload(ByteSpan p);                   // AddEdge, DeleteEdge
std::optional<NodeLabelPayload> decode_node_label_payload(ByteSpan p);    // Add/RemoveNodeLabel
std::optional<NodePropKey> decode_node_key_payload(ByteSpan p);           // DelNodeProp, DelNodeVector
std::optional<NodePropPayload> decode_set_node_prop_payload(ByteSpan p);  // value at 12
std::optional<EdgePropKey> decode_edge_key_payload(ByteSpan p);           // DelEdgeProp
std::optional<EdgePropPayload> decode_set_edge_prop_payload(ByteSpan p);  // value at 24

}  // namespace morvid
