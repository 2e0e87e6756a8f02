// The snapshot of the live graph: the current snapshot with the shared delta
// laid over it, the name dictionaries and the vector stores, streamed into
// the snapshot writer in id order. Nothing of the graph is copied whole: the
// writer pulls one node, or the out-edges of one node, at a time.
//
// What is collected, and what is left out so that the writer never refuses
// the input (a checkpoint that failed for good would leave the log to fill):
//  - every snapshot node not deleted in the delta, with the delta's label and
//    property changes applied, and every created node with only what the
//    delta gives it; a node deleted and created again is the new node only;
//  - every snapshot edge whose endpoints are live and which the delta does not
//    delete, with the delta's property changes, and every edge the delta
//    adds; an edge is collected once, even if the delta re-adds an edge the
//    snapshot holds (its properties are the merged ones);
//  - no edge with an endpoint that does not exist or was deleted.
// Vector values under a key that has a vector store travel in the store's
// sections, not among the node's properties; a store's vector of a node the
// graph does not hold is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/db/db_state.h"
#include "core/snapshot/writer.h"
#include "util/error.h"

namespace morvid {

// The snapshot of the live graph with `meta`'s compression and generation
// (its names and vector-store sections are filled here). Every lazy vector
// store is loaded first (they stay loaded). Takes the delta (read), each
// dictionary in turn, the snapshot (read) and the vector stores (write);
// the delta and the snapshot are held while the writer pulls the graph and
// let go before it lays out and compresses the sections. Its bytes go to
// `target` as they are made. Fails when a vector store cannot be loaded or
// saved, when the writer refuses, or when the target fails.
//
// Runs of stored nodes the delta does not touch, and the stored out-edges of
// runs of nodes it writes no edge of, are handed to the writer as blocks of
// slots, and the delta's created nodes as blocks read from its sealed runs;
// `in_blocks` false hands every node and every node's edges over one
// by one instead (the same sections: tests compare the two).
//
// `changes`, when given, is collected in place of the shared delta, which
// then holds no change of the graph (names only): the changes of a bulk
// transaction that were never logged (folding_checkpoint.h).
//
// The nodes, then the edges, are pulled in ranges of (source) ids on
// several threads; `node_splits` and `edge_splits`, when given, are the ids
// the ranges start at after the first (for tests: none is one range), in
// place of those the writer picks.
Result<StreamedSnapshot> build_live_snapshot(DbState& db, SnapshotMeta meta, const SnapshotTarget& target,
                                             bool in_blocks = true, const SharedDelta* changes = nullptr,
                                             std::optional<std::vector<uint64_t>> node_splits = std::nullopt,
                                             std::optional<std::vector<uint64_t>> edge_splits = std::nullopt);

}  // namespace morvid
