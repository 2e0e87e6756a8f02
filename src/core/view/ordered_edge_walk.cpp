/*
 * Yields the visible edges ascending by (source, edge type, destination). Over a sound snapshot it
 * holds one EdgeWalk per stage and, on each call, returns the least of their current heads. Over a
 * damaged snapshot it sorts the whole listing once and reads it by position. seek_past repositions
 * either form.
 */
#include "core/view/ordered_edge_walk.h"

#include <algorithm>
#include <tuple>

#include "core/view/listing_index.h"

namespace morvid {

bool edge_before(const EdgeTriple& a, const EdgeTriple& b) {
  return std::tie(a.src, a.etype, a.dst) < std::tie(b.src, b.etype, b.dst);
}

OrderedEdgeWalk::OrderedEdgeWalk(const GraphView& v) {
  const std::shared_ptr<const SnapshotFacts> facts = snapshot_facts(v);
  // With either the ids or the edges unsound, the stages' order cannot be relied on, so the merge
  // is given up for one full sort.
  if (!facts->ids_sound || !facts->edges_sound) {
    sorted_ = list_edges(v);
    std::sort(sorted_.begin(), sorted_.end(), edge_before);
    return;
  }
  const std::shared_ptr<const SharedOrder> order = shared_order(v);
  // Reserved whole: a walk is not moved once made.
  stages_.reserve(EdgeWalk::kStageCount);
  for (int s = 0; s < EdgeWalk::kStageCount; ++s) stages_.emplace_back(v, order, static_cast<EdgeWalk::Stage>(s));
}

void OrderedEdgeWalk::seek_past(const EdgeTriple& e) {
  if (stages_.empty()) {
    pos_ = static_cast<size_t>(std::upper_bound(sorted_.begin(), sorted_.end(), e, edge_before) - sorted_.begin());
    return;
  }
  for (EdgeWalk& w : stages_) w.seek_past(e);
  // The heads were read before the seek; clearing primed_ makes the next call refetch every stage
  // from its new position.
  primed_ = false;
}

std::optional<EdgeTriple> OrderedEdgeWalk::next() {
  if (stages_.empty()) {
    if (pos_ >= sorted_.size()) return std::nullopt;
    return sorted_[pos_++];
  }
  if (!primed_) {
    for (size_t s = 0; s < stages_.size(); ++s) heads_[s] = stages_[s].next();
    primed_ = true;
  }
  std::optional<size_t> least;
  for (size_t s = 0; s < stages_.size(); ++s) {
    // The comparison is strict, so among equal heads the lowest stage index wins and only that
    // stage advances.
    if (heads_[s] && (!least || edge_before(*heads_[s], *heads_[*least]))) least = s;
  }
  if (!least) return std::nullopt;
  const EdgeTriple e = *heads_[*least];
  // Only the stage just taken from is refilled, so each stage is read once per edge it yields.
  heads_[*least] = stages_[*least].next();
  return e;
}

}  // namespace morvid
