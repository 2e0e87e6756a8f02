// Adjacency for the searches that expand many nodes in one view (traversals,
// shortest paths, multi-step walks). The per-call work of out_edges_into /
// in_edges_into (finding the snapshot's arrays, asking every delta map about
// the node) is done once per search here. When no delta layer touches the
// edges of a direction (no deleted nodes, no added or deleted edges of that
// direction, no transaction changes of that kind, MVCC off, every snapshot
// slot a node) the lists come straight from the snapshot's arrays.
// Otherwise they come from the view's merged reads, the one copy of the rule
// that lays the deltas over the snapshot (core/view/graph_view.h); a search
// only asks the processor ahead of time for what those reads will take of
// the shared delta's sealed runs. The lists are the same every way.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "api/adjacency.h"
#include "core/snapshot/section_bytes.h"
#include "core/view/graph_view.h"

namespace morvid {

class NeighborReader {
 public:
  // Borrows the view: must not outlive it.
  explicit NeighborReader(const GraphView& v);

  // The visible edges of n in one direction (Out or In) as (edge type, the
  // node at the other end), ascending and without repeats; `out` is cleared
  // first. Equal to out_edges_into / in_edges_into.
  void edges_into(uint64_t n, TraversalDirection dir, std::vector<AdjEntry>& out) const;

  // Asks the processor to fetch what edges_into(n, dir) reads of the shared
  // delta's runs first: where n's stretches start, or (`stretch`) the
  // stretches (a hint only; nothing when the runs do not hold every edge).
  void prefetch_added(uint64_t n, TraversalDirection dir, bool stretch) const {
    if (added_runs_) added_runs_->prefetch_at(n, dir != TraversalDirection::In, stretch);
  }

  // Whether the lists of a direction are read straight from the snapshot.
  bool direct(TraversalDirection dir) const { return dir == TraversalDirection::In ? direct_in_ : direct_out_; }

  // The pieces of a direct list, for searches that work on the snapshot's
  // dense node positions (phys) and look up an id only when they need it.
  // The phys whose list a direct read of n walks: absent when the id map has
  // none for n or the id array disagrees with it.
  std::optional<uint32_t> phys_of(uint64_t n) const;
  // The nodes the id array holds, and the id at a phys below that count.
  uint64_t node_count() const { return ids_.size() / 8; }
  uint64_t id_at(uint32_t phys) const { return load_le<uint64_t>(ids_.data() + 8 * uint64_t{phys}); }
  // The stored list of a phys in a direct direction: positions [begin, end)
  // of the other ends' phys (u32) and the edge types (u32), in stored order.
  // An other end at or past node_count() has no id and is no neighbour.
  struct Run {
    const uint8_t* others = nullptr;
    const uint8_t* types = nullptr;
    uint64_t begin = 0;
    uint64_t end = 0;
  };
  Run run_of(uint32_t phys, TraversalDirection dir) const {
    return run_in(phys, dir == TraversalDirection::In ? in_ : out_);
  }
  // Asks the processor to fetch where run_of(phys, dir) starts (a hint only).
  void prefetch_run(uint32_t phys, TraversalDirection dir) const {
    const Arrays& a = dir == TraversalDirection::In ? in_ : out_;
    if (uint64_t{phys} * 4 < a.offsets.size()) __builtin_prefetch(a.offsets.data() + 4 * uint64_t{phys});
  }

 private:
  struct Arrays {
    SectionBytes offsets, others, types;
    uint64_t usable = 0;  // edge positions every per-edge array covers
  };

  Run run_in(uint32_t phys, const Arrays& a) const;
  void direct_into(uint64_t n, const Arrays& a, std::vector<AdjEntry>& out) const;

  const GraphView& view_;
  bool direct_out_ = false;
  bool direct_in_ = false;
  // The shared delta's runs when they hold its every edge (for prefetching).
  const EdgeRuns* added_runs_ = nullptr;
  SectionBytes ids_, id_map_;
  bool search_ids_ = false;  // the id map is compressed: phys from the reader's search
  Arrays out_, in_;
};

}  // namespace morvid
