// What the chain of a node or an edge adds, for one reader, to the shared
// delta and the snapshot beneath it. Those always hold the newest committed
// state, and every chain ends in that state (a commit records versions
// whenever the item has a chain), so a chain only matters to a reader who
// sees an older version of it:
//   None     no chain, or the reader sees the chain's newest version: the
//            layers beneath say the same, re-creations included;
//   Present  the reader sees an older version that lives (an edge: added);
//   Absent   the reader sees no version, or an older deletion.
// Caller: the version-store lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/edge_key.h"
#include "core/mvcc/version_chain.h"

namespace morvid {

ChainVerdict node_gate(const VersionChainStore& store, uint64_t node, const MvccReader& r);
ChainVerdict edge_gate(const VersionChainStore& store, const EdgeKey& e, const MvccReader& r);

// Whether the older version a reader sees (the gate says Present) is a later
// life than the record of the item in the snapshot of `generation`: the
// reader must not take anything of that record.
bool node_gate_reborn(const VersionChainStore& store, uint64_t node, const MvccReader& r, uint64_t generation);
bool edge_gate_reborn(const VersionChainStore& store, const EdgeKey& e, const MvccReader& r, uint64_t generation);

// The key of the older node version a reader sees (node_gate Present): the
// key the node had then; none for a node without a key or another verdict.
std::optional<std::string> gate_node_key(const VersionChainStore& store, uint64_t node, const MvccReader& r);

}  // namespace morvid
