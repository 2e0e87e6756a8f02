// The pull of the nodes: ids, labels, keys and properties of every node,
// handed over one by one, in blocks, or as stored rows copied as they are.
#include <algorithm>
#include <cstring>
#include <functional>

#include "core/snapshot/builder.h"
#include "core/snapshot/reader.h"
#include "core/snapshot/section_size.h"
#include "platform/cpu_features.h"
#include "util/checksum.h"
#include "util/limits.h"

namespace morvid {

namespace {

// Node ranges start with this many nodes or more each, on no more threads
// than the cores.
constexpr uint64_t kNodesPerRange = uint64_t{1} << 16;

}  // namespace

// Pulls every node into one range, or into several pulled on threads of their own, then joins them
// into the builder's columns. When affordable, dense_phys_ then maps each id straight to its phys;
// phys_of reads it while the edges are pulled and pull_edges lets go of it, so the nodes must be
// pulled first.
Status SnapshotBuilder::pull_nodes(const SnapshotSource& source) {
  std::vector<uint64_t> splits;
  // Only a source that hands out ranges by id can be split; one offering next_node alone always
  // gives a single range.
  if (source.node_range) splits = node_splits(source);
  std::vector<NodeRange> ranges(splits.size() + 1);
  for (NodeRange& r : ranges) {
    r.keys_new = source.block_keys_new;
    // Hashes are worked out on the range threads only when the key index is built as the keys
    // come; with deferred keys take_keys hashes nothing.
    r.hash_keys = !defer_keys_;
  }
  if (ranges.size() == 1) {
    NodeRange& r = ranges[0];
    reserve_range(r, 0, UINT64_MAX, source.added_nodes_hint);
    // The arrays reserved for the stored snapshot's nodes are filled a value
    // at a time; first touching that much fresh memory page by page would
    // hold the pull up, so it is made resident beside it. Without a stored
    // snapshot the sizes are guesses.
    std::unique_ptr<Beside> populate;
    if (stored_) {
      populate = populate_beside({room(r.ids), room(r.label_off), room(r.label_ids), room(r.props.keys),
                                  room(r.props.values)});
    }
    // The single range spans every id, [0, UINT64_MAX), the same bounds the lambdas below give the
    // first and last of several ranges.
    r.status = source.node_range ? pull_range(source.node_range(0, UINT64_MAX), r) : pull_range(source.next_node, r);
  } else {
    // The keys are taken on this thread once the ranges are joined: the
    // memory they fill is made resident while the ranges are pulled.
    const uint64_t expected = std::min<uint64_t>(stored_phys_.size() + source.added_nodes_hint, UINT32_MAX);
    key_sids_.reserve(expected);
    if (!defer_keys_) keys_.reserve(expected);
    if (!stored_) strings_.reserve(strings_.count() + source.added_nodes_hint);
    // Hashes are only given while the key index is made as the keys come.
    const auto [texts, hashes] = strings_.room();
    // The hashes' room is left out when keys are deferred, as no hash is stored then.
    const auto populate =
        populate_beside({room(key_sids_), keys_.room(expected), texts, defer_keys_ ? std::span<uint8_t>() : hashes});
    // Each range on a thread of its own, reading the stored sections
    // through the calling thread's hold on them.
    // The ranges' arrays are reserved here, the created nodes shared out
    // evenly as the splits share the work: grown on the range threads,
    // what they let go of would stay with those threads' heaps.
    SectionReadThrough* hold = SectionReadThrough::current();
    // Range i covers ids [splits[i-1], splits[i]), the first from 0 and the last to UINT64_MAX:
    // splits {100, 200} give [0,100), [100,200) and [200, UINT64_MAX).
    const auto first = [&](size_t i) { return i == 0 ? 0 : splits[i - 1]; };
    const auto end = [&](size_t i) { return i == splits.size() ? UINT64_MAX : splits[i]; };
    for (size_t i = 0; i < ranges.size(); ++i) {
      // Each range gets an even share of the created nodes plus one: a hint of 10 over 3 ranges
      // reserves 4 each.
      reserve_range(ranges[i], first(i), end(i), source.added_nodes_hint / ranges.size() + 1);
    }
    run_parts(ranges.size(), [&](size_t i) {
      SectionReadThrough::Share share(hold);
      ranges[i].status = pull_range(source.node_range(first(i), end(i)), ranges[i]);
    });
  }
  // Called once every range has finished and before the join, and only for a ranged source.
  if (source.node_range && source.nodes_done) source.nodes_done();
  MORVID_TRY(join_ranges(ranges));
  // A dense map answers the edges' lookups fastest.
  if (dense_id_map_affordable(max_node_id_, ids_->size())) {
    dense_phys_.assign(max_node_id_ + 1, -1);
    for (size_t p = 0; p < ids_->size(); ++p) dense_phys_[(*ids_)[p]] = static_cast<int32_t>(p);
  }
  return {};
}

// A split must be above zero and above the one before; any that is not drops every split, so the
// pull falls back to a single range instead of failing: {0, 5} and {10, 10} both give none.
std::vector<uint64_t> SnapshotBuilder::sound_splits(std::vector<uint64_t> splits) {
  for (size_t i = 0; i < splits.size(); ++i) {
    if (splits[i] == 0 || (i > 0 && splits[i] <= splits[i - 1])) return {};
  }
  return splits;
}

// Fixed splits from the source win. Otherwise the part count is the expected nodes over 65536,
// clamped between one and the usable cores: 300000 nodes on 8 cores give 4 parts, 100000 give 1,
// which needs no splits.
std::vector<uint64_t> SnapshotBuilder::node_splits(const SnapshotSource& source) const {
  std::vector<uint64_t> splits;
  if (source.fixed_node_splits) {
    splits = *source.fixed_node_splits;
  } else {
    const uint64_t nodes = stored_phys_.size() + source.added_nodes_hint;
    const auto parts = static_cast<size_t>(std::clamp<uint64_t>(nodes / kNodesPerRange, 1, usable_cores()));
    if (parts == 1 || !source.node_splits) return {};
    splits = source.node_splits(parts);
  }
  return sound_splits(std::move(splits));
}

// Turns an id range [first, end) into the stored slots whose ids fall in it, by binary search over
// the stored id section, counting no more slots than both that section and stored_phys_ hold.
std::pair<uint64_t, uint64_t> SnapshotBuilder::stored_slot_span(uint64_t first, uint64_t end) const {
  const ByteSpan ids = stored_ ? stored_->section_view(section::kNodeIds).value_or(ByteSpan()) : ByteSpan();
  const uint64_t slots = std::min<uint64_t>(ids.size() / 8, stored_phys_.size());
  if (slots == 0) return {0, 0};
  // The first slot whose id is `id` or above, as the stored ids ascend (in
  // a damaged file they may not: then the sizes are mere guesses).
  const auto slot_of = [&](uint64_t id) { return lower_bound_u64(ids, slots, id); };
  const uint64_t slot_begin = first == 0 ? 0 : slot_of(first);
  // An end of UINT64_MAX takes every slot; the max keeps the span from running backwards when the
  // ids do not ascend.
  return {slot_begin, end == UINT64_MAX ? slots : std::max(slot_begin, slot_of(end))};
}

// Reserves a range's arrays from the stored rows of its slots plus its share of created nodes, so
// the range's thread fills them without growing them; node counts are capped at UINT32_MAX.
void SnapshotBuilder::reserve_range(NodeRange& r, uint64_t first, uint64_t end, uint64_t added) const {
  const auto [slot_begin, slot_end] = stored_slot_span(first, end);
  const ByteSpan ids = stored_ ? stored_->section_view(section::kNodeIds).value_or(ByteSpan()) : ByteSpan();
  const uint64_t slots = std::min<uint64_t>(ids.size() / 8, stored_phys_.size());
  const uint64_t nodes = std::min<uint64_t>(slot_end - slot_begin + added, UINT32_MAX);
  // The elements of `width` bytes the stored rows of the range's slots
  // cover, by the offsets in section `offsets` (all of `rows` for the whole
  // range).
  const auto rows = [&](uint32_t offsets_id, uint32_t rows_id, uint64_t width) -> uint64_t {
    if (!stored_) return 0;
    const uint64_t all = stored_->section_view(rows_id).value_or(ByteSpan()).size() / width;
    // The whole stored span needs no offsets: the section's full element count is the answer.
    if (slot_begin == 0 && slot_end == slots) return all;
    const ByteSpan off = stored_->section_view(offsets_id).value_or(ByteSpan());
    const auto at = [&](uint64_t s) { return s < off.size() / 4 ? load_le<uint32_t>(off.data() + 4 * s) : 0u; };
    const uint32_t a = at(slot_begin), b = at(slot_end);
    // The rows between the offsets at the span's ends: offsets 10 and 25 give 15 elements,
    // inverted offsets none, and never more than the section holds.
    return std::min<uint64_t>(b > a ? b - a : 0, all);
  };
  r.ids.reserve(nodes);
  // The created nodes' keys come as texts.
  const uint64_t texts = std::min<uint64_t>(added, UINT32_MAX);
  r.texts.reserve(texts);
  if (r.hash_keys) r.hashes.reserve(texts);
  r.label_off.reserve(nodes + 1);
  r.label_ids.reserve(rows(section::kLabelOffsets, section::kLabelIds, 4));
  r.props.offsets.reserve(nodes + 1);
  const uint64_t records = rows(section::kNodePropOffsets, section::kNodePropKeys, 4);
  r.props.keys.reserve(records);
  r.props.values.reserve(kValueRecordBytes * records);
}

// Pulls one range's nodes in id order, each input being a block, a run of stored slots or a single
// node. The leading zeros make label_off and props.offsets one longer than the nodes, each node
// pushing where its entries end.
Status SnapshotBuilder::pull_range(const std::function<SnapshotNodeInput*()>& next, NodeRange& r) const {
  r.label_off.push_back(0);
  r.props.offsets.push_back(0);
  const PropPull pull = r.prop_pull();
  while (SnapshotNodeInput* node = next()) {
    if (node->block && node->block->size() != 0) {
      MORVID_TRY(add_node_block(*node->block, r));
      continue;
    }
    // A run of one stored slot takes the single-node way below, which also checks the slot against
    // stored_phys_.
    if (node->as_stored && node->stored_slot && node->stored_count > 1) {
      MORVID_TRY(add_stored_nodes(*node->stored_slot, node->stored_count, r));
      continue;
    }
    const uint64_t id = node->id;
    // take_id keeps the range's ids strictly ascending, so the end of r.ids is this node's phys
    // within the range.
    MORVID_TRY(take_id(id, r.ids));
    if (node->stored_slot) {
      if (*node->stored_slot >= stored_phys_.size()) {
        return fail(DbError::Kind::Internal, "Snapshot source handed out node " + std::to_string(id) +
                                                 " from a slot its stored snapshot does not have");
      }
      // This slot-to-phys pairing is what join_ranges later writes into stored_phys_.
      note_slots(r, *node->stored_slot, 1);
    }
    if (node->as_stored) {
      if (!node->stored_slot) {
        return fail(DbError::Kind::Internal, "Snapshot source handed out node " + std::to_string(id) +
                                                 " as stored without its slot");
      }
      MORVID_TRY(add_stored_node(*node->stored_slot, r));
      continue;
    }

    auto& labels = node->labels;
    // Labels are kept sorted and unique per node: {5, 2, 5} is stored as {2, 5}.
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    r.label_ids.insert(r.label_ids.end(), labels.begin(), labels.end());
    MORVID_TRY(check_section_size(section::kLabelIds, "node labels", r.label_ids.size(), 4));
    r.label_off.push_back(static_cast<uint32_t>(r.label_ids.size()));

    if (node->key) {
      // The record goes with the next pull: its key is kept.
      r.kept_texts.push_back(std::make_unique<std::string>(std::move(*node->key)));
      // The text sits behind a unique_ptr so the view key_text keeps stays valid as kept_texts
      // grows, until join_ranges has numbered the keys.
      key_text(r, *r.kept_texts.back(), node->stored_slot);
    } else {
      key_none(r);
    }

    normalize_props(node->props);
    MORVID_TRY(add_props(node->props, pull, section::kNodePropValues, "node properties"));
  }
  return {};
}

// Records slot-to-phys pairs as triples (first slot, count, first phys); the nodes are already
// taken, so their phys is the ids' size less count. A run continuing the last triple in both slot
// and phys extends it: {10, 3, 0} then slot 13 at phys 3 gives {10, 4, 0}, unless the count would
// pass UINT32_MAX.
void SnapshotBuilder::note_slots(NodeRange& r, uint32_t slot, uint32_t count) {
  const auto phys = static_cast<uint32_t>(r.ids.size() - count);
  if (!r.slots.empty()) {
    std::array<uint32_t, 3>& last = r.slots.back();
    if (uint64_t{last[0]} + last[1] == slot && uint64_t{last[2]} + last[1] == phys &&
        uint64_t{last[1]} + count <= UINT32_MAX) {
      last[1] += count;
      return;
    }
  }
  r.slots.push_back({slot, count, phys});
}

// Keyless nodes in a row share one step whose count grows, up to UINT32_MAX, before a new step
// starts.
void SnapshotBuilder::key_none(NodeRange& r) {
  if (!r.keys.empty() && r.keys.back().kind == KeyStep::Kind::kNone && r.keys.back().count < UINT32_MAX) {
    ++r.keys.back().count;
    return;
  }
  r.keys.push_back(KeyStep{KeyStep::Kind::kNone, false, false, 0, 1, 0});
}

// texts_checked is true only while the tables are in sync and every slot's stored string id reads
// back a text, which lets take_keys take the whole step at once.
void SnapshotBuilder::key_stored(NodeRange& r, uint32_t slot, uint32_t count) const {
  // While the tables are in sync the stored texts are what the keys are
  // numbered from: they are checked here, on the range's thread.
  bool checked = strings_in_sync_;
  for (uint64_t s = slot; s < uint64_t{slot} + count && checked; ++s) {
    const auto sid = u32_at(stored_keys_, s);
    checked = sid && stored_strings_.at(*sid);
  }
  if (!r.keys.empty()) {
    KeyStep& last = r.keys.back();
    // Steps merge only when the slots continue and were checked alike, so no step mixes checked
    // and unchecked slots.
    if (last.kind == KeyStep::Kind::kStored && last.texts_checked == checked &&
        uint64_t{last.slot} + last.count == slot && uint64_t{last.count} + count <= UINT32_MAX) {
      last.count += count;
      return;
    }
  }
  r.keys.push_back(KeyStep{KeyStep::Kind::kStored, true, checked, slot, count, 0});
}

// Each created key gets a step of its own pointing at its text's index; the hash, when wanted, is
// worked out here on the range's thread.
void SnapshotBuilder::key_text(NodeRange& r, std::string_view text, std::optional<uint32_t> slot) {
  r.keys.push_back(KeyStep{KeyStep::Kind::kText, slot.has_value(), false, slot.value_or(0), 1, r.texts.size()});
  r.texts.push_back(text);
  if (r.hash_keys) r.hashes.push_back(xxh64(text));
}

// Numbers one range's keys in node order, walking its steps; p counts the range's ids, as the
// steps together cover every node once in the order taken. It appends to the builder's tables, so
// ranges must pass through it one at a time and in order.
void SnapshotBuilder::take_keys(const NodeRange& r) {
  size_t p = 0;
  // What key_hash gives, from the range's hash when it worked one out.
  const auto hash_of = [&](uint64_t text) -> std::optional<uint64_t> {
    if (defer_keys_) return std::nullopt;
    // A range that kept no hashes (hash_keys false) has its texts hashed here.
    return r.hashes.empty() ? xxh64(r.texts[text]) : r.hashes[text];
  };
  for (const KeyStep& k : r.keys) {
    switch (k.kind) {
      case KeyStep::Kind::kNone:
        for (uint32_t i = 0; i < k.count; ++i) take_key(std::nullopt, r.ids[p++], std::nullopt);
        break;
      case KeyStep::Kind::kStored:
        // Stored keys go in bulk only while keys are deferred, every key so far is as stored and
        // the tables are in sync; otherwise each slot goes through add_stored_key.
        if (k.texts_checked && defer_keys_ && keys_as_stored_ && strings_in_sync_) {
          take_stored_keys(r.ids.data() + p, k.slot, k.count);
          p += k.count;
          break;
        }
        for (uint32_t i = 0; i < k.count; ++i) add_stored_key(r.ids[p++], k.slot + i, k.texts_checked);
        break;
      case KeyStep::Kind::kText: {
        const std::optional<uint32_t> slot = k.with_slot ? std::optional<uint32_t>(k.slot) : std::nullopt;
        const std::optional<uint64_t> hash = hash_of(k.text);
        const uint32_t sid = intern_key(r.texts[k.text], hash, slot);
        note_key(slot, sid);
        take_key(sid, r.ids[p++], hash);
        break;
      }
      case KeyStep::Kind::kBlock:
        for (uint32_t i = 0; i < k.count; ++i) {
          const std::string_view key = r.texts[k.text + i];
          std::optional<uint32_t> sid;
          std::optional<uint64_t> hash;
          // An empty text in a block stands for a node without a key.
          if (!key.empty()) {
            hash = hash_of(k.text + i);
            sid = intern_key(key, hash, std::nullopt, r.keys_new, true);
            // A block key is interned afresh, so the keys no longer follow the stored snapshot's
            // numbering.
            keys_as_stored_ = false;
          }
          take_key(sid, r.ids[p++], hash);
        }
        break;
    }
  }
}

// Numbers every range's keys at once, a thread per range, when all are new block keys with their
// hashes. It returns false, leaving take_keys to do it, with fewer than two ranges, deferred keys,
// tables in sync, a range not marked new or missing a hash, or a step other than a block or no
// key.
bool SnapshotBuilder::take_new_keys(const std::vector<NodeRange>& ranges) {
  if (ranges.size() < 2 || defer_keys_ || strings_in_sync_) return false;
  for (const NodeRange& r : ranges) {
    if (!r.keys_new || r.hashes.size() != r.texts.size()) return false;
    for (const KeyStep& k : r.keys) {
      if (k.kind != KeyStep::Kind::kBlock && k.kind != KeyStep::Kind::kNone) return false;
    }
  }
  // Each range's nodes, keyed nodes and key bytes, then where its phys,
  // string ids and entries start.
  struct Count {
    uint64_t nodes = 0, keyed = 0, bytes = 0;
  };
  // Range i's counts go in slot i + 1, so the running sums below give each range's starting phys,
  // string id and entry.
  std::vector<Count> counts(ranges.size() + 1);
  run_parts(ranges.size(), [&](size_t i) {
    Count c;
    for (const KeyStep& k : ranges[i].keys) {
      c.nodes += k.count;
      if (k.kind != KeyStep::Kind::kBlock) continue;
      for (uint32_t j = 0; j < k.count; ++j) {
        const size_t key = ranges[i].texts[k.text + j].size();
        c.keyed += key != 0;
        c.bytes += key;
      }
    }
    counts[i + 1] = c;
  });
  // Ranges with 3 and 5 keyed nodes give keyed starts 0, 3 and 8, so the second range's first key
  // takes string id first_sid + 3.
  for (size_t i = 1; i < counts.size(); ++i) {
    counts[i].nodes += counts[i - 1].nodes;
    counts[i].keyed += counts[i - 1].keyed;
    counts[i].bytes += counts[i - 1].bytes;
  }
  const Count& all = counts.back();
  const auto first_sid = static_cast<uint32_t>(strings_.count());
  const uint64_t first_phys = key_sids_.size();
  // The string table and key index reserve every new key up front; each thread then fills its own
  // entries by index.
  const StringTable::NewRun texts = strings_.append_new_run(all.keyed, all.bytes);
  const KeyIndexBuilder::Run entries = keys_.add_run(all.keyed);
  // Sized before the threads start so each writes only its own phys without reallocating.
  key_sids_.resize(first_phys + all.nodes);
  run_parts(ranges.size(), [&](size_t i) {
    const NodeRange& r = ranges[i];
    uint64_t phys = first_phys + counts[i].nodes, keyed = counts[i].keyed, p = 0;
    for (const KeyStep& k : r.keys) {
      if (k.kind == KeyStep::Kind::kNone) {
        // A string id of 0 marks a node without a key.
        std::fill_n(key_sids_.begin() + static_cast<ptrdiff_t>(phys), k.count, 0);
        phys += k.count;
        p += k.count;
        continue;
      }
      for (uint32_t j = 0; j < k.count; ++j, ++phys, ++p) {
        const std::string_view key = r.texts[k.text + j];
        if (key.empty()) {
          key_sids_[phys] = 0;
          continue;
        }
        const uint64_t hash = r.hashes[k.text + j];
        const auto sid = static_cast<uint32_t>(first_sid + keyed);
        texts.texts[keyed] = key;
        texts.hashes[keyed] = hash;
        entries.set_entry(keyed, hash, sid, r.ids[p]);
        key_sids_[phys] = sid;
        ++keyed;
      }
    }
  });
  keyed_ += all.keyed;
  if (all.keyed > 0) keys_as_stored_ = false;
  return true;
}

// Joins the node ranges into the builder's columns, giving keys and strings their final ids and
// filling stored_phys_, then points each range's value records at those ids.
Status SnapshotBuilder::join_ranges(std::vector<NodeRange>& ranges) {
  // The first failure in node order: where two ranges meet, the later
  // range's first node is checked against the earlier's last.
  const std::vector<uint64_t>* before = nullptr;
  uint64_t nodes = 0, labels = 0, records = 0;
  for (NodeRange& r : ranges) {
    // take_id on a vector holding only the earlier range's last id checks the next range's first:
    // an equal id reads as a duplicate node, a smaller one as the source's fault. It runs before
    // the range's own status so the earlier failure in node order is reported.
    if (!r.ids.empty() && before != nullptr) {
      std::vector<uint64_t> meet{before->back()};
      MORVID_TRY(take_id(r.ids.front(), meet));
    }
    MORVID_TRY(std::move(r.status));
    if (!r.ids.empty()) before = &r.ids;
    nodes += r.ids.size();
    labels += r.label_ids.size();
    records += r.props.keys.size();
  }
  // The totals are checked once joined, as each range checked only its own sizes.
  MORVID_TRY(check_section_size(section::kNodeIds, "nodes", nodes, 8));
  MORVID_TRY(check_section_size(section::kLabelIds, "node labels", labels, 4));
  MORVID_TRY(check_section_size(section::kNodePropValues, "node properties", records, kValueRecordBytes));

  for (NodeRange& r : ranges) has_props_ = has_props_ || r.any_props;
  key_sids_.reserve(nodes);
  if (!defer_keys_) keys_.reserve(nodes);
  // Where each range's phys, value records and vector values start.
  std::vector<uint64_t> phys(ranges.size() + 1, 0), record(ranges.size() + 1, 0), vector(ranges.size() + 1, 0);
  // Running sums: ranges of 4 and 6 nodes start at phys 0 and 4.
  for (size_t i = 0; i < ranges.size(); ++i) {
    phys[i + 1] = phys[i] + ranges[i].ids.size();
    record[i + 1] = record[i] + ranges[i].props.keys.size();
    vector[i + 1] = vector[i] + ranges[i].vectors.ends.size();
  }
  // The keys, then the string values, get their final ids in node order on
  // one thread (keys that are all new on a thread per range:
  // take_new_keys), while other threads join the columns the numbering does
  // not touch; the ids' and the keys' texts go once both are done.
  std::vector<std::vector<uint32_t>> to(ranges.size());
  // Numbering reads r.ids and the texts, whose views lean on kept_texts, so those texts are freed
  // only after each range is numbered.
  const auto number = [&] {
    const bool taken = take_new_keys(ranges);
    for (NodeRange& r : ranges) {
      if (!taken) take_keys(r);
      std::vector<KeyStep>().swap(r.keys);
      let_go(r.hashes);
      std::vector<std::unique_ptr<std::string>>().swap(r.kept_texts);
    }
    for (size_t i = 0; i < ranges.size(); ++i) {
      // Strings are numbered range by range after the keys, so final string ids come out as a
      // single pull would meet them.
      to[i] = number_strings(ranges[i].strings);
      std::vector<uint32_t>().swap(ranges[i].sids);
    }
  };
  auto ids = std::make_shared<std::vector<uint64_t>>();
  // One range's columns are taken as they are; several are joined, a
  // column per thread, each range's part let go of once copied.
  const bool one = ranges.size() == 1;
  const auto join_column = [&](size_t column) {
    switch (column) {
      case 0:
        number();
        break;
      case 1:
        for (size_t i = 0; i < ranges.size(); ++i) {
          // Each paired slot gets its final phys: the range's start plus the triple's first phys
          // plus k.
          for (const auto& [slot, count, first] : ranges[i].slots) {
            for (uint32_t k = 0; k < count; ++k) stored_phys_[slot + k] = static_cast<int32_t>(phys[i] + first + k);
          }
          std::vector<std::array<uint32_t, 3>>().swap(ranges[i].slots);
        }
        break;
      case 2:
        // With one range the columns run in order, so column 0 has read the ids before they move;
        // several ranges copy instead, as numbering runs beside this.
        if (one) {
          *ids = std::move(ranges[0].ids);  // after the numbering, which reads them
          break;
        }
        ids->reserve(nodes);
        for (NodeRange& r : ranges) ids->insert(ids->end(), r.ids.begin(), r.ids.end());
        break;
      case 3:
        if (one) {
          label_off_ = std::move(ranges[0].label_off);
          label_ids_ = std::move(ranges[0].label_ids);
          break;
        }
        label_off_.reserve(nodes + 1);
        label_ids_.reserve(labels);
        label_off_.push_back(0);
        for (NodeRange& r : ranges) {
          const auto base = static_cast<uint32_t>(label_ids_.size());
          // Each range's offsets skip its leading 0 and move up by the labels before it: {0, 2}
          // then {0, 1, 3} join as {0, 2, 3, 5}.
          for (size_t k = 1; k < r.label_off.size(); ++k) label_off_.push_back(base + r.label_off[k]);
          label_ids_.insert(label_ids_.end(), r.label_ids.begin(), r.label_ids.end());
          let_go(r.label_off);
          let_go(r.label_ids);
        }
        break;
      case 4:
        if (one) {
          node_props_.offsets = std::move(ranges[0].props.offsets);
          node_props_.keys = std::move(ranges[0].props.keys);
          break;
        }
        node_props_.offsets.reserve(nodes + 1);
        node_props_.offsets.push_back(0);
        for (size_t i = 0; i < ranges.size(); ++i) {
          NodeRange& r = ranges[i];
          // Offsets are appended from index 1, moved up by record[i], the records of earlier
          // ranges.
          node_props_.offsets.append_from(r.props.offsets, 1, static_cast<uint32_t>(record[i]));
          r.props.offsets.let_go();
          node_props_.keys.insert(node_props_.keys.end(), r.props.keys.begin(), r.props.keys.end());
          let_go(r.props.keys);
        }
        break;
      case 5:
        if (one) {
          node_props_.values = std::move(ranges[0].props.values);
          vectors_ = std::move(ranges[0].vectors);
          break;
        }
        node_props_.values.reserve(kValueRecordBytes * records);
        for (NodeRange& r : ranges) {
          node_props_.values.insert(node_props_.values.end(), r.props.values.begin(), r.props.values.end());
          let_go(r.props.values);
          const uint64_t base = vectors_.data.size();
          // Vector ends move up by the bytes already joined, so each value keeps its own span.
          for (const uint64_t e : r.vectors.ends) vectors_.ends.push_back(base + e);
          vectors_.data.insert(vectors_.data.end(), r.vectors.data.begin(), r.vectors.data.end());
          r.vectors = VectorValues();
        }
        break;
    }
  };
  if (one) {
    for (size_t column = 0; column < 6; ++column) join_column(column);
  } else {
    // Six columns run at once: threads 0 to 4 take columns 1 to 5, thread 5 takes column 0.
    run_parts(6, [&](size_t t) { join_column(t == 5 ? 0 : t + 1); });  // the numbering here
  }
  // Ids and texts are let go of only once numbering and joining have both read them; the key
  // copies move to key_copies_, outliving the ranges.
  for (NodeRange& r : ranges) {
    let_go(r.ids);
    let_go(r.texts);
    key_copies_.push_back(std::move(r.key_copies));
  }
  // The value records of each range take their strings' and vectors' final
  // ids.
  run_parts(ranges.size(), [&](size_t i) {
    map_values(std::span<uint8_t>(node_props_.values).subspan(kValueRecordBytes * record[i],
                                                              kValueRecordBytes * (record[i + 1] - record[i])),
               to[i], vector[i]);
  });
  ids_ = std::move(ids);
  // The ids ascend, so the last is the largest; no nodes leaves 0.
  max_node_id_ = ids_->empty() ? 0 : ids_->back();
  return {};
}

// Appends an id only if within kMaxNodeId and above the last: an equal id is a duplicate, an
// invalid snapshot; a smaller one means the source handed nodes out of order, an internal error.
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

// Takes a block of nodes as parallel arrays, per-node label and value ends indexing shared arrays;
// lengths must agree and the last ends must equal the shared arrays' sizes before anything is
// copied.
Status SnapshotBuilder::add_node_block(const SnapshotNodeBlock& block, NodeRange& r) const {
  const size_t n = block.size();
  if (block.keys.size() != n || block.label_ends.size() != n || block.value_ends.size() != n ||
      (n > 0 && (block.label_ends.back() != block.labels.size() || block.value_ends.back() != block.values.size()))) {
    return fail(DbError::Kind::Internal, "Snapshot source handed out a block of nodes whose arrays disagree");
  }
  for (size_t i = 0; i < n; ++i) MORVID_TRY(take_id(block.ids[i], r.ids));

  const size_t label_base = r.label_ids.size();
  MORVID_TRY(check_section_size(section::kLabelIds, "node labels", label_base + block.labels.size(), 4));
  r.label_ids.insert(r.label_ids.end(), block.labels.begin(), block.labels.end());
  uint32_t from = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t end = block.label_ends[i];
    // Ends may not go back, and adjacent_find with greater_equal rejects repeated and descending
    // labels within a node: {2, 2} and {3, 1} fail, {1, 3} passes.
    if (end < from || (end > from && std::adjacent_find(block.labels.begin() + from, block.labels.begin() + end,
                                                        std::greater_equal<uint32_t>()) !=
                                          block.labels.begin() + end)) {
      return fail(DbError::Kind::Internal, "Snapshot source handed out node " + std::to_string(block.ids[i]) +
                                               " with labels out of order");
    }
    r.label_off.push_back(static_cast<uint32_t>(label_base + end));
    from = end;
  }

