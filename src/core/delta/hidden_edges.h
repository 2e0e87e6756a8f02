// Which of the snapshot's edges a shared delta's count of hidden edges
// (LiveCounts::snapshot_edges_hidden) holds, so that each deletion adds only
// the edges it hides first. An edge of the snapshot is hidden once either
// end is deleted or the edge itself is, and stays so until a checkpoint
// empties the delta: the hidden edges are the union of the edges at the
// deleted nodes and the deleted edges, counted here one deletion at a time.
//
// A deleted edge is counted at once: whether either end's edges were counted
// already is a bit per snapshot slot. A deleted node's edges are counted by
// walking its adjacency in the snapshot, each edge whose other end's edges
// were not counted yet and that was not counted as deleted itself (a
// self-loop once). That walk reads the snapshot's adjacency sections, which
// a compressed snapshot decompresses whole on their first read: a node waits
// in `unwalked` until another read has paid for them (a traversal, the
// check of statistics), and the count falls short by its edges meanwhile.
// The union does not depend on the order the deletions are counted in.
// Statistics that find nodes waiting count the hidden edges of the delta
// they hold anew and hand them to the commits (core/view/live_counts.h).
//
// Made at a merge's first deletion and shared by the copies of its delta
// (SharedDelta::share); only merges read or change it, under the delta lock
// (write). It belongs to one snapshot's contents: a checkpoint empties the
// delta and drops it (a vacuum moves the snapshot unchanged).
#pragma once

#include <cstdint>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "core/edge_key.h"

namespace morvid {

class SnapshotReader;

class HiddenEdges {
 public:
  // For a snapshot of `slots` node slots.
  explicit HiddenEdges(uint64_t slots) : walked_((slots + 63) / 64, 0), slots_(slots) {}

  // A node of the snapshot (by slot) deleted now: its edges count once
  // walked.
  void note_node(uint32_t slot) { unwalked_.push_back(slot); }
  // An edge of the snapshot deleted now, with the slots of its ends: 1 when
  // it is hidden only from now on, else 0.
  uint64_t note_edge(const EdgeKey& e, uint32_t src_slot, uint32_t dst_slot);
  // Walks the noted nodes, the `newest` noted last first, then older ones
  // while fewer than `budget` edges were looked at; none when the
  // snapshot's adjacency sections are not at hand, unless `now`. Returns the
  // edges that are hidden only from now on.
  uint64_t walk(const SnapshotReader& snapshot, size_t newest, uint64_t budget, bool now);
  // The noted nodes not walked yet.
  uint64_t unwalked() const { return unwalked_.size(); }

 private:
  bool walked(uint32_t slot) const { return slot < slots_ && (walked_[slot / 64] >> (slot % 64) & 1) != 0; }
  struct Adjacency;  // the snapshot's arrays a walk reads
  uint64_t walk_node(const Adjacency& adjacency, uint32_t slot, uint64_t& looked);

  // A bit per snapshot slot: the node's edges are counted.
  std::vector<uint64_t> walked_;
  uint64_t slots_ = 0;
  // The deleted edges counted as such (ends not walked when they were).
  absl::flat_hash_set<EdgeKey, EdgeKeyHash> deleted_;
  std::vector<uint32_t> unwalked_;
};

// Whether the snapshot's sections that walking a node's edges reads are at
// hand (SnapshotReader::section_at_hand).
bool adjacency_at_hand(const SnapshotReader& snapshot);

}  // namespace morvid
