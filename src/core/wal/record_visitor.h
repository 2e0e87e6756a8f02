// The one decoder of log records: a record's payload is decoded here, by its
// type, and handed to the handler's member for that type. Recovery and the
// replica's replay of a primary's commits are two handlers. Each member is
// pure, so a handler that misses a type does not compile, and the decoder's
// switch has no default, so a type of the list in wal/record.h that it does
// not decode does not compile either.
#pragma once

#include <cstdint>
#include <vector>

#include "core/edge_key.h"
#include "core/names.h"
#include "core/wal/payload.h"
#include "core/wal/record.h"
#include "util/error.h"

namespace morvid {

// Decoded values are handed over by reference: a member may move from them.
class WalRecordHandler {
 public:
  virtual ~WalRecordHandler() = default;

  virtual Status begin(uint64_t txid) = 0;
  virtual Status commit(uint64_t txid) = 0;
  virtual Status rollback(uint64_t txid) = 0;
  virtual Status create_node(NewNode& node) = 0;
  virtual Status delete_node(uint64_t node) = 0;
  virtual Status create_nodes_batch(std::vector<NewNode>& nodes) = 0;
  virtual Status add_edge(const EdgeKey& edge) = 0;
  virtual Status delete_edge(const EdgeKey& edge) = 0;
  virtual Status add_edge_props(EdgeWithProps& edge) = 0;
  virtual Status add_edges_batch(std::vector<EdgeKey>& edges) = 0;
  virtual Status add_edges_props_batch(std::vector<EdgeWithProps>& edges) = 0;
  // DefineLabel, DefineEtype and DefinePropkey: one layout, told apart by kind.
  virtual Status define_name(NameKind kind, DefinedName& name) = 0;
  virtual Status add_node_label(const NodeLabelPayload& label) = 0;
  virtual Status remove_node_label(const NodeLabelPayload& label) = 0;
  virtual Status set_node_prop(NodePropPayload& prop) = 0;
  virtual Status del_node_prop(const NodePropKey& key) = 0;
  virtual Status set_edge_prop(EdgePropPayload& prop) = 0;
  virtual Status del_edge_prop(const EdgePropKey& key) = 0;
  virtual Status set_edge_props(EdgeWithProps& edge) = 0;
  virtual Status set_node_vector(NodeVectorPayload& vector) = 0;
  virtual Status del_node_vector(const NodePropKey& key) = 0;
  // A replica's applied position, written in the transaction that applies
  // the commits up to it.
  virtual Status replica_position(const ReplicaPosition& position) = 0;
  // Reserved63 and Reserved64: known codes that carry nothing yet.
  virtual Status reserved(WalRecordType type) = 0;

  // A record of a known type whose payload does not decode.
  virtual Status malformed(WalRecordType type) = 0;
};

// Decodes `record` and calls the handler's member for its type, returning
// what the member returns. A type code outside the list (only a view that
// parse_wal_frame did not make) fails with InvalidWalRecordType.
Status visit_wal_record(const WalFrameView& record, WalRecordHandler& handler);

}  // namespace morvid
