// The pull of the nodes: ids, labels, keys and properties of every node,
// handed over one by one, in blocks, or as stored rows copied as they are.
#include <algorithm>
#include <cstring>
#include <functional>

#include "core/snapshot/builder.h"
#include "core/snapshot/reader.h"
#include "core/snapshot/section_size.h"
#include "util/checksum.h"
#include "util/limits.h"

namespace morvid {

Status SnapshotBuilder::pull_nodes(const SnapshotSource& source) {
  auto ids = std::make_shared<std::vector<uint64_t>>();
  // Sized once for the nodes expected (those of the stored snapshot and
  // those the source adds; no more than a snapshot holds), rather than
  // grown copy by copy.
  const uint64_t expected = std::min<uint64_t>(stored_phys_.size() + source.added_nodes_hint, UINT32_MAX);
  ids->reserve(expected);
  if (expected + 1 > label_off_.capacity()) {
    label_off_.reserve(expected + 1);
    key_sids_.reserve(expected);
    // Address space only until used: keyless nodes add none.
    if (!defer_keys_) keys_.reserve(expected);
    node_props_.offsets.reserve(expected + 1);
  }
  label_off_.push_back(0);
  node_props_.offsets.push_back(0);
  // The arrays reserved for the stored snapshot's nodes are filled a value
  // at a time; first touching that much fresh memory page by page would hold
  // the pull up, so it is made resident beside it. Without a stored snapshot
  // the sizes are guesses, and the key index's room (when its entries are
  // added as the nodes come) is only what the stored one held.
  std::unique_ptr<Beside> populate;
  if (stored_) {
    const uint64_t stored_keys =
        defer_keys_ ? 0 : stored_->section_entry(section::kKeyEntries).uncompressed_size / kKeyIndexEntryBytes;
    populate = populate_beside({room(*ids), room(label_off_), room(label_ids_), room(key_sids_),
                                keys_.room(stored_keys), room(node_props_.keys), room(node_props_.values)});
  }
  while (SnapshotNodeInput* node = source.next_node()) {
    if (node->block && node->block->size() != 0) {
      MORVID_TRY(add_node_block(*node->block, source.block_keys_new, *ids));
      continue;
    }
    if (node->as_stored && node->stored_slot && node->stored_count > 1) {
      MORVID_TRY(add_stored_nodes(*node->stored_slot, node->stored_count, *ids));
      continue;
    }
    const uint64_t id = node->id;
    MORVID_TRY(take_id(id, *ids));
    if (node->stored_slot) {
      if (*node->stored_slot >= stored_phys_.size()) {
        return fail(DbError::Kind::Internal, "Snapshot source handed out node " + std::to_string(id) +
                                                 " from a slot its stored snapshot does not have");
      }
      stored_phys_[*node->stored_slot] = static_cast<int32_t>(ids->size() - 1);
    }
    if (node->as_stored) {
      if (!node->stored_slot) {
        return fail(DbError::Kind::Internal, "Snapshot source handed out node " + std::to_string(id) +
                                                 " as stored without its slot");
      }
      MORVID_TRY(add_stored_node(id, *node->stored_slot));
      continue;
    }

    auto& labels = node->labels;
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    label_ids_.insert(label_ids_.end(), labels.begin(), labels.end());
    MORVID_TRY(check_section_size(section::kLabelIds, "node labels", label_ids_.size(), 4));
    label_off_.push_back(static_cast<uint32_t>(label_ids_.size()));

    std::optional<uint32_t> key_sid;
    std::optional<uint64_t> hash;
    if (node->key) {
      hash = key_hash(*node->key);
      key_sid = intern_key(*node->key, hash, node->stored_slot);
      note_key(node->stored_slot, *key_sid);
    }
    take_key(key_sid, id, hash);

    normalize_props(node->props);
    MORVID_TRY(add_props(node->props, node_strings_, node_props_, section::kNodePropValues, "node properties"));
  }
  max_node_id_ = ids->empty() ? 0 : ids->back();
  ids_ = std::move(ids);
  // A dense map answers the edges' lookups fastest.
  if (dense_id_map_affordable(max_node_id_, ids_->size())) {
    dense_phys_.assign(max_node_id_ + 1, -1);
    for (size_t p = 0; p < ids_->size(); ++p) dense_phys_[(*ids_)[p]] = static_cast<int32_t>(p);
  }
  return {};
}

Status SnapshotBuilder::take_id(uint64_t id, std::vector<uint64_t>& ids) {
  if (id > kMaxNodeId) {
    return (invalid_snapshot("Node id " + std::to_string(id) + " is above the largest node id a snapshot can hold (" +
                        std::to_string(kMaxNodeId) + ")"));
  }
  if (!ids.empty() && id <= ids.back()) {
    if (id == ids.back()) return invalid_snapshot("Duplicate node id " + std::to_string(id));
    return fail(DbError::Kind::Internal, "Snapshot source handed out node " + std::to_string(id) + " after node " +
                                             std::to_string(ids.back()));
  }
  MORVID_TRY(check_section_size(section::kNodeIds, "nodes", ids.size() + 1, 8));
  ids.push_back(id);
  return {};
}

Status SnapshotBuilder::add_node_block(const SnapshotNodeBlock& block, bool keys_new, std::vector<uint64_t>& ids) {
  const size_t n = block.size();
  if (block.keys.size() != n || block.label_ends.size() != n || block.value_ends.size() != n ||
      (n > 0 && (block.label_ends.back() != block.labels.size() || block.value_ends.back() != block.values.size()))) {
    return fail(DbError::Kind::Internal, "Snapshot source handed out a block of nodes whose arrays disagree");
  }
  for (size_t i = 0; i < n; ++i) MORVID_TRY(take_id(block.ids[i], ids));

  const size_t label_base = label_ids_.size();
  MORVID_TRY(check_section_size(section::kLabelIds, "node labels", label_base + block.labels.size(), 4));
  label_ids_.insert(label_ids_.end(), block.labels.begin(), block.labels.end());
  uint32_t from = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t end = block.label_ends[i];
    if (end < from || (end > from && std::adjacent_find(block.labels.begin() + from, block.labels.begin() + end,
                                                        std::greater_equal<uint32_t>()) !=
                                          block.labels.begin() + end)) {
      return fail(DbError::Kind::Internal, "Snapshot source handed out node " + std::to_string(block.ids[i]) +
                                               " with labels out of order");
    }
    label_off_.push_back(static_cast<uint32_t>(label_base + end));
    from = end;
  }

