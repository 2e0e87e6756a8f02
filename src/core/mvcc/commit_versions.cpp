#include "core/mvcc/commit_versions.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace morvid {
namespace {

struct Recorder {
  VersionChainStore& store;
  const CommitStamp& stamp;
  const TxDelta& tx;
  const CommittedState& before;

  bool want(bool has_chain) const { return stamp.others_active || has_chain; }
  bool deleted_here(uint64_t node) const { return tx.is_node_deleted(node); }
  bool endpoint_deleted_here(const EdgeKey& e) const { return deleted_here(e.src) || deleted_here(e.dst); }

  // Which snapshot, if any, holds an earlier life of an item than a live
  // version being recorded: `ended` says the life the snapshot's record
  // shows is over (the version is a later one).
  uint64_t earlier_life(bool ended) const { return ended ? before.snapshot_generation() : kNoEarlierLife; }

  // `always`: record the change even when the committed value stays (see
  // ending()).
  void node_prop(uint64_t node, uint32_t key, const SharedValue& old_value, const SharedValue& new_value,
                 bool always = false) {
    if (!always && same_value(old_value, new_value)) return;
    bool has = store.has_node_prop_chain(node, key);
    if (!want(has)) return;
    if (!has) store.append_node_prop_version(node, key, old_value, 0, 0);
    store.append_node_prop_version(node, key, new_value, stamp.txid, stamp.commit_ts);
  }

  void node_label(uint64_t node, uint32_t label, bool had, bool has_now, bool always = false) {
    if (!always && had == has_now) return;
    bool has = store.has_node_label_chain(node, label);
    if (!want(has)) return;
    if (!has) store.append_node_label_version(node, label, had ? kLabelAdded : kLabelRemoved, 0, 0);
    store.append_node_label_version(node, label, has_now ? kLabelAdded : kLabelRemoved, stamp.txid, stamp.commit_ts);
  }

  // `existed`: whether the edge lived just before this change, which the
  // transaction may have ended first (deleting it or an end node). The base
  // version is the committed state before the transaction.
  void edge(const EdgeKey& e, bool existed, bool exists_now) {
    if (existed == exists_now) return;
    bool has = store.has_edge_chain(e);
    if (!want(has)) return;
    if (!has) {
      const bool lived = before.edge_exists(e);
      store.append_edge_version(e, lived, 0, 0, earlier_life(lived && before.snapshot_record_ended(e)));
    }
    // An edge added here begins a life of its own.
    store.append_edge_version(e, exists_now, stamp.txid, stamp.commit_ts, earlier_life(before.snapshot_holds(e)));
  }

  // `old_value`: the value just before this change (none on an edge the
  // transaction added again); the base version is the committed value.
  void edge_prop(const EdgeKey& e, uint32_t key, const SharedValue& old_value, const SharedValue& new_value,
                 bool always = false) {
    if (!always && same_value(old_value, new_value)) return;
    bool has = store.has_edge_prop_chain(e, key);
    if (!want(has)) return;
    if (!has) store.append_edge_prop_version(e, key, before.edge_prop(e, key), 0, 0);
    store.append_edge_prop_version(e, key, new_value, stamp.txid, stamp.commit_ts);
  }

  // Every property of an edge that is going away reads as absent afterwards.
  // Those the snapshot holds too: a checkpoint folds the deletion into the
  // snapshot, and the chains are then all that shows them to older readers.
  void edge_props_gone(const EdgeKey& e) {
    std::vector<uint32_t> keys = store.edge_prop_keys(e);
    if (const PropMap* changed = before.shared.edge_props(e)) {
      for (const auto& [key, value] : *changed) keys.push_back(key);
    }
    for (uint32_t key : before.edge_prop_keys(e)) keys.push_back(key);
    const std::vector<uint32_t> stored = sorted_unique(before.snapshot_edge_prop_keys(e));
    keys.insert(keys.end(), stored.begin(), stored.end());
    keys = sorted_unique(std::move(keys));
    for (uint32_t key : keys) edge_prop(e, key, before.edge_prop(e, key), nullptr, ending(stored, key));
  }

