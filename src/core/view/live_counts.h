// The counting of what the committed layers show a reader without a
// transaction (core/delta/live_counts.h): kept through each merge of a
// transaction into the shared delta by looking, before and after it, at the
// nodes and edges the transaction created or deleted, and counted anew from
// the layers where no merge kept them (the log replay's).
//
// It rests on what the merge guarantees of the shared delta: an edge it
// holds as added is never also visible in the snapshot, nor at a node dead
// in the delta; an edge it holds as deleted is the snapshot's; and a node's
// deletion, like an edge's, stays marked until a checkpoint. So the visible
// edges are the snapshot's, less those hidden here, plus the added ones
// (DeltaReads::added_edge_count), and only the transaction's deletions can
// hide more of the snapshot's.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/delta/live_counts.h"
#include "core/delta/shared_delta.h"
#include "core/delta/tx_delta.h"
#include "core/snapshot/reader.h"

namespace morvid {

// Keeps shared.live through the merge of one transaction's delta: made just
// before the merge (it reads the layers as they stand), finished just after
// it. The caller holds the delta lock (write) and the snapshot lock (read)
// throughout.
class LiveCountMerge {
 public:
  LiveCountMerge(const SnapshotReader* snapshot, const SharedDelta& shared, const TxDelta& tx);
  void finish(SharedDelta& shared) const;

 private:
  struct Node {
    uint64_t id;
    bool in_snapshot;
  };
  // The nodes the transaction created or deleted, and what they counted
  // for before it.
  std::vector<Node> nodes_;
  uint64_t created_before_ = 0;
  uint64_t deleted_before_ = 0;
  // Created nodes that neither layer named: each counts as created after.
  uint64_t new_nodes_ = 0;
  // Snapshot edges visible before that the transaction's deletions may
  // hide, no two alike.
  std::vector<EdgeKey> exposed_;
};

// The counts from the layers as they stand: a walk over the delta's node
// entries and deleted edges, and the snapshot's edges at its deleted nodes.
LiveCounts count_live(const SnapshotReader* snapshot, const SharedDelta& shared);

// The edges a reader without a transaction sees, from the kept counts and
// the snapshot's edge count (of a snapshot whose adjacency arrays are sound:
// core/view/listing_index.h).
uint64_t live_edge_count(uint64_t snapshot_edges, const SharedDelta& shared);

}  // namespace morvid
