// Adjacency for the searches that expand many nodes in one view (traversals,
// shortest paths, multi-step walks). The per-call work of out_edges_into /
// in_edges_into (finding the snapshot's arrays, asking every delta map about
// the node) is done once per search here. When no delta layer touches the
// edges of a direction (no deleted nodes, no added or deleted edges of that
// direction, no transaction changes of that kind, MVCC off) the lists come
// straight from the snapshot's arrays; otherwise from the merged reads. The
// lists are the same either way.
#pragma once

#include <cstdint>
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

  // Whether the lists of a direction are read straight from the snapshot.
  bool direct(TraversalDirection dir) const { return dir == TraversalDirection::In ? direct_in_ : direct_out_; }

 private:
  struct Arrays {
    SectionBytes offsets, others, types;
    uint64_t usable = 0;  // edge positions every per-edge array covers
  };

  void direct_into(uint64_t n, const Arrays& a, std::vector<AdjEntry>& out) const;

  const GraphView& view_;
  bool direct_out_ = false;
  bool direct_in_ = false;
  SectionBytes ids_, id_map_;
  bool search_ids_ = false;  // the id map is compressed: phys from the reader's search
  Arrays out_, in_;
};

}  // namespace morvid
