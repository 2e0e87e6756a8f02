#include "core/delta/edge_runs.h"

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <numeric>
#include <optional>
#include <tuple>

#include "core/delta/edge_filter.h"
#include "core/delta/newest_first.h"

namespace morvid {
namespace {

constexpr uint32_t kGone = std::numeric_limits<uint32_t>::max();

// Ids denser than this (a range at most the places and a little) are
// indexed by id; sparser ones by a search.
bool dense_range(uint64_t lo, uint64_t hi, size_t places) { return hi - lo < places + 1024; }

// A run this small orders its second order by comparison, and a merge this
// small keeps its entry places on the stack: the counting passes' tables and
// the place arrays cost more to allocate than so few entries take to sort
// (a replayed log of small commits makes such a run per transaction).
constexpr size_t kSmallRun = 16;

// Walks an older and a newer order together by key, ascending: take_older
// for an older place that comes first, take_newer for a newer one (an older
// place with the same key is passed over: the newer replaces it).
template <typename KeyOlder, typename KeyNewer, typename TakeOlder, typename TakeNewer>
void merge_walks(StartIndex::Walk a, StartIndex::Walk b, KeyOlder key_older, KeyNewer key_newer,
                 TakeOlder take_older, TakeNewer take_newer) {
  while (!a.done() || !b.done()) {
    int order = 0;  // a's head against b's: -1 before, 0 the same key, 1 after
    if (b.done()) {
      order = -1;
    } else if (!a.done()) {
      const auto ka = key_older(a);
      const auto kb = key_newer(b);
      order = ka < kb ? -1 : (kb < ka ? 1 : 0);
    } else {
      order = 1;
    }
    if (order < 0) {
      take_older(a);
      a.next();
      continue;
    }
    if (order == 0) a.next();  // replaced
    take_newer(b);
    b.next();
  }
}


}  // namespace

void EdgeColumn::shape(uint64_t lo, uint64_t hi) {
  packed_ = hi - lo <= std::numeric_limits<uint32_t>::max();
  base_ = packed_ ? lo : 0;
  words_.clear();
  etypes_.clear();
}

void EdgeColumn::resize(uint64_t lo, uint64_t hi, size_t count) {
  shape(lo, hi);
  words_.resize(count);
  if (!packed_) etypes_.resize(count);
}

void EdgeColumn::reserve(uint64_t lo, uint64_t hi, size_t count) {
  shape(lo, hi);
  words_.reserve(count);
  if (!packed_) etypes_.reserve(count);
}

void StartIndex::begin(uint64_t lo, uint64_t hi, size_t places) {
  lo_ = lo;
  hi_ = hi;
  dense_ = dense_range(lo, hi, places);
  next_slot_ = 0;
  ids_.clear();
  starts_.clear();
  if (dense_) starts_.resize(hi - lo + 2);
}

void StartIndex::finish(uint32_t places) {
  if (dense_) {
    for (; next_slot_ < starts_.size(); ++next_slot_) starts_[next_slot_] = places;
    count_distinct();
    return;
  }
  distinct_ = ids_.size();
  if (ids_.empty()) {
    starts_.clear();
    return;
  }
  starts_.push_back(places);
  lo_ = ids_.front();
  hi_ = ids_.back();
}

void StartIndex::count_distinct() {
  if (!dense_) {
    distinct_ = ids_.size();
    return;
  }
  size_t n = 0;
  for (size_t g = 0; g + 1 < starts_.size(); ++g) n += starts_[g] < starts_[g + 1];
  distinct_ = n;
}

uint64_t EdgeRuns::count_nodes(bool out, uint8_t kind) const {
  const std::span<const EdgeRunPtr> runs = stack();
  if (runs.empty()) return 0;
  if (runs.size() == 1 && runs[0]->only_additions()) {
    return (kind & edge_state::kAdded) != 0 ? runs[0]->distinct_nodes(out) : 0;
  }
  const auto walk = [this, kind](bool side) {
    uint64_t n = 0;
    for_each_node(side, kind, [&n](uint64_t) { ++n; });
    return n;
  };
  if (kind != edge_state::kAdded) return walk(out);
  if (!added_known_.load(std::memory_order_acquire)) {
    added_out_.store(walk(true), std::memory_order_relaxed);
    added_in_.store(walk(false), std::memory_order_relaxed);
    added_known_.store(true, std::memory_order_release);
  }
  return (out ? added_out_ : added_in_).load(std::memory_order_relaxed);
}

void EdgeRuns::note_added_nodes(const EdgeRun& run) {
  if (!added_known_.load(std::memory_order_relaxed)) return;
  if (!run.only_additions()) {
    added_known_.store(false, std::memory_order_relaxed);
    return;
  }
  uint64_t fresh[2] = {0, 0};
  for (const bool out : {true, false}) {
    for (StartIndex::Walk at = out ? run.sources() : run.destinations(); !at.done(); at.next_id()) {
      const EdgeRun* newest = nullptr;
      for (auto r = runs_.rbegin(); r != runs_.rend() && !newest; ++r) {
        const auto [begin, end] = out ? (*r)->from(at.id()) : (*r)->to(at.id());
        if (begin < end) newest = r->get();
      }
      if (!newest) {
        ++fresh[out ? 0 : 1];
      } else if (!newest->only_additions()) {
        added_known_.store(false, std::memory_order_relaxed);
        return;
      }
    }
  }
  added_out_.store(added_out_.load(std::memory_order_relaxed) + fresh[0], std::memory_order_relaxed);
  added_in_.store(added_in_.load(std::memory_order_relaxed) + fresh[1], std::memory_order_relaxed);
}

void StartIndex::Walk::enter_group() {
  for (; group_ < index_->groups(); ++group_) {
    if (index_->start(group_) < index_->start(group_ + 1)) {
      id_ = index_->group_id(group_);
      place_ = index_->start(group_);
      end_ = index_->start(group_ + 1);
      return;
    }
  }
  place_ = end_ = 0;
}

void EdgeRun::start(uint64_t src_lo, uint64_t src_hi, uint64_t dst_lo, uint64_t dst_hi, size_t count) {
  firsts_.reserve(dst_lo, dst_hi, count);
  states_.reserve(count);
  by_src_.begin(src_lo, src_hi, count);
  positions_.reserve(count);
  seconds_.reserve(src_lo, src_hi, count);
  by_dst_.begin(dst_lo, dst_hi, count);
}

void EdgeRun::append(uint64_t src, uint32_t etype, uint64_t dst, uint8_t state) {
  by_src_.add(src, static_cast<uint32_t>(firsts_.size()));
  firsts_.push_back(etype, dst);
  states_.push_back(state);
  all_added_ = all_added_ && state == edge_state::kAdded;
}

void EdgeRun::append_second(uint32_t place, uint64_t src, uint64_t dst) {
  by_dst_.add(dst, static_cast<uint32_t>(positions_.size()));
  positions_.push_back(place);
  seconds_.push_back(firsts_.etype(place), src);
}

void EdgeRun::finish() {
  const auto places = static_cast<uint32_t>(firsts_.size());
  by_src_.finish(places);
  by_dst_.finish(places);
  if (all_added_) std::vector<uint8_t>().swap(states_);
  build_filter();
}

void EdgeRun::build_filter() {
  filter_.assign((size() * kFilterBitsPerEntry + 63) / 64, 0);
  if (filter_.empty()) return;
  for (StartIndex::Walk at = sources(); !at.done(); at.next()) {
    const uint64_t h = edge_hash(at.id(), etype(at.place()), dst(at.place()));
    filter_[filter_word(h, filter_.size())] |= filter_bits(h);
  }
}

EdgeRun::EdgeRun(const std::vector<EdgeEntry>& entries) {
  if (entries.empty()) return;
  const size_t count = entries.size();
  uint64_t lo = UINT64_MAX, hi = 0;
  uint32_t top_etype = 0;
  bool all_added = true;
  for (const EdgeEntry& e : entries) {
    lo = std::min(lo, e.dst);
    hi = std::max(hi, e.dst);
    top_etype = std::max(top_etype, e.etype);
    all_added = all_added && e.state == edge_state::kAdded;
  }
  const uint64_t src_lo = entries.front().src, src_hi = entries.back().src;

  // The first order is the entries' own: each column written straight
  // through.
  firsts_.resize(lo, hi, count);
  by_src_.begin(src_lo, src_hi, count);
  filter_.assign((count * kFilterBitsPerEntry + 63) / 64, 0);
  for (size_t i = 0; i < count; ++i) {
    const EdgeEntry& e = entries[i];
    by_src_.add(e.src, static_cast<uint32_t>(i));
    firsts_.set(i, e.etype, e.dst);
    const uint64_t h = edge_hash(e.src, e.etype, e.dst);
    filter_[filter_word(h, filter_.size())] |= filter_bits(h);
  }
  by_src_.finish(static_cast<uint32_t>(count));
  if (!all_added) {
    states_.resize(count);
    for (size_t i = 0; i < count; ++i) states_[i] = entries[i].state;
  }

  // The second order, (dst, etype, src).
  positions_.resize(count);
  seconds_.resize(src_lo, src_hi, count);
  const uint64_t range = hi - lo + 1;
  const uint64_t types = uint64_t{top_etype} + 1;
  if (count > kSmallRun && dense_range(lo, hi, count) && types <= (2 * count + 4096) / range) {
    // Dense destinations and few edge types: one stable counting pass by
    // (dst, etype) over the entries, in source order already, puts each
    // entry at its place, and the table's starts per destination are the
    // index by destination.
    const auto key_of = [lo, types](const EdgeEntry& e) { return (e.dst - lo) * types + e.etype; };
    std::vector<uint32_t> next(range * types + 1, 0);
    for (const EdgeEntry& e : entries) ++next[key_of(e) + 1];
    for (size_t k = 1; k < next.size(); ++k) next[k] += next[k - 1];
    by_dst_.assign_dense(lo, hi, static_cast<uint32_t>(count), [&](uint64_t d) { return next[d * types]; });
    for (size_t i = 0; i < count; ++i) {
      const uint32_t place = next[key_of(entries[i])]++;
      positions_[place] = static_cast<uint32_t>(i);
      seconds_.set(place, entries[i].etype, entries[i].src);
    }
    return;
  }
  std::vector<uint32_t> by_dst(count);
  if (count <= kSmallRun || !dense_range(lo, hi, count) || top_etype >= count + 1024) {
    std::iota(by_dst.begin(), by_dst.end(), uint32_t{0});
    std::sort(by_dst.begin(), by_dst.end(),
              [&entries](uint32_t a, uint32_t b) { return dst_order_less(entries[a], entries[b]); });
  } else {
    // Dense destinations, edge types too many for one table: two stable
    // counting passes, by edge type (the entries are in source order
    // already), then by destination.
    const auto count_into = [](auto key_of, size_t keys, size_t n, auto from, std::span<uint32_t> to) {
      std::vector<uint32_t> next(keys + 1, 0);
      for (size_t j = 0; j < n; ++j) ++next[key_of(from(j)) + 1];
      for (size_t k = 1; k < next.size(); ++k) next[k] += next[k - 1];
      for (size_t j = 0; j < n; ++j) to[next[key_of(from(j))]++] = from(j);
    };
    std::vector<uint32_t> by_etype(count);
    count_into([&entries](uint32_t i) { return entries[i].etype; }, size_t{top_etype} + 1, count,
               [](size_t j) { return static_cast<uint32_t>(j); }, by_etype);
    count_into([&entries, lo](uint32_t i) { return static_cast<size_t>(entries[i].dst - lo); }, range, count,
               [&by_etype](size_t j) { return by_etype[j]; }, by_dst);
  }
  by_dst_.begin(lo, hi, count);
  for (size_t j = 0; j < count; ++j) {
    const uint32_t i = by_dst[j];
    by_dst_.add(entries[i].dst, static_cast<uint32_t>(j));
    positions_[j] = i;
    seconds_.set(j, entries[i].etype, entries[i].src);
  }
  by_dst_.finish(static_cast<uint32_t>(count));
}

EdgeRun::EdgeRun(const EdgeRun& older, const EdgeRun& newer, bool bottom) {
  start(std::min(older.by_src_.lo(), newer.by_src_.lo()), std::max(older.by_src_.hi(), newer.by_src_.hi()),
        std::min(older.by_dst_.lo(), newer.by_dst_.lo()), std::max(older.by_dst_.hi(), newer.by_dst_.hi()),
        older.size() + newer.size());
  // The first order, merged; each input entry's place in the result
  // (kGone when it is replaced or dropped) carries the second order over,
  // where a replaced entry is passed over the same way.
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
  using Walk = StartIndex::Walk;
  const auto first_key = [](const EdgeRun& run, const Walk& c) {
    return std::tuple(c.id(), run.etype(c.place()), run.dst(c.place()));
  };
  const auto keep = [&](const EdgeRun& run, const Walk& c, uint32_t* place_of) {
    const uint8_t state = run.state(c.place());
    if (bottom && state == 0) return;
    place_of[c.place()] = static_cast<uint32_t>(firsts_.size());
    append(c.id(), run.etype(c.place()), run.dst(c.place()), state);
  };
  merge_walks(
      older.sources(), newer.sources(), [&](const Walk& a) { return first_key(older, a); },
      [&](const Walk& b) { return first_key(newer, b); }, [&](const Walk& a) { keep(older, a, place_old); },
      [&](const Walk& b) { keep(newer, b, place_new); });
  // The second order, merged the same way.
  const auto second_key = [](const EdgeRun& run, const Walk& c) {
    return std::tuple(c.id(), run.etype_at_second(c.place()), run.src_at_second(c.place()));
  };
  const auto take = [&](const EdgeRun& run, const Walk& c, const uint32_t* place_of) {
    const uint32_t place = place_of[run.first_place(c.place())];
    if (place != kGone) append_second(place, run.src_at_second(c.place()), c.id());
  };
  merge_walks(
      older.destinations(), newer.destinations(), [&](const Walk& x) { return second_key(older, x); },
      [&](const Walk& y) { return second_key(newer, y); }, [&](const Walk& x) { take(older, x, place_old); },
      [&](const Walk& y) { take(newer, y, place_new); });
  finish();
}

std::optional<uint8_t> EdgeRun::search(uint64_t src, uint32_t etype, uint64_t dst) const {
  auto [lo, hi] = from(src);
  while (lo < hi) {  // the first place not below (etype, dst)
    const uint32_t mid = lo + (hi - lo) / 2;
    if (this->etype(mid) < etype || (this->etype(mid) == etype && this->dst(mid) < dst)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const uint32_t end = from(src).second;
  if (lo == end || this->etype(lo) != etype || this->dst(lo) != dst) return std::nullopt;
  return state(lo);
}

uint8_t EdgeRuns::state(uint64_t src, uint32_t etype, uint64_t dst) const {
  const uint64_t h = edge_hash(src, etype, dst);
  return newest_first(runs_, [&](const EdgeRunPtr& run) { return run->find(src, etype, dst, h); }).value_or(0);
}

void EdgeRuns::push(std::vector<EdgeEntry> entries) {
  adopt_merged();
  if (runs_.empty()) std::erase_if(entries, [](const EdgeEntry& e) { return e.state == 0; });
  if (entries.empty()) return;
  auto run = std::make_shared<const EdgeRun>(entries);
  entries = {};
  note_added_nodes(*run);
  runs_.push_back(std::move(run));
  // A run places its entries with 32 bits: two runs whose sum would not fit
  // stay apart.
  while (runs_.size() >= 2) {
    const EdgeRun& newer = *runs_[runs_.size() - 1];
    const EdgeRun& older = *runs_[runs_.size() - 2];
    if (older.size() > 2 * newer.size()) break;
    if (older.size() + newer.size() >= kGone) break;
    auto merged = std::make_shared<const EdgeRun>(older, newer, runs_.size() == 2);
    runs_.pop_back();
    runs_.back() = std::move(merged);
  }
  if (runs_.back()->size() == 0) runs_.pop_back();
  restart_count();
}

void EdgeRuns::clear() {
  merged_.store(nullptr, std::memory_order_relaxed);
  merged_run_.reset();
  runs_.clear();
  restart_count();
  added_out_.store(0, std::memory_order_relaxed);
  added_in_.store(0, std::memory_order_relaxed);
  added_known_.store(true, std::memory_order_relaxed);
}

void EdgeRuns::restart_count() {
  stacked_reads_.store(0, std::memory_order_relaxed);
  size_t entries = 0;
  for (const EdgeRunPtr& run : runs_) entries += run->size();
  // A merge of the stack costs about as much as reads at half as many
  // nodes as it holds entries take over several runs. A stack too large for
  // one run stays as it is.
  merge_after_ = runs_.size() < 2 || entries >= kGone ? 0 : std::max<uint64_t>(entries / 2, 1);
}

void EdgeRuns::adopt_merged() {
  if (!merged_run_) return;
  merged_.store(nullptr, std::memory_order_relaxed);
  runs_.clear();
  runs_.push_back(std::move(merged_run_));
  merged_run_.reset();
  restart_count();
}

void EdgeRuns::take(EdgeRuns& other) {
  other.adopt_merged();
  clear();
  runs_ = std::move(other.runs_);
  copy_added_nodes(other);
  other.clear();
  restart_count();
}

std::span<const EdgeRunPtr> EdgeRuns::merge_for_reads() const {
  // The newest runs first (the smaller), then each older one beneath; the
  // last merge is into the bottom run, so tombstones go.
  try {
    EdgeRun merged(*runs_[runs_.size() - 2], *runs_.back(), runs_.size() == 2);
    for (size_t r = runs_.size() - 2; r-- > 0;) merged = EdgeRun(*runs_[r], merged, r == 0);
    merged_run_ = std::make_shared<const EdgeRun>(std::move(merged));
  } catch (const std::bad_alloc&) {
    return runs_;  // the reads go on over the stack
  }
  merged_.store(&merged_run_, std::memory_order_release);
  return {&merged_run_, 1};
}

}  // namespace morvid
