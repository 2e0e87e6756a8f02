/*
 * Stores per-item version history. Node and edge existence chains are oldest-first vectors.
 * Property and label chains are newest-first slot lists in VersionArena, reached through per-item
 * maps from property key or label to head slot. Commits append through the append_ methods, and
 * readers take the newest version that version_visible admits. The collector lists items through
 * nodes_with_chains and edges_with_chains and prunes each with prune_node or prune_edge, which
 * plan both chain kinds with plan_chain over stamps newest first. edges_out_ and edges_in_ index
 * each edge with an existence chain by its ends.
 */
#include "core/mvcc/version_chain.h"

#include <algorithm>

namespace morvid {
namespace {

// Stamps of one chain, newest first.
struct Stamp {
  uint64_t txid;
  uint64_t ts;
};

// Which versions of a chain survive a collection.
struct ChainPlan {
  bool remove_all = false;
  // Left empty when remove_all is set or the chain has no stamps.
  std::vector<bool> keep;  // parallel to the stamps, newest first
  // Counts only the versions older than the newest old one; the depth rule's removals are not
  // counted.
  uint64_t first_phase_dropped = 0;
};

// First phase: a version below the horizon is old; the newest old version is
// what the oldest possible reader sees, everything older goes, and a chain
// whose newest version is old goes whole (every reader sees through it to the
// shared delta, which holds the same state).
// Depth rule, for chains longer than `depth`: beyond the first `depth`
// versions keep only what some reader may still need: for each Active
// reader's start and for the read clock, the newest version visible at it,
// and whatever was committed at or after the read clock.
ChainPlan plan_chain(const std::vector<Stamp>& v, const PruneRule& rule, bool depth_rule, size_t depth) {
  ChainPlan plan;
  if (v.empty()) return plan;
  auto old = [&](const Stamp& s) { return s.ts < rule.horizon; };
  // Example: horizon 5 with the newest stamp at ts 4 removes the whole chain. An empty stamp list
  // returns a plan with neither remove_all nor keep entries.
  if (old(v[0])) {
    plan.remove_all = true;
    return plan;
  }
  plan.keep.assign(v.size(), true);
  size_t kept = v.size();
  // Index 0 is never old here, so the scan starts at 1. Example: ts 9, 7, 4, 3, 2 with horizon 5
  // make index 2 the newest old version. Indices 3 and 4 are dropped (first_phase_dropped 2) and
  // kept becomes 3.
  for (size_t i = 1; i < v.size(); ++i) {
    if (!old(v[i])) continue;
    for (size_t j = i + 1; j < v.size(); ++j) {
      plan.keep[j] = false;
      ++plan.first_phase_dropped;
    }
    kept = i + 1;
    break;
  }
  // Without the depth rule, or when the surviving prefix fits within depth, the first phase is the
  // whole plan.
  if (!depth_rule || kept <= depth) return plan;

  std::vector<bool> needed(kept, false);
  for (size_t i = 0; i < kept && i < depth; ++i) needed[i] = true;
  auto mark_visible_at = [&](uint64_t at) {
    for (size_t i = 0; i < kept; ++i) {
      // A stamp with both txid and ts zero counts as visible at every point. Any other version is
      // visible at `at` only when it has a nonzero ts below it. The scan stops at the first,
      // newest, match.
      if ((v[i].txid == 0 && v[i].ts == 0) || (v[i].ts != 0 && v[i].ts < at)) {
        needed[i] = true;
        return;
      }
    }
  };
  for (uint64_t s : rule.starts) mark_visible_at(s);
  mark_visible_at(rule.read_ts);
  // Example: kept stamps ts 20, 18, 15, 12, 9 with depth 2, one start at 16 and read_ts 19.
  // Indices 0 and 1 stay by depth, 2 for the start (15 < 16), 1 again for read_ts and 0 for ts at
  // or above 19. The stamps 12 and 9 are dropped.
  for (size_t i = 0; i < kept; ++i) {
    if (v[i].ts >= rule.read_ts) needed[i] = true;
    if (!needed[i]) plan.keep[i] = false;
  }
  return plan;
}

template <typename V>
std::vector<Stamp> arena_stamps(const VersionArena<V>& a, uint32_t head) {
  std::vector<Stamp> out;
  // Following prev links from the head yields stamps newest first, the order plan_chain expects.
  for (uint32_t s = head; s != kNoSlot; s = a.prev[s]) out.push_back({a.txids[s], a.commit_ts[s]});
  return out;
}

template <typename V>
std::optional<uint32_t> head_of(const std::unordered_map<uint32_t, uint32_t>* heads, uint32_t sub) {
  if (heads == nullptr) return std::nullopt;
  auto it = heads->find(sub);
  if (it == heads->end()) return std::nullopt;
  return it->second;
}

template <typename Map, typename K>
const std::unordered_map<uint32_t, uint32_t>* group_of(const Map& m, const K& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

template <typename V>
std::optional<uint32_t> first_visible(const VersionArena<V>& a, uint32_t head, const MvccReader& r) {
  for (uint32_t s = head; s != kNoSlot; s = a.prev[s]) {
    if (version_visible(a.txids[s], a.commit_ts[s], r)) return s;
  }
  return std::nullopt;
}

// Sorting gives callers an ascending order that the hash map itself does not provide.
std::vector<uint32_t> sorted_subs(const std::unordered_map<uint32_t, uint32_t>* heads) {
  std::vector<uint32_t> out;
  if (heads == nullptr) return out;
  out.reserve(heads->size());
  for (const auto& [sub, slot] : *heads) out.push_back(sub);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<PropVersion> copy_props(const VersionArena<SharedValue>& a, uint32_t head) {
  std::vector<PropVersion> out;
  for (uint32_t s = head; s != kNoSlot; s = a.prev[s]) out.push_back({a.values[s], a.txids[s], a.commit_ts[s]});
  return out;
}

template <typename Version>
ChainVerdict linked_verdict(const std::vector<Version>* chain, const MvccReader& r, bool (*present)(const Version&)) {
  // Unlike node_gate and edge_gate, this judges the visible version by its flag wherever it sits.
  // No chain gives None, but an empty chain, or one with no visible version, gives Absent.
  if (chain == nullptr) return ChainVerdict::None;
  for (auto it = chain->rbegin(); it != chain->rend(); ++it) {
    if (version_visible(it->txid, it->commit_ts, r)) return present(*it) ? ChainVerdict::Present : ChainVerdict::Absent;
  }
  return ChainVerdict::Absent;
}

}  // namespace

// ---- appends ----

void VersionChainStore::append_node_version(uint64_t node, std::optional<std::string> key, uint64_t txid,
                                            uint64_t ts, uint64_t earlier_life_in) {
  // node_chains_[node] creates the chain on first use, and push_back keeps it oldest first.
  node_chains_[node].push_back(NodeVersion{txid, ts, std::move(key), false, earlier_life_in});
  bump();
}

void VersionChainStore::append_node_deletion(uint64_t node, uint64_t txid, uint64_t ts) {
  node_chains_[node].push_back(NodeVersion{txid, ts, std::nullopt, true});
  bump();
}

void VersionChainStore::append_edge_version(const EdgeKey& e, bool added, uint64_t txid, uint64_t ts,
                                            uint64_t earlier_life_in) {
  // Only a newly created chain is indexed, so each edge appears once under each end; prune_edge
  // unindexes it when the chain is removed.
  auto [it, fresh] = edge_chains_.try_emplace(e);
  if (fresh) {
    edges_out_[e.src].insert(e);
    edges_in_[e.dst].insert(e);
  }
  // Only an added version keeps earlier_life_in; a removal always records kNoEarlierLife.
  it->second.push_back(EdgeVersion{txid, ts, added, added ? earlier_life_in : kNoEarlierLife});
  bump();
}

namespace {

// Makes a new version the head of the chain `id` names in `heads`, linked to
// the old head: one hash probe for both the lookup and the update.
template <class Map, class Arena, class V>
void push_head(Map& heads, uint32_t id, Arena& arena, V value, uint64_t txid, uint64_t ts) {
  // A new chain starts with kNoSlot as its head, so its first version links to nothing.
  auto [it, fresh] = heads.try_emplace(id, kNoSlot);
  it->second = arena.push(it->second, std::move(value), txid, ts);
}

}  // namespace

void VersionChainStore::append_node_prop_version(uint64_t node, uint32_t propkey, SharedValue value, uint64_t txid,
                                                 uint64_t ts) {
  // node_prop_heads_[node] creates the node's map on first use, and the new arena slot becomes the
  // head for propkey.
  push_head(node_prop_heads_[node], propkey, node_props_, std::move(value), txid, ts);
  bump();
}

void VersionChainStore::append_edge_prop_version(const EdgeKey& e, uint32_t propkey, SharedValue value, uint64_t txid,
                                                 uint64_t ts) {
  push_head(edge_prop_heads_[e], propkey, edge_props_, std::move(value), txid, ts);
  bump();
}

void VersionChainStore::append_node_label_version(uint64_t node, uint32_t label, uint8_t state, uint64_t txid,
                                                  uint64_t ts) {
  push_head(node_label_heads_[node], label, node_labels_, state, txid, ts);
  bump();
}

// ---- presence and whole chains ----

bool VersionChainStore::has_node_prop_chain(uint64_t node, uint32_t propkey) const {
  return head_of<SharedValue>(group_of(node_prop_heads_, node), propkey).has_value();
}

bool VersionChainStore::has_edge_prop_chain(const EdgeKey& e, uint32_t propkey) const {
  return head_of<SharedValue>(group_of(edge_prop_heads_, e), propkey).has_value();
}

bool VersionChainStore::has_node_label_chain(uint64_t node, uint32_t label) const {
  return head_of<uint8_t>(group_of(node_label_heads_, node), label).has_value();
}

const std::vector<NodeVersion>* VersionChainStore::node_chain(uint64_t node) const {
  auto it = node_chains_.find(node);
  return it == node_chains_.end() ? nullptr : &it->second;
}

const std::vector<EdgeVersion>* VersionChainStore::edge_chain(const EdgeKey& e) const {
  auto it = edge_chains_.find(e);
  return it == edge_chains_.end() ? nullptr : &it->second;
}

std::optional<std::vector<PropVersion>> VersionChainStore::node_prop_version(uint64_t node, uint32_t propkey) const {
  auto head = head_of<SharedValue>(group_of(node_prop_heads_, node), propkey);
  if (!head) return std::nullopt;
  return copy_props(node_props_, *head);
}

std::optional<std::vector<PropVersion>> VersionChainStore::edge_prop_version(const EdgeKey& e, uint32_t propkey) const {
  auto head = head_of<SharedValue>(group_of(edge_prop_heads_, e), propkey);
  if (!head) return std::nullopt;
  return copy_props(edge_props_, *head);
}

std::optional<std::vector<LabelVersion>> VersionChainStore::node_label_version(uint64_t node, uint32_t label) const {
  auto head = head_of<uint8_t>(group_of(node_label_heads_, node), label);
  if (!head) return std::nullopt;
  std::vector<LabelVersion> out;
  const auto& a = node_labels_;
  for (uint32_t s = *head; s != kNoSlot; s = a.prev[s]) out.push_back({a.values[s], a.txids[s], a.commit_ts[s]});
  return out;
}

// ---- indexes ----

std::vector<uint32_t> VersionChainStore::node_prop_keys(uint64_t node) const {
  return sorted_subs(group_of(node_prop_heads_, node));
}

std::vector<uint32_t> VersionChainStore::edge_prop_keys(const EdgeKey& e) const {
  return sorted_subs(group_of(edge_prop_heads_, e));
}

std::vector<uint32_t> VersionChainStore::node_label_ids(uint64_t node) const {
  return sorted_subs(group_of(node_label_heads_, node));
}

std::vector<EdgeKey> VersionChainStore::edge_chains_from(uint64_t src) const {
  auto it = edges_out_.find(src);
  if (it == edges_out_.end()) return {};
  // The result is a copy of the set, so it stays usable after later appends or pruning change the
  // index.
  return {it->second.begin(), it->second.end()};
}

std::vector<EdgeKey> VersionChainStore::edge_chains_to(uint64_t dst) const {
  auto it = edges_in_.find(dst);
  if (it == edges_in_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// ---- visibility ----

ChainVerdict VersionChainStore::node_state(uint64_t node, const MvccReader& r) const {
  return linked_verdict<NodeVersion>(node_chain(node), r, [](const NodeVersion& v) { return !v.deleted; });
}

ChainVerdict VersionChainStore::edge_state(const EdgeKey& e, const MvccReader& r) const {
  return linked_verdict<EdgeVersion>(edge_chain(e), r, [](const EdgeVersion& v) { return v.added; });
}

std::optional<SharedValue> VersionChainStore::visible_node_prop(uint64_t node, uint32_t propkey,
                                                                const MvccReader& r) const {
  auto head = head_of<SharedValue>(group_of(node_prop_heads_, node), propkey);
  if (!head) return std::nullopt;
  auto slot = first_visible(node_props_, *head, r);
  if (!slot) return std::nullopt;
  // A missing chain and a chain with no version visible to the reader both give nullopt.
  return node_props_.values[*slot];
}

std::optional<SharedValue> VersionChainStore::visible_edge_prop(const EdgeKey& e, uint32_t propkey,
                                                                const MvccReader& r) const {
  auto head = head_of<SharedValue>(group_of(edge_prop_heads_, e), propkey);
  if (!head) return std::nullopt;
  auto slot = first_visible(edge_props_, *head, r);
  if (!slot) return std::nullopt;
  return edge_props_.values[*slot];
}

std::optional<bool> VersionChainStore::visible_node_label(uint64_t node, uint32_t label, const MvccReader& r) const {
  auto head = head_of<uint8_t>(group_of(node_label_heads_, node), label);
  if (!head) return std::nullopt;
  auto slot = first_visible(node_labels_, *head, r);
  if (!slot) return std::nullopt;
  // Any stored state other than kLabelAdded reads as false.
  return node_labels_.values[*slot] == kLabelAdded;
}

std::vector<std::pair<uint32_t, SharedValue>> VersionChainStore::visible_node_props(uint64_t node,
                                                                                    const MvccReader& r) const {
  std::vector<std::pair<uint32_t, SharedValue>> out;
  const SlotMap* heads = group_of(node_prop_heads_, node);
  for (uint32_t key : sorted_subs(heads)) {
    // heads->at cannot miss, since every key came from heads. A null heads yields no keys, so it
    // is never dereferenced. Keys with no visible version are left out.
    if (auto slot = first_visible(node_props_, heads->at(key), r)) out.emplace_back(key, node_props_.values[*slot]);
  }
  return out;
}

std::vector<std::pair<uint32_t, SharedValue>> VersionChainStore::visible_edge_props(const EdgeKey& e,
                                                                                    const MvccReader& r) const {
  std::vector<std::pair<uint32_t, SharedValue>> out;
  const SlotMap* heads = group_of(edge_prop_heads_, e);
  for (uint32_t key : sorted_subs(heads)) {
    if (auto slot = first_visible(edge_props_, heads->at(key), r)) out.emplace_back(key, edge_props_.values[*slot]);
  }
  return out;
}

std::vector<std::pair<uint32_t, bool>> VersionChainStore::visible_node_labels(uint64_t node,
                                                                              const MvccReader& r) const {
  std::vector<std::pair<uint32_t, bool>> out;
  const SlotMap* heads = group_of(node_label_heads_, node);
  for (uint32_t label : sorted_subs(heads)) {
    if (auto slot = first_visible(node_labels_, heads->at(label), r)) {
      out.emplace_back(label, node_labels_.values[*slot] == kLabelAdded);
    }
  }
  return out;
}

VersionCounts VersionChainStore::counts() const {
  VersionCounts c;
  c.node_chains = node_chains_.size();
  // Existence chains are counted by length, and arena chains by their live slots.
  for (const auto& [id, chain] : node_chains_) c.node_versions += chain.size();
  c.edge_chains = edge_chains_.size();
  for (const auto& [e, chain] : edge_chains_) c.edge_versions += chain.size();
  c.node_prop_versions = node_props_.live;
  c.edge_prop_versions = edge_props_.live;
  c.node_label_versions = node_labels_.live;
  return c;
}

// ---- collection ----

std::vector<uint64_t> VersionChainStore::nodes_with_chains() const {
  std::unordered_set<uint64_t> ids;
  // The set merges an item that has chains of several kinds into one entry; the result follows the
  // set's order.
  ids.reserve(node_chains_.size() + node_prop_heads_.size() + node_label_heads_.size());
  for (const auto& [id, chain] : node_chains_) ids.insert(id);
  for (const auto& [id, heads] : node_prop_heads_) ids.insert(id);
  for (const auto& [id, heads] : node_label_heads_) ids.insert(id);
  return {ids.begin(), ids.end()};
}

std::vector<EdgeKey> VersionChainStore::edges_with_chains() const {
  std::unordered_set<EdgeKey, EdgeKeyHash> keys;
  keys.reserve(edge_chains_.size() + edge_prop_heads_.size());
  for (const auto& [e, chain] : edge_chains_) keys.insert(e);
  for (const auto& [e, heads] : edge_prop_heads_) keys.insert(e);
  return {keys.begin(), keys.end()};
}

template <typename Version>
static uint64_t prune_linked(std::vector<Version>& chain, const PruneRule& rule, bool& remove_chain) {
  std::vector<Stamp> stamps;
  stamps.reserve(chain.size());
  // Reverses the oldest-first vector, so stamp i matches chain[size - 1 - i].
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) stamps.push_back({it->txid, it->commit_ts});
  // A max_depth of 0 or 1 becomes depth 1, and existence chains always apply the depth rule;
  // prune_slots instead switches the rule off for max_depth 0.
  size_t depth = rule.max_depth >= 2 ? static_cast<size_t>(rule.max_depth) : 1;
  ChainPlan plan = plan_chain(stamps, rule, true, depth);
  if (plan.remove_all) {
    remove_chain = true;
    // A removed chain counts as one, whatever its length.
    return 1;
  }
  std::vector<Version> kept;
  kept.reserve(chain.size());
  // Walking i downward rebuilds the vector oldest first, and kept versions are moved into it.
  for (size_t i = stamps.size(); i-- > 0;) {  // oldest first again
    if (plan.keep[i]) kept.push_back(std::move(chain[chain.size() - 1 - i]));
  }
  chain = std::move(kept);
  return plan.first_phase_dropped;
}

template <typename V>
uint64_t VersionChainStore::prune_slots(VersionArena<V>& arena, SlotMap& heads, const PruneRule& rule,
                                        bool depth_rule) {
  uint64_t counted = 0;
  for (auto it = heads.begin(); it != heads.end();) {
    std::vector<Stamp> stamps = arena_stamps(arena, it->second);
    // Here depth is max_depth as given. Callers pass depth_rule false when max_depth is 0, so the
    // rule never runs with depth 0.
    ChainPlan plan = plan_chain(stamps, rule, depth_rule, static_cast<size_t>(rule.max_depth));
    std::vector<uint32_t> slots;
    // slots[i] is the slot of stamps[i]; both lists run newest first.
    for (uint32_t s = it->second; s != kNoSlot; s = arena.prev[s]) slots.push_back(s);
    if (plan.remove_all) {
      for (uint32_t s : slots) arena.release(s);
      // A removed arena chain counts every slot it held, unlike prune_linked.
      counted += slots.size();
      it = heads.erase(it);
      continue;
    }
    // Relinks the survivors: each kept slot's prev points at the next kept older slot, and the
    // oldest kept slot ends the chain. Slot 0 is always kept once remove_all is false, because the
    // first phase drops only from index 2 on and the depth rule keeps the first depth ≥ 1
    // versions. The head stored in the map therefore stays valid.
    uint32_t newer = kNoSlot;
    for (size_t i = 0; i < slots.size(); ++i) {
      if (!plan.keep[i]) {
        arena.release(slots[i]);
        continue;
      }
      if (newer != kNoSlot) arena.prev[newer] = slots[i];
      newer = slots[i];
    }
    if (newer != kNoSlot) arena.prev[newer] = kNoSlot;
    counted += plan.first_phase_dropped;
    ++it;
  }
  return counted;
}

uint64_t VersionChainStore::prune_node(uint64_t node, const PruneRule& rule) {
  uint64_t counted = 0;
  if (auto it = node_chains_.find(node); it != node_chains_.end()) {
    bool remove_chain = false;
    counted += prune_linked(it->second, rule, remove_chain);
    if (remove_chain) node_chains_.erase(it);
  }
  if (auto it = node_prop_heads_.find(node); it != node_prop_heads_.end()) {
    counted += prune_slots(node_props_, it->second, rule, rule.max_depth != 0);
    // A node left with no property chain loses its map entry, so nodes_with_chains no longer lists
    // it for properties.
    if (it->second.empty()) node_prop_heads_.erase(it);
  }
  if (auto it = node_label_heads_.find(node); it != node_label_heads_.end()) {
    counted += prune_slots(node_labels_, it->second, rule, rule.max_depth != 0);
    if (it->second.empty()) node_label_heads_.erase(it);
  }
  return counted;
}

uint64_t VersionChainStore::prune_edge(const EdgeKey& e, const PruneRule& rule) {
  uint64_t counted = 0;
  if (auto it = edge_chains_.find(e); it != edge_chains_.end()) {
    bool remove_chain = false;
    counted += prune_linked(it->second, rule, remove_chain);
    if (remove_chain) {
      edge_chains_.erase(it);
      // A removed existence chain also leaves edges_out_ and edges_in_. An edge with only property
      // chains was never indexed.
      unindex_edge(e);
    }
  }
  if (auto it = edge_prop_heads_.find(e); it != edge_prop_heads_.end()) {
    counted += prune_slots(edge_props_, it->second, rule, rule.max_depth != 0);
    if (it->second.empty()) edge_prop_heads_.erase(it);
  }
  return counted;
}

void VersionChainStore::unindex_edge(const EdgeKey& e) {
  auto drop = [&e](EdgeSetIndex& index, uint64_t node) {
    auto it = index.find(node);
    if (it == index.end()) return;
    it->second.erase(e);
    // Empty sets are erased, so edge_chains_from and edge_chains_to find no entry for a node
    // without chains.
    if (it->second.empty()) index.erase(it);
  };
  drop(edges_out_, e.src);
  drop(edges_in_, e.dst);
}

}  // namespace morvid
