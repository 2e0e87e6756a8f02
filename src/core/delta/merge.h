// Folding a committing transaction's delta into the shared delta. The
// transaction's changes are replayed through the DeltaState operations, so
// every cancellation rule applies between the two deltas as within one, and
// its edge writes are settled against the shared delta and the snapshot as
// they stand now, exactly as the log replay settles them.
// Where nothing in the shared delta could change the outcome, records move
// over whole instead (all of them when the shared delta holds nothing but
// names; a node's created record when the shared delta has none for it),
// leaving the shared delta as the replay would. The transaction's settled
// edge writes, node records and edge property changes are sealed into runs of the shared delta (the
// log replay seals many transactions' changes at once).
#pragma once

#include "core/delta/delta_state.h"

namespace morvid {

// Consumes `tx`. Order: names; deleted nodes; created nodes with their keys,
// labels and properties; label and property changes of other nodes; deleted
// edges; added edges; edge property changes (those of an edge that is not
// visible afterwards go: a concurrent commit deleted it). Deletions come
// before creations so that a node the transaction deleted and created again
// arrives as a fresh node. The caller holds the delta lock for writing;
// `in_snapshot` is called under it.
void merge_tx_delta(DeltaState& shared, DeltaState&& tx, const EdgeInBase& in_snapshot);
// The same, leaving `tx` empty with the room of its tables kept, for a
// caller that merges one transaction after another through one delta (the
// log replay): a small transaction then allocates nothing for them. The
// node records, the settled edge writes and the edge property changes stay
// unsealed in `shared` (its own reads see them, as they see sealed ones; a
// large transaction's edge additions are sealed at once, with what is
// open): the caller seals them (DeltaState::seal_edges, seal_nodes,
// seal_edge_props) once per batch of transactions, and before the shared
// delta is read by anyone else.
void merge_tx_delta_reusing(DeltaState& shared, DeltaState& tx, const EdgeInBase& in_snapshot);

}  // namespace morvid
