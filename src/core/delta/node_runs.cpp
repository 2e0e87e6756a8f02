/*
 * Keeps sealed node entries as a stack of runs, each an id-sorted entry vector with one property
 * column and a key directory. Column records hold scalars inline and strings or vectors as offsets
 * into a byte arena, so moving records between columns rebases those offsets. A run gets a slot
 * table from id to entry when its ids are dense enough. A pushed run merges with the one below
 * while that is at most twice its size; the newer entry for an id wins, and tombstones go at the
 * bottom.
 */
#include "core/delta/node_runs.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "core/delta/newest_first.h"
#include "util/sole_owner.h"

namespace morvid {
namespace {

// Slots per id cost 4 bytes an id of the range: worth it while the range is
// at most a few times the entries (an entry is some 100 bytes).
constexpr uint64_t kSlotsPerEntry = 4;
// A slot holds an entry's index plus one in 32 bits, 0 meaning none, so the id range stays below
// that.
constexpr uint64_t kMaxSlotted = UINT32_MAX - 1;
// A run places its property records with 32 bits.
constexpr uint64_t kMaxProps = std::numeric_limits<uint32_t>::max();

}  // namespace

PropertyValue PropColumn::value_of(const PropRecord& r) const {
  switch (static_cast<PropTag>(r.tag)) {
    case PropTag::Null: return PropertyValue::null();
    case PropTag::Bool: return PropertyValue::boolean(r.payload != 0);
    case PropTag::Int: return PropertyValue::integer(std::bit_cast<int64_t>(r.payload));
    case PropTag::Float: return PropertyValue::floating(std::bit_cast<double>(r.payload));
    case PropTag::String: {
      // A byte-holding payload is an arena offset to 8 bytes of count followed by the bytes; a
      // string's count is its length, a vector's its number of floats.
      uint64_t size = 0;
      std::memcpy(&size, arena_.data() + r.payload, 8);
      return PropertyValue::string(std::string(reinterpret_cast<const char*>(arena_.data() + r.payload + 8), size));
    }
    case PropTag::Vector: {
      uint64_t count = 0;
      std::memcpy(&count, arena_.data() + r.payload, 8);
      std::vector<float> v(count);
      if (count != 0) std::memcpy(v.data(), arena_.data() + r.payload + 8, count * sizeof(float));
      return PropertyValue::vector(std::move(v));
    }
  }
  return PropertyValue::null();  // records are written by add() only
}

uint64_t PropColumn::put_bytes(const void* data, uint64_t size, uint64_t count) {
  // A length, then the bytes, each start 8-aligned so that a vector's floats
  // are read in place.
  const uint64_t at = arena_.size();
  // Example: a 5-byte string takes 8 + 8 = 16 bytes; as every block is a multiple of 8 from an
  // empty arena, each starts 8-aligned.
  arena_.resize(at + 8 + ((size + 7) & ~uint64_t{7}));
  std::memcpy(arena_.data() + at, &count, 8);
  if (size != 0) std::memcpy(arena_.data() + at + 8, data, size);
  return at;
}

void PropColumn::add(uint32_t key, const PropertyValue* value) {
  PropRecord r;
  r.key = key;
  if (!value) {
    // A null value is a deletion: only the key and the deleted tag are kept.
    r.tag = kDeletedProp;
  } else {
    const PropertyValue& v = *value;
    r.tag = static_cast<uint8_t>(v.tag());
    switch (v.tag()) {
      case PropTag::Null: break;
      case PropTag::Bool: r.payload = v.as_bool() ? 1 : 0; break;
      case PropTag::Int: r.payload = std::bit_cast<uint64_t>(v.as_int()); break;
      case PropTag::Float: r.payload = std::bit_cast<uint64_t>(v.as_float()); break;
      case PropTag::String: r.payload = put_bytes(v.as_string().data(), v.as_string().size(), v.as_string().size()); break;
      case PropTag::Vector:
        r.payload = put_bytes(v.as_vector().data(), v.as_vector().size() * sizeof(float), v.as_vector().size());
        break;
    }
  }
  props_.push_back(r);
}

void PropColumn::add(const PropMap& props) {
  for (const auto& [key, value] : props) add(key, value.get());
}

namespace {

bool holds_bytes(const PropRecord& r) {
  return r.tag == static_cast<uint8_t>(PropTag::String) || r.tag == static_cast<uint8_t>(PropTag::Vector);
}

}  // namespace

void PropColumn::copy(std::span<const PropRecord> records, const PropColumn& from) {
  // Each record is copied by value, so only the copy's payload is pointed into this arena and the
  // source stays unchanged.
  for (PropRecord r : records) {
    if (holds_bytes(r)) {
      uint64_t count = 0;
      std::memcpy(&count, from.arena_.data() + r.payload, 8);
      const uint64_t size = r.tag == static_cast<uint8_t>(PropTag::String) ? count : count * sizeof(float);
      r.payload = put_bytes(from.arena_.data() + r.payload + 8, size, count);
    }
    props_.push_back(r);
  }
}

uint32_t PropColumn::append(const PropColumn& from) {
  const auto at = static_cast<uint32_t>(props_.size());
  const uint64_t bytes_at = arena_.size();
  props_.insert(props_.end(), from.props_.begin(), from.props_.end());
  arena_.insert(arena_.end(), from.arena_.begin(), from.arena_.end());
  // Appended offsets move by the old arena size: a string at offset 0 in `from` lands at 32 over a
  // 32-byte arena.
  if (bytes_at != 0) {
    for (size_t i = at; i < props_.size(); ++i) {
      if (holds_bytes(props_[i])) props_[i].payload += bytes_at;
    }
  }
  return at;
}

namespace {

template <typename V>
void trim_room(V& v) {
  // Shrinks only when spare room exceeds a quarter of the size: size 100 shrinks at capacity 130,
  // not at 120.
  if (v.capacity() - v.size() > v.size() / 4) v.shrink_to_fit();
}

}  // namespace

void PropColumn::trim() {
  trim_room(props_);
  trim_room(arena_);
}

void PropColumn::settle_from(uint32_t at) {
  const auto first = props_.begin() + at;
  const auto by_key = [](const PropRecord& a, const PropRecord& b) { return a.key < b.key; };
  if (std::adjacent_find(first, props_.end(), [](const PropRecord& a, const PropRecord& b) { return a.key >= b.key; }) ==
      props_.end()) {
    return;  // ascending without repeats, as a node's properties come as a rule
  }
  // A stable sort keeps equal keys in write order, so the loop below keeps the last of each.
  std::stable_sort(first, props_.end(), by_key);
  // Of equal keys the last written counts (its bytes stay unused in the arena).
  auto out = first;
  for (auto it = first; it != props_.end(); ++it) {
    if (it + 1 != props_.end() && (it + 1)->key == it->key) continue;
    *out++ = *it;
  }
  props_.erase(out, props_.end());
}

namespace {

// Only a created entry with a nonempty key enters a key directory.
bool holds_key(const NodeEntry& e) { return (e.state & node_state::kCreated) && e.rec.key && !e.rec.key->empty(); }

}  // namespace

NodeRun::NodeRun(std::vector<NodeEntry> entries, PropColumn props, KeyDirectory* keys) : entries_(std::move(entries)) {
  // A handed-over directory is moved in and the caller's cleared for reuse; otherwise one is built
  // from the entries.
  if (keys) {
    keys_ = std::move(*keys);
    keys->clear();
  } else {
    for (const NodeEntry& e : entries_) {
      if (holds_key(e)) keys_.add(e.id, *e.rec.key);
    }
  }
  bool maps = false;
  size_t held = 0;
  for (const NodeEntry& e : entries_) {
    maps = maps || e.rec.props.has_value();
    held += e.rec.props ? e.rec.props->size() : e.props_count;
  }
  trim_room(entries_);
  // With no maps and counts that add up to the column's size, the column is kept whole; else each
  // entry's records are copied afresh and props_at rebased.
  if (!maps && held == props.size()) {
    props_ = std::move(props);
    props_.trim();
  } else {
    // Rebuilt in entry order, leaving behind the records no entry names any
    // more (of nodes removed or changed since).
    props_.reserve(held);
    for (NodeEntry& e : entries_) {
      if (e.rec.props) {
        add_props(e);
      } else {
        const std::span<const PropRecord> records = props.records(e.props_at, e.props_count);
        e.props_at = static_cast<uint32_t>(props_.size());
        props_.copy(records, props);
      }
    }
  }
  index();
}

NodeRun::NodeRun(const NodeRun& older, const NodeRun& newer, bool bottom, NodeRun* own_older,
                 NodeRun* own_newer) {
  // Keys are merged first, since merge_keys reads both runs' entries, which the steps below may
  // move out.
  merge_keys(older, newer, own_older, own_newer);
  const std::vector<NodeEntry>& a = older.entries_;
  const std::vector<NodeEntry>& b = newer.entries_;
  // An entry of a run no one else holds is moved, of another copied.
  const auto take = [](const NodeEntry& e, NodeRun* own) -> NodeEntry {
    return own ? std::move(const_cast<NodeEntry&>(e)) : e;
  };
  // Entries ascend by id, so older's last id below newer's first means no id is in both.
  if (a.empty() || b.empty() || a.back().id < b.front().id) {
    // No id in both: every entry stays, and the columns are laid end to end.
    if (own_older) {
      entries_ = std::move(own_older->entries_);
      props_ = std::move(own_older->props_);
    } else {
      entries_ = a;
      props_ = older.props_;
    }
    const uint32_t shift = props_.append(newer.props_);
    entries_.reserve(entries_.size() + b.size());
    for (const NodeEntry& e : b) {
      entries_.push_back(take(e, own_newer));
      entries_.back().props_at += shift;
    }
    // The bottom run has nothing beneath, so tombstones hide nothing and go.
    if (bottom) std::erase_if(entries_, [](const NodeEntry& e) { return e.state == 0; });
    index();
    return;
  }
  entries_.reserve(a.size() + b.size());
  props_.reserve(older.props_.size() + newer.props_.size());
  // Only kept entries' records are copied, so those of replaced entries are left behind.
  const auto put = [&](const NodeEntry& e, const NodeRun& from, NodeRun* own) {
    if (bottom && e.state == 0) return;
    entries_.push_back(take(e, own));
    NodeEntry& in = entries_.back();
    const std::span<const PropRecord> records = from.props_of(in);
    in.props_at = static_cast<uint32_t>(props_.size());
    props_.copy(records, from.props_);
  };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].id < b[j].id) {
      put(a[i++], older, own_older);
    } else if (b[j].id < a[i].id) {
      put(b[j++], newer, own_newer);
    } else {
      ++i;
      put(b[j++], newer, own_newer);
    }
  }
  for (; i < a.size(); ++i) put(a[i], older, own_older);
  for (; j < b.size(); ++j) put(b[j], newer, own_newer);
  index();
}

