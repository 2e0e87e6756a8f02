// The single-item reads of the calling thread's view: its own transaction's
// delta first, then (under MVCC) the version chains, then the shared delta,
// then the snapshot. A delta answers for a node it created (that record is
// all of the node), hides what lies beneath a node it deleted, and otherwise
// passes the question down. A node or edge chain that shows the reader an
// older version decides existence by itself (mvcc/reader_gates.h); then a
// deletion in the shared delta, made after the reader began, no longer hides
// what lies beneath.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/db/db_state.h"
#include "core/mvcc/reader_gates.h"
#include "core/tx/mvcc_access.h"
#include "core/tx/reads.h"
#include "core/tx/tx_access.h"

namespace morvid {
namespace {

enum class Answer : uint8_t { Yes, No, AskBeneath };

Answer node_exists_in(const DeltaState& d, uint64_t id) {
  if (d.is_node_created(id)) return Answer::Yes;
  if (d.is_node_deleted(id)) return Answer::No;
  return Answer::AskBeneath;
}

Answer edge_exists_in(const DeltaState& d, uint64_t src, uint32_t etype, uint64_t dst) {
  if (d.is_edge_added(src, etype, dst)) return Answer::Yes;
  if (d.is_edge_deleted(src, etype, dst)) return Answer::No;
  // A deleted endpoint (even one created again) hides every edge beneath.
  if (d.is_node_deleted(src) || d.is_node_deleted(dst)) return Answer::No;
  return Answer::AskBeneath;
}

// `deletion_counts`: false when a version chain keeps the node alive for the
// reader.
Answer has_label_in(const DeltaState& d, uint64_t id, uint32_t label, bool deletion_counts = true) {
  if (auto it = d.created_nodes.find(id); it != d.created_nodes.end()) {
    const auto& labels = it->second.labels_added;
    return labels && labels->contains(label) ? Answer::Yes : Answer::No;
  }
  if (deletion_counts && d.is_node_deleted(id)) return Answer::No;
  if (d.is_label_removed(id, label)) return Answer::No;
  if (d.is_label_added(id, label)) return Answer::Yes;
  return Answer::AskBeneath;
}

// The node property as a delta states it: set (value), deleted or unknown.
struct PropAnswer {
  Answer answer = Answer::AskBeneath;
  SharedValue value;
};

PropAnswer node_prop_in(const DeltaState& d, uint64_t id, uint32_t key, bool deletion_counts = true) {
  if (const SharedValue* v = d.node_prop(id, key)) return {*v ? Answer::Yes : Answer::No, *v};
  if (d.is_node_created(id) || (deletion_counts && d.is_node_deleted(id))) return {Answer::No, nullptr};
  return {};
}

// What the version chains say about an edge and its endpoints (all None
// without MVCC or without chains).
struct EdgeChains {
  ChainVerdict src = ChainVerdict::None;
  ChainVerdict dst = ChainVerdict::None;
  ChainVerdict edge = ChainVerdict::None;
};

EdgeChains edge_chains(const VersionChainStore& v, const EdgeKey& e, const MvccReader& r) {
  return {node_gate(v, e.src, r), node_gate(v, e.dst, r), edge_gate(v, e, r)};
}

// Whether the edge exists for a reader with these chain verdicts, in the
// shared delta and snapshot beneath them; the caller holds the delta and
// snapshot read locks.
bool committed_edge_exists_locked(const DbState& db, const EdgeKey& e, const EdgeChains& c = {}) {
  if (c.src == ChainVerdict::Absent || c.dst == ChainVerdict::Absent) return false;
  if (c.edge != ChainVerdict::None) return c.edge == ChainVerdict::Present;
  const DeltaState& d = db.graph.delta;
  if (d.is_edge_added(e.src, e.etype, e.dst)) return true;
  if (d.is_edge_deleted(e.src, e.etype, e.dst)) return false;
  // A deleted endpoint (even one created again) hides every edge beneath,
  // unless its chain shows the reader the version before the deletion.
  if ((c.src == ChainVerdict::None && d.is_node_deleted(e.src)) ||
      (c.dst == ChainVerdict::None && d.is_node_deleted(e.dst))) {
    return false;
  }
  return snapshot_has_edge(db.graph.snapshot.get(), e.src, e.etype, e.dst);
}

std::optional<PropertyValue> copy_of(const SharedValue& v) {
  if (!v) return std::nullopt;
  return v->clone();
}

// The calling thread's transaction as a reader; read under its mutex.
struct TxReader {
  bool in_tx = false;
  uint64_t txid = 0;
  uint64_t start_ts = 0;
};

TxReader reader_of(const TxState& tx) { return TxReader{true, tx.txid, tx.start_ts}; }

MvccRead mvcc_read(const DbState& db, const TxReader& t) { return mvcc_read(db, t.in_tx, t.txid, t.start_ts); }

}  // namespace

bool tx_node_exists(DbState& db, uint64_t id) {
  TxReader who;
  if (TxHandle tx = find_current_tx(db.txs)) {
    std::lock_guard lock(tx->mutex);
    if (auto a = node_exists_in(tx->delta, id); a != Answer::AskBeneath) return a == Answer::Yes;
    who = reader_of(*tx);
  }
  const MvccRead m = mvcc_read(db, who);
  m.record(ConflictKey::node(id));
  return read_committed(
      db, m, [&](const VersionChainStore& v, const MvccReader& r) { return node_gate(v, id, r); },
      [&](ChainVerdict node) {
        if (node != ChainVerdict::None) return node == ChainVerdict::Present;
        if (auto a = node_exists_in(db.graph.delta, id); a != Answer::AskBeneath) return a == Answer::Yes;
        return db.graph.snapshot && db.graph.snapshot->phys_of_node(id).has_value();
      });
}

bool tx_edge_exists(DbState& db, uint64_t src, uint32_t etype, uint64_t dst) {
  const EdgeKey e{src, etype, dst};
  TxReader who;
  if (TxHandle tx = find_current_tx(db.txs)) {
    std::lock_guard lock(tx->mutex);
    if (auto a = edge_exists_in(tx->delta, src, etype, dst); a != Answer::AskBeneath) return a == Answer::Yes;
    who = reader_of(*tx);
  }
  const MvccRead m = mvcc_read(db, who);
  m.record(ConflictKey::edge(src, etype, dst));
  return read_committed(
      db, m, [&](const VersionChainStore& v, const MvccReader& r) { return edge_chains(v, e, r); },
      [&](const EdgeChains& c) { return committed_edge_exists_locked(db, e, c); });
}

namespace {

struct LabelChains {
  ChainVerdict node = ChainVerdict::None;
  std::optional<bool> label;  // the label chain's visible version
};

}  // namespace

bool tx_node_has_label(DbState& db, uint64_t id, uint32_t label) {
  TxReader who;
  if (TxHandle tx = find_current_tx(db.txs)) {
    std::lock_guard lock(tx->mutex);
    if (auto a = has_label_in(tx->delta, id, label); a != Answer::AskBeneath) return a == Answer::Yes;
    who = reader_of(*tx);
  }
  const MvccRead m = mvcc_read(db, who);
  m.record(std::vector{ConflictKey::node_labels(id), ConflictKey::node_label(id, label)});
  return read_committed(
      db, m,
      [&](const VersionChainStore& v, const MvccReader& r) {
        return LabelChains{node_gate(v, id, r), v.visible_node_label(id, label, r)};
      },
      [&](const LabelChains& c) {
        if (c.node == ChainVerdict::Absent) return false;
        if (c.label) return *c.label;
        const bool deletion_counts = c.node == ChainVerdict::None;
        if (auto a = has_label_in(db.graph.delta, id, label, deletion_counts); a != Answer::AskBeneath) {
          return a == Answer::Yes;
        }
        if (!db.graph.snapshot) return false;
        auto phys = db.graph.snapshot->phys_of_node(id);
        if (!phys) return false;
        auto labels = db.graph.snapshot->node_labels(*phys);
        return labels && std::find(labels->begin(), labels->end(), label) != labels->end();
      });
}

namespace {

struct NodeLabelChains {
  ChainVerdict node = ChainVerdict::None;
  bool deleted = false;  // the version the reader sees is a deletion
  std::vector<std::pair<uint32_t, bool>> labels;  // visible label versions
};

void add_label_changes(LabelSet& labels, const DeltaState& d, uint64_t id) {
  if (const LabelSet* added = d.added_labels(id)) labels.insert(added->begin(), added->end());
  if (auto it = d.modified_nodes.find(id); it != d.modified_nodes.end() && it->second.labels_removed) {
    for (uint32_t l : *it->second.labels_removed) labels.erase(l);
  }
}

}  // namespace

std::vector<uint32_t> tx_get_node_labels(DbState& db, uint64_t id) {
  TxHandle tx = find_current_tx(db.txs);
  std::unique_lock<std::mutex> tx_lock;
  const DeltaState* own = nullptr;
  TxReader who;
  if (tx) {
    tx_lock = std::unique_lock(tx->mutex);
    own = &tx->delta;
    who = reader_of(*tx);
  }
  // The lowest layer that created or deleted the node decides where its
  // labels start; the layers above it add their changes.
  const bool own_decides = own && (own->is_node_created(id) || own->is_node_deleted(id));
  if (own_decides && !own->is_node_created(id)) return {};  // deleted here
  LabelSet labels;
  bool gone = false;  // no labels because the node is gone beneath
  const MvccRead m = mvcc_read(db, who);
  if (!own_decides) {
    gone = read_committed(
        db, m,
        [&](const VersionChainStore& v, const MvccReader& r) {
          NodeLabelChains c;
          c.node = node_gate(v, id, r);
          c.deleted = v.node_state(id, r) == ChainVerdict::Absent;
          if (c.node != ChainVerdict::Absent) c.labels = v.visible_node_labels(id, r);
          return c;
        },
        [&](const NodeLabelChains& c) {
          if (c.node == ChainVerdict::Absent) return true;
          const DeltaState& d = db.graph.delta;
          if (c.deleted) return true;
          const bool deletion_counts = c.node == ChainVerdict::None;
          if (!d.is_node_created(id) && !(deletion_counts && d.is_node_deleted(id))) {
            if (db.graph.snapshot) {
              if (auto phys = db.graph.snapshot->phys_of_node(id)) {
                if (auto stored = db.graph.snapshot->node_labels(*phys)) labels.insert(stored->begin(), stored->end());
              }
            }
          }
          add_label_changes(labels, d, id);
          for (const auto& [label, present] : c.labels) {
            if (present) {
              labels.insert(label);
            } else {
              labels.erase(label);
            }
          }
          return deletion_counts && d.is_node_dead(id);
        });
  }
  if (own) add_label_changes(labels, *own, id);
  if (tx_lock.owns_lock()) tx_lock.unlock();
  std::vector<uint32_t> out(labels.begin(), labels.end());
  std::sort(out.begin(), out.end());
  if (m.recorder != nullptr && !(gone && out.empty())) {
    std::vector<ConflictKey> keys{ConflictKey::node_labels(id)};
    for (uint32_t l : out) keys.push_back(ConflictKey::node_label(id, l));
    m.record(keys);
  }
  return out;
}

namespace {

struct NodePropChains {
  ChainVerdict node = ChainVerdict::None;
  std::optional<SharedValue> prop;  // the property chain's visible version
};

struct EdgePropChains {
  EdgeChains edge;
  std::optional<SharedValue> prop;
};

}  // namespace

std::optional<PropertyValue> tx_get_node_prop(DbState& db, uint64_t id, uint32_t key) {
  TxReader who;
  if (TxHandle tx = find_current_tx(db.txs)) {
    std::lock_guard lock(tx->mutex);
    if (auto a = node_prop_in(tx->delta, id, key); a.answer != Answer::AskBeneath) return copy_of(a.value);
    who = reader_of(*tx);
  }
  const MvccRead m = mvcc_read(db, who);
  m.record(ConflictKey::node_prop(id, key));
  return read_committed(
      db, m,
      [&](const VersionChainStore& v, const MvccReader& r) {
        return NodePropChains{node_gate(v, id, r), v.visible_node_prop(id, key, r)};
      },
      [&](const NodePropChains& c) -> std::optional<PropertyValue> {
        if (c.prop) return copy_of(*c.prop);
        if (c.node == ChainVerdict::Absent) return std::nullopt;
        if (auto a = node_prop_in(db.graph.delta, id, key, c.node == ChainVerdict::None); a.answer != Answer::AskBeneath) {
          return copy_of(a.value);
        }
        if (!db.graph.snapshot) return std::nullopt;
        auto phys = db.graph.snapshot->phys_of_node(id);
        if (!phys) return std::nullopt;
        return db.graph.snapshot->node_prop(*phys, key);
      });
}

std::optional<PropertyValue> tx_get_edge_prop(DbState& db, uint64_t src, uint32_t etype, uint64_t dst,
                                              uint32_t key) {
  const EdgeKey e{src, etype, dst};
  TxReader who;
  std::optional<SharedValue> own_value;
  if (TxHandle tx = find_current_tx(db.txs)) {
    std::lock_guard lock(tx->mutex);
    const DeltaState& own = tx->delta;
    const Answer exists = edge_exists_in(own, src, etype, dst);
    if (exists == Answer::No) return std::nullopt;
    if (const SharedValue* v = own.edge_prop(e, key)) {
      if (exists == Answer::Yes) return copy_of(*v);
      own_value = *v;  // a change to an edge beneath: it counts while that edge exists
    } else if (exists == Answer::Yes && own.is_edge_deleted(src, etype, dst)) {
      return std::nullopt;  // deleted and added again here: nothing of the old edge
    }
    // Added here (perhaps over an edge beneath, which keeps its properties),
    // or not written here: beneath decides.
    who = reader_of(*tx);
  }
  const MvccRead m = mvcc_read(db, who);
  m.record(ConflictKey::edge_prop(src, etype, dst, key));
  return read_committed(
      db, m,
      [&](const VersionChainStore& v, const MvccReader& r) {
        return EdgePropChains{edge_chains(v, e, r), v.visible_edge_prop(e, key, r)};
      },
      [&](const EdgePropChains& c) -> std::optional<PropertyValue> {
        if (!committed_edge_exists_locked(db, e, c.edge)) return std::nullopt;
        if (own_value) return copy_of(*own_value);
        if (c.prop) return copy_of(*c.prop);
        if (const SharedValue* v = db.graph.delta.edge_prop(e, key)) return copy_of(*v);
        if (!db.graph.snapshot || db.graph.delta.is_edge_added(src, etype, dst)) return std::nullopt;
        auto s = db.graph.snapshot->phys_of_node(src);
        auto d = db.graph.snapshot->phys_of_node(dst);
        if (!s || !d) return std::nullopt;
        auto edge = db.graph.snapshot->find_edge(*s, etype, *d);
        if (!edge) return std::nullopt;
        return db.graph.snapshot->edge_prop(*edge, key);
      });
}

}  // namespace morvid
