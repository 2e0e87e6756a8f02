// The counting of what the committed layers show a reader without a
// transaction (core/delta/live_counts.h): kept through each merge of a
// transaction into the shared delta from what the merge did to the nodes
// the transaction created or deleted and to the edges it deleted, and
// counted anew from the layers where no merge kept them (the log replay's).
//
// It rests on what the merge guarantees of the shared delta: an edge it
// holds as added is never also visible in the snapshot, nor at a node dead
// in the delta; an edge it holds as deleted is the snapshot's; and a node's
// deletion, like an edge's, stays marked until a checkpoint. So the visible
// edges are the snapshot's, less those hidden here, plus the added ones
// (DeltaReads::added_edge_count), and only the transaction's deletions can
// hide more of the snapshot's: which of them are hidden first is for
// core/delta/hidden_edges.h to tell.
//
// A commit never decompresses the snapshot's adjacency to count: a deleted
// node's edges are counted by the first merge that finds the adjacency at
// hand, a budget of edges at a time. Statistics that find some waiting
// count the edges of the delta they hold anew (count_live) and hand the
// counts to the commits, which keep them from there.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/delta/live_counts.h"
#include "core/delta/merge.h"
#include "core/delta/shared_delta.h"
#include "core/delta/tx_delta.h"
#include "core/snapshot/reader.h"

namespace morvid {

// The edges a merge may look at to count the edges of nodes deleted by
// earlier merges, beyond its own deleted nodes' (well under a millisecond's
// work).
inline constexpr uint64_t kWalkBudget = uint64_t{1} << 16;

// Keeps shared.live through the merge of one transaction's delta: made
// just before the merge, which tells it what it did to the nodes
// (merge_tx_delta's `merged`: nodes()), and finished just after it. The
// caller holds the delta lock (write) and the snapshot lock (read)
// throughout.
class LiveCountMerge {
 public:
  LiveCountMerge(const SnapshotReader* snapshot, const TxDelta& tx);
  MergedNodes* nodes() { return &merged_; }
  // `walk_budget`: see kWalkBudget.
  void finish(SharedDelta& shared, uint64_t walk_budget = kWalkBudget) const;

 private:
  const SnapshotReader* snapshot_;
  MergedNodes merged_;
  // The edges the transaction deleted, over a snapshot with edges.
  std::vector<EdgeKey> deleted_edges_;
};

// The counts from the layers as they stand, every deleted node's edges
// counted (the snapshot's adjacency read as needed): into shared.live. For
// the log replay, and for a copy of a held delta (SharedDelta::share).
void count_live(const SnapshotReader* snapshot, SharedDelta& shared);

// The edges a reader without a transaction sees, from the kept counts and
// the snapshot's edge count (of a snapshot whose adjacency arrays are sound:
// core/view/listing_index.h); absent while a deleted node's edges wait to be
// counted.
std::optional<uint64_t> live_edge_count(uint64_t snapshot_edges, const SharedDelta& shared);

}  // namespace morvid
