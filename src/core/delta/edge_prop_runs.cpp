#include "core/delta/edge_prop_runs.h"

#include <algorithm>
#include <utility>

#include "core/delta/edge_filter.h"
#include "util/sole_owner.h"

namespace morvid {

EdgePropRun::EdgePropRun(std::vector<EdgePropEntry> entries) : entries_(std::move(entries)) { index(); }

EdgePropRun::EdgePropRun(const EdgePropRun& older, const EdgePropRun& newer, bool bottom, EdgePropRun* own_older,
                         EdgePropRun* own_newer) {
  entries_.reserve(older.size() + newer.size());
  const auto take = [&](const EdgePropRun& from, EdgePropRun* own, size_t i) {
    const EdgePropEntry& e = from.entries_[i];
    if (bottom && !e.live) return;
    if (own) {
      entries_.push_back(std::move(own->entries_[i]));
    } else {
      entries_.push_back(e);
    }
  };
  size_t i = 0, j = 0;
  while (i < older.size() || j < newer.size()) {
    if (j == newer.size() || (i < older.size() && edge_key_less(older.entries_[i].edge, newer.entries_[j].edge))) {
      take(older, own_older, i++);
    } else {
      if (i < older.size() && older.entries_[i].edge == newer.entries_[j].edge) ++i;
      take(newer, own_newer, j++);
    }
  }
  index();
}

const EdgePropEntry* EdgePropRun::find(const EdgeKey& e) const {
  if (filter_.empty()) return nullptr;
  const uint64_t h = edge_hash(e.src, e.etype, e.dst);
  const uint64_t bits = filter_bits(h);
  if ((filter_[filter_word(h, filter_.size())] & bits) != bits) return nullptr;
  auto it = std::lower_bound(entries_.begin(), entries_.end(), e,
                             [](const EdgePropEntry& x, const EdgeKey& k) { return edge_key_less(x.edge, k); });
  return it != entries_.end() && it->edge == e ? &*it : nullptr;
}

void EdgePropRun::index() {
  filter_.assign((entries_.size() * kFilterBitsPerEntry + 63) / 64, 0);
  for (const EdgePropEntry& entry : entries_) {
    const uint64_t h = edge_hash(entry.edge.src, entry.edge.etype, entry.edge.dst);
    filter_[filter_word(h, filter_.size())] |= filter_bits(h);
  }
  by_dst_.resize(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) by_dst_[i] = static_cast<uint32_t>(i);
  std::stable_sort(by_dst_.begin(), by_dst_.end(),
                   [this](uint32_t a, uint32_t b) { return entries_[a].edge.dst < entries_[b].edge.dst; });
}

const EdgePropEntry* find_newest_edge_props(std::span<const EdgePropRunPtr> runs, const EdgeKey& e) {
  for (size_t r = runs.size(); r-- > 0;) {
    if (const EdgePropEntry* found = runs[r]->find(e)) return found;
  }
  return nullptr;
}

namespace {
EdgePropRun* owned(const EdgePropRunPtr& run) {
  return sole_owner(run) ? const_cast<EdgePropRun*>(run.get()) : nullptr;
}
}  // namespace

void EdgePropRuns::push(std::vector<EdgePropEntry> entries) {
  if (entries.empty()) return;
  runs_.push_back(std::make_shared<EdgePropRun>(std::move(entries)));
  while (runs_.size() >= 2) {
    const EdgePropRunPtr& newer = runs_[runs_.size() - 1];
    const EdgePropRunPtr& older = runs_[runs_.size() - 2];
    if (older->size() > 2 * newer->size()) break;
    auto merged = std::make_shared<EdgePropRun>(*older, *newer, runs_.size() == 2, owned(older), owned(newer));
    runs_.pop_back();
    runs_.back() = std::move(merged);
  }
  if (runs_.back()->size() == 0) runs_.pop_back();
}

}  // namespace morvid
