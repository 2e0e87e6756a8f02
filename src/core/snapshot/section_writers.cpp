// The sections' writers: each hands the sink the sections made from the
// builder's columns once they are final, letting go of the columns.
#include <algorithm>
#include <cstring>

#include "core/snapshot/builder.h"
#include "core/snapshot/section_sink.h"
#include "platform/clock.h"

namespace morvid {
namespace {

// Bytes [from, from + out.size()) of the node-id map over `ids` (ascending,
// a node's position is its phys): -1 for every id without a node. `from` and
// the length are multiples of 4.
void fill_node_id_map(const std::vector<uint64_t>& ids, uint64_t from, std::span<uint8_t> out) {
  // Entries are 4 bytes, so byte `from` is id from/4: from 4096 with 1024 bytes of `out` covers
  // ids 1024 up to but not including 1280.
  const uint64_t first = from / 4;
  const uint64_t end = first + out.size() / 4;
  // All-ones bytes make every 32-bit entry -1, the value of an id without a node, before the ids
  // present are written over it.
  std::memset(out.data(), 0xFF, out.size());
  // As `ids` is ascending, lower_bound jumps to the first id in this window and the loop stops at
  // the first one past it, so only ids in range are visited.
  for (auto it = std::lower_bound(ids.begin(), ids.end(), first); it != ids.end() && *it < end; ++it) {
    // The entry holds the id's position in `ids`, its phys, at that id's offset within the window.
    store_le<int32_t>(out.data() + 4 * (*it - first), static_cast<int32_t>(it - ids.begin()));
  }
}

}  // namespace

void SnapshotBuilder::emit_array(SectionSink& sink, uint32_t id, std::vector<uint32_t>& values) {
  sink.emit_words(id, std::move(values));
  // Swapping with an empty vector frees the moved-from column's storage instead of leaving it in
  // an unspecified state.
  std::vector<uint32_t>().swap(values);
}

void SnapshotBuilder::emit_bytes(SectionSink& sink, uint32_t id, Bytes& bytes) {
  sink.emit_bytes(id, std::move(bytes));
  Bytes().swap(bytes);
}

void SnapshotBuilder::emit_nodes(SectionSink& sink, std::shared_ptr<std::vector<uint32_t>> key_sids) {
  // The node ids are shared, not moved: the map's fill below keeps its own reference, so they live
  // as long as that section may still be produced.
  sink.emit_shared(section::kNodeIds, ids_);
  // One 4-byte entry for each id from 0 to max_node_id_, so max_node_id_ 999 gives 4000 bytes,
  // produced in windows and never held whole.
  const uint64_t map_bytes = 4 * (max_node_id_ + 1);
  std::optional<CompressionOptions> map_compression;
  // The map gets zstd of its own only when compress_sparse_id_map asks for it,
  // dense_id_map_affordable refuses the map, and the snapshot's own settings would not compress
  // this section anyway.
  if (meta_.compress_sparse_id_map && !dense_id_map_affordable(max_node_id_, ids_->size()) &&
      !compresses_section(meta_.compression.value_or(CompressionOptions{}), section::kNodeIdMap, map_bytes)) {
    map_compression = CompressionOptions{.enabled = true};  // zstd at its default level
  }
  sink.emit_produced(section::kNodeIdMap, map_bytes,
                     [ids = ids_](uint64_t from, std::span<uint8_t> out) { fill_node_id_map(*ids, from, out); },
                     map_compression);
  // The three name sections take consecutive ids starting at kLabelNames, one for each name_sids_
  // entry.
  for (uint32_t i = 0; i < 3; ++i) emit_array(sink, section::kLabelNames + i, name_sids_[i]);
  sink.emit_shared(section::kNodeKeys, std::move(key_sids));
  emit_array(sink, section::kLabelOffsets, label_off_);
  emit_array(sink, section::kLabelIds, label_ids_);
  emit_props(sink, section::kNodePropOffsets, node_props_);
}

Result<SnapshotImage> SnapshotBuilder::emit_edges_and_finish(SectionSink& sink) {
  const uint64_t n = ids_->size();
  const uint64_t e = edge_count_;
  emit_array(sink, section::kInSrcs, in_.srcs);
  emit_array(sink, section::kInTypes, in_.types);
  emit_array(sink, section::kInEdgeIndexes, in_.edges);
  const uint64_t vector_count = vectors_.ends.size();
  if (vector_count > 0) {
    // A leading zero makes vector v span entries v to v+1: ends {3, 7} give offsets 0, 3, 7.
    sink.emit(section::kVectorOffsets, 8 * (vector_count + 1), [&](uint8_t* d) {
      store_le<uint64_t>(d, 0);
      for (uint64_t v = 0; v < vector_count; ++v) store_le<uint64_t>(d + 8 * (v + 1), vectors_.ends[v]);
    });
    emit_bytes(sink, section::kVectorData, vectors_.data);
  }
  const VectorStoreSections& stores = meta_.vector_stores;
  if (!stores.empty()) {
    // The store sections are copied, since `stores` is a const reference into meta_.
    sink.emit_bytes(section::kVectorStoreIndex, Bytes(stores.index));
    sink.emit_bytes(section::kVectorStoreData, Bytes(stores.data));
  }

  SnapshotHeader h;
  // In-edge, label and key-bucket sections are always handed in; the other flags follow what was
  // handed in above.
  h.flags = snapshot_flag::kInEdges | snapshot_flag::kLabels | snapshot_flag::kKeyBuckets;
  if (has_props_) h.flags |= snapshot_flag::kProperties;
  if (vector_count > 0) h.flags |= snapshot_flag::kVectorValues;
  if (!stores.empty()) h.flags |= snapshot_flag::kVectorStores;
  h.generation = meta_.generation;
  const uint64_t now = wall_clock_ns();
  h.created_at_ns = now > INT64_MAX ? 0 : now;  // a clock before 1970 wraps to a huge value
  h.node_count = n;
  h.edge_count = e;
  h.max_node_id = max_node_id_;
  h.label_count = highest_name_id(meta_.label_names);
  h.etype_count = highest_name_id(meta_.etype_names);
  h.propkey_count = highest_name_id(meta_.propkey_names);
  h.string_count = string_count_;
  return sink.finish(h);
}

void SnapshotBuilder::emit_strings(SectionSink& sink) {
  string_count_ = strings_.count();
  const auto& list = strings_.strings();
  // Cumulative offsets with a leading zero: strings "ab", "", "c" give 0, 2, 2, 3.
  sink.emit(section::kStringOffsets, 4 * (list.size() + 1), [&](uint8_t* d) {
    uint32_t off = 0;
    store_le<uint32_t>(d, 0);
    for (size_t s = 0; s < list.size(); ++s) {
      off += static_cast<uint32_t>(list[s].size());
      store_le<uint32_t>(d + 4 * (s + 1), off);
    }
  });
  // The strings are laid end to end without separators, filling exactly byte_size() bytes.
  sink.emit(section::kStringBytes, strings_.byte_size(), [&](uint8_t* d) {
    for (std::string_view s : list) {
      if (s.empty()) continue;  // an empty view may have no data pointer at all
      std::memcpy(d, s.data(), s.size());
      d += s.size();
    }
  });
  // emit runs each fill before it returns, so the strings and key copies can be let go at once.
  strings_.let_go();
  std::vector<TextBlocks>().swap(key_copies_);
}

void SnapshotBuilder::emit_stored_strings(SectionSink& sink) {
  string_count_ = strings_.count();
  // Both string sections are taken in the replaced snapshot's stored form; the count still comes
  // from the builder's strings, for the header.
  for (const uint32_t id : {section::kStringOffsets, section::kStringBytes}) sink.emit_as_stored(id);
  strings_.let_go();
  std::vector<TextBlocks>().swap(key_copies_);
}

void SnapshotBuilder::emit_props(SectionSink& sink, uint32_t first_section, PropSections& props) {
  // All-zero offsets are not held: the fill writes zeros into each window asked for.
  if (props.offsets.all_zero()) {
    // No holder has a property: zeros, made where they are compressed or
    // written.
    sink.emit_produced(first_section, 4 * props.offsets.size(),
                       [](uint64_t, std::span<uint8_t> out) { std::fill(out.begin(), out.end(), uint8_t{0}); });
  } else {
    sink.emit_words(first_section, props.offsets.take());
  }
  props.offsets = OffsetColumn();
  // Keys and values take the two section ids after the offsets.
  emit_array(sink, first_section + 1, props.keys);
  emit_bytes(sink, first_section + 2, props.values);
}

void SnapshotBuilder::emit_stored_key_index(SectionSink& sink) {
  // The key index is taken whole in its stored form, as emit_stored_strings does for the strings.
  for (const uint32_t id : {section::kKeyEntries, section::kKeyBuckets}) sink.emit_as_stored(id);
}

}  // namespace morvid