  // The keys are views of what outlives the pull (SnapshotSource::
  // node_range); they are numbered once every range is pulled.
  r.keys.push_back(KeyStep{KeyStep::Kind::kBlock, false, false, 0, static_cast<uint32_t>(n), r.texts.size()});
  for (const std::string_view key : block.keys) {
    r.texts.push_back(r.key_copies.keep(key));
    // An empty key still gets a hash, 0, keeping hashes index for index with texts, as
    // take_new_keys requires.
    if (r.hash_keys) r.hashes.push_back(key.empty() ? 0 : xxh64(key));
  }

  PropSections& out = r.props;
  MORVID_TRY(check_section_size(section::kNodePropValues, "node properties", out.keys.size() + block.values.size(),
                                kValueRecordBytes));
  const size_t base = out.keys.size();
  out.keys.resize(base + block.values.size());
  // Zero-filled up front, so bytes 1 to 7 of each record stay zero as the records are written in
  // place.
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
          // Strings take range-local ids from r.strings, made final by map_values after the join.
          payload = r.strings.intern(std::string_view(static_cast<const char*>(value.data), value.size));
          break;
        case PropTag::Vector:
          payload = add_vector(std::span<const float>(static_cast<const float*>(value.data), value.size), r.vectors);
          break;
      }
      // A record is its tag in byte 0 and its little-endian payload from byte 8.
      d[0] = static_cast<uint8_t>(value.tag);
      store_le<uint64_t>(d + 8, payload);
      out.keys[base + v] = value.key;
    }
    out.offsets.push_back(static_cast<uint32_t>(base + end));
    from = end;
  }
  if (!block.values.empty()) r.any_props = true;
  return {};
}

