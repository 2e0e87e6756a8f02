#include "replication/apply_payload.h"

#include <optional>
#include <utility>
#include <vector>

#include "core/tx/read_view.h"
#include "core/single_file/tx_guard.h"
#include "core/view/graph_view.h"
#include "core/wal/define_name.h"
#include "core/wal/payload.h"
#include "core/wal/record.h"
#include "core/wal/record_visitor.h"
#include "platform/blocking_region.h"

namespace morvid {
namespace {

std::unexpected<DbError> bad_payload(std::string_view record) {
  return invalid_replication("invalid " + std::string(record) + " replication payload");
}

// Creates the node unless it exists; an existing node must carry the same
// key. True when it was created here.
Result<bool> replay_create_node(SingleFileDB& db, const NewNode& n, std::string_view mismatch) {
  // The create refuses an id that exists before it changes anything, so the
  // common case (a new node) looks the id up once.
  auto created = db.tx_create_node_with_id(n.id, n.key);
  if (created) return true;
  if (!db.tx_node_exists(n.id)) return fail(created.error());
  std::optional<std::string> key;
  {
    ReadView view = db.read_view();
    key = node_key(view, n.id);
  }
  if (key != n.key) return invalid_replication(std::string(mismatch) + std::to_string(n.id));
  return false;
}

// A record replayed over later state may name an edge whose endpoint a later
// commit deleted: the edge is not there in that state, and making it would
// leave it beneath the deleted node, where the id's reuse brings it back
// (the later deletion's replay finds no node to delete).
bool endpoints_exist(const SingleFileDB& db, const EdgeKey& e) {
  return db.tx_node_exists(e.src) && db.tx_node_exists(e.dst);
}

Status replay_edge_props(SingleFileDB& db, const EdgeWithProps& e, bool create_edge) {
  const EdgeKey& k = e.edge;
  if (!endpoints_exist(db, k)) return {};
  if (create_edge && !db.tx_edge_exists(k.src, k.etype, k.dst)) MORVID_TRY(db.tx_add_edge(k.src, k.etype, k.dst));
  for (const auto& [key, value] : e.props) {
    if (db.tx_get_edge_prop(k.src, k.etype, k.dst, key) == value) continue;
    MORVID_TRY(db.tx_set_edge_prop(k.src, k.etype, k.dst, key, value.clone()));
  }
  return {};
}

// Each record made through the replica's own operations, unless its change
// is there already.
class ReplicaReplayer : public WalRecordHandler {
 public:
  // Room for the properties a commit usually sets on one node, so that the
  // first ones cost no regrowth.
  ReplicaReplayer(SingleFileDB& db, BlockingRegion* region) : db_(db), region_(region) { held_.reserve(16); }

  // Between records, and between the items of a batch record: whether
  // Ctrl-C ends the replay.
  Status go_on() {
    if (region_ != nullptr && region_->interrupted_at_intervals()) return fail(interrupted_wait_error());
    return {};
  }

