#include "core/delta/node_runs.h"

#include <algorithm>
#include <utility>

namespace morvid {
namespace {

// Slots per id cost 4 bytes an id of the range: worth it while the range is
// at most a few times the entries (an entry is some 100 bytes).
constexpr uint64_t kSlotsPerEntry = 4;
constexpr uint64_t kMaxSlotted = UINT32_MAX - 1;

// The newer run's entries over the older's, by id; a tombstone goes when
// nothing lies beneath the result.
std::vector<NodeEntry> merged(std::vector<NodeEntry>& older, std::vector<NodeEntry>& newer, bool bottom) {
  std::vector<NodeEntry> out;
  out.reserve(older.size() + newer.size());
  auto put = [&](NodeEntry&& e) {
    if (!bottom || e.state != 0) out.push_back(std::move(e));
  };
  size_t i = 0, j = 0;
  while (i < older.size() && j < newer.size()) {
    if (older[i].id < newer[j].id) {
      put(std::move(older[i++]));
    } else if (newer[j].id < older[i].id) {
      put(std::move(newer[j++]));
    } else {
      ++i;
      put(std::move(newer[j++]));
    }
  }
  for (; i < older.size(); ++i) put(std::move(older[i]));
  for (; j < newer.size(); ++j) put(std::move(newer[j]));
  return out;
}

}  // namespace

NodeRun::NodeRun(std::vector<NodeEntry> entries) : entries_(std::move(entries)) { index(); }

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

const NodeEntry* NodeRuns::find(uint64_t id) const {
  for (size_t r = runs_.size(); r-- > 0;) {
    if (const NodeEntry* e = runs_[r].find(id)) return e;
  }
  return nullptr;
}

NodeEntry* NodeRuns::find_for_replacing(uint64_t id) {
  for (size_t r = runs_.size(); r-- > 0;) {
    if (NodeEntry* e = runs_[r].find(id)) return e;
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
    NodeRun run(merged(older.entries(), newer.entries(), runs_.size() == 2));
    runs_.pop_back();
    runs_.back() = std::move(run);
  }
  if (runs_.back().size() == 0) runs_.pop_back();
}

}  // namespace morvid
