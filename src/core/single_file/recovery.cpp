#include "core/single_file/recovery.h"

#include <algorithm>
#include <memory>

#include "core/delta/merge.h"
#include "core/tx/write_ops.h"
#include "core/view/live_counts.h"
#include "core/wal/log_window.h"
#include "core/wal/payload.h"
#include "core/wal/record_visitor.h"
#include "util/binary.h"

namespace morvid {
namespace {

uint64_t saturating_next(uint64_t id) { return id == UINT64_MAX ? id : id + 1; }

void raise_to(std::atomic<uint64_t>& counter, uint64_t at_least) {
  uint64_t cur = counter.load();
  while (cur < at_least && !counter.compare_exchange_weak(cur, at_least)) {
  }
}

// Rebuilds each committed transaction's delta from its records with the
// write-op table, as its live writes built it, then folds it into the shared
// delta with the commit's merge. What only the replay does: raising the
// counters past every id a record names, leaving out a creation of a node the
// snapshot holds, and collecting the vector changes for the stores.
class Replayer : public WalRecordHandler {
 public:
  explicit Replayer(ReplayTargets& t) : t_(t) {}

  Status apply(const WalFrameView& r) { return visit_wal_record(r, *this); }

  // Begin, Commit and Rollback were consumed by the grouping.
  Status begin(uint64_t) override { return {}; }
  Status commit(uint64_t) override { return {}; }
  Status rollback(uint64_t) override { return {}; }
  Status create_node(NewNode& n) override {
    create_node_once(n);
    return {};
  }
  Status delete_node(uint64_t id) override {
    apply_delete_node(tx_, tx_vectors_, id);
    return {};
  }
  Status create_nodes_batch(std::vector<NewNode>& nodes) override {
    for (auto& n : nodes) create_node_once(n);
    return {};
  }
  Status add_edge(const EdgeKey& e) override {
    etype_seen(e.etype);
    apply_add_edge(tx_, e);
    return {};
  }
  Status delete_edge(const EdgeKey& e) override {
    etype_seen(e.etype);
    apply_delete_edge(tx_, e);
    return {};
  }
  Status add_edge_props(EdgeWithProps& e) override {
    edge_props_seen(e);
    apply_add_edge_with_props(tx_, e);
    return {};
  }
  Status add_edges_batch(std::vector<EdgeKey>& edges) override {
    for (const auto& e : edges) etype_seen(e.etype);
    apply_add_edges(tx_, std::move(edges));
    return {};
  }
  Status add_edges_props_batch(std::vector<EdgeWithProps>& edges) override {
    for (const auto& e : edges) {
      edge_props_seen(e);
      apply_add_edge_with_props(tx_, e);
    }
    return {};
  }
  Status define_name(NameKind kind, DefinedName& d) override {
    t_.names.of(kind).insert(d.id, d.name);
    apply_define_name(tx_, kind, d.id, std::move(d.name));
    return {};
  }
  Status add_node_label(const NodeLabelPayload& l) override {
    label_seen(l.label);
    apply_add_node_label(tx_, l.node, l.label);
    return {};
  }
  Status remove_node_label(const NodeLabelPayload& l) override {
    label_seen(l.label);
    apply_remove_node_label(tx_, l.node, l.label);
    return {};
  }
  Status set_node_prop(NodePropPayload& s) override {
    propkey_seen(s.propkey);
    apply_set_node_prop(tx_, s.node, s.propkey, share_value(std::move(s.value)));
    return {};
  }
  Status del_node_prop(const NodePropKey& k) override {
    propkey_seen(k.propkey);
    apply_delete_node_prop(tx_, k.node, k.propkey);
    return {};
  }
  Status set_edge_prop(EdgePropPayload& s) override {
    etype_seen(s.edge.etype);
    propkey_seen(s.propkey);
    apply_set_edge_prop(tx_, s.edge, s.propkey, share_value(std::move(s.value)));
    return {};
  }
  Status del_edge_prop(const EdgePropKey& k) override {
    etype_seen(k.edge.etype);
    propkey_seen(k.propkey);
    apply_delete_edge_prop(tx_, k.edge, k.propkey);
    return {};
  }
  Status set_edge_props(EdgeWithProps& e) override {
    edge_props_seen(e);
    apply_edge_props(tx_, e.edge, e.props);
    return {};
  }
  Status set_node_vector(NodeVectorPayload& v) override {
    propkey_seen(v.propkey);
    apply_node_vector(tx_vectors_, v.node, v.propkey, std::make_shared<const std::vector<float>>(std::move(v.values)));
    return {};
  }
  Status del_node_vector(const NodePropKey& k) override {
    propkey_seen(k.propkey);
    apply_node_vector(tx_vectors_, k.node, k.propkey, nullptr);
    return {};
  }
  Status replica_position(const ReplicaPosition& p) override {
    tx_position_ = p;
    return {};
  }
  Status reserved(WalRecordType) override { return {}; }  // they mean nothing yet
  // A checksummed record whose payload does not decode is passed over, as
  // the replay always has: the rest of its transaction still replays.
  Status malformed(WalRecordType) override { return {}; }