  for (size_t i = 0; i < n; ++i) {
    const std::string_view key = block.keys[i];
    std::optional<uint32_t> key_sid;
    std::optional<uint64_t> hash;
    if (!key.empty()) {
      hash = key_hash(key);
      key_sid = intern_key(key, hash, std::nullopt, keys_new);
      keys_as_stored_ = false;
    }
    take_key(key_sid, block.ids[i], hash);
  }

  PropSections& out = node_props_;
  MORVID_TRY(check_section_size(section::kNodePropValues, "node properties", out.keys.size() + block.values.size(),
                                kValueRecordBytes));
  const size_t base = out.keys.size();
  out.keys.resize(base + block.values.size());
  out.values.resize(kValueRecordBytes * (base + block.values.size()), 0);
  uint8_t* d = out.values.data() + kValueRecordBytes * base;
  from = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t end = block.value_ends[i];
    if (end < from) return fail(DbError::Kind::Internal, "Snapshot source handed out a block of nodes whose arrays disagree");
    for (uint32_t v = from; v < end; ++v, d += kValueRecordBytes) {
      const SnapshotValueRef& value = block.values[v];
      if (v > from && block.values[v - 1].key >= value.key) {
        return fail(DbError::Kind::Internal, "Snapshot source handed out node " + std::to_string(block.ids[i]) +
                                                 " with properties out of order");
      }
      uint64_t payload = value.bits;
      switch (value.tag) {
        case PropTag::Null:
        case PropTag::Bool:
        case PropTag::Int:
        case PropTag::Float: break;
        case PropTag::String:
          payload = node_strings_.intern(std::string_view(static_cast<const char*>(value.data), value.size));
          break;
        case PropTag::Vector:
          payload = add_vector(std::span<const float>(static_cast<const float*>(value.data), value.size));
          break;
      }
      d[0] = static_cast<uint8_t>(value.tag);
      store_le<uint64_t>(d + 8, payload);
      out.keys[base + v] = value.key;
    }
    out.offsets.push_back(static_cast<uint32_t>(base + end));
    from = end;
  }
  if (!block.values.empty()) has_props_ = true;
  return {};
}

