// Folding a committing transaction's delta into the shared delta, by the
// rules of the layers stated once for the commit and the log replay: each
// node the transaction touched gets one new entry, its record combined with
// the shared delta's newest entry for it (core/delta/node_combine.h), and
// the edges added at the nodes it deleted go. Its edge writes are then
// settled against the shared delta and the snapshot as they stand now, and
// each edge whose property changes it touched, or whose changes its node and
// edge deletions removed, gets its combined changes
// (core/delta/edge_prop_combine.h). The new entries are sealed into runs.
#pragma once

#include <cstdint>

#include "absl/container/inlined_vector.h"
#include "core/delta/shared_delta.h"
#include "core/delta/tx_delta.h"

namespace morvid {

// What a merge did to the nodes, for a caller that keeps counts of them
// (core/view/live_counts.h): each node whose entry became, or stopped
// being, created or deleted, with its node_state bits before and after;
// and the number of nodes taken over as new without being combined (a
// transaction's column of nodes that nothing in the shared delta named).
struct NodeStateChange {
  uint64_t id = 0;
  uint8_t before = 0;
  uint8_t after = 0;
};
struct MergedNodes {
  // A commit's few held without an allocation.
  absl::InlinedVector<NodeStateChange, 8> changed;
  uint64_t taken_new = 0;
};

// Consumes `tx`. Order: names; nodes; deleted edges; added edges; edge
// property changes (those of an edge that is not visible afterwards go: a
// concurrent commit deleted it). The caller holds the delta lock for
// writing; `in_snapshot` is called under it. `merged`, when given, is told
// what the merge did to the nodes.
void merge_tx_delta(SharedDelta& shared, TxDelta&& tx, const EdgeInBase& in_snapshot,
                    MergedNodes* merged = nullptr);
// The same, leaving `tx` empty with the room of its tables kept, for a
// caller that merges one transaction after another through one delta (the
// log replay): a small transaction then allocates nothing for them. The
// combined node entries, the settled edge writes and the combined edge
// property changes stay open in `shared` (its own reads see them over the
// runs; a large transaction's new nodes and edge additions are sealed at
// once): the caller seals them (SharedDelta::seal_edges, seal_nodes,
// seal_edge_props) once per batch of transactions, and before the shared
// delta is read by anyone else.
void merge_tx_delta_reusing(SharedDelta& shared, TxDelta& tx, const EdgeInBase& in_snapshot);

}  // namespace morvid