  // Folds the transaction in as its commit did.
  void end_transaction() {
    if (tx_position_ && t_.replica_position != nullptr) *t_.replica_position = tx_position_;
    tx_position_.reset();
    // A deleted node's vectors go, both those earlier transactions wrote and
    // those of the stores; the writes after its deletion stay.
    if (!tx_vectors_.empty()) t_.vectors.absorb(std::move(tx_vectors_));
    const SnapshotReader* snap = t_.snapshot;
    merge_tx_delta_reusing(t_.delta, tx_,
                           [snap](uint64_t s, uint32_t t, uint64_t d) { return snapshot_has_edge(snap, s, t, d); });
    // The changes of many transactions are sealed together: a run per small
    // transaction would cost a build and a merge each.
    if (t_.delta.open_edge_count() >= kSealEvery || t_.delta.open_node_count() >= kSealEvery) seal();
  }

  // Seals what the last transactions left open, for the readers of the
  // shared delta.
  void finish() { seal(); }

 private:
  void create_node_once(NewNode& n) {
    // A node the snapshot holds is not created again (its labels and
    // properties would be shadowed), unless the log deleted it before: then
    // this is a fresh node under the same id.
    const bool in_snapshot = t_.snapshot && t_.snapshot->phys_of_node(n.id).has_value();
    if (!in_snapshot || t_.delta.is_node_deleted(n.id) || tx_.is_node_deleted(n.id)) {
      apply_create_node(tx_, n.id, std::move(n.key));
    }
    raise_to(t_.next_node_id, saturating_next(n.id));
  }

  void edge_props_seen(const EdgeWithProps& e) {
    etype_seen(e.edge.etype);
    for (const auto& [key, value] : e.props) propkey_seen(key);
  }
  void label_seen(uint32_t id) { raise_name_counter(t_.names.labels, labels_past_, id); }
  void etype_seen(uint32_t id) { raise_name_counter(t_.names.etypes, etypes_past_, id); }
  void propkey_seen(uint32_t id) { raise_name_counter(t_.names.propkeys, propkeys_past_, id); }
  // A dictionary's counter takes its lock: raised only past what this
  // replay raised it to already.
  static void raise_name_counter(NameDictionary& names, uint64_t& raised_to, uint32_t id) {
    const uint64_t next = uint64_t{id} + 1;
    if (next <= raised_to) return;
    names.raise_next_id(next);
    raised_to = next;
  }

  void seal() {
    t_.delta.seal_edges();
    t_.delta.seal_nodes();
    t_.delta.seal_edge_props();
  }

  static constexpr size_t kSealEvery = size_t{1} << 14;

