// The pull of the edges: the out-edge columns grouped by source phys, each
// group by (edge type, destination phys), from edges handed over one by one,
// in runs without properties, or as stored rows copied as they are.
#include <algorithm>
#include <cstring>
#include <functional>

#include "core/snapshot/builder.h"
#include "core/snapshot/reader.h"
#include "core/snapshot/section_size.h"
#include "util/checksum.h"
#include "util/limits.h"

namespace morvid {

int32_t SnapshotBuilder::phys_of(uint64_t id) const {
  if (id > max_node_id_) return -1;
  // Ids without a gap (a load's, most graphs'): the phys is the id's
  // distance from the first, read from no table.
  if (ids_without_gaps_) return id >= first_id_ ? static_cast<int32_t>(id - first_id_) : -1;
  if (!dense_phys_.empty()) return dense_phys_[id];
  const auto it = std::lower_bound(ids_->begin(), ids_->end(), id);
  return it != ids_->end() && *it == id ? static_cast<int32_t>(it - ids_->begin()) : -1;
}

Status SnapshotBuilder::pull_edges(const SnapshotSource& source) {
  if (stored_) {
    // Without stored edge property keys no stored edge has properties: the
    // offsets of their rows (all equal) are never read.
    std::vector<uint32_t> read(kStoredEdgeSectionsRead.begin(), kStoredEdgeSectionsRead.end());
    if (stored_->section_entry(section::kEdgePropKeys).length == 0) std::erase(read, section::kEdgePropOffsets);
    stored_->decompress_ahead(read);
  }
  // Sized once for the edges expected (those of the stored snapshot and
  // those the source adds; no more than a snapshot holds), rather than grown
  // copy by copy, or reserved twice over.
  reserve_edges(source.added_edges_hint);
  // As for the nodes' arrays (pull_nodes).
  std::unique_ptr<Beside> populate;
  if (stored_) {
    populate = populate_beside({room(out_dsts_), room(out_types_), room(edge_props_.keys), room(edge_props_.values)});
  }
  const std::vector<uint64_t>& ids = *ids_;
  ids_without_gaps_ = !ids.empty() && ids.back() - ids.front() == ids.size() - 1;
  first_id_ = ids.empty() ? 0 : ids.front();
  out_off_.assign(ids.size() + 1, 0);
  edge_props_.offsets.push_back(0);
  std::tuple<uint32_t, uint32_t, uint32_t> last{0, 0, 0};
  while (SnapshotEdgeInput* edge = source.next_edge()) {
    if (edge->source_slots > 0) {
      MORVID_TRY(add_stored_edge_rows(edge->first_slot, edge->source_slots, last));
      continue;
    }
    if (!edge->stored_edges.empty()) {
      MORVID_TRY(add_stored_edges(*edge, last));
      continue;
    }
    if (!edge->plain_edges.empty()) {
      MORVID_TRY(add_plain_edges(*edge, last));
      continue;
    }
    if (!edge->offset_words.empty()) {
      MORVID_TRY(add_offset_edges(*edge, last));
      continue;
    }
    const int32_t s = phys_of(edge->src);
    const int32_t d = phys_of(edge->dst);
    if (s < 0 || d < 0) {
      return (invalid_snapshot("Edge references missing node(s): src=" + std::to_string(edge->src) +
                          ", dst=" + std::to_string(edge->dst)));
    }
    const std::tuple<uint32_t, uint32_t, uint32_t> here{static_cast<uint32_t>(s), edge->etype,
                                                        static_cast<uint32_t>(d)};
    if (here < last) return edge_out_of_order(edge->src, edge->etype, edge->dst);
    last = here;
    MORVID_TRY(check_section_size(section::kOutDsts, "edges", out_dsts_.size() + 1, 4));
    ++out_off_[static_cast<uint32_t>(s) + 1];
    out_dsts_.push_back(static_cast<uint32_t>(d));
    out_types_.push_back(edge->etype);
    normalize_props(edge->props);
    MORVID_TRY(add_props(edge->props, edge_pull(), section::kEdgePropValues, "edge properties"));
  }
  for (size_t p = 0; p + 1 < out_off_.size(); ++p) out_off_[p + 1] += out_off_[p];
  std::vector<int32_t>().swap(dense_phys_);
  return {};
}

Status SnapshotBuilder::add_stored_edges(const SnapshotEdgeInput& edge, std::tuple<uint32_t, uint32_t, uint32_t>& last) {
  const int32_t s = phys_of(edge.src);
  if (s < 0 || !stored_) {
    return fail(DbError::Kind::Internal, "Snapshot source handed out stored edges of node " +
                                             std::to_string(edge.src) + ", which it did not hand out");
  }
  const ByteSpan dsts = stored_->section_view(section::kOutDsts).value_or(ByteSpan());
  const ByteSpan types = stored_->section_view(section::kOutTypes).value_or(ByteSpan());
  const bool stored_props = stored_edge_props();
  const ByteSpan prop_offsets =
      stored_props ? stored_->section_view(section::kEdgePropOffsets).value_or(ByteSpan()) : ByteSpan();
  const size_t count = edge.stored_edges.size();
  MORVID_TRY(check_section_size(section::kOutDsts, "edges", out_dsts_.size() + count, 4));
  out_off_[static_cast<uint32_t>(s) + 1] += static_cast<uint32_t>(count);
  // Written in place: the edges go on the ends of these arrays, one each.
  size_t at = out_dsts_.size();
  out_dsts_.resize(at + count);
  out_types_.resize(at + count);
  for (const uint64_t index : edge.stored_edges) {
    const auto slot = u32_at(dsts, index);
    const auto etype = u32_at(types, index);
    const int32_t d = slot && *slot < stored_phys_.size() ? stored_phys_[*slot] : -1;
    if (!etype || d < 0) {
      return fail(DbError::Kind::Internal, "Snapshot source handed out stored edge " + std::to_string(index) +
                                               " of node " + std::to_string(edge.src) +
                                               " whose destination it did not hand out");
    }
    const std::tuple<uint32_t, uint32_t, uint32_t> here{static_cast<uint32_t>(s), *etype, static_cast<uint32_t>(d)};
    if (here < last) {
      return fail(DbError::Kind::Internal, "Snapshot source handed out stored edge " + std::to_string(index) +
                                               " of node " + std::to_string(edge.src) + " out of order");
    }
    last = here;
    out_dsts_[at] = static_cast<uint32_t>(d);
    out_types_[at] = *etype;
    ++at;
    if (!stored_props) {
      edge_props_.offsets.push_back(static_cast<uint32_t>(edge_props_.keys.size()));
      continue;
    }
    // Most edges have no properties: two equal offsets say so without
    // reading the rows.
    const auto first = u32_at(prop_offsets, index);
    if (first && first == u32_at(prop_offsets, index + 1)) {
      edge_props_.offsets.push_back(static_cast<uint32_t>(edge_props_.keys.size()));
      continue;
    }
    MORVID_TRY(add_stored_props(false, index, edge_pull(), section::kEdgePropValues,
                                "edge properties"));
  }
  return {};
}

Status SnapshotBuilder::add_plain_edges(const SnapshotEdgeInput& edge, std::tuple<uint32_t, uint32_t, uint32_t>& last) {
  const int32_t s = phys_of(edge.src);
  const size_t count = edge.plain_edges.size();
  const size_t begin = out_dsts_.size();
  MORVID_TRY(check_section_size(section::kOutDsts, "edges", begin + count, 4));
  out_dsts_.resize(begin + count);
  out_types_.resize(begin + count);
  for (size_t i = 0; i < count; ++i) {
    const SnapshotEdgeEnd& e = edge.plain_edges[i];
    const int32_t d = phys_of(e.dst);
    if (s < 0 || d < 0) {
      out_dsts_.resize(begin);
      out_types_.resize(begin);
      return (invalid_snapshot("Edge references missing node(s): src=" + std::to_string(edge.src) +
                          ", dst=" + std::to_string(e.dst)));
    }
    const std::tuple<uint32_t, uint32_t, uint32_t> here{static_cast<uint32_t>(s), e.etype, static_cast<uint32_t>(d)};
    if (here < last) return edge_out_of_order(edge.src, e.etype, e.dst);
    last = here;
    out_dsts_[begin + i] = static_cast<uint32_t>(d);
    out_types_[begin + i] = e.etype;
  }
  out_off_[static_cast<uint32_t>(s) + 1] += static_cast<uint32_t>(count);
  edge_props_.offsets.append(count, static_cast<uint32_t>(edge_props_.keys.size()));
  return {};
}

Status SnapshotBuilder::add_offset_edges(const SnapshotEdgeInput& edge, std::tuple<uint32_t, uint32_t, uint32_t>& last) {
  const int32_t s = phys_of(edge.src);
  const size_t count = edge.offset_words.size();
  const auto etype_of = [&](size_t i) { return static_cast<uint32_t>(edge.offset_words[i] >> 32); };
  const auto dst_of = [&](size_t i) { return edge.offset_base + static_cast<uint32_t>(edge.offset_words[i]); };
  if (s < 0) {
    return fail(DbError::Kind::Internal,
                "Snapshot source handed out edges of node " + std::to_string(edge.src) + ", which it did not hand out");
  }
  const auto src = static_cast<uint32_t>(s);
  if (src < std::get<0>(last)) return edge_out_of_order(edge.src, etype_of(0), dst_of(0));
  const size_t begin = out_dsts_.size();
  MORVID_TRY(check_section_size(section::kOutDsts, "edges", begin + count, 4));
  out_dsts_.resize(begin + count);
  out_types_.resize(begin + count);
  uint32_t* const out_dsts = out_dsts_.data();
  uint32_t* const out_types = out_types_.data();
  // The last edge placed, its type and destination phys as one key.
  uint64_t floor = src == std::get<0>(last) ? uint64_t{std::get<1>(last)} << 32 | std::get<2>(last) : 0;
  size_t at = begin;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t dst = dst_of(i);
    const int32_t d = phys_of(dst);
    if (d < 0) continue;
    const uint32_t etype = etype_of(i);
    const uint64_t key = uint64_t{etype} << 32 | static_cast<uint32_t>(d);
    if (key < floor) return edge_out_of_order(edge.src, etype, dst);
    floor = key;
    out_dsts[at] = static_cast<uint32_t>(d);
    out_types[at] = etype;
    ++at;
  }
  out_dsts_.resize(at);
  out_types_.resize(at);
  if (at == begin) return {};
  last = {src, static_cast<uint32_t>(floor >> 32), static_cast<uint32_t>(floor)};
  out_off_[src + 1] += static_cast<uint32_t>(at - begin);
  edge_props_.offsets.append(at - begin, static_cast<uint32_t>(edge_props_.keys.size()));
  return {};
}

