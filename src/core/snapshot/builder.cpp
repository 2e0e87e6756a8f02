#include "core/snapshot/builder.h"

#include <algorithm>
#include <cstring>

#include "core/snapshot/reader.h"
#include "core/snapshot/section_sink.h"
#include "core/snapshot/section_size.h"
#include "platform/heap.h"
#include "util/checksum.h"
#include "util/parallel.h"

namespace morvid {

Result<SnapshotImage> SnapshotBuilder::build(const SnapshotSource& source) {
  MORVID_TRY(check_name_arrays());
  name_sids_[0] = intern_names(meta_.label_names);
  name_sids_[1] = intern_names(meta_.etype_names);
  name_sids_[2] = intern_names(meta_.propkey_names);
  stored_ = source.stored;
  if (stored_) {
    const uint64_t slots = stored_->section_view(section::kNodeIds).value_or(ByteSpan()).size() / 8;
    stored_phys_.assign(slots, -1);
    // Read by the node pull: decompressed a few at once rather than one by
    // one where first read.
    stored_->decompress_ahead(kStoredNodeSectionsRead);
    stored_strings_ = stored_->string_refs();
    check_strings_in_sync();
    // While the stored key index may be taken over, the entries of the keys
    // are not made as they are pulled.
    defer_keys_ = source.reuse_stored && strings_in_sync_;
    strings_.reserve(stored_->section_view(section::kStringOffsets).value_or(ByteSpan()).size() / 4);
  }
  const CompressionOptions options = meta_.compression.value_or(CompressionOptions{});
  SectionSink sink(options, stored_, target_);
  // Each section goes to the sink as soon as it is final, so that it is
  // compressed while the rest is pulled and built.
  MORVID_TRY(pull_nodes(source));
  MORVID_TRY(keys_.size_buckets(keyed_));
  // The key index is the stored one, or built anew on a thread of its
  // own while the edges are pulled: it reads the nodes' ids and keys, and
  // the final table (whose hashes it works out), which the edge pull leaves
  // alone (it numbers its strings apart).
  const bool index_as_stored = source.reuse_stored && key_index_as_stored(sink);
  if (index_as_stored) emit_stored_key_index(sink);
  auto key_sids = std::make_shared<std::vector<uint32_t>>(std::move(key_sids_));
  KeyIndexBuilder::Deferred deferred{defer_keys_ ? key_sids->size() : deferred_nodes_, key_sids, ids_,
                                     std::move(empty_keys_), &strings_};
  emit_nodes(sink, std::move(key_sids));
  {
    Beside key_index(index_as_stored ? Beside::Work() : [&] { keys_.build(deferred); });
    MORVID_TRY(pull_edges(source));
  }
  deferred = {};
  // The graph's locks are let go once its edges are pulled: from here on
  // each section final so far is written out while the rest is laid out and
  // the in-edges are placed, rather than held compressed until all are.
  MORVID_TRY(sink.place_during([&] { return lay_out_edges(source, index_as_stored, sink); }));
  return emit_edges_and_finish(sink);
}

Status SnapshotBuilder::lay_out_edges(const SnapshotSource& source, bool index_as_stored, SectionSink& sink) {
  // The out-edge arrays go to the sink at once, compressed while the rest
  // is laid out and the in-edges are built from them; the in-edge offsets
  // are counted meanwhile, and are final before a single in-edge is placed.
  edge_count_ = out_dsts_.size();
  // Each is let go by whichever of the sink and the placement is done with
  // it last, on whichever thread that is.
  const auto share = [&](uint32_t id, std::vector<uint32_t>& values) {
    std::shared_ptr<std::vector<uint32_t>> shared(new std::vector<uint32_t>(std::move(values)),
                                                  [](std::vector<uint32_t>* v) {
                                                    let_go(*v);
                                                    delete v;
                                                  });
    sink.emit_shared(id, shared);
    return shared;
  };
  auto off = share(section::kOutOffsets, out_off_);
  auto dsts = share(section::kOutDsts, out_dsts_);
  auto types = share(section::kOutTypes, out_types_);
  std::vector<uint32_t> counted;
  {
    Beside count([&] { counted = count_in_edges(ids_->size(), *dsts); });
    if (!index_as_stored) keys_.emit(sink);
    map_values(edge_props_.values, number_strings(edge_strings_), 0);
    let_go(edge_sids_);
    let_go(stored_phys_);
    MORVID_TRY(check_sizes());
    if (source.reuse_stored && strings_as_stored(sink)) {
      emit_stored_strings(sink);
    } else {
      emit_strings(sink);
    }
    // The table held views of the stored strings; nothing reads the stored
    // sections from here on.
    if (source.stored_reads_done) source.stored_reads_done();
    emit_props(sink, section::kEdgePropOffsets, edge_props_);
  }
  auto in_off = share(section::kInOffsets, counted);
  // The in-edge columns are sized each on a thread of its own: first
  // touching that much fresh memory takes about as long as placing the edges
  // into it. Not before now, so that they are not held beside what was
  // made above while it is compressed.
  // What was freed on the way (the string table, the stored sections read,
  // the sections written out) goes back to the system before the largest
  // columns are made: freed on other threads, it could stay resident in
  // their arenas beside them.
  release_free_heap();
  run_parts(3, [&](size_t i) {
    std::array<std::vector<uint32_t>*, 3> columns = {&in_.srcs, &in_.types, &in_.edges};
    columns[i]->resize(edge_count_);
  });
  in_ = place_in_edges(ids_->size(), OutEdgeColumns{*off, *dsts, *types}, *in_off, std::move(in_));
  // The sink lets go of each once it is written.
  for (auto* shared : {&off, &dsts, &types, &in_off}) shared->reset();
  return {};
}

Status SnapshotBuilder::check_name_arrays() {
  MORVID_TRY(check_section_size(section::kLabelNames, "label names",
                                uint64_t{highest_name_id(meta_.label_names)} + 1, 4));
  MORVID_TRY(check_section_size(section::kEtypeNames, "edge-type names",
                                uint64_t{highest_name_id(meta_.etype_names)} + 1, 4));
  MORVID_TRY(check_section_size(section::kPropkeyNames, "property-key names",
                                uint64_t{highest_name_id(meta_.propkey_names)} + 1, 4));
  return {};
}

namespace {

// The elements of `bytes` bytes a stored section holds as read.
uint64_t stored_elements(const SnapshotReader& stored, uint32_t id, uint64_t bytes) {
  return stored.section_view(id).value_or(ByteSpan()).size() / bytes;
}

}  // namespace

void SnapshotBuilder::reserve_edges(uint64_t added) {
  uint64_t edges = 0;
  if (stored_) {
    edges = stored_elements(*stored_, section::kOutDsts, 4);
    edge_props_.keys.reserve(stored_elements(*stored_, section::kEdgePropKeys, 4));
    edge_props_.values.reserve(stored_elements(*stored_, section::kEdgePropValues, 1));
  }
  const uint64_t expected = std::min<uint64_t>(edges + added, UINT32_MAX);
  out_dsts_.reserve(expected);
  out_types_.reserve(expected);
  edge_props_.offsets.reserve(expected + 1);
}

std::unique_ptr<Beside> SnapshotBuilder::populate_beside(std::vector<std::span<uint8_t>> rooms) {
  std::erase_if(rooms, [](std::span<uint8_t> r) { return r.empty(); });
  if (rooms.empty()) return nullptr;
  return std::make_unique<Beside>(
      [rooms = std::move(rooms)] {
        for (const std::span<uint8_t> r : rooms) populate_pages(r.data(), r.size());
      },
      Beside::Otherwise::Skip);
}

std::vector<uint32_t> SnapshotBuilder::intern_names(const std::map<uint32_t, std::string>& names) {
  std::vector<uint32_t> sids(uint64_t{highest_name_id(names)} + 1, 0);
  for (const auto& [id, name] : names) {
    if (id != 0) sids[id] = strings_.intern(name);  // id 0 is never a name
  }
  return sids;
}

void SnapshotBuilder::check_strings_in_sync() {
  strings_in_sync_ = false;
  if (!stored_ || !stored_->written()) return;
  const auto& list = strings_.strings();
  for (uint32_t i = 0; i < list.size(); ++i) {
    const auto text = stored_strings_.at(i);
    if (!text || *text != list[i]) return;
  }
  stored_keys_ = stored_->section_view(section::kNodeKeys).value_or(ByteSpan());
  strings_in_sync_ = true;
}

uint32_t SnapshotBuilder::intern_key(std::string_view key, std::optional<uint64_t> hash, std::optional<uint32_t> slot,
                                     bool known_new, bool kept) {
  const uint64_t count = strings_.count();
  if (known_new) {
    // Known to be new to the table: appended (a copy) without a lookup.
    uint32_t sid = 0;
    if (kept) {
      sid = hash ? strings_.append_new(key, *hash) : strings_.append_new(key);
    } else {
      sid = hash ? strings_.add_new(key, *hash) : strings_.add_new(key);
    }
    if (strings_in_sync_) {
      const auto text = stored_strings_.at(sid);
      strings_in_sync_ = text && *text == key;
    }
    return sid;
  }
  if (strings_in_sync_ && slot) {
    const auto sid = u32_at(stored_keys_, *slot);
    if (sid && *sid != 0 && *sid < count && strings_.strings()[*sid] == key) return *sid;
    if (sid && *sid == count) {
      const auto text = stored_strings_.at(*sid);
      if (text && *text == key) return hash ? strings_.append_new(*text, *hash) : strings_.append_new(*text);
    }
  }
  const uint32_t sid = strings_.intern(key, hash ? *hash : xxh64(key));
  if (strings_in_sync_ && sid >= count) {
    const auto text = stored_strings_.at(sid);
    strings_in_sync_ = text && *text == key;
  }
  return sid;
}

Status SnapshotBuilder::add_props(const SnapshotProps& props, const PropPull& pull, uint32_t values_section,
                                  const char* what) {
  PropSections& out = pull.out;
  if (!props.empty()) {
    MORVID_TRY(check_section_size(values_section, what, out.keys.size() + props.size(), kValueRecordBytes));
    out.values.resize(out.values.size() + kValueRecordBytes * props.size(), 0);
    uint8_t* d = out.values.data() + kValueRecordBytes * out.keys.size();
    for (const auto& [key, value] : props) {
      uint64_t payload = 0;
      switch (value.tag()) {
        case PropTag::Null: break;
        case PropTag::Bool: payload = value.as_bool() ? 1 : 0; break;
        case PropTag::Int: payload = static_cast<uint64_t>(value.as_int()); break;
        case PropTag::Float: {
          const double f = value.as_float();
          std::memcpy(&payload, &f, sizeof payload);
          break;
        }
        case PropTag::String: payload = pull.strings.intern(value.as_string()); break;
        case PropTag::Vector: payload = add_vector(value.as_vector(), pull.vectors); break;
      }
      d[0] = static_cast<uint8_t>(value.tag());
      store_le<uint64_t>(d + 8, payload);
      d += kValueRecordBytes;
      out.keys.push_back(key);
    }
    pull.any = true;
  }
  out.offsets.push_back(static_cast<uint32_t>(out.keys.size()));
  return {};
}

uint64_t SnapshotBuilder::add_vector(std::span<const float> v, VectorValues& vectors) {
  if (!v.empty()) {
    const size_t at = vectors.data.size();
    vectors.data.resize(at + 4 * v.size());
    std::memcpy(vectors.data.data() + at, v.data(), 4 * v.size());
  }
  vectors.ends.push_back(vectors.data.size());
  return vectors.ends.size() - 1;
}

std::vector<uint32_t> SnapshotBuilder::number_strings(StringTable& part) {
  const uint64_t before = strings_.count();
  if (part.count() > 1) strings_.reserve(before + part.count());
  std::vector<uint32_t> to = strings_.intern_all(part);
  // The table stays in sync with the stored one while the texts it gained
  // are the stored ones that follow.
  for (uint64_t id = before; id < strings_.count() && strings_in_sync_; ++id) {
    const auto text = stored_strings_.at(static_cast<uint32_t>(id));
    strings_in_sync_ = text && *text == strings_.strings()[id];
  }
  part = StringTable();
  return to;
}

void SnapshotBuilder::map_values(std::span<uint8_t> values, const std::vector<uint32_t>& to, uint64_t vector_base) {
  if (to.empty() && vector_base == 0) return;
  for (size_t at = 0; at + kValueRecordBytes <= values.size(); at += kValueRecordBytes) {
    if (values[at] == static_cast<uint8_t>(PropTag::String) && !to.empty()) {
      store_le<uint64_t>(&values[at + 8], to[load_le<uint64_t>(&values[at + 8])]);
    } else if (values[at] == static_cast<uint8_t>(PropTag::Vector)) {
      store_le<uint64_t>(&values[at + 8], load_le<uint64_t>(&values[at + 8]) + vector_base);
    }
  }
}

void SnapshotBuilder::stop_deferring_keys(std::optional<uint32_t> sid, std::optional<uint64_t>& hash) {
  defer_keys_ = false;
  deferred_nodes_ = key_sids_.size();
  // The texts appended so far have no hash yet.
  strings_.settle_hashes();
  if (sid) hash = strings_.hash(*sid);
}

void SnapshotBuilder::note_key(std::optional<uint32_t> slot, uint32_t sid) {
  keys_as_stored_ = keys_as_stored_ && strings_in_sync_ && slot && u32_at(stored_keys_, *slot) == sid;
}

bool SnapshotBuilder::key_index_as_stored(const SectionSink& sink) const {
  if (!keys_as_stored_ || !stored_ || !stored_->written() || !sink.takes_stored(section::kKeyEntries) ||
      !sink.takes_stored(section::kKeyBuckets)) {
    return false;
  }
  return stored_->section_entry(section::kKeyEntries).uncompressed_size == kKeyIndexEntryBytes * keys_.size() &&
         stored_->section_entry(section::kKeyBuckets).uncompressed_size == 4 * (keys_.buckets() + 1);
}

bool SnapshotBuilder::strings_as_stored(const SectionSink& sink) const {
  if (!strings_in_sync_ || !sink.takes_stored(section::kStringOffsets) || !sink.takes_stored(section::kStringBytes)) {
    return false;
  }
  return stored_->section_entry(section::kStringOffsets).uncompressed_size == 4 * (strings_.count() + 1) &&
         stored_->section_entry(section::kStringBytes).uncompressed_size == strings_.byte_size();
}

Status SnapshotBuilder::check_sizes() {
  MORVID_TRY(check_section_size(section::kStringOffsets, "strings", strings_.count() + 1, 4));
  MORVID_TRY(check_section_size(section::kStringBytes, "string bytes", strings_.byte_size(), 1));
  MORVID_TRY(check_section_size(section::kVectorOffsets, "vector values", vectors_.ends.size() + 1, 8));
  MORVID_TRY(check_section_size(section::kVectorData, "vector components", vectors_.data.size() / 4, 4));
  MORVID_TRY(check_section_size(section::kVectorStoreIndex, "vector-store bytes", meta_.vector_stores.index.size(), 1));
  MORVID_TRY(check_section_size(section::kVectorStoreData, "vector-store bytes", meta_.vector_stores.data.size(), 1));
  return {};
}

}  // namespace morvid
