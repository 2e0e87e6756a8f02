/*
 * Turns a node's or edge's existence chain into a verdict for one reader. Each function finds the
 * newest version that version_visible admits, scanning the oldest-first vector from its back, and
 * compares that version's position with the chain's end. Only a visible version that is not the
 * newest yields Present or Absent from its own flag. The _reborn checks and gate_node_key reuse
 * the same lookup.
 */
#include "core/mvcc/reader_gates.h"

#include <vector>

namespace morvid {
namespace {

// The reader's version in an oldest-first chain: its index, or none when no
// version is visible.
template <typename V>
std::optional<size_t> visible_index(const std::vector<V>& chain, const MvccReader& r) {
  // Counting down from size() stops the loop after index 0 without wrapping, and an empty chain
  // never enters it.
  for (size_t i = chain.size(); i-- > 0;) {
    if (version_visible(chain[i].txid, chain[i].commit_ts, r)) return i;
  }
  return std::nullopt;
}

// Whether the reader's version (if older than the newest and live) names the
// snapshot of `generation` as holding an earlier life.
template <typename V>
bool older_version_reborn(const std::vector<V>* chain, const MvccReader& r, uint64_t generation) {
  if (chain == nullptr || generation == kNoEarlierLife) return false;
  auto i = visible_index(*chain, r);
  // Example: with three versions and the reader seeing index 1, 1 + 1 < 3 holds, so the answer
  // rests on that version's earlier_life_in.
  return i && *i + 1 < chain->size() && (*chain)[*i].earlier_life_in == generation;
}

}  // namespace

ChainVerdict node_gate(const VersionChainStore& store, uint64_t node, const MvccReader& r) {
  const std::vector<NodeVersion>* chain = store.node_chain(node);
  if (chain == nullptr || chain->empty()) return ChainVerdict::None;
  auto i = visible_index(*chain, r);
  if (!i) return ChainVerdict::Absent;
  if (*i + 1 == chain->size()) return ChainVerdict::None;
  return (*chain)[*i].deleted ? ChainVerdict::Absent : ChainVerdict::Present;
}

ChainVerdict edge_gate(const VersionChainStore& store, const EdgeKey& e, const MvccReader& r) {
  const std::vector<EdgeVersion>* chain = store.edge_chain(e);
  if (chain == nullptr || chain->empty()) return ChainVerdict::None;
  auto i = visible_index(*chain, r);
  if (!i) return ChainVerdict::Absent;
  if (*i + 1 == chain->size()) return ChainVerdict::None;
  return (*chain)[*i].added ? ChainVerdict::Present : ChainVerdict::Absent;
}

bool node_gate_reborn(const VersionChainStore& store, uint64_t node, const MvccReader& r, uint64_t generation) {
  return older_version_reborn(store.node_chain(node), r, generation);
}

bool edge_gate_reborn(const VersionChainStore& store, const EdgeKey& e, const MvccReader& r, uint64_t generation) {
  return older_version_reborn(store.edge_chain(e), r, generation);
}

std::optional<std::string> gate_node_key(const VersionChainStore& store, uint64_t node, const MvccReader& r) {
  const std::vector<NodeVersion>* chain = store.node_chain(node);
  if (chain == nullptr) return std::nullopt;
  auto i = visible_index(*chain, r);
  // Unlike node_gate, this does not check whether the visible version is the newest, so it also
  // returns a key where node_gate would say None.
  if (!i || (*chain)[*i].deleted) return std::nullopt;
  return (*chain)[*i].key;
}

}  // namespace morvid