  // The snapshot's record of an item that goes away may hold a property or
  // label the shared delta removed since: the merge drops the shared delta's
  // changes with the item, and a reader who still sees the item (through its
  // chain) would find the snapshot's value again once the collection removed
  // the chain of that removal. So each of them gets a version at this commit,
  // which no collection removes while such a reader is open.
  static bool ending(const std::vector<uint32_t>& stored, uint32_t id) {
    return std::binary_search(stored.begin(), stored.end(), id);
  }
  static std::vector<uint32_t> sorted_unique(std::vector<uint32_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  }

  void node_gone(uint64_t node) {
    if (before.node_exists(node)) {
      bool has = store.has_node_chain(node);
      if (want(has)) {
        if (!has) {
          store.append_node_version(node, before.node_key(node), 0, 0,
                                    earlier_life(before.snapshot_record_ended(node)));
        }
        store.append_node_deletion(node, stamp.txid, stamp.commit_ts);
      }
    }

    std::vector<uint32_t> keys = store.node_prop_keys(node);
    for (const auto& [key, value] : before.node_props(node)) keys.push_back(key);
    const std::vector<uint32_t> stored_keys = sorted_unique(before.snapshot_node_prop_keys(node));
    keys.insert(keys.end(), stored_keys.begin(), stored_keys.end());
    keys = sorted_unique(std::move(keys));
    for (uint32_t key : keys) node_prop(node, key, before.node_prop(node, key), nullptr, ending(stored_keys, key));

    std::vector<uint32_t> labels = store.node_label_ids(node);
    std::vector<uint32_t> had = before.node_labels(node);
    labels.insert(labels.end(), had.begin(), had.end());
    const std::vector<uint32_t> stored_labels = sorted_unique(before.snapshot_node_labels(node));
    labels.insert(labels.end(), stored_labels.begin(), stored_labels.end());
    labels = sorted_unique(std::move(labels));
    for (uint32_t label : labels) {
      node_label(node, label, before.node_has_label(node, label), false, ending(stored_labels, label));
    }

    // The snapshot's edges end too: while the snapshot holds them they stay
    // readable through the node's chain, but a checkpoint folds the deletion
    // into the snapshot, and the chains are then all that shows them to older
    // readers.
    std::unordered_set<EdgeKey, EdgeKeyHash> edges;
    for (const EdgeKey& e : before.delta_edges_at(node)) edges.insert(e);
    if (before.node_exists(node)) {
      for (const EdgeKey& e : before.snapshot_edges_at(node)) edges.insert(e);
    }
    for (const EdgeKey& e : store.edge_chains_from(node)) edges.insert(e);
    for (const EdgeKey& e : store.edge_chains_to(node)) edges.insert(e);
    for (const EdgeKey& e : edges) {
      edge(e, before.edge_exists(e), false);
      edge_props_gone(e);
    }
  }

