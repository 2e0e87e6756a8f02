// The committed history of nodes, edges, node and edge properties and node
// labels that readers who began earlier may still need. A chain per item,
// newest version first; each version carries the committing txid and commit
// timestamp (both 0 for a base version: the state before the first recorded
// change, visible to every reader).
//
// Chains are keyed by the full identity of their item (a node id; an edge
// (src, etype, dst); plus a property key or label), and the property and
// label chains are grouped per node or edge, so that reading all properties
// or labels of one node costs lookups in that node's group only.
//
// Not thread-safe: every method runs under the version-store lock, owned by
// MvccManager (lock order: TxManager, then version store, then GC state).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/edge_key.h"
#include "core/mvcc/version_arena.h"
#include "core/property_value.h"
#include "core/view/version_layer.h"

namespace morvid {

// Who reads: the reader's txid (0 outside a transaction) and its read
// timestamp (its start timestamp, or the manager's read clock).
struct MvccReader {
  uint64_t txid = 0;
  uint64_t read_ts = 0;
};

// A version is visible when it is the reader's own, a base version, or
// committed strictly before the read timestamp.
inline bool version_visible(uint64_t txid, uint64_t commit_ts, const MvccReader& r) {
  return txid == r.txid || (txid == 0 && commit_ts == 0) || (commit_ts != 0 && commit_ts < r.read_ts);
}

enum LabelState : uint8_t { kLabelAdded = 1, kLabelRemoved = 2 };

// A live version of a node or an edge says which life of its item it is: a
// snapshot may still hold the record of an earlier life (the item was deleted
// and created or added again since that snapshot was written), and nothing
// of that record (a node's key, labels, properties and edges, an edge's
// properties) belongs to the version. It names the snapshot by generation, so
// that after a checkpoint the new snapshot's record is not taken for the old
// one's.
inline constexpr uint64_t kNoEarlierLife = UINT64_MAX;

struct NodeVersion {
  uint64_t txid = 0;
  uint64_t commit_ts = 0;
  std::optional<std::string> key;  // the node's key when created; none for a deletion
  bool deleted = false;
  // The generation of the snapshot whose record of the node is of an earlier
  // life than this version; kNoEarlierLife when none is.
  uint64_t earlier_life_in = kNoEarlierLife;
};

struct EdgeVersion {
  uint64_t txid = 0;
  uint64_t commit_ts = 0;
  bool added = false;
  uint64_t earlier_life_in = kNoEarlierLife;  // as for NodeVersion
};

struct PropVersion {
  SharedValue value;  // null: no value / deleted
  uint64_t txid = 0;
  uint64_t commit_ts = 0;
};

struct LabelVersion {
  uint8_t state = kLabelRemoved;
  uint64_t txid = 0;
  uint64_t commit_ts = 0;
};

struct VersionCounts {
  uint64_t node_chains = 0;
  uint64_t node_versions = 0;
  uint64_t edge_chains = 0;
  uint64_t edge_versions = 0;
  uint64_t node_prop_versions = 0;
  uint64_t edge_prop_versions = 0;
  uint64_t node_label_versions = 0;
};

// How the collector thins chains (see mvcc/mvcc_gc.h for how it is built).
struct PruneRule {
  uint64_t horizon = 0;            // versions below it are old
  uint64_t max_depth = 10;         // chain length above which the depth rule applies
  uint64_t read_ts = 0;            // read clock when the rule was built
  std::vector<uint64_t> starts;    // start timestamps of Active readers, ascending
};

class VersionChainStore {
 public:
  // ---- appends (at commit and when seeding at open) ----
  void append_node_version(uint64_t node, std::optional<std::string> key, uint64_t txid, uint64_t ts,
                           uint64_t earlier_life_in = kNoEarlierLife);
  void append_node_deletion(uint64_t node, uint64_t txid, uint64_t ts);
  void append_edge_version(const EdgeKey& e, bool added, uint64_t txid, uint64_t ts,
                           uint64_t earlier_life_in = kNoEarlierLife);
  void append_node_prop_version(uint64_t node, uint32_t propkey, SharedValue value, uint64_t txid, uint64_t ts);
  void append_edge_prop_version(const EdgeKey& e, uint32_t propkey, SharedValue value, uint64_t txid, uint64_t ts);
  void append_node_label_version(uint64_t node, uint32_t label, uint8_t state, uint64_t txid, uint64_t ts);

  // ---- chain presence ----
  bool has_node_chain(uint64_t node) const { return node_chains_.contains(node); }
  bool has_edge_chain(const EdgeKey& e) const { return edge_chains_.contains(e); }
  bool has_node_prop_chain(uint64_t node, uint32_t propkey) const;
  bool has_edge_prop_chain(const EdgeKey& e, uint32_t propkey) const;
  bool has_node_label_chain(uint64_t node, uint32_t label) const;

