// The pull of the edges: the out-edge columns grouped by source phys, each
// group by (edge type, destination phys), from edges handed over one by one,
// in runs without properties, or as stored rows copied as they are.
#include <algorithm>
#include <cstring>
#include <functional>

#include "core/snapshot/builder.h"
#include "core/snapshot/reader.h"
#include "core/snapshot/section_size.h"
#include "platform/heap.h"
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

namespace {

// Edge ranges start with this many edges or more each (those expected), on
// no more threads than the cores.
constexpr uint64_t kEdgesPerRange = uint64_t{1} << 17;

}  // namespace

Status SnapshotBuilder::pull_edges(const SnapshotSource& source) {
  if (stored_) {
    // Without stored edge property keys no stored edge has properties: the
    // offsets of their rows (all equal) are never read.
    std::vector<uint32_t> read(kStoredEdgeSectionsRead.begin(), kStoredEdgeSectionsRead.end());
    if (stored_->section_entry(section::kEdgePropKeys).length == 0) std::erase(read, section::kEdgePropOffsets);
    stored_->decompress_ahead(read);
    stored_slots_keep_phys();  // read by every range
  }
  const std::vector<uint64_t>& ids = *ids_;
  ids_without_gaps_ = !ids.empty() && ids.back() - ids.front() == ids.size() - 1;
  first_id_ = ids.empty() ? 0 : ids.front();
  out_off_.assign(ids.size() + 1, 0);

  const std::vector<uint64_t> splits = source.edge_range ? edge_splits(source) : std::vector<uint64_t>();
  std::vector<EdgeRange> ranges(splits.size() + 1);
  const auto first = [&](size_t i) { return i == 0 ? 0 : splits[i - 1]; };
  const auto end = [&](size_t i) { return i == splits.size() ? UINT64_MAX : splits[i]; };
  const auto phys_at = [&](uint64_t id) {
    return static_cast<uint32_t>(std::lower_bound(ids.begin(), ids.end(), id) - ids.begin());
  };
  for (size_t i = 0; i < ranges.size(); ++i) {
    EdgeRange& r = ranges[i];
    r.phys_first = i == 0 ? 0 : phys_at(first(i));
    r.phys_end = i == splits.size() ? static_cast<uint32_t>(ids.size()) : phys_at(end(i));
    r.counts = out_off_.data() + 1;
    r.last = {r.phys_first, 0, 0};
  }
  // The first range pulls into the builder's arrays, sized once for the
  // edges expected (those of the stored snapshot and those the source adds;
  // no more than a snapshot holds) rather than grown copy by copy: the
  // others' are joined onto its end. Its vector values follow the nodes'.
  reserve_edges(source.added_edges_hint);
  EdgeRange& head = ranges[0];
  head.dsts = std::move(out_dsts_);
  head.types = std::move(out_types_);
  head.props = std::move(edge_props_);
  head.strings = std::move(edge_strings_);
  head.sids = std::move(edge_sids_);
  head.vectors = std::move(vectors_);
  head.any_props = has_props_;
  if (ranges.size() == 1) {
    // As for the nodes' arrays (pull_nodes).
    std::unique_ptr<Beside> populate;
    if (stored_) {
      populate = populate_beside({room(head.dsts), room(head.types), room(head.props.keys), room(head.props.values)});
    }
    head.status = source.edge_range ? pull_edge_range(source.edge_range(0, UINT64_MAX), head)
                                    : pull_edge_range(source.next_edge, head);
  } else {
    // The others' arrays are reserved here, as the node ranges' are (see
    // pull_nodes), and each range read on a thread of its own through the
    // calling thread's hold on the stored sections.
    for (size_t i = 1; i < ranges.size(); ++i) {
      reserve_edge_range(ranges[i], first(i), end(i), source.added_edges_hint / ranges.size() + 1);
    }
    SectionReadThrough* hold = SectionReadThrough::current();
    run_parts(ranges.size(), [&](size_t i) {
      SectionReadThrough::Share share(hold);
      ranges[i].status = pull_edge_range(source.edge_range(first(i), end(i)), ranges[i]);
    });
  }
  if (source.edge_range && source.edges_done) source.edges_done();
  MORVID_TRY(join_edge_ranges(ranges));
  for (size_t p = 0; p + 1 < out_off_.size(); ++p) out_off_[p + 1] += out_off_[p];
  let_go(dense_phys_);
  return {};
}

