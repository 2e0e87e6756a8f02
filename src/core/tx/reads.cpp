// The single-item reads of the calling thread's view: its own transaction's
// delta first, then the shared delta, then the snapshot. A delta answers for
// a node it created (that record is all of the node), hides what lies beneath
// a node it deleted, and otherwise passes the question down.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/single_file/db.h"
#include "core/single_file/db_state.h"
#include "core/single_file/recovery.h"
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

Answer has_label_in(const DeltaState& d, uint64_t id, uint32_t label) {
  if (auto it = d.created_nodes.find(id); it != d.created_nodes.end()) {
    const auto& labels = it->second.labels_added;
    return labels && labels->contains(label) ? Answer::Yes : Answer::No;
  }
  if (d.is_node_deleted(id)) return Answer::No;
  if (d.is_label_removed(id, label)) return Answer::No;
  if (d.is_label_added(id, label)) return Answer::Yes;
  return Answer::AskBeneath;
}

// The node property as a delta states it: set (value), deleted or unknown.
struct PropAnswer {
  Answer answer = Answer::AskBeneath;
  SharedValue value;
};

PropAnswer node_prop_in(const DeltaState& d, uint64_t id, uint32_t key) {
  if (const SharedValue* v = d.node_prop(id, key)) return {*v ? Answer::Yes : Answer::No, *v};
  if (d.is_node_created(id) || d.is_node_deleted(id)) return {Answer::No, nullptr};
  return {};
}

// Whether the edge exists in the shared delta and snapshot; the caller holds
// the delta and snapshot read locks.
bool committed_edge_exists_locked(const DbState& db, uint64_t src, uint32_t etype, uint64_t dst) {
  switch (edge_exists_in(db.delta, src, etype, dst)) {
    case Answer::Yes: return true;
    case Answer::No: return false;
    case Answer::AskBeneath: break;
  }
  return snapshot_has_edge(db.snapshot.get(), src, etype, dst);
}

std::optional<PropertyValue> copy_of(const SharedValue& v) {
  if (!v) return std::nullopt;
  return v->clone();
}

}  // namespace

bool committed_edge_visible(const DbState& db, uint64_t src, uint32_t etype, uint64_t dst) {
  std::shared_lock delta(db.delta_mutex);
  std::shared_lock snapshot(db.snapshot_mutex);
  return committed_edge_exists_locked(db, src, etype, dst);
}

bool SingleFileDB::tx_node_exists(uint64_t id) const {
  DbState& db = *state_;
  if (TxHandle tx = find_current_tx(db)) {
    std::lock_guard lock(tx->mutex);
    if (auto a = node_exists_in(tx->delta, id); a != Answer::AskBeneath) return a == Answer::Yes;
  }
  std::shared_lock delta(db.delta_mutex);
  if (auto a = node_exists_in(db.delta, id); a != Answer::AskBeneath) return a == Answer::Yes;
  std::shared_lock snapshot(db.snapshot_mutex);
  return db.snapshot && db.snapshot->phys_of_node(id).has_value();
}

bool SingleFileDB::tx_edge_exists(uint64_t src, uint32_t etype, uint64_t dst) const {
  DbState& db = *state_;
  if (TxHandle tx = find_current_tx(db)) {
    std::lock_guard lock(tx->mutex);
    if (auto a = edge_exists_in(tx->delta, src, etype, dst); a != Answer::AskBeneath) return a == Answer::Yes;
  }
  return committed_edge_visible(db, src, etype, dst);
}

bool SingleFileDB::tx_node_has_label(uint64_t id, uint32_t label) const {
  DbState& db = *state_;
  if (TxHandle tx = find_current_tx(db)) {
    std::lock_guard lock(tx->mutex);
    if (auto a = has_label_in(tx->delta, id, label); a != Answer::AskBeneath) return a == Answer::Yes;
  }
  std::shared_lock delta(db.delta_mutex);
  if (auto a = has_label_in(db.delta, id, label); a != Answer::AskBeneath) return a == Answer::Yes;
  std::shared_lock snapshot(db.snapshot_mutex);
  if (!db.snapshot) return false;
  auto phys = db.snapshot->phys_of_node(id);
  if (!phys) return false;
  auto labels = db.snapshot->node_labels(*phys);
  return labels && std::find(labels->begin(), labels->end(), label) != labels->end();
}