  Status begin(uint64_t) override { return {}; }
  Status commit(uint64_t) override { return {}; }
  Status rollback(uint64_t) override { return {}; }
  Status create_node(NewNode& n) override {
    if (MORVID_TRY(replay_create_node(db_, n, "create-node replay key mismatch for node "))) fresh_ = n.id;
    return {};
  }
  Status delete_node(uint64_t n) override {
    if (fresh_ == n) fresh_.reset();
    if (db_.tx_node_exists(n)) return db_.tx_delete_node(n);
    return {};
  }
  Status create_nodes_batch(std::vector<NewNode>& nodes) override {
    for (const NewNode& n : nodes) {
      MORVID_TRY(go_on());
      MORVID_TRY(replay_create_node(db_, n, "create-nodes-batch replay key mismatch for node "));
    }
    return {};
  }
  Status add_edge(const EdgeKey& e) override {
    if (!endpoints_exist(db_, e) || db_.tx_edge_exists(e.src, e.etype, e.dst)) return {};
    return db_.tx_add_edge(e.src, e.etype, e.dst);
  }
  Status delete_edge(const EdgeKey& e) override {
    if (!db_.tx_edge_exists(e.src, e.etype, e.dst)) return {};
    return db_.tx_delete_edge(e.src, e.etype, e.dst);
  }
  Status add_edge_props(EdgeWithProps& e) override { return replay_edge_props(db_, e, true); }
  Status add_edges_batch(std::vector<EdgeKey>& edges) override {
    for (const EdgeKey& e : edges) {
      MORVID_TRY(go_on());
      if (!endpoints_exist(db_, e) || db_.tx_edge_exists(e.src, e.etype, e.dst)) continue;
      MORVID_TRY(db_.tx_add_edge(e.src, e.etype, e.dst));
    }
    return {};
  }
  Status add_edges_props_batch(std::vector<EdgeWithProps>& edges) override {
    for (const EdgeWithProps& e : edges) {
      MORVID_TRY(go_on());
      MORVID_TRY(replay_edge_props(db_, e, true));
    }
    return {};
  }
  Status define_name(NameKind kind, DefinedName& d) override { return db_.define_name(kind, d.id, d.name); }
  Status add_node_label(const NodeLabelPayload& l) override {
    if (db_.tx_node_has_label(l.node, l.label)) return {};
    return db_.tx_add_node_label(l.node, l.label);
  }
  Status remove_node_label(const NodeLabelPayload& l) override {
    if (!db_.tx_node_has_label(l.node, l.label)) return {};
    return db_.tx_remove_node_label(l.node, l.label);
  }
  Status set_node_prop(NodePropPayload& s) override {
    // A key set twice is compared with the value its first set leaves.
    if (s.node != held_node_ || holds_key(s.propkey)) MORVID_TRY(flush());
    // A node this commit's replay created holds only what the commit gave
    // it since: no later state to keep, nothing to compare with.
    if (s.node != fresh_ && db_.tx_get_node_prop(s.node, s.propkey) == s.value) return {};
    held_node_ = s.node;
    held_.emplace_back(s.propkey, std::move(s.value));
    return {};
  }
  // The properties held back for one node, set in one write: a commit sets
  // a node's properties one record after another, and each write of its
  // own costs about as much as the property itself.
  Status flush() {
    if (held_.empty()) return {};
    Status st = db_.tx_set_node_props(held_node_, held_);
    held_.clear();
    return st;
  }
  Status del_node_prop(const NodePropKey& k) override {
    if (!db_.tx_get_node_prop(k.node, k.propkey)) return {};
    return db_.tx_delete_node_prop(k.node, k.propkey);
  }
  Status set_edge_prop(EdgePropPayload& s) override {
    const EdgeKey& e = s.edge;
    if (!endpoints_exist(db_, e)) return {};
    if (db_.tx_get_edge_prop(e.src, e.etype, e.dst, s.propkey) == s.value) return {};
    return db_.tx_set_edge_prop(e.src, e.etype, e.dst, s.propkey, std::move(s.value));
  }
  Status del_edge_prop(const EdgePropKey& k) override {
    const EdgeKey& e = k.edge;
    if (!db_.tx_get_edge_prop(e.src, e.etype, e.dst, k.propkey)) return {};
    return db_.tx_delete_edge_prop(e.src, e.etype, e.dst, k.propkey);
  }
  Status set_edge_props(EdgeWithProps& e) override { return replay_edge_props(db_, e, false); }
  Status set_node_vector(NodeVectorPayload& v) override {
    const auto held = db_.tx_get_node_vector(v.node, v.propkey);
    if (held && *held == v.values) return {};
    return db_.tx_set_node_vector(v.node, v.propkey, v.values);
  }
  Status del_node_vector(const NodePropKey& k) override {
    if (!db_.tx_has_node_vector(k.node, k.propkey)) return {};
    return db_.tx_delete_node_vector(k.node, k.propkey);
  }
  // A position of the source's own, were it a replica once: nothing of this
  // replica's.
  Status replica_position(const ReplicaPosition&) override { return {}; }
  Status reserved(WalRecordType) override { return {}; }
  Status malformed(WalRecordType type) override {
    const auto code = static_cast<uint8_t>(type);
    return bad_payload(name_kind_of_define(code) ? "DefineName" : wal_record_type_name(code));
  }

 private:
  bool holds_key(uint32_t key) const {
    for (const auto& held : held_) {
      if (held.first == key) return true;
    }
    return false;
  }

  SingleFileDB& db_;
  BlockingRegion* region_;
  std::optional<uint64_t> fresh_;  // the node this replay last created
  // Property sets of one node not yet written: every other record, and the
  // end of the records, writes them first.
  uint64_t held_node_ = 0;
  std::vector<std::pair<uint32_t, PropertyValue>> held_;
};

}  // namespace

Result<std::vector<WalFrameView>> parse_replication_payload(ByteSpan payload) {
  std::vector<WalFrameView> parsed;
  MORVID_TRY(parse_replication_payload(payload, false, parsed));
  return parsed;
}

Status parse_replication_payload(ByteSpan payload, bool crc_checked, std::vector<WalFrameView>& parsed) {
  parsed.clear();
  if (payload.size() < kRpl1HeaderSize) return invalid_replication("replication commit payload too short");
  if (load_le<uint32_t>(payload.data()) != kRpl1Magic) {
    return invalid_replication("replication commit payload has invalid magic");
  }
  const uint64_t length = load_le<uint32_t>(payload.data() + 12);
  const uint64_t available = payload.size() - kRpl1HeaderSize;
  if (available < length) return invalid_replication("replication payload truncated");
  if (available > length) return invalid_replication("replication payload contains unexpected trailing bytes");

  const ByteSpan records = payload.subspan(kRpl1HeaderSize);
  for (uint64_t offset = 0; offset < length;) {
    auto rec = crc_checked ? parse_covered_wal_frame(records, offset) : parse_wal_frame(records, offset);
    if (!rec) {
      const auto unknown = unknown_wal_record_type_at(records, offset);
      return invalid_replication("invalid WAL payload in replication frame at offset " + std::to_string(offset) +
                                 (unknown ? ": unknown record type " + std::to_string(*unknown) : ""));
    }
    if (rec->next_offset <= offset) {
      return invalid_replication("non-progressing WAL record parse in replication payload");
    }
    offset = rec->next_offset;
    parsed.push_back(*rec);
  }
  return {};
}

Status replay_replication_records(SingleFileDB& db, std::span<const WalFrameView> records, BlockingRegion* region) {
  ReplicaReplayer replayer(db, region);
  for (const WalFrameView& rec : records) {
    MORVID_TRY(replayer.go_on());
    if (rec.record_type != static_cast<uint8_t>(WalRecordType::SetNodeProp)) MORVID_TRY(replayer.flush());
    MORVID_TRY(visit_wal_record(rec, replayer));
  }
  return replayer.flush();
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
