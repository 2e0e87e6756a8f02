// What the committed layers show a reader without a transaction, kept by a
// shared delta as its changes to the counts of the snapshot beneath it, so
// that statistics read them without a walk: nodes = the snapshot's nodes +
// nodes_created - nodes_deleted; edges = the snapshot's edges + the delta's
// added edges - snapshot_edges_hidden, once no deleted node waits to have
// its edges counted. Kept through each merge and counted anew after the log
// replay (core/view/live_counts.h); a checkpoint starts them from nothing
// with the delta.
#pragma once

#include <cstdint>
#include <memory>

namespace morvid {

class HiddenEdges;

struct LiveCounts {
  // Live nodes the snapshot does not count: created here, over no node of
  // the snapshot or over one deleted here.
  uint64_t nodes_created = 0;
  // Nodes of the snapshot deleted here (a deletion of an id that holds no
  // node of the snapshot counts nothing).
  uint64_t nodes_deleted = 0;
  // Edges of the snapshot hidden here (deleted, or at a node deleted here),
  // of those counted so far: all of them while nodes_uncounted is 0.
  uint64_t snapshot_edges_hidden = 0;
  // Nodes of the snapshot deleted here whose edges are not counted yet
  // (core/delta/hidden_edges.h).
  uint64_t nodes_uncounted = 0;
  // Which hidden edges are counted: the merges' own (see HiddenEdges),
  // never read through a delta a reader holds. Null until a merge needs it.
  std::shared_ptr<HiddenEdges> hidden;
};

}  // namespace morvid
