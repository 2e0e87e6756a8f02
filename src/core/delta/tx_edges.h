// A transaction's edge writes as made, before the commit settles them against
// the shared delta (core/delta/merge.h). A flat column holds one entry per
// edge the transaction wrote, in the order of its first write, with what the
// transaction holds of it now: added, deleted, both (deleted, then added again:
// a fresh edge over the old one), or nothing any more (an addition cancelled
// by a later deletion of the edge or of an endpoint). An open-addressing index
// finds an edge's entry, so a write or a point read costs one probe and no
// allocation of its own.
//
// The first edges a transaction adds as a batch (a load) are sorted into the
// empty column instead, each once, and the index is built only when a read
// or another write needs it: a load that is never read back is handed over
// in order at commit, with no index at all.
//
// The reads by node (edges_at, and a node deletion dropping the additions at
// it) order the column lazily: the entries not yet ordered are sorted into a
// level of positions by (src, etype, dst) and by (dst, etype, src) on the next
// such read, and the two newest levels merge while the older is at most twice
// the newer, so writes and reads interleaved cost about log2 merges per entry
// and a load that is never read by node is never ordered. The levels are built
// inside const reads: a transaction's edges are read and written by one thread
// at a time (its owner, or the commit that consumes them).
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/delta/edge_runs.h"
#include "core/edge_key.h"
#include "util/position_index.h"

namespace morvid {

class TxEdges {
 public:
  // What this transaction holds of the edge: edge_state bits, 0 for nothing.
  uint8_t state(const EdgeKey& e) const;
  // Sets what it holds of the edge; returns what it held before. An edge not
  // written before and given nothing gets no entry.
  uint8_t set(const EdgeKey& e, uint8_t state);
  // Adds `bits` (nonzero) to what it holds of the edge, in one probe;
  // returns what it held before.
  uint8_t add_bits(const EdgeKey& e, uint8_t bits);
  // Into a column that holds nothing (entries whose writes were cancelled are
  // dropped): adds the edges, sorted by (src, etype, dst) and each once;
  // returns how many.
  size_t load_added(std::span<const EdgeKey> edges);
  size_t load_added(std::vector<EdgeKey>&& edges);  // sorted where it is
  // Takes the addition off every edge at node n, outgoing and incoming;
  // returns how many it took.
  uint64_t drop_added_at(uint64_t n);
  // Room for `more` edges not written before.
  void reserve(size_t more);
  // Starts loading what a write of the edge probes first (see
  // PositionIndex::prefetch).
  void prefetch(const EdgeKey& e) const { index_.prefetch(EdgeKeyHash{}(e)); }

  // The number of edges held as `kind` (edge_state::kAdded or kDeleted).
  uint64_t count(uint8_t kind) const { return kind == edge_state::kAdded ? added_ : deleted_; }
  // Whether it holds any addition or deletion.
  bool holds_any() const { return added_ != 0 || deleted_ != 0; }
  // The edges at node n held as `kind`, outgoing (`out`) or incoming, as
  // (etype, other end) ascending, appended to `into`.
  void edges_at(uint64_t n, bool out, uint8_t kind, std::vector<std::pair<uint32_t, uint64_t>>& into) const;
  // Visits every edge held as `kind` as fn(src, etype, dst), in the order of
  // their first writes.
  template <typename Fn>
  void for_each(uint8_t kind, Fn&& fn) const;
  // The edges held as `kind`, ascending by (src, etype, dst).
  std::vector<EdgeKey> sorted(uint8_t kind) const;
  // sorted(kAdded), then clear(): a loaded column holding additions only is
  // handed over as it is.
  std::vector<EdgeKey> take_added_sorted();

  // Holds nothing, and frees its memory (the room of a few edges excepted).
  void clear();

 private:
  struct Level {
    std::vector<uint32_t> by_src, by_dst;  // positions in the column
  };
  // Enters the positions past indexed_ into the index.
  void index_all() const {
    if (indexed_ < keys_.size()) index_rest();
  }
  void index_rest() const;
  void order_all() const;
  template <typename Fn>
  void for_each_position_at(uint64_t n, bool out, Fn&& fn) const;
  // The position of the edge, entered with nothing held when new.
  uint32_t enter(const EdgeKey& e);
  void recount(uint8_t was, uint8_t now);

  std::vector<EdgeKey> keys_;    // the column: one entry per edge written
  std::vector<uint8_t> states_;  // what is held of keys_[i]
  // Finds an edge's position in the column, for the first indexed_ of them
  // (the rest were loaded and are entered on first need, inside const reads
  // as the levels are built).
  mutable PositionIndex index_;
  mutable size_t indexed_ = 0;
  bool ascending_ = true;  // the column is ascending by (src, etype, dst)
  uint64_t added_ = 0, deleted_ = 0;
  // The column's first `ordered_` positions, in levels (oldest first).
  mutable std::vector<Level> levels_;
  mutable size_t ordered_ = 0;
};

template <typename Fn>
void TxEdges::for_each(uint8_t kind, Fn&& fn) const {
  if (count(kind) == 0) return;
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (states_[i] & kind) fn(keys_[i].src, keys_[i].etype, keys_[i].dst);
  }
}

// Sorts edges by (src, etype, dst): by source in radix passes, then each
// source's few edges by comparison.
void sort_edges(std::vector<EdgeKey>& edges);

}  // namespace morvid