// Takes a run of stored slots as they are: ids read from the stored id section and checked by
// take_id, one stored key step, and labels and properties copied in bulk where the rows check out,
// else slot by slot.
Status SnapshotBuilder::add_stored_nodes(uint32_t first, uint32_t count, NodeRange& r) const {
  const ByteSpan stored_ids = stored_->section_view(section::kNodeIds).value_or(ByteSpan());
  if (uint64_t{first} + count > stored_phys_.size() || uint64_t{first} + count > stored_ids.size() / 8) {
    return fail(DbError::Kind::Internal, "Snapshot source handed out slots its stored snapshot does not have");
  }
  const uint64_t end = uint64_t{first} + count;
  for (uint64_t s = first; s < end; ++s) MORVID_TRY(take_id(load_le<uint64_t>(stored_ids.data() + 8 * s), r.ids));
  note_slots(r, first, count);
  if (!copy_stored_labels(first, count, r)) {
    for (uint64_t s = first; s < end; ++s) MORVID_TRY(add_stored_labels(static_cast<uint32_t>(s), r));
  }
  key_stored(r, first, count);
  if (!copy_stored_node_props(first, count, r)) {
    const PropPull pull = r.prop_pull();
    for (uint64_t s = first; s < end; ++s) {
      MORVID_TRY(add_stored_props(true, s, pull, section::kNodePropValues, "node properties"));
    }
  }
  return {};
}