  void node_created(uint64_t node, const NodeDelta& rec) {
    bool recreated = deleted_here(node);
    bool existed = !recreated && before.node_exists(node);
    std::optional<std::string> old_key = existed ? before.node_key(node) : std::nullopt;
    if (!existed || old_key != rec.key) {
      bool has = store.has_node_chain(node);
      if (want(has)) {
        if (!has) {
          if (existed) {
            store.append_node_version(node, old_key, 0, 0, earlier_life(before.snapshot_record_ended(node)));
          } else {
            store.append_node_deletion(node, 0, 0);
          }
        }
        // A node created here over no live one begins a life of its own.
        const bool ended = existed ? before.snapshot_record_ended(node) : before.snapshot_holds(node);
        store.append_node_version(node, rec.key, stamp.txid, stamp.commit_ts, earlier_life(ended));
      }
    }

    // A created record is the node's whole state: every key it had before or
    // has a chain for, and every key it sets, is compared.
    std::vector<uint32_t> keys;
    if (rec.props) {
      for (const auto& [key, value] : *rec.props) keys.push_back(key);
    }
    if (!recreated) {
      for (uint32_t key : store.node_prop_keys(node)) keys.push_back(key);
      for (const auto& [key, value] : before.node_props(node)) keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (uint32_t key : keys) {
      SharedValue old_value = recreated ? nullptr : before.node_prop(node, key);
      SharedValue new_value;
      if (rec.props) {
        if (auto it = rec.props->find(key); it != rec.props->end()) new_value = it->second;
      }
      node_prop(node, key, old_value, new_value);
    }

    std::vector<uint32_t> labels;
    if (rec.labels_added) labels.assign(rec.labels_added->begin(), rec.labels_added->end());
    if (!recreated) {
      for (uint32_t label : store.node_label_ids(node)) labels.push_back(label);
      for (uint32_t label : before.node_labels(node)) labels.push_back(label);
    }
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    for (uint32_t label : labels) {
      bool had = !recreated && before.node_has_label(node, label);
      bool has_now = rec.labels_added && rec.labels_added->contains(label);
      node_label(node, label, had, has_now);
    }
  }

  void node_modified(uint64_t node, const NodeDelta& rec) {
    if (rec.props) {
      for (const auto& [key, value] : *rec.props) node_prop(node, key, before.node_prop(node, key), value);
    }
    if (rec.labels_added) {
      for (uint32_t label : *rec.labels_added) node_label(node, label, before.node_has_label(node, label), true);
    }
    if (rec.labels_removed) {
      for (uint32_t label : *rec.labels_removed) node_label(node, label, before.node_has_label(node, label), false);
    }
  }

  void run() {
    tx.for_each_deleted([&](uint64_t node) { node_gone(node); });
    tx.for_each_created([&](uint64_t node, const NodeDelta& rec) { node_created(node, rec); });
    tx.for_each_modified([&](uint64_t node, const NodeDelta& rec) {
      if (!deleted_here(node)) node_modified(node, rec);
    });
    // An edge both deleted and added here is one added again: its old life
    // ends (with its properties) and a new one begins, at the same stamp, as
    // a node deleted and created again does.
    tx.for_each_edge(edge_state::kDeleted, [&](uint64_t src, uint32_t etype, uint64_t dst) {
      EdgeKey e{src, etype, dst};
      edge(e, !endpoint_deleted_here(e) && before.edge_exists(e), false);
      edge_props_gone(e);
    });
    tx.for_each_edge(edge_state::kAdded, [&](uint64_t src, uint32_t etype, uint64_t dst) {
      EdgeKey e{src, etype, dst};
      const bool ended_here = endpoint_deleted_here(e) || tx.is_edge_deleted(src, etype, dst);
      edge(e, !ended_here && before.edge_exists(e), true);
    });
    tx.for_each_edge_props([&](const EdgeKey& e, const PropMap& props) {
      // The merge drops the changes of an edge that is gone by now, this
      // transaction's own deletion included: a value written to an edge it
      // deleted (and did not add again) must not become a version a later
      // life of the edge shows.
      const bool exists_after =
          tx.is_edge_added(e.src, e.etype, e.dst) ||
          (!endpoint_deleted_here(e) && !tx.is_edge_deleted(e.src, e.etype, e.dst) && before.edge_exists(e));
      if (!exists_after) return;
      const bool fresh = endpoint_deleted_here(e) || tx.is_edge_deleted(e.src, e.etype, e.dst);
      for (const auto& [key, value] : props) {
        SharedValue old_value = fresh ? nullptr : before.edge_prop(e, key);
        edge_prop(e, key, old_value, value);
      }
    });
  }
};

}  // namespace

void record_commit_versions(VersionChainStore& store, const CommitStamp& stamp, const TxDelta& tx,
                            const CommittedState& before) {
  Recorder{store, stamp, tx, before}.run();
}

}  // namespace morvid