void NodeRun::merge_keys(const NodeRun& older, const NodeRun& newer, NodeRun* own_older, NodeRun* own_newer) {
  // The larger directory is taken (or copied) and the smaller laid over it,
  // so that many small runs merged into a large one cost what they hold.
  // Taken by a branch: a conditional expression of the moved directory and
  // the other run's (const) one is a const value, which assignment copies.
  const auto take = [this](const NodeRun& from, NodeRun* own) {
    if (own) {
      keys_ = std::move(own->keys_);
    } else {
      keys_ = from.keys_;
    }
  };
  // Example: older holds id 5 keyed "a", newer id 5 keyed "b": (5, "a") is removed, then (5, "b")
  // added; in the other branch older's (5, "a") is skipped as newer names 5.
  if (older.keys_.size() >= newer.keys_.size()) {
    take(older, own_older);
    if (keys_.empty()) {
      take(newer, own_newer);
      return;
    }
    keys_.reserve(keys_.size() + newer.keys_.size());
    for (const NodeEntry& e : newer.entries_) {
      const NodeEntry* hidden = older.find(e.id);
      // Any newer entry for an id, a tombstone included, replaces the older one, so the older
      // entry's key goes.
      if (hidden && holds_key(*hidden)) keys_.remove(e.id, *hidden->rec.key);
    }
    newer.keys_.for_each([&](std::string_view key, uint64_t id) { keys_.add(id, key); });
  } else {
    take(newer, own_newer);
    keys_.reserve(keys_.size() + older.keys_.size());
    older.keys_.for_each([&](std::string_view key, uint64_t id) {
      if (!newer.find(id)) keys_.add(id, key);
    });
  }
}

