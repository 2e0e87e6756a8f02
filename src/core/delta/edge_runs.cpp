#include "core/delta/edge_runs.h"

#include <array>
#include <limits>
#include <numeric>

namespace morvid {
namespace {

constexpr uint32_t kGone = std::numeric_limits<uint32_t>::max();
// A run this small is ordered by comparison and searched without the
// per-node starts: the counting passes' bucket tables and the starts cost
// more to allocate and fill than its few entries take to sort or search
// (a replayed log of small commits pushes one such run per transaction).
constexpr size_t kSmallRun = 16;

bool same_edge(const EdgeEntry& a, const EdgeEntry& b) {
  return a.src == b.src && a.etype == b.etype && a.dst == b.dst;
}

}  // namespace

EdgeRun::EdgeRun(std::vector<EdgeEntry> entries) : entries_(std::move(entries)) {
  by_dst_.resize(entries_.size());
  uint64_t lo = UINT64_MAX, hi = 0;
  uint32_t top_etype = 0;
  for (const EdgeEntry& e : entries_) {
    lo = std::min(lo, e.dst);
    hi = std::max(hi, e.dst);
    top_etype = std::max(top_etype, e.etype);
  }
  const uint64_t dense = entries_.size() + 1024;
  if (entries_.size() <= kSmallRun || hi - lo >= dense || top_etype >= dense) {
    std::iota(by_dst_.begin(), by_dst_.end(), uint32_t{0});
    std::sort(by_dst_.begin(), by_dst_.end(),
              [this](uint32_t a, uint32_t b) { return dst_order_less(entries_[a], entries_[b]); });
  } else {
    // Dense destinations and edge types: two stable counting passes, by
    // edge type (the entries are in source order already), then by
    // destination, give (dst, etype, src) order without a comparison.
    const auto count_into = [](auto key_of, size_t keys, std::span<const uint32_t> from, std::span<uint32_t> to) {
      std::vector<uint32_t> next(keys + 1, 0);
      for (uint32_t i : from) ++next[key_of(i) + 1];
      for (size_t k = 1; k < next.size(); ++k) next[k] += next[k - 1];
      for (uint32_t i : from) to[next[key_of(i)]++] = i;
    };
    std::vector<uint32_t> order(entries_.size());
    std::iota(order.begin(), order.end(), uint32_t{0});
    std::vector<uint32_t> by_etype(entries_.size());
    count_into([this](uint32_t i) { return entries_[i].etype; }, size_t{top_etype} + 1, order, by_etype);
    count_into([this, lo](uint32_t i) { return static_cast<size_t>(entries_[i].dst - lo); }, hi - lo + 1, by_etype,
               by_dst_);
  }
  index();
}

EdgeRun::EdgeRun(const EdgeRun& older, const EdgeRun& newer, bool bottom) {
  // The entries, merged by source; each input entry's place in the result
  // (kGone when it is replaced or dropped) carries the destination orders over.
  // One buffer for both, on the stack for runs as small as a few commits'.
  const size_t places = older.size() + newer.size();
  std::array<uint32_t, 4 * kSmallRun> small_places;
  std::vector<uint32_t> large_places;
  uint32_t* place_old = small_places.data();
  if (places > small_places.size()) {
    large_places.resize(places);
    place_old = large_places.data();
  }
  std::fill(place_old, place_old + places, kGone);
  uint32_t* place_new = place_old + older.size();
  entries_.reserve(older.size() + newer.size());
  size_t i = 0, j = 0;
  const auto keep = [&](const EdgeEntry& e, uint32_t& place) {
    if (bottom && e.state == 0) return;
    place = static_cast<uint32_t>(entries_.size());
    entries_.push_back(e);
  };
  while (i < older.size() || j < newer.size()) {
    if (j == newer.size() || (i < older.size() && src_order_less(older.entries_[i], newer.entries_[j]))) {
      keep(older.entries_[i], place_old[i]);
      ++i;
    } else {
      if (i < older.size() && same_edge(older.entries_[i], newer.entries_[j])) ++i;  // replaced
      keep(newer.entries_[j], place_new[j]);
      ++j;
    }
  }
  by_dst_.reserve(entries_.size());
  i = j = 0;
  const auto take = [&](uint32_t place) {
    if (place != kGone) by_dst_.push_back(place);
  };
  while (i < older.by_dst_.size() || j < newer.by_dst_.size()) {
    if (j == newer.by_dst_.size()) {
      take(place_old[older.by_dst_[i++]]);
    } else if (i == older.by_dst_.size()) {
      take(place_new[newer.by_dst_[j++]]);
    } else {
      const EdgeEntry& a = older.entries_[older.by_dst_[i]];
      const EdgeEntry& b = newer.entries_[newer.by_dst_[j]];
      if (dst_order_less(a, b)) {
        take(place_old[older.by_dst_[i++]]);
      } else {
        if (same_edge(a, b)) ++i;  // its place is kGone already
        take(place_new[newer.by_dst_[j++]]);
      }
    }
  }
  index();
}

void EdgeRun::index() {
  if (entries_.empty()) return;
  min_src_ = entries_.front().src;
  max_src_ = entries_.back().src;
  min_dst_ = entries_[by_dst_.front()].dst;
  max_dst_ = entries_[by_dst_.back()].dst;
  if (entries_.size() <= kSmallRun) return;
  const uint64_t dense = entries_.size() + 1024;
  // starts[id - lo] for every id in [lo, hi], starts[hi - lo + 1] the end.
  const auto fill = [&](std::vector<uint32_t>& starts, uint64_t lo, uint64_t hi, auto id_at) {
    if (hi - lo >= dense) return;
    starts.resize(hi - lo + 2);
    size_t i = 0;
    for (uint64_t slot = 0; slot < starts.size(); ++slot) {
      while (i < entries_.size() && id_at(i) - lo < slot) ++i;
      starts[slot] = static_cast<uint32_t>(i);
    }
  };
  fill(src_starts_, min_src_, max_src_, [this](size_t i) { return entries_[i].src; });
  fill(dst_starts_, min_dst_, max_dst_, [this](size_t i) { return entries_[by_dst_[i]].dst; });
}

const EdgeEntry* EdgeRun::find(uint64_t src, uint32_t etype, uint64_t dst) const {
  if (entries_.empty() || src < min_src_ || src > max_src_ || dst < min_dst_ || dst > max_dst_) return nullptr;
  const EdgeEntry key{src, dst, etype, 0};
  const std::span<const EdgeEntry> at = from(src);
  auto it = std::lower_bound(at.begin(), at.end(), key, src_order_less);
  return it != at.end() && same_edge(*it, key) ? &*it : nullptr;
}

std::span<const EdgeEntry> EdgeRun::from(uint64_t src) const {
  if (entries_.empty() || src < min_src_ || src > max_src_) return {};
  if (!src_starts_.empty()) {
    const uint64_t slot = src - min_src_;
    return std::span<const EdgeEntry>(entries_).subspan(src_starts_[slot], src_starts_[slot + 1] - src_starts_[slot]);
  }
  auto lo = std::lower_bound(entries_.begin(), entries_.end(), src,
                             [](const EdgeEntry& e, uint64_t s) { return e.src < s; });
  auto hi = std::upper_bound(lo, entries_.end(), src, [](uint64_t s, const EdgeEntry& e) { return s < e.src; });
  return {lo, hi};
}

std::span<const uint32_t> EdgeRun::to(uint64_t dst) const {
  if (entries_.empty() || dst < min_dst_ || dst > max_dst_) return {};
  if (!dst_starts_.empty()) {
    const uint64_t slot = dst - min_dst_;
    return std::span<const uint32_t>(by_dst_).subspan(dst_starts_[slot], dst_starts_[slot + 1] - dst_starts_[slot]);
  }
  auto lo = std::lower_bound(by_dst_.begin(), by_dst_.end(), dst,
                             [this](uint32_t i, uint64_t d) { return entries_[i].dst < d; });
  auto hi = std::upper_bound(lo, by_dst_.end(), dst, [this](uint64_t d, uint32_t i) { return d < entries_[i].dst; });
  return {lo, hi};
}

uint8_t EdgeRuns::state(uint64_t src, uint32_t etype, uint64_t dst) const {
  for (auto run = runs_.rbegin(); run != runs_.rend(); ++run) {
    if (const EdgeEntry* e = run->find(src, etype, dst)) return e->state;
  }
  return 0;
}

void EdgeRuns::push(std::vector<EdgeEntry> entries) {
  if (runs_.empty()) std::erase_if(entries, [](const EdgeEntry& e) { return e.state == 0; });
  if (entries.empty()) return;
  runs_.emplace_back(std::move(entries));
  // A run indexes its entries with 32 bits: two runs whose sum would not fit
  // stay apart.
  while (runs_.size() >= 2) {
    const EdgeRun& newer = runs_[runs_.size() - 1];
    const EdgeRun& older = runs_[runs_.size() - 2];
    if (older.size() > 2 * newer.size()) break;
    if (older.size() + newer.size() >= kGone) break;
    EdgeRun merged(older, newer, runs_.size() == 2);
    runs_.pop_back();
    runs_.back() = std::move(merged);
  }
  if (runs_.back().size() == 0) runs_.pop_back();
}

}  // namespace morvid
