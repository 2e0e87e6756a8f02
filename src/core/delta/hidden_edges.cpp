#include "core/delta/hidden_edges.h"

#include <array>
#include <optional>

#include "core/snapshot/format.h"
#include "core/snapshot/reader.h"

namespace morvid {

bool adjacency_at_hand(const SnapshotReader& snapshot) {
  static constexpr std::array<uint32_t, 7> kRead = {section::kNodeIds,  section::kOutOffsets, section::kOutDsts,
                                                    section::kOutTypes, section::kInOffsets,  section::kInSrcs,
                                                    section::kInTypes};
  for (uint32_t id : kRead) {
    if (!snapshot.section_at_hand(id)) return false;
  }
  return true;
}

uint64_t HiddenEdges::note_edge(const EdgeKey& e, uint32_t src_slot, uint32_t dst_slot) {
  if (walked(src_slot) || walked(dst_slot)) return 0;
  return deleted_.insert(e).second ? 1 : 0;
}

uint64_t HiddenEdges::walk(const SnapshotReader& snapshot, size_t newest, uint64_t budget, bool now) {
  if (unwalked_.empty() || (!now && !adjacency_at_hand(snapshot))) return 0;
  uint64_t hidden = 0, looked = 0;
  for (size_t done = 0; !unwalked_.empty() && (done < newest || looked < budget); ++done) {
    const uint32_t slot = unwalked_.back();
    unwalked_.pop_back();
    hidden += walk_node(snapshot, slot, looked);
  }
  if (unwalked_.empty()) std::vector<uint32_t>().swap(unwalked_);
  return hidden;
}

uint64_t HiddenEdges::walk_node(const SnapshotReader& snapshot, uint32_t slot, uint64_t& looked) {
  if (slot >= slots_ || walked(slot)) return 0;
  // The deleted edges are asked by id only while there are any.
  const bool by_key = !deleted_.empty();
  const auto id_of = [&](uint32_t s) { return snapshot.node_id(s).value_or(0); };
  const uint64_t id = by_key ? id_of(slot) : 0;
  uint64_t hidden = 0;
  SnapshotEdgeIter outs = snapshot.out_edges(slot);
  while (const auto e = outs.next()) {
    ++looked;
    if (walked(e->dst)) continue;
    if (by_key && deleted_.contains(EdgeKey{id, e->etype, e->dst == slot ? id : id_of(e->dst)})) continue;
    ++hidden;
  }
  SnapshotInEdgeIter ins = snapshot.in_edges(slot);
  while (const auto e = ins.next()) {
    ++looked;
    // A self-loop was counted among the out-edges.
    if (e->src == slot || walked(e->src)) continue;
    if (by_key && deleted_.contains(EdgeKey{id_of(e->src), e->etype, id})) continue;
    ++hidden;
  }
  walked_[slot / 64] |= uint64_t{1} << (slot % 64);
  return hidden;
}

}  // namespace morvid
