#include "api/neighbor_reader.h"

#include <algorithm>

namespace morvid {
namespace {

// Whether a delta layer leaves the edges as the layers beneath hold them.
bool leaves_edges(const DeltaState* d) {
  if (!d) return true;
  return !d->any_deleted() && !d->has_edges();
}

// Whether a delta layer changes the edges beneath only by adding edges
// between nodes it does not hide: it deletes no node and no edge.
bool only_adds_edges(const DeltaState* d) {
  if (!d) return true;
  return !d->any_deleted() && d->deleted_edge_count == 0;
}

SectionBytes section_or_empty(const SnapshotReader& s, uint32_t id) {
  return s.section_data(id).value_or(SectionBytes{});
}

}  // namespace

NeighborReader::NeighborReader(const GraphView& v) : view_(v) {
  if (v.mvcc || !leaves_edges(v.tx)) return;
  // A snapshot with slots that hold no node (only a damaged file) is read
  // through the merged reads, which skip such neighbours.
  if (v.snapshot && !v.snapshot->node_slots_sound()) return;
  if (leaves_edges(v.shared)) {
    direct_out_ = direct_in_ = v.snapshot != nullptr;
  } else {
    with_additions_ = only_adds_edges(v.shared);
    if (with_additions_) added_runs_ = v.shared->sealed_edges();
  }
  if (!v.snapshot || (!direct_out_ && !with_additions_)) return;
  const SnapshotReader& s = *v.snapshot;
  ids_ = section_or_empty(s, section::kNodeIds);
  search_ids_ = s.searches_node_ids();
  if (!search_ids_) id_map_ = section_or_empty(s, section::kNodeIdMap);
  if (direct_out_ || with_additions_) {
    out_.offsets = section_or_empty(s, section::kOutOffsets);
    out_.others = section_or_empty(s, section::kOutDsts);
    out_.types = section_or_empty(s, section::kOutTypes);
    out_.usable = std::min(out_.others.size(), out_.types.size()) / 4;
  }
  // Without the in-edge sections (flag 0x01) the snapshot lists no in-edges:
  // empty arrays give exactly that.
  if ((direct_in_ || with_additions_) && s.has_flag(snapshot_flag::kInEdges)) {
    in_.offsets = section_or_empty(s, section::kInOffsets);
    in_.others = section_or_empty(s, section::kInSrcs);
    in_.types = section_or_empty(s, section::kInTypes);
    // The snapshot's in-edge walk also stops where the edge-index array ends.
    const uint64_t indexes = section_or_empty(s, section::kInEdgeIndexes).size();
    in_.usable = std::min({in_.others.size(), in_.types.size(), indexes}) / 4;
  }
}

void NeighborReader::edges_into(uint64_t n, TraversalDirection dir, std::vector<AdjEntry>& out) const {
  if (dir == TraversalDirection::In) {
    if (direct_in_) return direct_into(n, in_, out);
    if (with_additions_) return with_additions_into(n, false, out);
    return in_edges_into(view_, n, out);
  }
  if (direct_out_) return direct_into(n, out_, out);
  if (with_additions_) return with_additions_into(n, true, out);
  out_edges_into(view_, n, out);
}

// With no deletion anywhere every edge a layer holds is seen, so the list is
// the ascending union of the snapshot's list and the shared delta's
// additions, each edge once (as the merged read lists it).
void NeighborReader::with_additions_into(uint64_t n, bool out_dir, std::vector<AdjEntry>& out) const {
  if (view_.snapshot) {
    direct_into(n, out_dir ? out_ : in_, out);
  } else {
    out.clear();
  }
  added_.clear();
  if (const EdgeRuns* runs = added_runs_) {
    // Straight from the runs, and into the list itself when the snapshot
    // lists nothing at n.
    std::vector<std::pair<uint32_t, uint64_t>>& into = added_;
    if (out.empty()) {
      runs->for_each_at(n, out_dir, [&out](uint32_t etype, uint64_t other, uint8_t state) {
        if (state & edge_state::kAdded) out.push_back(AdjEntry{etype, other});
      });
      return;
    }
    runs->for_each_at(n, out_dir, [&into](uint32_t etype, uint64_t other, uint8_t state) {
      if (state & edge_state::kAdded) into.emplace_back(etype, other);
    });
  } else {
    view_.shared->edges_at(n, out_dir, edge_state::kAdded, added_);
  }
  if (added_.empty()) return;
  if (out.empty()) {
    out.reserve(added_.size());
    for (const auto& [etype, other] : added_) out.push_back(AdjEntry{etype, other});
    return;
  }
  merged_.clear();
  merged_.reserve(out.size() + added_.size());
  size_t i = 0, j = 0;
  while (i < out.size() || j < added_.size()) {
    AdjEntry next;
    if (j == added_.size() || (i < out.size() && out[i] < AdjEntry{added_[j].first, added_[j].second})) {
      next = out[i++];
    } else {
      next = AdjEntry{added_[j].first, added_[j].second};
      ++j;
    }
    if (merged_.empty() || merged_.back() != next) merged_.push_back(next);
  }
  out.swap(merged_);
}

std::optional<uint32_t> NeighborReader::phys_of(uint64_t n) const {
  std::optional<int32_t> phys;
  if (!search_ids_) {
    phys = element_at<int32_t>(id_map_.bytes, n);
  } else if (const auto found = view_.snapshot->phys_of_node(n)) {
    phys = static_cast<int32_t>(*found);
  }
  if (!phys || *phys < 0 || u64_at(ids_.bytes, static_cast<uint32_t>(*phys)) != n) return std::nullopt;
  return static_cast<uint32_t>(*phys);
}

NeighborReader::Run NeighborReader::run_in(uint32_t phys, const Arrays& a) const {
  const auto range = range_at(a.offsets.bytes, phys);
  if (!range) return {};
  const uint64_t begin = range->first;
  const uint64_t end = std::min<uint64_t>(range->second, a.usable);
  if (begin >= end) return {};
  return Run{a.others.data(), a.types.data(), begin, end};
}

// The snapshot run of n alone, read the way the merged read does: the node's
// physical index only when the id map and the id array agree, the range cut
// where a per-edge array ends, a neighbour without an id skipped, and a run
// that is not strictly ascending (only from a damaged file) sorted.
void NeighborReader::direct_into(uint64_t n, const Arrays& a, std::vector<AdjEntry>& out) const {
  out.clear();
  const std::optional<uint32_t> phys = phys_of(n);
  if (!phys) return;
  const Run run = run_in(*phys, a);
  if (run.begin >= run.end) return;
  out.reserve(run.end - run.begin);
  const uint64_t id_count = node_count();
  bool sorted = true;
  for (uint64_t i = run.begin; i < run.end; ++i) {
    const uint32_t other = load_le<uint32_t>(run.others + 4 * i);
    if (other >= id_count) continue;
    const AdjEntry e{load_le<uint32_t>(run.types + 4 * i), id_at(other)};
    if (!out.empty() && !(out.back() < e)) sorted = false;
    out.push_back(e);
  }
  if (!sorted) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
}

}  // namespace morvid