Status SnapshotBuilder::add_stored_nodes(uint32_t first, uint32_t count, std::vector<uint64_t>& ids) {
  const ByteSpan stored_ids = stored_->section_view(section::kNodeIds).value_or(ByteSpan());
  if (uint64_t{first} + count > stored_phys_.size() || uint64_t{first} + count > stored_ids.size() / 8) {
    return fail(DbError::Kind::Internal, "Snapshot source handed out slots its stored snapshot does not have");
  }
  const size_t first_phys = ids.size();
  const uint64_t end = uint64_t{first} + count;
  for (uint64_t s = first; s < end; ++s) {
    MORVID_TRY(take_id(load_le<uint64_t>(stored_ids.data() + 8 * s), ids));
    stored_phys_[s] = static_cast<int32_t>(ids.size() - 1);
  }
  if (!copy_stored_labels(first, count)) {
    for (uint64_t s = first; s < end; ++s) MORVID_TRY(add_stored_labels(static_cast<uint32_t>(s)));
  }
  for (uint32_t i = 0; i < count; ++i) add_stored_key(ids[first_phys + i], static_cast<uint32_t>(first + i));
  if (!copy_stored_node_props(first, count)) {
    for (uint64_t s = first; s < end; ++s) {
      MORVID_TRY(add_stored_props(true, s, node_strings_, node_sids_, node_props_, section::kNodePropValues,
                                  "node properties"));
    }
  }
  return {};
}

bool SnapshotBuilder::copy_stored_labels(uint32_t first, uint32_t count) {
  if (!stored_->has_flag(snapshot_flag::kLabels)) return false;
  const auto offsets = stored_->section_view(section::kLabelOffsets);
  // No label at all leaves the id section empty, and absent.
  const auto ids = stored_->section_view(section::kLabelIds).value_or(ByteSpan());
  if (!offsets || offsets->size() / 4 < uint64_t{first} + count + 1) return false;
  const auto off = [&](uint64_t s) { return load_le<uint32_t>(offsets->data() + 4 * s); };
  const auto id = [&](uint64_t i) { return load_le<uint32_t>(ids.data() + 4 * i); };
  const uint32_t begin = off(first);
  uint32_t prev = begin;
  for (uint64_t s = first; s < uint64_t{first} + count; ++s) {
    const uint32_t end = off(s + 1);
    if (end < prev || end > ids.size() / 4) return false;
    for (uint32_t i = prev + 1; i < end; ++i) {
      if (id(i - 1) >= id(i)) return false;
    }
    prev = end;
  }
  const uint64_t base = label_ids_.size();
  if (!check_section_size(section::kLabelIds, "node labels", base + (prev - begin), 4)) return false;
  label_ids_.resize(base + (prev - begin));
  for (uint32_t i = begin; i < prev; ++i) label_ids_[base + (i - begin)] = id(i);
  for (uint64_t s = first; s < uint64_t{first} + count; ++s) {
    label_off_.push_back(static_cast<uint32_t>(base + (off(s + 1) - begin)));
  }
  return true;
}