// Copies count slots' labels at once only when the flag is set, the offsets cover count + 1
// entries, never go back or past the id section, and each slot's labels strictly ascend; on false
// nothing is written and the caller goes slot by slot.
bool SnapshotBuilder::copy_stored_labels(uint32_t first, uint32_t count, NodeRange& r) const {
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
    // Only pairs within one slot's row are compared, so one slot's last label may equal the next
    // slot's first.
    for (uint32_t i = prev + 1; i < end; ++i) {
      if (id(i - 1) >= id(i)) return false;
    }
    prev = end;
  }
  const uint64_t base = r.label_ids.size();
  // A total too large falls back, leaving add_stored_labels to report the size as a failure.
  if (!check_section_size(section::kLabelIds, "node labels", base + (prev - begin), 4)) return false;
  r.label_ids.resize(base + (prev - begin));
  for (uint32_t i = begin; i < prev; ++i) r.label_ids[base + (i - begin)] = id(i);
  for (uint64_t s = first; s < uint64_t{first} + count; ++s) {
    // Offsets move from stored row positions to this range's: base plus the slot's end less begin.
    r.label_off.push_back(static_cast<uint32_t>(base + (off(s + 1) - begin)));
  }
  return true;
}

// Copies count slots' property records byte for byte when each is one a read gives unchanged;
// otherwise returns false having written nothing, and the caller pulls slot by slot.
bool SnapshotBuilder::copy_stored_node_props(uint32_t first, uint32_t count, NodeRange& r) const {
  const auto rows = stored_->prop_rows(true, first);
  if (!rows) {
    // Without the flag or one of the sections every holder reads as
    // having none.
    const bool all_there = stored_->has_flag(snapshot_flag::kProperties) &&
                           stored_->section_view(section::kNodePropOffsets) &&
                           stored_->section_view(section::kNodePropKeys) &&
                           stored_->section_view(section::kNodePropValues);
    // Every section present yet no row to read: the slow path decides. With any missing, no node
    // has properties, so count equal offsets follow.
    if (all_there) return false;
    r.props.offsets.append(count, static_cast<uint32_t>(r.props.keys.size()));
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
    // Each slot's end must not go back and must lie within both the keys and the value records.
    if (end < prev || end > rows->keys.size() / 4 || end > rows->values.size() / kValueRecordBytes) return false;
    for (uint64_t i = prev + 1; i < end; ++i) {
      if (key(i - 1) >= key(i)) return false;
    }
    prev = end;
  }
  const uint64_t records = prev - begin;
  const PropPull pull = r.prop_pull();
  const uint8_t* from = rows->values.data() + kValueRecordBytes * begin;
  for (uint64_t i = 0; i < records; ++i) {
    const uint8_t* record = from + kValueRecordBytes * i;
    const uint64_t payload = load_le<uint64_t>(record + 8);
    // Records with anything in bytes 1 to 7, a nonzero null, a bool above 1, an unreadable string
    // or any other tag, vectors included, are left to the slot-by-slot path.
    if (std::any_of(record + 1, record + 8, [](uint8_t b) { return b != 0; })) return false;
    switch (record[0]) {
      case static_cast<uint8_t>(PropTag::Null):
        if (payload != 0) return false;
        break;
      case static_cast<uint8_t>(PropTag::Bool):
        if (payload > 1) return false;
        break;
      case static_cast<uint8_t>(PropTag::Int):
      case static_cast<uint8_t>(PropTag::Float): break;
      case static_cast<uint8_t>(PropTag::String):
        if (payload > UINT32_MAX || stored_sid(static_cast<uint32_t>(payload), pull) == kBadSid) {
          return false;
        }
        break;
      default: return false;
    }
  }
  PropSections& out = r.props;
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
        // Only string payloads change: the stored string id becomes the range's own.
        store_le<uint64_t>(d + 8, stored_sid(static_cast<uint32_t>(load_le<uint64_t>(d + 8)), pull));
      }
    }
    r.any_props = true;
  }
  for (uint64_t s = first; s < uint64_t{first} + count; ++s) {
    out.offsets.push_back(static_cast<uint32_t>(base + (off(s + 1) - begin)));
  }
  return true;
}

