// The sealed edge property changes of a shared delta as a small stack of
// immutable runs sorted by (src, etype, dst). An entry says all the delta
// holds of one edge's properties: its changes, or nothing (a tombstone: an
// older run's entry no longer counts). A newer run's entry replaces an
// older one's for the same edge whole, so what the delta holds of an edge is
// the newest entry naming it; a point read looks through the runs newest
// first and stops at the first entry.
//
// A run finds a source's entries by where its stretch starts (the edge
// runs' start index: by id while the ids are dense, by a search of the
// distinct sources otherwise), so a point read searches one short stretch.
// A node's deletion takes the property changes of every edge at it, so a
// run also keeps its entries' positions ordered by destination, with the
// same kind of start index. A filter of its edges lets a point read skip
// most runs that do not hold the edge.
//
// Pushing a run merges the two newest while the older is at most twice the
// size of the newer, as the node runs do; a merge into the bottom run drops
// its tombstones, and takes the order by destination from the two runs'
// own, linearly. A run never changes once pushed: a reader may hold the
// stack as it stands (hold()) while the writer pushes and merges. A merge
// moves the entries' changes out of a run only while the stack is its one
// holder, and copies them otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <tuple>
#include <vector>

#include "core/delta/edge_filter.h"
#include "core/delta/edge_runs.h"
#include "core/delta/prop_map.h"
#include "core/edge_key.h"

namespace morvid {

inline bool edge_key_less(const EdgeKey& a, const EdgeKey& b) {
  return std::tie(a.src, a.etype, a.dst) < std::tie(b.src, b.etype, b.dst);
}

struct EdgePropEntry {
  EdgeKey edge;
  bool live = false;  // false: a tombstone
  PropMap props;
};

class EdgePropRun {
 public:
  // `entries` sorted by edge, no two alike.
  explicit EdgePropRun(std::vector<EdgePropEntry> entries);
  // The newer run's entries over the older's; a tombstone goes when `bottom`.
  // Moves the changes out of a run given as `own_*` (no one else holds it),
  // copies the other's.
  EdgePropRun(const EdgePropRun& older, const EdgePropRun& newer, bool bottom, EdgePropRun* own_older,
              EdgePropRun* own_newer);

  size_t size() const { return entries_.size(); }
  const std::vector<EdgePropEntry>& entries() const { return entries_; }
  const EdgePropEntry* find(const EdgeKey& e) const { return find(e, edge_hash(e.src, e.etype, e.dst)); }
  // The same with the edge's filter hash (edge_hash), which a lookup over
  // several runs works out once: most runs answer from their filter alone.
  const EdgePropEntry* find(const EdgeKey& e, uint64_t hash) const {
    if (filter_.empty()) return nullptr;
    const uint64_t bits = filter_bits(hash);
    if ((filter_[filter_word(hash, filter_.size())] & bits) != bits) return nullptr;
    return search(e);
  }
  // Visits this run's entries of the edges at `node` (out of it, then into
  // it; a loop once), tombstones included, as fn(entry).
  template <typename Fn>
  void for_each_at(uint64_t node, Fn&& fn) const;

 private:
  // The entry for e, searched in its source's stretch.
  const EdgePropEntry* search(const EdgeKey& e) const;
  // The start index by source and the filter, from entries_.
  void index_sources();
  // The order by destination of entries_ as they stand, sorted afresh.
  void order_destinations();
  // The order by destination from the two runs merged into this one:
  // `older_at` and `newer_at` give each of their positions' place here
  // (kGone for an entry left out).
  void merge_destinations(const EdgePropRun& older, const EdgePropRun& newer, const std::vector<uint32_t>& older_at,
                          const std::vector<uint32_t>& newer_at);

  std::vector<EdgePropEntry> entries_;
  StartIndex by_src_;
  // The positions of entries_ ordered by (destination, position), and where
  // each destination's stretch of them starts.
  std::vector<uint32_t> dst_order_;
  StartIndex by_dst_;
  std::vector<uint64_t> filter_;  // of the entries' edges (core/delta/edge_filter.h)
};

using EdgePropRunPtr = std::shared_ptr<const EdgePropRun>;
using EdgePropRunStack = std::vector<EdgePropRunPtr>;

// The newest entry for the edge in `runs` (oldest first), a tombstone
// included; null if no run names it.
const EdgePropEntry* find_newest_edge_props(std::span<const EdgePropRunPtr> runs, const EdgeKey& e);

// Visits the newest entry of every edge in `runs`, ascending, tombstones left
// out, as fn(entry).
template <typename Fn>
void for_each_newest_edge_props(std::span<const EdgePropRunPtr> runs, Fn&& fn) {
  std::vector<size_t> at(runs.size(), 0);
  while (true) {
    const EdgePropEntry* next = nullptr;
    for (size_t r = runs.size(); r-- > 0;) {
      const auto& entries = runs[r]->entries();
      if (at[r] < entries.size() && (!next || edge_key_less(entries[at[r]].edge, next->edge))) next = &entries[at[r]];
    }
    if (!next) return;
    for (size_t r = 0; r < runs.size(); ++r) {
      const auto& entries = runs[r]->entries();
      if (at[r] < entries.size() && entries[at[r]].edge == next->edge) ++at[r];
    }
    if (next->live) fn(*next);
  }
}

class EdgePropRuns {
 public:
  bool empty() const { return runs_.empty(); }
  size_t run_count() const { return runs_.size(); }
  const EdgePropEntry* find(const EdgeKey& e) const { return find_newest_edge_props(runs_, e); }
  // `entries` sorted by edge, no two alike: the newest run.
  void push(std::vector<EdgePropEntry> entries);
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for_each_newest_edge_props(runs_, std::forward<Fn>(fn));
  }
  // Visits every run's entries of the edges at `node`, newest or not, as
  // fn(entry).
  template <typename Fn>
  void for_each_at(uint64_t node, Fn&& fn) const {
    for (const EdgePropRunPtr& run : runs_) run->for_each_at(node, fn);
  }
  std::span<const EdgePropRunPtr> runs() const { return runs_; }
  // The stack as it stands, for a reader to hold.
  EdgePropRunStack hold() const { return runs_; }
  void clear() { runs_.clear(); }

 private:
  EdgePropRunStack runs_;  // oldest first
};

template <typename Fn>
void EdgePropRun::for_each_at(uint64_t node, Fn&& fn) const {
  const auto [out_begin, out_end] = by_src_.at(node);
  for (uint32_t i = out_begin; i < out_end; ++i) fn(entries_[i]);
  const auto [in_begin, in_end] = by_dst_.at(node);
  for (uint32_t j = in_begin; j < in_end; ++j) {
    const EdgePropEntry& entry = entries_[dst_order_[j]];
    if (entry.edge.src != node) fn(entry);
  }
}

}  // namespace morvid