bool SnapshotBuilder::copy_stored_node_props(uint32_t first, uint32_t count) {
  const auto rows = stored_->prop_rows(true, first);
  if (!rows) {
    // Without the flag or one of the sections every holder reads as
    // having none.
    const bool all_there = stored_->has_flag(snapshot_flag::kProperties) &&
                           stored_->section_view(section::kNodePropOffsets) &&
                           stored_->section_view(section::kNodePropKeys) &&
                           stored_->section_view(section::kNodePropValues);
    if (all_there) return false;
    for (uint32_t i = 0; i < count; ++i) node_props_.offsets.push_back(static_cast<uint32_t>(node_props_.keys.size()));
    return true;
  }
  const auto offsets = stored_->section_view(section::kNodePropOffsets);
  if (!offsets || offsets->size() / 4 < uint64_t{first} + count + 1) return false;
  const auto off = [&](uint64_t s) { return load_le<uint32_t>(offsets->data() + 4 * s); };
  const auto key = [&](uint64_t i) { return load_le<uint32_t>(rows->keys.data() + 4 * i); };
  const uint64_t begin = off(first);
  uint64_t prev = begin;
  for (uint64_t s = first; s < uint64_t{first} + count; ++s) {
    const uint64_t end = off(s + 1);
    if (end < prev || end > rows->keys.size() / 4 || end > rows->values.size() / kValueRecordBytes) return false;
    for (uint64_t i = prev + 1; i < end; ++i) {
      if (key(i - 1) >= key(i)) return false;
    }
    prev = end;
  }
  const uint64_t records = prev - begin;
  const uint8_t* from = rows->values.data() + kValueRecordBytes * begin;
  for (uint64_t i = 0; i < records; ++i) {
    const uint8_t* r = from + kValueRecordBytes * i;
    const uint64_t payload = load_le<uint64_t>(r + 8);
    if (std::any_of(r + 1, r + 8, [](uint8_t b) { return b != 0; })) return false;
    switch (r[0]) {
      case static_cast<uint8_t>(PropTag::Null):
        if (payload != 0) return false;
        break;
      case static_cast<uint8_t>(PropTag::Bool):
        if (payload > 1) return false;
        break;
      case static_cast<uint8_t>(PropTag::Int):
      case static_cast<uint8_t>(PropTag::Float): break;
      case static_cast<uint8_t>(PropTag::String):
        if (payload > UINT32_MAX ||
            stored_sid(static_cast<uint32_t>(payload), node_strings_, node_sids_) == kBadSid) {
          return false;
        }
        break;
      default: return false;
    }
  }
  PropSections& out = node_props_;
  if (!check_section_size(section::kNodePropValues, "node properties", out.keys.size() + records,
                          kValueRecordBytes)) {
    return false;
  }
  const uint64_t base = out.keys.size();
  out.keys.resize(base + records);
  for (uint64_t i = 0; i < records; ++i) out.keys[base + i] = key(begin + i);
  const size_t at = out.values.size();
  out.values.resize(at + kValueRecordBytes * records);
  if (records > 0) {
    uint8_t* d = out.values.data() + at;
    std::memcpy(d, from, kValueRecordBytes * records);
    for (uint64_t i = 0; i < records; ++i, d += kValueRecordBytes) {
      if (d[0] == static_cast<uint8_t>(PropTag::String)) {
        store_le<uint64_t>(d + 8, stored_sid(static_cast<uint32_t>(load_le<uint64_t>(d + 8)), node_strings_,
                                             node_sids_));
      }
    }
    has_props_ = true;
  }
  for (uint64_t s = first; s < uint64_t{first} + count; ++s) {
    out.offsets.push_back(static_cast<uint32_t>(base + (off(s + 1) - begin)));
  }
  return true;
}

Status SnapshotBuilder::add_stored_node(uint64_t id, uint32_t slot) {
  MORVID_TRY(add_stored_labels(slot));
  add_stored_key(id, slot);
  return add_stored_props(true, slot, node_strings_, node_sids_, node_props_, section::kNodePropValues,
                          "node properties");
}

Status SnapshotBuilder::add_stored_labels(uint32_t slot) {
  const size_t first_label = label_ids_.size();
  if (const auto rows = stored_->label_rows(slot)) {
    for (uint64_t i = rows->start; i < rows->end; ++i) label_ids_.push_back(load_le<uint32_t>(rows->ids.data() + 4 * i));
  }
  const auto labels = label_ids_.begin() + static_cast<ptrdiff_t>(first_label);
  if (std::adjacent_find(labels, label_ids_.end(), std::greater_equal<uint32_t>()) != label_ids_.end()) {
    std::sort(labels, label_ids_.end());
    label_ids_.erase(std::unique(labels, label_ids_.end()), label_ids_.end());
  }
  MORVID_TRY(check_section_size(section::kLabelIds, "node labels", label_ids_.size(), 4));
  label_off_.push_back(static_cast<uint32_t>(label_ids_.size()));
  return {};
}