  // ---- whole chains ----
  // Node and edge chains in place, OLDEST first (walk from the back); null
  // without a chain. Valid while the lock is held and nothing is appended.
  const std::vector<NodeVersion>* node_chain(uint64_t node) const;
  const std::vector<EdgeVersion>* edge_chain(const EdgeKey& e) const;
  // Copies, newest first, that outlive the lock; none without a chain.
  std::optional<std::vector<PropVersion>> node_prop_version(uint64_t node, uint32_t propkey) const;
  std::optional<std::vector<PropVersion>> edge_prop_version(const EdgeKey& e, uint32_t propkey) const;
  std::optional<std::vector<LabelVersion>> node_label_version(uint64_t node, uint32_t label) const;

  // ---- per-item indexes (ascending, without duplicates) ----
  std::vector<uint32_t> node_prop_keys(uint64_t node) const;
  std::vector<uint32_t> edge_prop_keys(const EdgeKey& e) const;
  std::vector<uint32_t> node_label_ids(uint64_t node) const;
  // Edges with an edge chain leaving / entering a node.
  std::vector<EdgeKey> edge_chains_from(uint64_t src) const;
  std::vector<EdgeKey> edge_chains_to(uint64_t dst) const;

  // ---- what one reader sees ----
  ChainVerdict node_state(uint64_t node, const MvccReader& r) const;
  ChainVerdict edge_state(const EdgeKey& e, const MvccReader& r) const;
  // Outer none: no chain or no visible version (ask the lower layers); inner
  // null: the visible version says no value.
  std::optional<SharedValue> visible_node_prop(uint64_t node, uint32_t propkey, const MvccReader& r) const;
  std::optional<SharedValue> visible_edge_prop(const EdgeKey& e, uint32_t propkey, const MvccReader& r) const;
  // none: no chain or no visible version; else whether the label is present.
  std::optional<bool> visible_node_label(uint64_t node, uint32_t label, const MvccReader& r) const;
  // The overlays of one node or edge: every key whose chain has a visible
  // version, ascending, with that version's value (null = removed).
  std::vector<std::pair<uint32_t, SharedValue>> visible_node_props(uint64_t node, const MvccReader& r) const;
  std::vector<std::pair<uint32_t, SharedValue>> visible_edge_props(const EdgeKey& e, const MvccReader& r) const;
  std::vector<std::pair<uint32_t, bool>> visible_node_labels(uint64_t node, const MvccReader& r) const;

  // Bumped by every append. A reader that looked at the chains, released the
  // lock and then took the shared delta lock compares it to know that no
  // commit recorded versions in between (see the note in mvcc_manager.h).
  uint64_t change_epoch() const { return epoch_.load(std::memory_order_acquire); }

  VersionCounts counts() const;

  // ---- collection ----
  // Items that hold any chain, for the collector to walk in batches.
  std::vector<uint64_t> nodes_with_chains() const;
  std::vector<EdgeKey> edges_with_chains() const;
  // Thins every chain of one node (node, property and label chains) or one
  // edge (edge and edge-property chains); returns the versions counted as
  // pruned (a whole linked chain counts 1; property and label versions count
  // one each; the depth rule counts nothing).
  uint64_t prune_node(uint64_t node, const PruneRule& rule);
  uint64_t prune_edge(const EdgeKey& e, const PruneRule& rule);

 private:
  using SlotMap = std::unordered_map<uint32_t, uint32_t>;  // propkey or label -> head slot
  using EdgeSetIndex = std::unordered_map<uint64_t, std::unordered_set<EdgeKey, EdgeKeyHash>>;

  void bump() { epoch_.fetch_add(1, std::memory_order_acq_rel); }
  void unindex_edge(const EdgeKey& e);
  template <typename V>
  static uint64_t prune_slots(VersionArena<V>& arena, SlotMap& heads, const PruneRule& rule, bool depth_rule);

  std::unordered_map<uint64_t, std::vector<NodeVersion>> node_chains_;
  std::unordered_map<EdgeKey, std::vector<EdgeVersion>, EdgeKeyHash> edge_chains_;
  EdgeSetIndex edges_out_;  // src -> edges with an edge chain
  EdgeSetIndex edges_in_;   // dst -> edges with an edge chain

  VersionArena<SharedValue> node_props_;
  VersionArena<SharedValue> edge_props_;
  VersionArena<uint8_t> node_labels_;
  std::unordered_map<uint64_t, SlotMap> node_prop_heads_;
  std::unordered_map<EdgeKey, SlotMap, EdgeKeyHash> edge_prop_heads_;
  std::unordered_map<uint64_t, SlotMap> node_label_heads_;

  std::atomic<uint64_t> epoch_{0};
};

}  // namespace morvid