  ReplayTargets& t_;
  TxDelta tx_;  // the delta of the transaction being replayed
  PendingVectors tx_vectors_;  // and its node-vector writes
  std::optional<ReplicaPosition> tx_position_;  // and the last replica position it logged
  uint64_t labels_past_ = 0, etypes_past_ = 0, propkeys_past_ = 0;  // the name counters, raised past these
};

}  // namespace

Result<ScannedLog> scan_wal_for_recovery(WalBuffer& wal, Pager& pager) {
  if (wal.head < wal.tail) return fail(DbError::Kind::InvalidWal, "WAL head cannot be behind tail in linear mode");
  if (wal.head > wal.wal_size) return fail(DbError::Kind::InvalidWal, "WAL head exceeds WAL size");
  ScannedLog log;
  log.start = wal.tail;
  log.end = wal.head;
  if (wal.head == wal.tail) return log;
  // The header's head bounds what is read; it lies inside the region, which
  // the open checked the file to hold.
  log.region = MORVID_TRY(wal.read_at(wal.wal_offset + wal.tail, wal.head - wal.tail, pager));
  log.records = scan_wal_frames(log.region, 0, log.region.size(), wal.base_txid);
  log.end = wal.tail + (log.records.empty() ? 0 : log.records.back().next_offset);
  // Below the synced head the log was durable before the header naming it
  // was written: no power loss tears it, so a scan cut there, even at the
  // last record or at a damaged length word, is corruption. Past it the last
  // write may have reached the disk in any order of pages, and the cut is a
  // torn write.
  log.damaged = log.end < std::min(wal.head, wal.synced_head);
  if (log.damaged) {
    log.unknown_type = unknown_wal_record_type_at(log.region, log.end - wal.tail);
    log.base_above_record = record_below_base_txid(wal, log.region, wal.tail, log.end);
  }
  return log;
}

std::optional<BaseTxidAboveRecord> record_below_base_txid(const WalBuffer& wal, ByteSpan log, uint64_t log_start,
                                                          uint64_t stop) {
  const uint64_t durable = std::min(wal.head, wal.synced_head);
  if (stop < log_start || stop >= durable) return std::nullopt;
  const auto found = parse_wal_frame(log, stop - log_start);
  if (!found || found->txid >= wal.base_txid) return std::nullopt;
  uint64_t lowest = found->txid;
  const uint64_t end = std::min<uint64_t>(durable - log_start, log.size());
  for (const WalFrameView& f : scan_wal_frames(log, found->offset, end)) lowest = std::min(lowest, f.txid);
  return BaseTxidAboveRecord{stop, found->txid, lowest};
}

std::string base_txid_above_record_problem(uint64_t base_txid, const BaseTxidAboveRecord& r) {
  return "log base txid " + std::to_string(base_txid) + " is above the txid " + std::to_string(r.txid) +
         " of the durable log record at log position " + std::to_string(r.position);
}

Result<uint64_t> log_remains_length(WalBuffer& wal, Pager& pager, uint64_t from, uint64_t to, uint64_t min_txid) {
  if (from >= to || to - from < kWalFrameOverhead) return 0;
  LogWindow window(wal, pager, from, to);
  uint64_t budget = 16 * (to - from) + (uint64_t{1} << 20);
  uint64_t reach = from;
  for (uint64_t q = from; to - q >= kWalFrameOverhead;) {
    if (!window.covers(q, kWalFrameHeaderSize)) {
      // A hole in the file reads as zeros, where no frame starts: a log
      // region never written (a new file's) is passed without reading it.
      const uint64_t data = wal.next_data_at(wal.wal_offset + q, pager);
      if (data == UINT64_MAX || data >= wal.wal_offset + to) break;
      q += (data - (wal.wal_offset + q)) / 8 * 8;
      if (to - q < kWalFrameOverhead) break;
    }
    const uint8_t* p = MORVID_TRY(window.at(q, kWalFrameHeaderSize));
    const uint64_t length = load_le<uint32_t>(p);
    // Most of what lies past the log is zeros or an older log generation's
    // records: no frame of this one starts there.
    if (length < kWalFrameOverhead || round_up_8(length) > to - q ||
        uint64_t{load_le<uint32_t>(p + 16)} + kWalFrameOverhead != length || !is_known_wal_record_type(p[4]) ||
        load_le<uint64_t>(p + 8) < min_txid) {
      q += 8;
      continue;
    }
    const uint64_t next = q + round_up_8(length);
    if (length > budget) {
      budget = 0;
      reach = std::max(reach, next);  // counted unchecked; stepping on keeps the pass linear
      q += 8;
      continue;
    }
    budget -= length;
    if (MORVID_TRY(window.checksum_holds(q, length))) {
      reach = std::max(reach, next);
      q = next;  // an intact frame is skipped whole, so the pass stays linear
    } else {
      q += 8;
    }
  }
  return reach - from;
}

DbError damaged_log_error(uint64_t position, std::optional<uint8_t> unknown_type) {
  const std::string what = unknown_type ? ", an unknown record type " + std::to_string(*unknown_type) : "";
  return DbError::make(DbError::Kind::InvalidWal,
                       "damaged record at log position " + std::to_string(position) + what +
                           ", below the log's synced head (open in salvage mode to keep the transactions before it)");
}

namespace {

bool is_control_record(uint8_t type) {
  return type == static_cast<uint8_t>(WalRecordType::Begin) || type == static_cast<uint8_t>(WalRecordType::Commit) ||
         type == static_cast<uint8_t>(WalRecordType::Rollback);
}

}  // namespace

std::vector<CommittedTx> group_committed_transactions(const std::vector<WalFrameView>& records) {
  std::unordered_map<uint64_t, std::vector<const WalFrameView*>> open;
  std::vector<CommittedTx> committed;
  for (size_t i = 0; i < records.size(); ++i) {
    const WalFrameView& r = records[i];
    if (r.record_type == static_cast<uint8_t>(WalRecordType::Begin)) {
      // Most transactions lie whole between their Begin and their Commit,
      // no other transaction's record among theirs: taken in one piece, as
      // the general rules below would take them.
      size_t j = i + 1;
      while (j < records.size() && records[j].txid == r.txid && !is_control_record(records[j].record_type)) ++j;
      if (j < records.size() && records[j].txid == r.txid &&
          records[j].record_type == static_cast<uint8_t>(WalRecordType::Commit)) {
        CommittedTx tx{r.txid, {}};
        tx.records.reserve(j - i - 1);
        for (size_t k = i + 1; k < j; ++k) tx.records.push_back(&records[k]);
        committed.push_back(std::move(tx));
        if (!open.empty()) open.erase(r.txid);
        i = j;
        continue;
      }
    }
    switch (static_cast<WalRecordType>(r.record_type)) {
      case WalRecordType::Begin:
        open[r.txid].clear();
        break;
      case WalRecordType::Commit:
        if (auto it = open.find(r.txid); it != open.end()) {
          committed.push_back(CommittedTx{r.txid, std::move(it->second)});
          open.erase(it);
        }
        break;
      case WalRecordType::Rollback:
        open.erase(r.txid);
        break;
      default:
        if (auto it = open.find(r.txid); it != open.end()) it->second.push_back(&r);
        break;
    }
  }
  return committed;
}

Result<uint64_t> replay_committed_transactions(const std::vector<CommittedTx>& txs, ReplayTargets& targets) {
  Replayer replayer(targets);
  for (const auto& tx : txs) {
    for (const WalFrameView* r : tx.records) MORVID_TRY(replayer.apply(*r));
    replayer.end_transaction();
  }
  replayer.finish();
  // The replay merges keep no counts: taken once, from what they left.
  count_live(targets.snapshot, targets.delta);
  return txs.size();
}

}  // namespace morvid
