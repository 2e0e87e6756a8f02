#include "api/neighbor_reader.h"

#include <algorithm>

namespace morvid {
namespace {

// Whether a delta layer leaves the edges as the layers beneath hold them.
template <class Delta>
bool leaves_edges(const Delta* d) {
  if (!d) return true;
  return !d->any_deleted() && !d->has_edges();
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
  if (!leaves_edges(v.shared)) {
    added_runs_ = v.shared->sealed_edges();
    return;
  }
  direct_out_ = direct_in_ = v.snapshot != nullptr;
  if (!v.snapshot) return;
  const SnapshotReader& s = *v.snapshot;
  ids_ = section_or_empty(s, section::kNodeIds);
  search_ids_ = s.searches_node_ids();
  if (!search_ids_) id_map_ = section_or_empty(s, section::kNodeIdMap);
  out_.offsets = section_or_empty(s, section::kOutOffsets);
  out_.others = section_or_empty(s, section::kOutDsts);
  out_.types = section_or_empty(s, section::kOutTypes);
  out_.usable = std::min(out_.others.size(), out_.types.size()) / 4;
  // Without the in-edge sections (flag 0x01) the snapshot lists no in-edges:
  // empty arrays give exactly that.
  if (s.has_flag(snapshot_flag::kInEdges)) {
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
    return in_edges_into(view_, n, out);
  }
  if (direct_out_) return direct_into(n, out_, out);
  out_edges_into(view_, n, out);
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