std::vector<uint64_t> SnapshotBuilder::edge_splits(const SnapshotSource& source) const {
  std::vector<uint64_t> splits;
  if (source.fixed_edge_splits) {
    splits = *source.fixed_edge_splits;
  } else {
    // Even shares of the sources by phys: the edges are counted as a whole,
    // not by source, before they are pulled.
    const uint64_t stored_edges =
        stored_ ? stored_->section_view(section::kOutDsts).value_or(ByteSpan()).size() / 4 : 0;
    const uint64_t edges = stored_edges + source.added_edges_hint;
    const std::vector<uint64_t>& ids = *ids_;
    const auto parts = static_cast<size_t>(
        std::clamp<uint64_t>(std::min<uint64_t>(edges / kEdgesPerRange, ids.size()), 1, usable_cores()));
    for (size_t k = 1; k < parts; ++k) {
      const uint64_t id = ids[k * ids.size() / parts];
      if (splits.empty() || id > splits.back()) splits.push_back(id);
    }
  }
  return sound_splits(std::move(splits));
}

void SnapshotBuilder::reserve_edge_range(EdgeRange& r, uint64_t first, uint64_t end, uint64_t added) const {
  uint64_t edges = 0, records = 0;
  if (stored_) {
    // The stored rows of the range's slots, by the offsets, bounded by what
    // the sections hold.
    const auto [slot_begin, slot_end] = stored_slot_span(first, end);
    const auto at = [&](uint32_t id, uint64_t i) -> uint64_t {
      const ByteSpan off = stored_->section_view(id).value_or(ByteSpan());
      return i < off.size() / 4 ? load_le<uint32_t>(off.data() + 4 * i) : 0;
    };
    const auto span = [](uint64_t a, uint64_t b, uint64_t all) { return std::min(b > a ? b - a : 0, all); };
    const uint64_t edge_begin = at(section::kOutOffsets, slot_begin), edge_end = at(section::kOutOffsets, slot_end);
    edges = span(edge_begin, edge_end,
                 stored_->section_view(section::kOutDsts).value_or(ByteSpan()).size() / 4);
    if (stored_edge_props()) {
      records = span(at(section::kEdgePropOffsets, edge_begin), at(section::kEdgePropOffsets, edge_end),
                     stored_->section_view(section::kEdgePropKeys).value_or(ByteSpan()).size() / 4);
    }
  }
  // With some room to spare: grown on the range's thread, the arrays would
  // move into that thread's heap. Room never written is never resident.
  const uint64_t expected = std::min<uint64_t>(edges + added + (edges + added) / 16, UINT32_MAX);
  r.dsts.reserve(expected);
  r.types.reserve(expected);
  r.props.offsets.reserve(expected + 1);
  r.props.keys.reserve(records);
  r.props.values.reserve(kValueRecordBytes * records);
}