// Labels, key and properties are added in that order, each pushing one entry onto its column.
Status SnapshotBuilder::add_stored_node(uint32_t slot, NodeRange& r) const {
  MORVID_TRY(add_stored_labels(slot, r));
  key_stored(r, slot, 1);
  return add_stored_props(true, slot, r.prop_pull(), section::kNodePropValues, "node properties");
}

// Reads one slot's stored labels; a row not strictly ascending is sorted and deduplicated, {4, 1,
// 4} giving {1, 4}, and a slot without a row gets none.
Status SnapshotBuilder::add_stored_labels(uint32_t slot, NodeRange& r) const {
  std::vector<uint32_t>& ids = r.label_ids;
  const size_t first_label = ids.size();
  if (const auto rows = stored_->label_rows(slot)) {
    for (uint64_t i = rows->start; i < rows->end; ++i) ids.push_back(load_le<uint32_t>(rows->ids.data() + 4 * i));
  }
  const auto labels = ids.begin() + static_cast<ptrdiff_t>(first_label);
  if (std::adjacent_find(labels, ids.end(), std::greater_equal<uint32_t>()) != ids.end()) {
    std::sort(labels, ids.end());
    ids.erase(std::unique(labels, ids.end()), ids.end());
  }
  MORVID_TRY(check_section_size(section::kLabelIds, "node labels", ids.size(), 4));
  r.label_off.push_back(static_cast<uint32_t>(ids.size()));
  return {};
}