Status SnapshotBuilder::edge_out_of_order(uint64_t src, uint32_t etype, uint64_t dst) {
  return fail(DbError::Kind::Internal, "Snapshot source handed out edge " + std::to_string(src) + "-" +
                                           std::to_string(etype) + "->" + std::to_string(dst) + " out of order");
}

Status SnapshotBuilder::add_stored_edge_rows(uint32_t first, uint32_t count, std::tuple<uint32_t, uint32_t, uint32_t>& last) {
  if (!stored_ || uint64_t{first} + count > stored_phys_.size()) {
    return fail(DbError::Kind::Internal, "Snapshot source handed out the stored edges of slots its stored "
                                         "snapshot does not have");
  }
  const ByteSpan offsets = stored_->section_view(section::kOutOffsets).value_or(ByteSpan());
  const ByteSpan dsts = stored_->section_view(section::kOutDsts).value_or(ByteSpan());
  const ByteSpan types = stored_->section_view(section::kOutTypes).value_or(ByteSpan());
  // Without stored edge property keys no stored edge has properties (the
  // rows read as empty): none is looked for.
  const bool stored_props = stored_edge_props();
  const ByteSpan prop_offsets =
      stored_props ? stored_->section_view(section::kEdgePropOffsets).value_or(ByteSpan()) : ByteSpan();
  const uint64_t held = std::min(dsts.size(), types.size()) / 4;
  const uint64_t row_count = offsets.size() / 4;
  const auto row = [&](uint64_t slot) -> std::pair<uint64_t, uint64_t> {
    if (row_count < 2 || slot > row_count - 2) return {0, 0};
    const uint64_t from = load_le<uint32_t>(offsets.data() + 4 * slot);
    const uint64_t to = std::min<uint64_t>(load_le<uint32_t>(offsets.data() + 4 * slot + 4), held);
    return from < to ? std::pair{from, to} : std::pair<uint64_t, uint64_t>{0, 0};
  };
  const uint64_t end_slot = uint64_t{first} + count;
  uint64_t most = 0;  // the edges of the block's rows, before any is left out
  for (uint64_t slot = first; slot < end_slot; ++slot) {
    if (stored_phys_[slot] < 0) continue;
    const auto [from, to] = row(slot);
    most += to - from;
  }
  // Rows of a damaged file may overlap: never more room at once than the
  // stored edges, and a row that does not fit then grows the arrays.
  const size_t begin = out_dsts_.size();
  const auto make_room = [&](uint64_t size) -> Status {
    MORVID_TRY(check_section_size(section::kOutDsts, "edges", size, 4));
    out_dsts_.resize(size);
    out_types_.resize(size);
    return {};
  };
  MORVID_TRY(make_room(begin + std::min(most, held)));
  const int32_t* const phys = stored_phys_.data();
  const uint64_t slots = stored_phys_.size();
  const uint64_t prop_rows = prop_offsets.size() / 4;
  const bool same_phys = stored_slots_keep_phys();
  size_t at = begin;
  // The last edge placed as (source phys, then type and destination phys
  // in one key).
  uint32_t last_src = std::get<0>(last);
  uint64_t last_key = uint64_t{std::get<1>(last)} << 32 | std::get<2>(last);
  bool any = last != std::tuple<uint32_t, uint32_t, uint32_t>{0, 0, 0};
  for (uint64_t slot = first; slot < end_slot; ++slot) {
    const int32_t s = phys[slot];
    if (s < 0) continue;
    const auto [from, to] = row(slot);
    if (at + (to - from) > out_dsts_.size()) MORVID_TRY(make_room(at + (to - from)));
    uint32_t* const out_dsts = out_dsts_.data();
    uint32_t* const out_types = out_types_.data();
    const size_t row_begin = at;
    if (any && static_cast<uint32_t>(s) < last_src) return rows_out_of_order(begin, from, slot);
    uint64_t floor = any && static_cast<uint32_t>(s) == last_src ? last_key : 0;
    for (uint64_t edge = from; edge < to; ++edge) {
      const uint32_t dst = load_le<uint32_t>(dsts.data() + 4 * edge);
      const int32_t d = dst >= slots ? -1 : same_phys ? static_cast<int32_t>(dst) : phys[dst];
      if (d < 0) continue;
      const uint32_t etype = load_le<uint32_t>(types.data() + 4 * edge);
      const uint64_t key = uint64_t{etype} << 32 | static_cast<uint32_t>(d);
      if (key < floor) return rows_out_of_order(begin, edge, slot);
      floor = last_key = key;
      last_src = static_cast<uint32_t>(s);
      any = true;
      out_dsts[at] = static_cast<uint32_t>(d);
      out_types[at] = etype;
      ++at;
      if (!stored_props) continue;
      // Most edges have no properties: two equal offsets say so.
      if (edge + 1 < prop_rows &&
          load_le<uint32_t>(prop_offsets.data() + 4 * edge) == load_le<uint32_t>(prop_offsets.data() + 4 * edge + 4)) {
        edge_props_.offsets.push_back(static_cast<uint32_t>(edge_props_.keys.size()));
        continue;
      }
      MORVID_TRY(add_stored_props(false, edge, edge_pull(), section::kEdgePropValues,
                                  "edge properties"));
    }
    out_off_[static_cast<uint32_t>(s) + 1] += static_cast<uint32_t>(at - row_begin);
    if (!stored_props) {
      edge_props_.offsets.append(at - row_begin, static_cast<uint32_t>(edge_props_.keys.size()));
    }
  }
  if (any) last = {last_src, static_cast<uint32_t>(last_key >> 32), static_cast<uint32_t>(last_key)};
  out_dsts_.resize(at);
  out_types_.resize(at);
  return {};
}

bool SnapshotBuilder::stored_edge_props() const {
  return stored_ && stored_->section_view(section::kEdgePropKeys).has_value();
}

bool SnapshotBuilder::stored_slots_keep_phys() {
  if (!same_phys_known_) {
    same_phys_known_ = true;
    same_phys_ = true;
    for (size_t s = 0; s < stored_phys_.size() && same_phys_; ++s) same_phys_ = stored_phys_[s] == static_cast<int32_t>(s);
  }
  return same_phys_;
}

Status SnapshotBuilder::rows_out_of_order(size_t begin, uint64_t edge, uint64_t slot) {
  out_dsts_.resize(begin);
  out_types_.resize(begin);
  return fail(DbError::Kind::Internal, "Snapshot source handed out stored edge " + std::to_string(edge) +
                                           " of slot " + std::to_string(slot) + " out of order");
}

}  // namespace morvid