// The map is encoded at the column's end and dropped, leaving the entry naming only its records.
void NodeRun::add_props(NodeEntry& e) {
  e.props_at = static_cast<uint32_t>(props_.size());
  e.props_count = 0;
  if (!e.rec.props) return;
  props_.add(*e.rec.props);
  e.props_count = static_cast<uint32_t>(props_.size() - e.props_at);
  e.rec.props.reset();
}

void NodeRun::index() {
  slots_.clear();
  states_.clear();
  if (entries_.empty()) {
    // lo above hi marks an empty range, so no id falls in it.
    lo_ = 1;
    hi_ = 0;
    return;
  }
  lo_ = entries_.front().id;
  hi_ = entries_.back().id;
  const uint64_t range = hi_ - lo_;
  // Example: 1000 entries over ids 0 to 3999 give 3999 / 4 = 999 < 1000, so 4000 slots; ids 0 to
  // 4003 give 1000 and no slots, leaving search().
  if (range >= kMaxSlotted || range / kSlotsPerEntry >= entries_.size()) return;
  slots_.assign(range + 1, 0);
  states_.resize(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    slots_[entries_[i].id - lo_] = static_cast<uint32_t>(i + 1);
    states_[i] = entries_[i].state;
  }
}

const NodeEntry* NodeRun::search(uint64_t id) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const NodeEntry& e, uint64_t key) { return e.id < key; });
  return it != entries_.end() && it->id == id ? &*it : nullptr;
}

