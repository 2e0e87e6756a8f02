#include "core/delta/tx_edges.h"

#include <algorithm>
#include <numeric>
#include <tuple>

namespace morvid {
namespace {

uint64_t hash_of(const EdgeKey& e) { return EdgeKeyHash{}(e); }

// Room for `want` elements, growing at least twofold so that many small
// reservations (batches of a few edges) still grow the vector geometrically.
template <typename T>
void reserve_geometric(std::vector<T>& v, size_t want) {
  if (want > v.capacity()) v.reserve(std::max(want, 2 * v.capacity()));
}

// Orders the edges by their source, stably: a radix sort on the bits in
// which the sources differ, eleven bits a pass (two passes for ids below
// four million).
void group_by_source(std::vector<EdgeKey>& edges) {
  uint64_t any = 0;
  uint64_t all = ~uint64_t{0};
  for (const EdgeKey& e : edges) {
    any |= e.src;
    all &= e.src;
  }
  const uint64_t varying = any ^ all;
  constexpr int kBits = 11;
  constexpr size_t kBuckets = size_t{1} << kBits;
  std::vector<size_t> start(kBuckets);
  std::vector<EdgeKey> spare;
  for (int shift = 0; shift < 64; shift += kBits) {
    if (((varying >> shift) & (kBuckets - 1)) == 0) continue;
    spare.resize(edges.size());
    std::fill(start.begin(), start.end(), 0);
    for (const EdgeKey& e : edges) ++start[(e.src >> shift) & (kBuckets - 1)];
    size_t at = 0;
    for (size_t& s : start) at += std::exchange(s, at);
    for (const EdgeKey& e : edges) spare[start[(e.src >> shift) & (kBuckets - 1)]++] = e;
    edges.swap(spare);
  }
}

}  // namespace

void sort_edges(std::vector<EdgeKey>& edges) {
  group_by_source(edges);
  const auto by_type_then_dst = [](const EdgeKey& a, const EdgeKey& b) {
    return std::tie(a.etype, a.dst) < std::tie(b.etype, b.dst);
  };
  for (auto it = edges.begin(); it != edges.end();) {
    const uint64_t src = it->src;
    auto end = it + 1;
    while (end != edges.end() && end->src == src) ++end;
    if (end - it > 1) std::sort(it, end, by_type_then_dst);
    it = end;
  }
}

uint8_t TxEdges::state(const EdgeKey& e) const {
  if (keys_.empty()) return 0;
  const uint32_t pos = index_.find(hash_of(e), [&](uint32_t p) { return keys_[p] == e; });
  return pos == PositionIndex::kNone ? 0 : states_[pos];
}

uint8_t TxEdges::set(const EdgeKey& e, uint8_t now) {
  const auto matches = [&](uint32_t p) { return keys_[p] == e; };
  uint32_t pos;
  if (now == 0) {
    pos = index_.find(hash_of(e), matches);
    if (pos == PositionIndex::kNone) return 0;
  } else {
    bool entered;
    std::tie(pos, entered) = index_.find_or_enter(hash_of(e), matches, [this](uint32_t p) { return hash_of(keys_[p]); });
    if (entered) {
      keys_.push_back(e);
      states_.push_back(0);
    }
  }
  const uint8_t was = std::exchange(states_[pos], now);
  const auto bit = [](uint8_t state, uint8_t kind) -> uint64_t { return (state & kind) != 0 ? 1 : 0; };
  added_ += bit(now, edge_state::kAdded) - bit(was, edge_state::kAdded);
  deleted_ += bit(now, edge_state::kDeleted) - bit(was, edge_state::kDeleted);
  return was;
}

void TxEdges::reserve(size_t more) {
  reserve_geometric(keys_, keys_.size() + more);
  reserve_geometric(states_, states_.size() + more);
  index_.reserve(index_.size() + more, [this](uint32_t p) { return hash_of(keys_[p]); });
}

void TxEdges::order_all() const {
  if (ordered_ == keys_.size()) return;
  const auto src_less = [this](uint32_t a, uint32_t b) {
    const EdgeKey &x = keys_[a], &y = keys_[b];
    return std::tie(x.src, x.etype, x.dst) < std::tie(y.src, y.etype, y.dst);
  };
  const auto dst_less = [this](uint32_t a, uint32_t b) {
    const EdgeKey &x = keys_[a], &y = keys_[b];
    return std::tie(x.dst, x.etype, x.src) < std::tie(y.dst, y.etype, y.src);
  };
  Level level;
  level.by_src.resize(keys_.size() - ordered_);
  std::iota(level.by_src.begin(), level.by_src.end(), static_cast<uint32_t>(ordered_));
  level.by_dst = level.by_src;
  std::sort(level.by_src.begin(), level.by_src.end(), src_less);
  std::sort(level.by_dst.begin(), level.by_dst.end(), dst_less);
  levels_.push_back(std::move(level));
  ordered_ = keys_.size();
  // The binary counter: merge while the older level is at most twice the newer.
  while (levels_.size() >= 2 && levels_[levels_.size() - 2].by_src.size() <= 2 * levels_.back().by_src.size()) {
    Level& older = levels_[levels_.size() - 2];
    const Level& newer = levels_.back();
    Level merged;
    merged.by_src.resize(older.by_src.size() + newer.by_src.size());
    merged.by_dst.resize(merged.by_src.size());
    std::merge(older.by_src.begin(), older.by_src.end(), newer.by_src.begin(), newer.by_src.end(),
               merged.by_src.begin(), src_less);
    std::merge(older.by_dst.begin(), older.by_dst.end(), newer.by_dst.begin(), newer.by_dst.end(),
               merged.by_dst.begin(), dst_less);
    older = std::move(merged);
    levels_.pop_back();
  }
}

template <typename Fn>
void TxEdges::for_each_position_at(uint64_t n, bool out, Fn&& fn) const {
  order_all();
  const auto node_of = [this, out](uint32_t p) { return out ? keys_[p].src : keys_[p].dst; };
  for (const Level& level : levels_) {
    const std::vector<uint32_t>& order = out ? level.by_src : level.by_dst;
    auto it = std::lower_bound(order.begin(), order.end(), n, [&](uint32_t p, uint64_t id) { return node_of(p) < id; });
    for (; it != order.end() && node_of(*it) == n; ++it) fn(*it);
  }
}

void TxEdges::edges_at(uint64_t n, bool out, uint8_t kind, std::vector<std::pair<uint32_t, uint64_t>>& into) const {
  if (count(kind) == 0) return;
  const size_t start = into.size();
  for_each_position_at(n, out, [&](uint32_t p) {
    if (states_[p] & kind) into.emplace_back(keys_[p].etype, out ? keys_[p].dst : keys_[p].src);
  });
  // Each level lists its part in order; more than one level, one order.
  if (levels_.size() > 1) std::sort(into.begin() + static_cast<ptrdiff_t>(start), into.end());
}

uint64_t TxEdges::drop_added_at(uint64_t n) {
  if (added_ == 0) return 0;
  uint64_t dropped = 0;
  const auto drop = [&](uint32_t p) {
    if (states_[p] & edge_state::kAdded) {
      states_[p] &= static_cast<uint8_t>(~edge_state::kAdded);
      ++dropped;
    }
  };
  for_each_position_at(n, true, drop);
  for_each_position_at(n, false, drop);
  added_ -= dropped;
  return dropped;
}

std::vector<EdgeKey> TxEdges::sorted(uint8_t kind) const {
  std::vector<EdgeKey> edges;
  edges.reserve(count(kind));
  for_each(kind, [&](uint64_t src, uint32_t etype, uint64_t dst) { edges.push_back(EdgeKey{src, etype, dst}); });
  sort_edges(edges);
  return edges;
}

void TxEdges::clear() {
  std::vector<EdgeKey>().swap(keys_);
  std::vector<uint8_t>().swap(states_);
  index_.clear();
  added_ = deleted_ = 0;
  std::vector<Level>().swap(levels_);
  ordered_ = 0;
}

}  // namespace morvid
