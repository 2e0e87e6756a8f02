#include "replication/apply_payload.h"

#include <optional>
#include <vector>

#include "core/tx/read_view.h"
#include "core/single_file/tx_guard.h"
#include "core/view/graph_view.h"
#include "core/wal/define_name.h"
#include "core/wal/payload.h"
#include "core/wal/record.h"

namespace morvid {
namespace {

std::unexpected<DbError> invalid(std::string text) {
  return fail(DbError::Kind::InvalidReplication, std::move(text));
}

std::unexpected<DbError> bad_payload(std::string_view record) {
  return invalid("invalid " + std::string(record) + " replication payload");
}

// Creates the node unless it exists; an existing node must carry the same key.
Status replay_create_node(SingleFileDB& db, const NewNode& n, std::string_view mismatch) {
  if (db.tx_node_exists(n.id)) {
    std::optional<std::string> key;
    {
      ReadView view = db.read_view();
      key = node_key(view, n.id);
    }
    if (key != n.key) return invalid(std::string(mismatch) + std::to_string(n.id));
    return {};
  }
  MORVID_TRY(db.tx_create_node_with_id(n.id, n.key));
  return {};
}

Status replay_edge_props(SingleFileDB& db, const EdgeWithProps& e, bool create_edge) {
  const EdgeKey& k = e.edge;
  if (create_edge && !db.tx_edge_exists(k.src, k.etype, k.dst)) MORVID_TRY(db.tx_add_edge(k.src, k.etype, k.dst));
  for (const auto& [key, value] : e.props) {
    if (db.tx_get_edge_prop(k.src, k.etype, k.dst, key) == value) continue;
    MORVID_TRY(db.tx_set_edge_prop(k.src, k.etype, k.dst, key, value.clone()));
  }
  return {};
}

Status replay_record(SingleFileDB& db, const WalFrameView& rec) {
  const ByteSpan p = rec.payload;
  switch (static_cast<WalRecordType>(rec.record_type)) {
    case WalRecordType::Begin:
    case WalRecordType::Commit:
    case WalRecordType::Rollback:
    case WalRecordType::Reserved62:
    case WalRecordType::Reserved63:
    case WalRecordType::Reserved64:
      return {};
    case WalRecordType::DefineLabel:
    case WalRecordType::DefineEtype:
    case WalRecordType::DefinePropkey: {
      const auto d = decode_define_name_payload(p);
      if (!d) return bad_payload("DefineName");
      return db.define_name(*name_kind_of_define(rec.record_type), d->id, d->name);
    }
    case WalRecordType::CreateNode: {
      const auto n = decode_create_node_payload(p);
      if (!n) return bad_payload("CreateNode");
      return replay_create_node(db, *n, "create-node replay key mismatch for node ");
    }
    case WalRecordType::DeleteNode: {
      const auto n = decode_node_payload(p);
      if (!n) return bad_payload("DeleteNode");
      if (db.tx_node_exists(*n)) return db.tx_delete_node(*n);
      return {};
    }
    case WalRecordType::CreateNodesBatch: {
      const auto nodes = decode_create_nodes_batch_payload(p);
      if (!nodes) return bad_payload("CreateNodesBatch");
      for (const NewNode& n : *nodes) {
        MORVID_TRY(replay_create_node(db, n, "create-nodes-batch replay key mismatch for node "));
      }
      return {};
    }
    case WalRecordType::AddEdge: {
      const auto e = decode_edge_payload(p);
      if (!e) return bad_payload("AddEdge");
      if (db.tx_edge_exists(e->src, e->etype, e->dst)) return {};
      return db.tx_add_edge(e->src, e->etype, e->dst);
    }
    case WalRecordType::DeleteEdge: {
      const auto e = decode_edge_payload(p);
      if (!e) return bad_payload("DeleteEdge");
      if (!db.tx_edge_exists(e->src, e->etype, e->dst)) return {};
      return db.tx_delete_edge(e->src, e->etype, e->dst);
    }
    case WalRecordType::AddEdgeProps:
    case WalRecordType::SetEdgeProps: {
      const bool add = rec.record_type == static_cast<uint8_t>(WalRecordType::AddEdgeProps);
      const auto e = decode_edge_props_payload(p);
      if (!e) return bad_payload(add ? "AddEdgeProps" : "SetEdgeProps");
      return replay_edge_props(db, *e, add);
    }
    case WalRecordType::AddEdgesBatch: {
      const auto edges = decode_add_edges_batch_payload(p);
      if (!edges) return bad_payload("AddEdgesBatch");
      for (const EdgeKey& e : *edges) {
        if (!db.tx_edge_exists(e.src, e.etype, e.dst)) MORVID_TRY(db.tx_add_edge(e.src, e.etype, e.dst));
      }
      return {};
    }
    case WalRecordType::AddEdgesPropsBatch: {
      const auto edges = decode_add_edges_props_batch_payload(p);
      if (!edges) return bad_payload("AddEdgesPropsBatch");
      for (const EdgeWithProps& e : *edges) MORVID_TRY(replay_edge_props(db, e, true));
      return {};
    }
    case WalRecordType::AddNodeLabel: {
      const auto l = decode_node_label_payload(p);
      if (!l) return bad_payload("AddNodeLabel");
      if (db.tx_node_has_label(l->node, l->label)) return {};
      return db.tx_add_node_label(l->node, l->label);
    }
    case WalRecordType::RemoveNodeLabel: {
      const auto l = decode_node_label_payload(p);
      if (!l) return bad_payload("RemoveNodeLabel");
      if (!db.tx_node_has_label(l->node, l->label)) return {};
      return db.tx_remove_node_label(l->node, l->label);
    }
    case WalRecordType::SetNodeProp: {
      auto s = decode_set_node_prop_payload(p);
      if (!s) return bad_payload("SetNodeProp");
      if (db.tx_get_node_prop(s->node, s->propkey) == s->value) return {};
      return db.tx_set_node_prop(s->node, s->propkey, std::move(s->value));
    }
    case WalRecordType::DelNodeProp: {
      const auto k = decode_node_key_payload(p);
      if (!k) return bad_payload("DelNodeProp");
      if (!db.tx_get_node_prop(k->node, k->propkey)) return {};
      return db.tx_delete_node_prop(k->node, k->propkey);
    }
    case WalRecordType::SetEdgeProp: {
      auto s = decode_set_edge_prop_payload(p);
      if (!s) return bad_payload("SetEdgeProp");
      const EdgeKey& e = s->edge;
      if (db.tx_get_edge_prop(e.src, e.etype, e.dst, s->propkey) == s->value) return {};
      return db.tx_set_edge_prop(e.src, e.etype, e.dst, s->propkey, std::move(s->value));
    }
    case WalRecordType::DelEdgeProp: {
      const auto k = decode_edge_key_payload(p);
      if (!k) return bad_payload("DelEdgeProp");
      const EdgeKey& e = k->edge;
      if (!db.tx_get_edge_prop(e.src, e.etype, e.dst, k->propkey)) return {};
      return db.tx_delete_edge_prop(e.src, e.etype, e.dst, k->propkey);
    }
    case WalRecordType::SetNodeVector: {
      const auto v = decode_set_node_vector_payload(p);
      if (!v) return bad_payload("SetNodeVector");
      const auto held = db.tx_get_node_vector(v->node, v->propkey);
      if (held && *held == v->values) return {};
      return db.tx_set_node_vector(v->node, v->propkey, v->values);
    }
    case WalRecordType::DelNodeVector: {
      const auto k = decode_node_key_payload(p);
      if (!k) return bad_payload("DelNodeVector");
      if (!db.tx_has_node_vector(k->node, k->propkey)) return {};
      return db.tx_delete_node_vector(k->node, k->propkey);
    }
  }
  // parse_wal_frame accepts only the codes above.
  return invalid("unexpected WAL record type " + std::to_string(rec.record_type) + " in replication payload");
}

}  // namespace

Result<std::vector<WalFrameView>> parse_replication_payload(ByteSpan payload) {
  if (payload.size() < kRpl1HeaderSize) return invalid("replication commit payload too short");
  if (load_le<uint32_t>(payload.data()) != kRpl1Magic) return invalid("replication commit payload has invalid magic");
  const uint64_t length = load_le<uint32_t>(payload.data() + 12);
  const uint64_t available = payload.size() - kRpl1HeaderSize;
  if (available < length) return invalid("replication payload truncated");
  if (available > length) return invalid("replication payload contains unexpected trailing bytes");

  const ByteSpan records = payload.subspan(kRpl1HeaderSize);
  std::vector<WalFrameView> parsed;
  for (uint64_t offset = 0; offset < length;) {
    auto rec = parse_wal_frame(records, offset);
    if (!rec) return invalid("invalid WAL payload in replication frame at offset " + std::to_string(offset));
    if (rec->next_offset <= offset) return invalid("non-progressing WAL record parse in replication payload");
    offset = rec->next_offset;
    parsed.push_back(*rec);
  }
  return parsed;
}

Status replay_replication_records(SingleFileDB& db, std::span<const WalFrameView> records) {
  for (const WalFrameView& rec : records) MORVID_TRY(replay_record(db, rec));
  return {};
}

Status apply_replication_payload(SingleFileDB& db, ByteSpan payload) {
  const std::vector<WalFrameView> parsed = MORVID_TRY(parse_replication_payload(payload));
  if (parsed.empty()) return {};

  // Name definitions are logged as groups of their own that reach the file
  // with the next commit's log write; this transaction's commit is that
  // write, also for a payload of definitions alone, so that they are durable
  // before the cursor names the frame.
  const uint64_t txid = MORVID_TRY(db.begin_tx(false, false));
  TxGuard guard(db, txid);
  MORVID_TRY(replay_replication_records(db, parsed));
  return guard.commit();
}

}  // namespace morvid