namespace {

// The run when the stack is its one holder, for taking its records apart.
NodeRun* owned(const NodeRunPtr& run) { return sole_owner(run) ? const_cast<NodeRun*>(run.get()) : nullptr; }

}  // namespace

void NodeRuns::push(std::vector<NodeEntry> entries, PropColumn props, KeyDirectory* keys) {
  if (runs_.empty()) std::erase_if(entries, [](const NodeEntry& e) { return e.state == 0; });
  if (entries.empty()) {
    // An empty push still clears the caller's directory, as building a run would.
    if (keys) keys->clear();
    return;
  }
  push_run(NodeRun(std::move(entries), std::move(props), keys));
}

void NodeRuns::push_run(NodeRun run) {
  runs_.push_back(std::make_shared<NodeRun>(std::move(run)));
  while (runs_.size() >= 2) {
    const NodeRunPtr& newer = runs_[runs_.size() - 1];
    const NodeRunPtr& older = runs_[runs_.size() - 2];
    // Sizes 100 and 40 stay apart; 100 and 60 merge.
    if (older->size() > 2 * newer->size()) break;
    if (older->prop_count() + newer->prop_count() >= kMaxProps) break;
    // Two runs left means the older is the bottom; a run the stack alone holds is taken apart by
    // moves, one a reader also holds is copied.
    auto merged = std::make_shared<NodeRun>(*older, *newer, runs_.size() == 2, owned(older), owned(newer));
    runs_.pop_back();
    runs_.back() = std::move(merged);
  }
  // A bottom merge of only tombstones can leave an empty run, which is dropped.
  if (runs_.back()->size() == 0) runs_.pop_back();
}

}  // namespace morvid