Status SnapshotBuilder::pull_edge_range(const std::function<SnapshotEdgeInput*()>& next, EdgeRange& r) const {
  r.props.offsets.push_back(0);
  const PropPull pull = r.prop_pull();
  while (SnapshotEdgeInput* edge = next()) {
    if (edge->source_slots > 0) {
      MORVID_TRY(add_stored_edge_rows(edge->first_slot, edge->source_slots, r));
      continue;
    }
    if (!edge->stored_edges.empty()) {
      MORVID_TRY(add_stored_edges(*edge, r));
      continue;
    }
    if (!edge->plain_edges.empty()) {
      MORVID_TRY(add_plain_edges(*edge, r));
      continue;
    }
    if (!edge->offset_words.empty()) {
      MORVID_TRY(add_offset_edges(*edge, r));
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
    // An edge of a source past the range's comes before the next range's.
    if (here < r.last || static_cast<uint32_t>(s) >= r.phys_end) {
      return edge_out_of_order(edge->src, edge->etype, edge->dst);
    }
    r.last = here;
    MORVID_TRY(check_section_size(section::kOutDsts, "edges", r.dsts.size() + 1, 4));
    ++r.counts[s];
    r.dsts.push_back(static_cast<uint32_t>(d));
    r.types.push_back(edge->etype);
    normalize_props(edge->props);
    MORVID_TRY(add_props(edge->props, pull, section::kEdgePropValues, "edge properties"));
  }
  return {};
}

Status SnapshotBuilder::join_edge_ranges(std::vector<EdgeRange>& ranges) {
  // The first failure in source order: each range holds the edges of its
  // own sources only, so ranges cannot be out of order with one another.
  uint64_t edges = 0, records = 0;
  for (EdgeRange& r : ranges) {
    MORVID_TRY(std::move(r.status));
    edges += r.dsts.size();
    records += r.props.keys.size();
  }
  MORVID_TRY(check_section_size(section::kOutDsts, "edges", edges, 4));
  MORVID_TRY(check_section_size(section::kEdgePropValues, "edge properties", records, kValueRecordBytes));
  EdgeRange& head = ranges[0];
  out_dsts_ = std::move(head.dsts);
  out_types_ = std::move(head.types);
  edge_props_ = std::move(head.props);
  edge_strings_ = std::move(head.strings);
  edge_sids_ = std::move(head.sids);
  vectors_ = std::move(head.vectors);
  for (EdgeRange& r : ranges) has_props_ = has_props_ || r.any_props;
  if (ranges.size() == 1) return {};
  // Where each range's value records start.
  std::vector<uint64_t> record(ranges.size() + 1, 0);
  record[1] = edge_props_.keys.size();
  for (size_t i = 1; i < ranges.size(); ++i) record[i + 1] = record[i] + ranges[i].props.keys.size();
  // The columns are sized here (grown on the joining threads, they would
  // move into those threads' heaps), then joined a column per thread, each
  // range's part let go of once copied.
  uint64_t vector_count = vectors_.ends.size(), vector_bytes = vectors_.data.size();
  for (size_t i = 1; i < ranges.size(); ++i) {
    vector_count += ranges[i].vectors.ends.size();
    vector_bytes += ranges[i].vectors.data.size();
  }
  out_dsts_.reserve(edges);
  out_types_.reserve(edges);
  edge_props_.offsets.reserve(edges + 1);
  edge_props_.keys.reserve(records);
  edge_props_.values.reserve(kValueRecordBytes * records);
  vectors_.ends.reserve(vector_count);
  vectors_.data.reserve(vector_bytes);
  const auto join_column = [&](size_t column) {
    const auto append = [&](std::vector<uint32_t>& to, std::vector<uint32_t> EdgeRange::* part) {
      for (size_t i = 1; i < ranges.size(); ++i) {
        std::vector<uint32_t>& from = ranges[i].*part;
        to.insert(to.end(), from.begin(), from.end());
        let_go(from);
      }
    };
    switch (column) {
      case 0: append(out_dsts_, &EdgeRange::dsts); break;
      case 1: append(out_types_, &EdgeRange::types); break;
      case 2:
        for (size_t i = 1; i < ranges.size(); ++i) {
          PropSections& from = ranges[i].props;
          edge_props_.offsets.append_from(from.offsets, 1, static_cast<uint32_t>(record[i]));
          from.offsets.let_go();
          edge_props_.keys.insert(edge_props_.keys.end(), from.keys.begin(), from.keys.end());
          let_go(from.keys);
        }
        break;
      case 3:
        // Interning each range's strings in range order numbers them as the
        // pull edge by edge meets them; the value records take those ids,
        // and their vectors' indexes move up past the earlier ranges'.
        for (size_t i = 1; i < ranges.size(); ++i) {
          EdgeRange& r = ranges[i];
          const std::vector<uint32_t> to = edge_strings_.intern_all(r.strings);
          r.strings = StringTable();
          std::vector<uint32_t>().swap(r.sids);
          const size_t at = edge_props_.values.size();
          edge_props_.values.insert(edge_props_.values.end(), r.props.values.begin(), r.props.values.end());
          let_go(r.props.values);
          map_values(std::span<uint8_t>(edge_props_.values).subspan(at), to, vectors_.ends.size());
          const uint64_t base = vectors_.data.size();
          for (const uint64_t e : r.vectors.ends) vectors_.ends.push_back(base + e);
          vectors_.data.insert(vectors_.data.end(), r.vectors.data.begin(), r.vectors.data.end());
          let_go(r.vectors.data);
          r.vectors = VectorValues();
        }
        break;
    }
  };
  run_parts(4, join_column);
  return {};
}

Status SnapshotBuilder::add_stored_edges(const SnapshotEdgeInput& edge, EdgeRange& r) const {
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
  MORVID_TRY(check_section_size(section::kOutDsts, "edges", r.dsts.size() + count, 4));
  // Written in place: the edges go on the ends of these arrays, one each.
  size_t at = r.dsts.size();
  r.dsts.resize(at + count);
  r.types.resize(at + count);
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
    // A source past the range's comes before the next range's.
    if (here < r.last || static_cast<uint32_t>(s) >= r.phys_end) {
      return fail(DbError::Kind::Internal, "Snapshot source handed out stored edge " + std::to_string(index) +
                                               " of node " + std::to_string(edge.src) + " out of order");
    }
    r.last = here;
    ++r.counts[s];
    r.dsts[at] = static_cast<uint32_t>(d);
    r.types[at] = *etype;
    ++at;
    if (!stored_props) {
      r.props.offsets.push_back(static_cast<uint32_t>(r.props.keys.size()));
      continue;
    }
    // Most edges have no properties: two equal offsets say so without
    // reading the rows.
    const auto first = u32_at(prop_offsets, index);
    if (first && first == u32_at(prop_offsets, index + 1)) {
      r.props.offsets.push_back(static_cast<uint32_t>(r.props.keys.size()));
      continue;
    }
    MORVID_TRY(add_stored_props(false, index, r.prop_pull(), section::kEdgePropValues, "edge properties"));
  }
  return {};
}