std::vector<uint32_t> SingleFileDB::tx_get_node_labels(uint64_t id) const {
  DbState& db = *state_;
  TxHandle tx = find_current_tx(db);
  std::unique_lock<std::mutex> tx_lock;
  const DeltaState* own = nullptr;
  if (tx) {
    tx_lock = std::unique_lock(tx->mutex);
    own = &tx->delta;
  }
  LabelSet labels;
  const auto add_changes = [&](const DeltaState& d) {
    if (const LabelSet* added = d.added_labels(id)) labels.insert(added->begin(), added->end());
    if (auto it = d.modified_nodes.find(id); it != d.modified_nodes.end() && it->second.labels_removed) {
      for (uint32_t l : *it->second.labels_removed) labels.erase(l);
    }
  };
  // The lowest delta that created or deleted the node decides where its
  // labels start; the deltas above it add their changes.
  const bool own_decides = own && (own->is_node_created(id) || own->is_node_deleted(id));
  if (!own_decides) {
    std::shared_lock delta(db.delta_mutex);
    if (!db.delta.is_node_created(id) && !db.delta.is_node_deleted(id)) {
      std::shared_lock snapshot(db.snapshot_mutex);
      if (db.snapshot) {
        if (auto phys = db.snapshot->phys_of_node(id)) {
          if (auto stored = db.snapshot->node_labels(*phys)) labels.insert(stored->begin(), stored->end());
        }
      }
    }
    add_changes(db.delta);
  }
  if (own) add_changes(*own);
  std::vector<uint32_t> out(labels.begin(), labels.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<PropertyValue> SingleFileDB::tx_get_node_prop(uint64_t id, uint32_t key) const {
  DbState& db = *state_;
  if (TxHandle tx = find_current_tx(db)) {
    std::lock_guard lock(tx->mutex);
    if (auto a = node_prop_in(tx->delta, id, key); a.answer != Answer::AskBeneath) return copy_of(a.value);
  }
  std::shared_lock delta(db.delta_mutex);
  if (auto a = node_prop_in(db.delta, id, key); a.answer != Answer::AskBeneath) return copy_of(a.value);
  std::shared_lock snapshot(db.snapshot_mutex);
  if (!db.snapshot) return std::nullopt;
  auto phys = db.snapshot->phys_of_node(id);
  if (!phys) return std::nullopt;
  return db.snapshot->node_prop(*phys, key);
}

std::optional<PropertyValue> SingleFileDB::tx_get_edge_prop(uint64_t src, uint32_t etype, uint64_t dst,
                                                            uint32_t key) const {
  DbState& db = *state_;
  const EdgeKey e{src, etype, dst};
  if (TxHandle tx = find_current_tx(db)) {
    std::lock_guard lock(tx->mutex);
    const DeltaState& own = tx->delta;
    if (const SharedValue* v = own.edge_prop(e, key)) return copy_of(*v);
    switch (edge_exists_in(own, src, etype, dst)) {
      case Answer::Yes: return std::nullopt;  // added here, with no properties set here
      case Answer::No: return std::nullopt;
      case Answer::AskBeneath: break;
    }
  }
  std::shared_lock delta(db.delta_mutex);
  std::shared_lock snapshot(db.snapshot_mutex);
  if (!committed_edge_exists_locked(db, src, etype, dst)) return std::nullopt;
  if (const SharedValue* v = db.delta.edge_prop(e, key)) return copy_of(*v);
  if (!db.snapshot || db.delta.is_edge_added(src, etype, dst)) return std::nullopt;
  auto s = db.snapshot->phys_of_node(src);
  auto d = db.snapshot->phys_of_node(dst);
  if (!s || !d) return std::nullopt;
  auto edge = db.snapshot->find_edge(*s, etype, *d);
  if (!edge) return std::nullopt;
  return db.snapshot->edge_prop(*edge, key);
}

}  // namespace morvid