void SnapshotBuilder::add_stored_key(uint64_t id, uint32_t slot) {
  if (strings_in_sync_) {
    // A stored id below the count names this very text in the new table
    // (see intern_key): the text is not read.
    const auto sid = u32_at(stored_keys_, slot);
    if (sid && *sid < strings_.count()) {
      take_key(*sid != 0 ? std::optional<uint32_t>(*sid) : std::nullopt, id, std::nullopt);
      return;
    }
    // At the count: the stored text is the next string, appended as
    // intern_key would append it.
    if (sid && *sid == strings_.count()) {
      if (const auto text = stored_strings_.at(*sid)) {
        const std::optional<uint64_t> hash = key_hash(*text);
        take_key(hash ? strings_.append_new(*text, *hash) : strings_.append_new(*text), id, hash);
        return;
      }
    }
  }
  std::optional<uint32_t> key_sid;
  std::optional<uint64_t> hash;
  if (const auto key = stored_->node_key_ref(slot)) {
    hash = key_hash(*key);
    key_sid = intern_key(*key, hash, slot);
    note_key(slot, *key_sid);
  }
  take_key(key_sid, id, hash);
}

Status SnapshotBuilder::add_stored_props(bool node, uint64_t index, StringTable& strings, std::vector<uint32_t>& sids, PropSections& out, uint32_t values_section, const char* what) {
  const auto rows = stored_->prop_rows(node, index);
  if (!rows || rows->start == rows->end) return add_props(SnapshotProps{}, strings, out, values_section, what);
  const uint64_t count = rows->end - rows->start;
  for (uint64_t i = rows->start + 1; i < rows->end; ++i) {
    if (load_le<uint32_t>(rows->keys.data() + 4 * (i - 1)) >= load_le<uint32_t>(rows->keys.data() + 4 * i)) {
      const auto props = node ? stored_->node_props(static_cast<uint32_t>(index)) : stored_->edge_props(index);
      return add_props(props.value_or(SnapshotProps{}), strings, out, values_section, what);
    }
  }
  MORVID_TRY(check_section_size(values_section, what, out.keys.size() + count, kValueRecordBytes));
  const size_t first = out.keys.size();
  out.values.resize(out.values.size() + kValueRecordBytes * count, 0);
  uint8_t* d = out.values.data() + kValueRecordBytes * first;
  for (uint64_t i = rows->start; i < rows->end; ++i) {
    const uint64_t pos = i * kValueRecordBytes;
    if (pos > rows->values.size() || rows->values.size() - pos < kValueRecordBytes) continue;
    const uint8_t tag = rows->values[pos];
    uint64_t payload = load_le<uint64_t>(rows->values.data() + pos + 8);
    switch (tag) {
      case static_cast<uint8_t>(PropTag::Null): payload = 0; break;
      case static_cast<uint8_t>(PropTag::Bool): payload = payload != 0 ? 1 : 0; break;
      case static_cast<uint8_t>(PropTag::Int):
      case static_cast<uint8_t>(PropTag::Float): break;
      case static_cast<uint8_t>(PropTag::String): {
        const uint32_t sid = stored_sid(static_cast<uint32_t>(payload), strings, sids);
        if (sid == kBadSid) continue;
        payload = sid;
        break;
      }
      case static_cast<uint8_t>(PropTag::Vector): {
        const auto value = stored_->prop_value(rows->values, pos);
        if (!value) continue;
        payload = add_vector(value->as_vector());
        break;
      }
      default: continue;  // not a value a read gives
    }
    d[0] = tag;
    store_le<uint64_t>(d + 8, payload);
    d += kValueRecordBytes;
    out.keys.push_back(load_le<uint32_t>(rows->keys.data() + 4 * i));
  }
  out.values.resize(kValueRecordBytes * out.keys.size());
  if (out.keys.size() > first) has_props_ = true;
  out.offsets.push_back(static_cast<uint32_t>(out.keys.size()));
  return {};
}

uint32_t SnapshotBuilder::stored_sid(uint32_t sid, StringTable& strings, std::vector<uint32_t>& sids) {
  if (sids.empty()) {
    const uint64_t offsets = stored_->section_view(section::kStringOffsets).value_or(ByteSpan()).size() / 4;
    sids.assign(std::max<uint64_t>(offsets, 1), kNoSid);
  }
  if (sid < sids.size() && sids[sid] != kNoSid) return sids[sid];
  const auto text = stored_strings_.at(sid);
  const uint32_t mapped = text ? strings.intern(*text) : kBadSid;
  if (sid < sids.size()) sids[sid] = mapped;
  return mapped;
}

}  // namespace morvid