Status SnapshotBuilder::add_plain_edges(const SnapshotEdgeInput& edge, EdgeRange& r) const {
  const int32_t s = phys_of(edge.src);
  const size_t count = edge.plain_edges.size();
  const size_t begin = r.dsts.size();
  MORVID_TRY(check_section_size(section::kOutDsts, "edges", begin + count, 4));
  r.dsts.resize(begin + count);
  r.types.resize(begin + count);
  for (size_t i = 0; i < count; ++i) {
    const SnapshotEdgeEnd& e = edge.plain_edges[i];
    const int32_t d = phys_of(e.dst);
    if (s < 0 || d < 0) {
      r.dsts.resize(begin);
      r.types.resize(begin);
      return (invalid_snapshot("Edge references missing node(s): src=" + std::to_string(edge.src) +
                          ", dst=" + std::to_string(e.dst)));
    }
    const std::tuple<uint32_t, uint32_t, uint32_t> here{static_cast<uint32_t>(s), e.etype, static_cast<uint32_t>(d)};
    if (here < r.last || static_cast<uint32_t>(s) >= r.phys_end) return edge_out_of_order(edge.src, e.etype, e.dst);
    r.last = here;
    r.dsts[begin + i] = static_cast<uint32_t>(d);
    r.types[begin + i] = e.etype;
  }
  r.counts[s] += static_cast<uint32_t>(count);
  r.props.offsets.append(count, static_cast<uint32_t>(r.props.keys.size()));
  return {};
}

Status SnapshotBuilder::add_offset_edges(const SnapshotEdgeInput& edge, EdgeRange& r) const {
  const int32_t s = phys_of(edge.src);
  const size_t count = edge.offset_words.size();
  const auto etype_of = [&](size_t i) { return static_cast<uint32_t>(edge.offset_words[i] >> 32); };
  const auto dst_of = [&](size_t i) { return edge.offset_base + static_cast<uint32_t>(edge.offset_words[i]); };
  if (s < 0) {
    return fail(DbError::Kind::Internal,
                "Snapshot source handed out edges of node " + std::to_string(edge.src) + ", which it did not hand out");
  }
  const auto src = static_cast<uint32_t>(s);
  if (src < std::get<0>(r.last) || src >= r.phys_end) return edge_out_of_order(edge.src, etype_of(0), dst_of(0));
  const size_t begin = r.dsts.size();
  MORVID_TRY(check_section_size(section::kOutDsts, "edges", begin + count, 4));
  r.dsts.resize(begin + count);
  r.types.resize(begin + count);
  uint32_t* const out_dsts = r.dsts.data();
  uint32_t* const out_types = r.types.data();
  // The last edge placed, its type and destination phys as one key.
  uint64_t floor = src == std::get<0>(r.last) ? uint64_t{std::get<1>(r.last)} << 32 | std::get<2>(r.last) : 0;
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
  r.dsts.resize(at);
  r.types.resize(at);
  if (at == begin) return {};
  r.last = {src, static_cast<uint32_t>(floor >> 32), static_cast<uint32_t>(floor)};
  r.counts[src] += static_cast<uint32_t>(at - begin);
  r.props.offsets.append(at - begin, static_cast<uint32_t>(r.props.keys.size()));
  return {};
}

