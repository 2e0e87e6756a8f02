#include "core/delta/node_runs.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

namespace morvid {
namespace {

// Slots per id cost 4 bytes an id of the range: worth it while the range is
// at most a few times the entries (an entry is some 100 bytes).
constexpr uint64_t kSlotsPerEntry = 4;
constexpr uint64_t kMaxSlotted = UINT32_MAX - 1;
// A run places its property records with 32 bits.
constexpr uint64_t kMaxProps = std::numeric_limits<uint32_t>::max();

}  // namespace

NodeRun::NodeRun(std::vector<NodeEntry> entries) : entries_(std::move(entries)) {
  size_t props = 0;
  for (const NodeEntry& e : entries_) props += e.rec.props ? e.rec.props->size() : 0;
  props_.reserve(props);
  for (NodeEntry& e : entries_) add_props(e);
  index();
}

NodeRun::NodeRun(NodeRun& older, NodeRun& newer, bool bottom) {
  std::vector<NodeEntry>& a = older.entries_;
  std::vector<NodeEntry>& b = newer.entries_;
  entries_.reserve(a.size() + b.size());
  props_.reserve(older.props_.size() + newer.props_.size());
  arena_.reserve(older.arena_.size() + newer.arena_.size());
  const auto put = [&](NodeEntry& e, const NodeRun& from) {
    if (bottom && e.state == 0) return;
    entries_.push_back(std::move(e));
    copy_props(entries_.back(), from);
  };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].id < b[j].id) {
      put(a[i++], older);
    } else if (b[j].id < a[i].id) {
      put(b[j++], newer);
    } else {
      ++i;
      put(b[j++], newer);
    }
  }
  for (; i < a.size(); ++i) put(a[i], older);
  for (; j < b.size(); ++j) put(b[j], newer);
  index();
}

uint64_t NodeRun::put_bytes(const void* data, uint64_t size, uint64_t count) {
  // A length, then the bytes, each start 8-aligned so that a vector's floats
  // are read in place.
  const uint64_t at = arena_.size();
  arena_.resize(at + 8 + ((size + 7) & ~uint64_t{7}));
  std::memcpy(arena_.data() + at, &count, 8);
  if (size != 0) std::memcpy(arena_.data() + at + 8, data, size);
  return at;
}

void NodeRun::add_props(NodeEntry& e) {
  e.props_at = static_cast<uint32_t>(props_.size());
  e.props_count = 0;
  if (!e.rec.props) return;
  for (const auto& [key, value] : *e.rec.props) {
    PropRecord r;
    r.key = key;
    if (!value) {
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
  e.props_count = static_cast<uint32_t>(props_.size() - e.props_at);
  e.rec.props.reset();
}

void NodeRun::copy_props(NodeEntry& e, const NodeRun& from) {
  const std::span<const PropRecord> records = from.props_of(e);
  e.props_at = static_cast<uint32_t>(props_.size());
  for (PropRecord r : records) {
    if (r.tag == static_cast<uint8_t>(PropTag::String) || r.tag == static_cast<uint8_t>(PropTag::Vector)) {
      uint64_t count = 0;
      std::memcpy(&count, from.arena_.data() + r.payload, 8);
      const uint64_t size = r.tag == static_cast<uint8_t>(PropTag::String) ? count : count * sizeof(float);
      r.payload = put_bytes(from.arena_.data() + r.payload + 8, size, count);
    }
    props_.push_back(r);
  }
}

PropertyValue NodeRun::value_of(const PropRecord& r) const {
  switch (static_cast<PropTag>(r.tag)) {
    case PropTag::Null: return PropertyValue::null();
    case PropTag::Bool: return PropertyValue::boolean(r.payload != 0);
    case PropTag::Int: return PropertyValue::integer(std::bit_cast<int64_t>(r.payload));
    case PropTag::Float: return PropertyValue::floating(std::bit_cast<double>(r.payload));
    case PropTag::String: {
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
  return PropertyValue::null();  // records are written above only
}

void NodeRun::index() {
  slots_.clear();
  if (entries_.empty()) {
    lo_ = 1;
    hi_ = 0;
    return;
  }
  lo_ = entries_.front().id;
  hi_ = entries_.back().id;
  const uint64_t range = hi_ - lo_;
  if (range >= kMaxSlotted || range / kSlotsPerEntry >= entries_.size()) return;
  slots_.assign(range + 1, 0);
  for (size_t i = 0; i < entries_.size(); ++i) slots_[entries_[i].id - lo_] = static_cast<uint32_t>(i + 1);
}

NodeEntry* NodeRun::find(uint64_t id) {
  if (id < lo_ || id > hi_) return nullptr;
  if (!slots_.empty()) {
    const uint32_t slot = slots_[id - lo_];
    return slot == 0 ? nullptr : &entries_[slot - 1];
  }
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const NodeEntry& e, uint64_t key) { return e.id < key; });
  return it != entries_.end() && it->id == id ? &*it : nullptr;
}

NodeRuns::Found NodeRuns::find(uint64_t id) const {
  for (size_t r = runs_.size(); r-- > 0;) {
    if (const NodeEntry* e = runs_[r].find(id)) return Found{&runs_[r], e};
  }
  return Found{};
}

NodeEntry* NodeRuns::find_for_replacing(uint64_t id, const NodeRun** run) {
  for (size_t r = runs_.size(); r-- > 0;) {
    if (NodeEntry* e = runs_[r].find(id)) {
      *run = &runs_[r];
      return e;
    }
  }
  return nullptr;
}

void NodeRuns::push(std::vector<NodeEntry> entries) {
  if (runs_.empty()) std::erase_if(entries, [](const NodeEntry& e) { return e.state == 0; });
  if (entries.empty()) return;
  runs_.emplace_back(std::move(entries));
  while (runs_.size() >= 2) {
    NodeRun& newer = runs_[runs_.size() - 1];
    NodeRun& older = runs_[runs_.size() - 2];
    if (older.size() > 2 * newer.size()) break;
    if (older.prop_count() + newer.prop_count() >= kMaxProps) break;
    NodeRun run(older, newer, runs_.size() == 2);
    runs_.pop_back();
    runs_.back() = std::move(run);
  }
  if (runs_.back().size() == 0) runs_.pop_back();
}

}  // namespace morvid
