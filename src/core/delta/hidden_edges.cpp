/*
 * Counts the snapshot edges newly hidden by deletions, reading the adjacency sections as
 * little-endian arrays. note_edge counts a deleted edge at once unless an end was already walked,
 * and records it. walk pops queued slots newest first, and walk_node counts each edge whose other
 * end is unwalked and which was not recorded as deleted. Together the walked bits and the deleted
 * set count each edge at most once.
 */
#include "core/delta/hidden_edges.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/snapshot/format.h"
#include "core/snapshot/reader.h"
#include "core/snapshot/section_bytes.h"
#include "util/binary.h"

namespace morvid {

bool adjacency_at_hand(const SnapshotReader& snapshot) {
  // Every section Adjacency views; one not at hand makes the check false.
  static constexpr std::array<uint32_t, 7> kRead = {section::kNodeIds,  section::kOutOffsets, section::kOutDsts,
                                                    section::kOutTypes, section::kInOffsets,  section::kInSrcs,
                                                    section::kInTypes};
  for (uint32_t id : kRead) {
    if (!snapshot.section_at_hand(id)) return false;
  }
  return true;
}

uint64_t HiddenEdges::note_edge(const EdgeKey& e, uint32_t src_slot, uint32_t dst_slot) {
  // A walk of either end already counted this edge.
  if (walked(src_slot) || walked(dst_slot)) return 0;
  // A repeated deletion of the same edge fails to insert and adds 0.
  return deleted_.insert(e).second ? 1 : 0;
}

// The stored arrays a walk reads, each bounded by its section.
struct HiddenEdges::Adjacency {
  ByteSpan ids, out_offsets, out_dsts, out_types, in_offsets, in_srcs, in_types;

  explicit Adjacency(const SnapshotReader& s)
      : ids(view(s, section::kNodeIds)),
        out_offsets(view(s, section::kOutOffsets)),
        out_dsts(view(s, section::kOutDsts)),
        out_types(view(s, section::kOutTypes)),
        in_offsets(view(s, section::kInOffsets)),
        in_srcs(view(s, section::kInSrcs)),
        in_types(view(s, section::kInTypes)) {}

  // An unviewable section becomes an empty span, so lookups yield id 0 and empty ranges.
  static ByteSpan view(const SnapshotReader& s, uint32_t id) { return s.section_view(id).value_or(ByteSpan()); }
  uint64_t id_of(uint32_t slot) const { return slot < ids.size() / 8 ? load_le<uint64_t>(ids.data() + 8 * slot) : 0; }
  // The positions of a slot's edges in `offsets`, within both arrays beside.
  static std::pair<uint64_t, uint64_t> range(ByteSpan offsets, uint32_t slot, ByteSpan ends, ByteSpan types) {
    const auto r = range_at(offsets, slot);
    if (!r) return {0, 0};
    // Offsets [10, 20) with 15 entries beside give {10, 15}; with only 5 entries, the max keeps
    // {10, 10}, which is empty.
    const uint64_t end = std::min<uint64_t>({r->second, ends.size() / 4, types.size() / 4});
    return {r->first, std::max<uint64_t>(r->first, end)};
  }
};

namespace {

uint32_t u32(ByteSpan s, uint64_t i) { return load_le<uint32_t>(s.data() + 4 * i); }

}  // namespace

uint64_t HiddenEdges::walk(const SnapshotReader& snapshot, size_t newest, uint64_t budget, bool now) {
  if (unwalked_.empty() || (!now && !adjacency_at_hand(snapshot))) return 0;
  const Adjacency adjacency(snapshot);
  uint64_t hidden = 0, looked = 0;
  // The first `newest` pops ignore the budget; later ones stop once `looked` reaches `budget`.
  for (size_t done = 0; !unwalked_.empty() && (done < newest || looked < budget); ++done) {
    const uint32_t slot = unwalked_.back();
    unwalked_.pop_back();
    hidden += walk_node(adjacency, slot, looked);
  }
  // The room a long wait took goes with it.
  if (unwalked_.empty() && unwalked_.capacity() > 4096) std::vector<uint32_t>().swap(unwalked_);
  return hidden;
}

uint64_t HiddenEdges::walk_node(const Adjacency& a, uint32_t slot, uint64_t& looked) {
  // A repeated or out-of-range slot counts nothing.
  if (slot >= slots_ || walked(slot)) return 0;
  // The deleted edges are asked by id only while there are any.
  const bool by_key = !deleted_.empty();
  const uint64_t id = by_key ? a.id_of(slot) : 0;
  uint64_t hidden = 0;
  const auto [out_from, out_to] = Adjacency::range(a.out_offsets, slot, a.out_dsts, a.out_types);
  for (uint64_t i = out_from; i < out_to; ++i) {
    const uint32_t dst = u32(a.out_dsts, i);
    // That end's walk already counted this edge.
    if (walked(dst)) continue;
    if (by_key && deleted_.contains(EdgeKey{id, u32(a.out_types, i), dst == slot ? id : a.id_of(dst)})) continue;
    ++hidden;
  }
  const auto [in_from, in_to] = Adjacency::range(a.in_offsets, slot, a.in_srcs, a.in_types);
  for (uint64_t i = in_from; i < in_to; ++i) {
    const uint32_t src = u32(a.in_srcs, i);
    // A self-loop was counted among the out-edges.
    if (src == slot || walked(src)) continue;
    if (by_key && deleted_.contains(EdgeKey{a.id_of(src), u32(a.in_types, i), id})) continue;
    ++hidden;
  }
  // Skipped edges count toward the budget too.
  looked += (out_to - out_from) + (in_to - in_from);
  walked_[slot / 64] |= uint64_t{1} << (slot % 64);
  return hidden;
}

}  // namespace morvid
