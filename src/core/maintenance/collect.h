// Gathering the live graph for a new snapshot: the current snapshot with the
// shared delta laid over it, the name dictionaries and the vector stores,
// copied into a SnapshotInput so that the writer runs without any lock.
//
// What is collected, and what is left out so that the writer never refuses
// the input (a checkpoint that failed for good would leave the log to fill):
//  - every snapshot node not deleted in the delta, with the delta's label and
//    property changes applied, and every created node with only what the
//    delta gives it; a node deleted and created again is the new node only;
//  - every snapshot edge whose endpoints are live and which the delta does not
//    delete, with the delta's property changes, then every edge the delta
//    adds; an edge is collected once, even if the delta re-adds an edge the
//    snapshot holds (its properties are the merged ones);
//  - no edge with an endpoint that does not exist or was deleted.
// Vector values under a key that has a vector store travel in the store's
// sections, not among the node's properties.
#pragma once

#include "core/db/db_state.h"
#include "core/snapshot/input.h"
#include "util/error.h"

namespace morvid {

// Fills nodes, edges, the three name maps and the vector-store sections;
// `compression` and `generation` are left for the caller. Every lazy vector
// store is loaded first (they stay loaded). Takes the delta (read), each
// dictionary in turn, the snapshot (read) and the vector stores (write).
// Fails only when a vector store cannot be loaded or saved.
Result<SnapshotInput> collect_snapshot_input(DbState& db);

}  // namespace morvid