// Takes stored keys as the stored snapshot numbers them: an id below the table's count is already
// there, one at the count appends its text so the next lines up, and 0 means no key.
void SnapshotBuilder::take_stored_keys(const uint64_t* ids, uint32_t slot, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    // A key taken one by one may put the table out of sync, or make the
    // index's entries: the rest then go one by one too.
    if (!defer_keys_ || !keys_as_stored_ || !strings_in_sync_) {
      add_stored_key(ids[i], slot + i, true);
      continue;
    }
    const uint32_t sid = load_le<uint32_t>(stored_keys_.data() + 4 * (uint64_t{slot} + i));
    const auto text = sid == strings_.count() ? stored_strings_.checked_at(sid) : std::nullopt;
    // An id past the count, or at it with no readable text, would break that numbering, so that
    // key goes one by one.
    if (sid > strings_.count() || (sid == strings_.count() && !text)) {
      add_stored_key(ids[i], slot + i, true);
      continue;
    }
    if (text) strings_.append_new(*text);
    key_sids_.push_back(sid);
    if (sid != 0) ++keyed_;
  }
}

// Reuses the stored string id while the tables are in sync; otherwise the key text is read from
// the stored snapshot and interned, and a slot without one takes no key.
void SnapshotBuilder::add_stored_key(uint64_t id, uint32_t slot, bool checked) {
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
      if (const auto text = checked ? stored_strings_.checked_at(*sid) : stored_strings_.at(*sid)) {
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

// Copies one stored property row, a node's or an edge's, into pull's columns, pushing exactly one
// offset in every case.
Status SnapshotBuilder::add_stored_props(bool node, uint64_t index, const PropPull& pull, uint32_t values_section,
                                         const char* what) const {
  PropSections& out = pull.out;
  const auto rows = stored_->prop_rows(node, index);
  if (!rows || rows->start == rows->end) return add_props(SnapshotProps{}, pull, values_section, what);
  const uint64_t count = rows->end - rows->start;
  for (uint64_t i = rows->start + 1; i < rows->end; ++i) {
    // Keys not strictly ascending send the row through the stored snapshot's full read and
    // add_props instead.
    if (load_le<uint32_t>(rows->keys.data() + 4 * (i - 1)) >= load_le<uint32_t>(rows->keys.data() + 4 * i)) {
      const auto props = node ? stored_->node_props(static_cast<uint32_t>(index)) : stored_->edge_props(index);
      return add_props(props.value_or(SnapshotProps{}), pull, values_section, what);
    }
  }
  MORVID_TRY(check_section_size(values_section, what, out.keys.size() + count, kValueRecordBytes));
  const size_t first = out.keys.size();
  // Room for every record is made up front and trimmed below, as unreadable records are left out.
  out.values.resize(out.values.size() + kValueRecordBytes * count, 0);
  uint8_t* d = out.values.data() + kValueRecordBytes * first;
  for (uint64_t i = rows->start; i < rows->end; ++i) {
    const uint64_t pos = i * kValueRecordBytes;
    if (pos > rows->values.size() || rows->values.size() - pos < kValueRecordBytes) continue;
    const uint8_t tag = rows->values[pos];
    uint64_t payload = load_le<uint64_t>(rows->values.data() + pos + 8);
    switch (tag) {
      // Null payloads become 0 and bools 0 or 1, so equal values give equal records.
      case static_cast<uint8_t>(PropTag::Null): payload = 0; break;
      case static_cast<uint8_t>(PropTag::Bool): payload = payload != 0 ? 1 : 0; break;
      case static_cast<uint8_t>(PropTag::Int):
      case static_cast<uint8_t>(PropTag::Float): break;
      case static_cast<uint8_t>(PropTag::String): {
        const uint32_t sid = stored_sid(static_cast<uint32_t>(payload), pull);
        if (sid == kBadSid) continue;
        payload = sid;
        break;
      }
      case static_cast<uint8_t>(PropTag::Vector): {
        const auto value = stored_->prop_value(rows->values, pos);
        if (!value) continue;
        payload = add_vector(value->as_vector(), pull.vectors);
        break;
      }
      default: continue;  // not a value a read gives
    }
    d[0] = tag;
    store_le<uint64_t>(d + 8, payload);
    d += kValueRecordBytes;
    out.keys.push_back(load_le<uint32_t>(rows->keys.data() + 4 * i));
  }
  // Trims to the records kept: 3 rows with one string left out leave 2.
  out.values.resize(kValueRecordBytes * out.keys.size());
  if (out.keys.size() > first) pull.any = true;
  out.offsets.push_back(static_cast<uint32_t>(out.keys.size()));
  return {};
}

// Maps a stored string id to the pull's own, interning the stored text into pull.strings the first
// time. The cache is sized on first use to the stored offsets' count, at least one, and records
// kBadSid for unreadable texts so they are not read again; ids beyond it are looked up each time.
uint32_t SnapshotBuilder::stored_sid(uint32_t sid, const PropPull& pull) const {
  std::vector<uint32_t>& sids = pull.sids;
  if (sids.empty()) {
    const uint64_t offsets = stored_->section_view(section::kStringOffsets).value_or(ByteSpan()).size() / 4;
    sids.assign(std::max<uint64_t>(offsets, 1), kNoSid);
  }
  if (sid < sids.size() && sids[sid] != kNoSid) return sids[sid];
  const auto text = stored_strings_.at(sid);
  const uint32_t mapped = text ? pull.strings.intern(*text) : kBadSid;
  if (sid < sids.size()) sids[sid] = mapped;
  return mapped;
}

}  // namespace morvid
