/*
 * Keeps an edge property delta as a stack of sorted runs and merges them. A run is built either
 * from sorted entries, with its destination order sorted afresh, or from two runs. In a merge,
 * each input position's new place is recorded, kGone if it is left out, so the two destination
 * orders merge linearly instead of being sorted again. A point read hashes the edge once, and each
 * run's filter can reject it before a binary search of the source's stretch.
 */
#include "core/delta/edge_prop_runs.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/delta/edge_filter.h"
#include "core/delta/newest_first.h"
#include "util/sole_owner.h"

namespace morvid {
namespace {

// Marks an input position that the merge left out, either replaced by a newer entry or a tombstone
// dropped at the bottom.
constexpr uint32_t kGone = std::numeric_limits<uint32_t>::max();

}  // namespace

EdgePropRun::EdgePropRun(std::vector<EdgePropEntry> entries) : entries_(std::move(entries)) {
  index_sources();
  order_destinations();
}

EdgePropRun::EdgePropRun(const EdgePropRun& older, const EdgePropRun& newer, bool bottom, EdgePropRun* own_older,
                         EdgePropRun* own_newer) {
  entries_.reserve(older.size() + newer.size());
  // merge_destinations reads these maps to translate each input position into its place here and
  // to skip kGone ones.
  std::vector<uint32_t> older_at(older.size(), kGone);
  std::vector<uint32_t> newer_at(newer.size(), kGone);
  const auto take = [&](const EdgePropRun& from, EdgePropRun* own, size_t i, std::vector<uint32_t>& at) {
    const EdgePropEntry& e = from.entries_[i];
    // At the bottom nothing lies beneath for a tombstone to hide, so it gets no place.
    if (bottom && !e.live) return;
    at[i] = static_cast<uint32_t>(entries_.size());
    // A run given as own is held by no one else, so its property maps may be moved rather than
    // copied.
    if (own) {
      entries_.push_back(std::move(own->entries_[i]));
    } else {
      entries_.push_back(e);
    }
  };
  size_t i = 0, j = 0;
  while (i < older.size() || j < newer.size()) {
    if (j == newer.size() || (i < older.size() && edge_key_less(older.entries_[i].edge, newer.entries_[j].edge))) {
      take(older, own_older, i, older_at);
      ++i;
    } else {
      // Same edge in both runs: the older entry is passed over with no place, and the newer
      // replaces it whole. For example, older (1,a,2),(1,a,5) and newer (1,a,5) give
      // (1,a,2),(1,a,5) with older_at {0, kGone} and newer_at {1}.
      if (i < older.size() && older.entries_[i].edge == newer.entries_[j].edge) ++i;
      take(newer, own_newer, j, newer_at);
      ++j;
    }
  }
  index_sources();
  merge_destinations(older, newer, older_at, newer_at);
}

const EdgePropEntry* EdgePropRun::search(const EdgeKey& e) const {
  const auto [begin, end] = by_src_.at(e.src);
  const auto first = entries_.begin() + begin;
  const auto last = entries_.begin() + end;
  // Within one source's stretch the entries are already ordered by (etype, dst), so a binary
  // search there is enough.
  auto it = std::lower_bound(first, last, e,
                             [](const EdgePropEntry& x, const EdgeKey& k) { return edge_key_less(x.edge, k); });
  return it != last && it->edge == e ? &*it : nullptr;
}

void EdgePropRun::index_sources() {
  // Rounds up to whole 64-bit words. No entries gives no words, and find then returns before
  // searching.
  filter_.assign((entries_.size() * kFilterBitsPerEntry + 63) / 64, 0);
  if (entries_.empty()) {
    // An index with no stretches, so at() yields an empty range for any id.
    by_src_.begin(0, 0, 0);
    by_src_.finish(0);
    return;
  }
  by_src_.begin(entries_.front().edge.src, entries_.back().edge.src, entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    const EdgeKey& e = entries_[i].edge;
    by_src_.add(e.src, static_cast<uint32_t>(i));
    const uint64_t h = edge_hash(e.src, e.etype, e.dst);
    filter_[filter_word(h, filter_.size())] |= filter_bits(h);
  }
  by_src_.finish(static_cast<uint32_t>(entries_.size()));
}

void EdgePropRun::order_destinations() {
  std::vector<std::pair<uint64_t, uint32_t>> order(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) order[i] = {entries_[i].edge.dst, static_cast<uint32_t>(i)};
  // Pairs compare by destination, then position, giving the (destination, position) order that
  // merge_destinations relies on.
  std::sort(order.begin(), order.end());
  dst_order_.resize(order.size());
  by_dst_.begin(order.empty() ? 0 : order.front().first, order.empty() ? 0 : order.back().first, order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    by_dst_.add(order[k].first, static_cast<uint32_t>(k));
    dst_order_[k] = order[k].second;
  }
  by_dst_.finish(static_cast<uint32_t>(order.size()));
}

void EdgePropRun::merge_destinations(const EdgePropRun& older, const EdgePropRun& newer,
                                     const std::vector<uint32_t>& older_at, const std::vector<uint32_t>& newer_at) {
  // Each run's order is by (destination, position), and a run's positions
  // keep their order here: the two orders merge by (destination, place
  // here), the places left out passed over. The index is laid over the two
  // runs' span of destinations.
  dst_order_.reserve(entries_.size());
  by_dst_.begin(std::min(older.by_dst_.lo(), newer.by_dst_.lo()), std::max(older.by_dst_.hi(), newer.by_dst_.hi()),
                entries_.size());
  const auto skip_gone = [](StartIndex::Walk& w, const EdgePropRun& run, const std::vector<uint32_t>& at) {
    while (!w.done() && at[run.dst_order_[w.place()]] == kGone) w.next();
  };
  StartIndex::Walk a(older.by_dst_);
  StartIndex::Walk b(newer.by_dst_);
  while (true) {
    skip_gone(a, older, older_at);
    skip_gone(b, newer, newer_at);
    if (a.done() && b.done()) break;
    // On equal destinations the smaller place here goes first, which keeps (destination, position)
    // order in the result.
    const bool older_first =
        !a.done() && (b.done() || a.id() < b.id() ||
                      (a.id() == b.id() && older_at[older.dst_order_[a.place()]] < newer_at[newer.dst_order_[b.place()]]));
    StartIndex::Walk& w = older_first ? a : b;
    const EdgePropRun& run = older_first ? older : newer;
    by_dst_.add(w.id(), static_cast<uint32_t>(dst_order_.size()));
    // Stores the entry's place in this run, not its position in the input run.
    dst_order_.push_back((older_first ? older_at : newer_at)[run.dst_order_[w.place()]]);
    w.next();
  }
  by_dst_.finish(static_cast<uint32_t>(dst_order_.size()));
}

const EdgePropEntry* find_newest_edge_props(std::span<const EdgePropRunPtr> runs, const EdgeKey& e) {
  const uint64_t h = edge_hash(e.src, e.etype, e.dst);
  // The hash is worked out once and reused by every run's filter test.
  return newest_first(runs, [&](const EdgePropRunPtr& run) { return run->find(e, h); });
}

namespace {
EdgePropRun* owned(const EdgePropRunPtr& run) {
  // Writable only when sole_owner holds, so the merge may move this run's maps out; otherwise it
  // gets null and copies them.
  return sole_owner(run) ? const_cast<EdgePropRun*>(run.get()) : nullptr;
}
}  // namespace

void EdgePropRuns::push(std::vector<EdgePropEntry> entries) {
  if (entries.empty()) return;
  runs_.push_back(std::make_shared<EdgePropRun>(std::move(entries)));
  // Sizes [8,4] plus a pushed 3: 4 ≤ 6 merges into at most 7, then 8 ≤ 14 merges again.
  while (runs_.size() >= 2) {
    const EdgePropRunPtr& newer = runs_[runs_.size() - 1];
    const EdgePropRunPtr& older = runs_[runs_.size() - 2];
    if (older->size() > 2 * newer->size()) break;
    // Merging the last two runs is a merge into the bottom, so tombstones go.
    auto merged = std::make_shared<EdgePropRun>(*older, *newer, runs_.size() == 2, owned(older), owned(newer));
    runs_.pop_back();
    runs_.back() = std::move(merged);
  }
  // A bottom merge of tombstones alone leaves an empty run, which is dropped.
  if (runs_.back()->size() == 0) runs_.pop_back();
}

}  // namespace morvid