Status SnapshotBuilder::edge_out_of_order(uint64_t src, uint32_t etype, uint64_t dst) {
  return fail(DbError::Kind::Internal, "Snapshot source handed out edge " + std::to_string(src) + "-" +
                                           std::to_string(etype) + "->" + std::to_string(dst) + " out of order");
}

Status SnapshotBuilder::add_stored_edge_rows(uint32_t first, uint32_t count, EdgeRange& r) const {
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
  const size_t begin = r.dsts.size();
  const auto make_room = [&](uint64_t size) -> Status {
    MORVID_TRY(check_section_size(section::kOutDsts, "edges", size, 4));
    r.dsts.resize(size);
    r.types.resize(size);
    return {};
  };
  MORVID_TRY(make_room(begin + std::min(most, held)));
  const int32_t* const phys = stored_phys_.data();
  const uint64_t slots = stored_phys_.size();
  const uint64_t prop_rows = prop_offsets.size() / 4;
  const bool same_phys = same_phys_;  // learnt before the ranges started
  size_t at = begin;
  // The last edge placed as (source phys, then type and destination phys
  // in one key).
  uint32_t last_src = std::get<0>(r.last);
  uint64_t last_key = uint64_t{std::get<1>(r.last)} << 32 | std::get<2>(r.last);
  bool any = r.last != std::tuple<uint32_t, uint32_t, uint32_t>{0, 0, 0};
  for (uint64_t slot = first; slot < end_slot; ++slot) {
    const int32_t s = phys[slot];
    if (s < 0) continue;
    const auto [from, to] = row(slot);
    if (at + (to - from) > r.dsts.size()) MORVID_TRY(make_room(at + (to - from)));
    uint32_t* const out_dsts = r.dsts.data();
    uint32_t* const out_types = r.types.data();
    const size_t row_begin = at;
    // A source past the range's comes before the next range's.
    if ((any && static_cast<uint32_t>(s) < last_src) || static_cast<uint32_t>(s) >= r.phys_end) {
      return rows_out_of_order(r, begin, from, slot);
    }
    uint64_t floor = any && static_cast<uint32_t>(s) == last_src ? last_key : 0;
    for (uint64_t edge = from; edge < to; ++edge) {
      const uint32_t dst = load_le<uint32_t>(dsts.data() + 4 * edge);
      const int32_t d = dst >= slots ? -1 : same_phys ? static_cast<int32_t>(dst) : phys[dst];
      if (d < 0) continue;
      const uint32_t etype = load_le<uint32_t>(types.data() + 4 * edge);
      const uint64_t key = uint64_t{etype} << 32 | static_cast<uint32_t>(d);
      if (key < floor) return rows_out_of_order(r, begin, edge, slot);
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
        r.props.offsets.push_back(static_cast<uint32_t>(r.props.keys.size()));
        continue;
      }
      MORVID_TRY(add_stored_props(false, edge, r.prop_pull(), section::kEdgePropValues, "edge properties"));
    }
    r.counts[s] += static_cast<uint32_t>(at - row_begin);
    if (!stored_props) r.props.offsets.append(at - row_begin, static_cast<uint32_t>(r.props.keys.size()));
  }
  if (any) r.last = {last_src, static_cast<uint32_t>(last_key >> 32), static_cast<uint32_t>(last_key)};
  r.dsts.resize(at);
  r.types.resize(at);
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

Status SnapshotBuilder::rows_out_of_order(EdgeRange& r, size_t begin, uint64_t edge, uint64_t slot) {
  r.dsts.resize(begin);
  r.types.resize(begin);
  return fail(DbError::Kind::Internal, "Snapshot source handed out stored edge " + std::to_string(edge) +
                                           " of slot " + std::to_string(slot) + " out of order");
}

}  // namespace morvid
