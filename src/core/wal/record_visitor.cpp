/*
 * Turns one parsed log frame into one handler call. The frame's type code picks a case, and that
 * case decodes the payload with the decoder for its type. hand() or define() then either passes
 * the decoded value to the matching member or reports the type to malformed(). Begin, Commit and
 * Rollback use only the frame's txid and never decode the payload. The function keeps no state
 * between calls, so the order of records is seen by the handler alone.
 */
#include "core/wal/record_visitor.h"

#include <optional>

// A record type the switch below leaves out is a build failure, not a
// record dropped at run time.
#pragma GCC diagnostic error "-Wswitch"

namespace morvid {
namespace {

// Hands a decoded payload to the member, or the type to malformed() when the
// payload did not decode.
template <typename T, typename Arg>
Status hand(WalRecordHandler& h, WalRecordType type, std::optional<T> decoded, Status (WalRecordHandler::*member)(Arg)) {
  if (!decoded) return h.malformed(type);
  // *decoded is an lvalue held by this call's own parameter, so it binds to the members' non-const
  // references, and a member may move out of it.
  return (h.*member)(*decoded);
}

// Kept apart from hand() because define_name takes the NameKind as well as the decoded name, which
// hand()'s one-argument member pointer cannot carry.
Status define(WalRecordHandler& h, WalRecordType type, NameKind kind, ByteSpan p) {
  std::optional<DefinedName> d = decode_define_name_payload(p);
  if (!d) return h.malformed(type);
  return h.define_name(kind, *d);
}

}  // namespace

Status visit_wal_record(const WalFrameView& record, WalRecordHandler& h) {
  using T = WalRecordType;
  const ByteSpan p = record.payload;
  // The raw code is cast without a range check. A code that matches no enumerator matches no case
  // and falls past the switch to the failure at its end.
  const auto type = static_cast<T>(record.record_type);
  switch (type) {
    case T::Begin: return h.begin(record.txid);
    case T::Commit: return h.commit(record.txid);
    case T::Rollback: return h.rollback(record.txid);
    case T::CreateNode: return hand(h, type, decode_create_node_payload(p), &WalRecordHandler::create_node);
    case T::DeleteNode: return hand(h, type, decode_node_payload(p), &WalRecordHandler::delete_node);
    case T::CreateNodesBatch:
      return hand(h, type, decode_create_nodes_batch_payload(p), &WalRecordHandler::create_nodes_batch);
    case T::AddEdge: return hand(h, type, decode_edge_payload(p), &WalRecordHandler::add_edge);
    // Uses the same decoder as AddEdge, since both hand a bare EdgeKey to their member.
    case T::DeleteEdge: return hand(h, type, decode_edge_payload(p), &WalRecordHandler::delete_edge);
    case T::AddEdgeProps: return hand(h, type, decode_edge_props_payload(p), &WalRecordHandler::add_edge_props);
    case T::AddEdgesBatch: return hand(h, type, decode_add_edges_batch_payload(p), &WalRecordHandler::add_edges_batch);
    case T::AddEdgesPropsBatch:
      return hand(h, type, decode_add_edges_props_batch_payload(p), &WalRecordHandler::add_edges_props_batch);
    case T::DefineLabel: return define(h, type, NameKind::Label, p);
    case T::DefineEtype: return define(h, type, NameKind::Etype, p);
    case T::DefinePropkey: return define(h, type, NameKind::Propkey, p);
    case T::AddNodeLabel: return hand(h, type, decode_node_label_payload(p), &WalRecordHandler::add_node_label);
    case T::RemoveNodeLabel: return hand(h, type, decode_node_label_payload(p), &WalRecordHandler::remove_node_label);
    case T::SetNodeProp: return hand(h, type, decode_set_node_prop_payload(p), &WalRecordHandler::set_node_prop);
    // DelNodeProp and DelNodeVector share one key decoder and differ only in the member they
    // reach.
    case T::DelNodeProp: return hand(h, type, decode_node_key_payload(p), &WalRecordHandler::del_node_prop);
    case T::SetEdgeProp: return hand(h, type, decode_set_edge_prop_payload(p), &WalRecordHandler::set_edge_prop);
    case T::DelEdgeProp: return hand(h, type, decode_edge_key_payload(p), &WalRecordHandler::del_edge_prop);
    case T::SetEdgeProps: return hand(h, type, decode_edge_props_payload(p), &WalRecordHandler::set_edge_props);
    case T::SetNodeVector: return hand(h, type, decode_set_node_vector_payload(p), &WalRecordHandler::set_node_vector);
    case T::DelNodeVector: return hand(h, type, decode_node_key_payload(p), &WalRecordHandler::del_node_vector);
    case T::ReplicaPosition:
      return hand(h, type, decode_replica_position_payload(p), &WalRecordHandler::replica_position);
    // The payload of a reserved code is not decoded; only the type reaches reserved().
    case T::Reserved63:
    case T::Reserved64:
      return h.reserved(type);
  }
  // Reached only for a code outside the enumeration, because every enumerator returns inside the
  // switch.
  return fail(DbError::invalid_wal_record_type(record.record_type));
}

}  // namespace morvid
