// The visible edges ascending by (source, edge type, destination), whatever
// layer holds each: the order of edge pages. A page resumes after the
// cursor's edge by value, so a checkpoint that moves edges from the deltas
// into the snapshot, or a deletion seen only by others, moves nothing in
// this order, and an edge deleted since the last page still marks a place.
//
// Each layer of the listing is already in this order over a sound snapshot
// (EdgeWalk::Stage), so the walk merges the four and seeks each one; over a
// damaged snapshot it sorts the whole listing instead.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/view/edge_reads.h"
#include "core/view/graph_view.h"

namespace morvid {

class OrderedEdgeWalk {
 public:
  explicit OrderedEdgeWalk(const GraphView& v);
  // Continues after every edge at or below `e` (listed or not).
  void seek_past(const EdgeTriple& e);
  std::optional<EdgeTriple> next();

 private:
  std::vector<EdgeWalk> stages_;  // one per layer; empty when sorted
  std::array<std::optional<EdgeTriple>, EdgeWalk::kStageCount> heads_;
  bool primed_ = false;
  std::vector<EdgeTriple> sorted_;  // the whole listing, over a damaged snapshot
  size_t pos_ = 0;
};

// Whether a precedes b in (source, edge type, destination) order.
bool edge_before(const EdgeTriple& a, const EdgeTriple& b);

}  // namespace morvid
