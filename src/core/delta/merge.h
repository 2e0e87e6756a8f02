// Folding a committing transaction's delta into the shared delta. Each node
// the transaction touched gets one new entry, its record combined with the
// shared delta's newest entry for it (core/delta/node_combine.h), and the
// commit's entries are pushed as a new run; the edges added at the nodes it
// deleted, and the property changes of edges there, go. Its edge writes are
// then settled against the shared delta and the snapshot as they stand now,
// exactly as the log replay settles them, and its edge property changes laid
// over the shared delta's.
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
// settled edge writes and the edge property changes stay unsealed in
// `shared` (its own reads see them, as they see sealed ones; a large
// transaction's edge additions are sealed at once, with what is open): the
// caller seals them (DeltaState::seal_edges, seal_edge_props) once per batch
// of transactions, and before the shared delta is read by anyone else.
void merge_tx_delta_reusing(DeltaState& shared, DeltaState& tx, const EdgeInBase& in_snapshot);

}  // namespace morvid
