#include "core/delta/tx_edges.h"

#include <algorithm>
#include <tuple>

namespace morvid {
namespace {

uint64_t hash_of(const EdgeKey& e) { return EdgeKeyHash{}(e); }

// Column room kept by clear(): a small commit's edges.
constexpr size_t kKeptEdges = 64;

// Room for `want` elements, growing at least by half so that many small
// reservations (batches of a few edges) and single additions still grow the
// vector geometrically, with less room left unused than doubling leaves.
template <typename T>
void reserve_geometric(std::vector<T>& v, size_t want) {
  if (want > v.capacity()) v.reserve(std::max(want, v.capacity() + v.capacity() / 2 + 16));
}

// Orders `items` by node_of(item), then by rest_less: a stable radix sort on
// the bits in which the nodes differ, eleven bits a pass (two passes for ids
// below four million), then each node's few items by comparison.
template <typename T, typename NodeOf, typename RestLess>
void sort_by_node(std::vector<T>& items, NodeOf node_of, RestLess rest_less) {
  // A few items (the edges of a small commit) sort faster by comparison than
  // the radix passes' bucket table can even be cleared.
  if (items.size() <= 64) {
    std::sort(items.begin(), items.end(), [&](const T& a, const T& b) {
      const uint64_t na = node_of(a), nb = node_of(b);
      return na != nb ? na < nb : rest_less(a, b);
    });
    return;
  }
  uint64_t any = 0;
  uint64_t all = ~uint64_t{0};
  for (const T& item : items) {
    any |= node_of(item);
    all &= node_of(item);
  }
  const uint64_t varying = any ^ all;
  constexpr int kBits = 11;
  constexpr size_t kBuckets = size_t{1} << kBits;
  std::vector<size_t> start(kBuckets);
  std::vector<T> spare;
  for (int shift = 0; shift < 64; shift += kBits) {
    if (((varying >> shift) & (kBuckets - 1)) == 0) continue;
    spare.resize(items.size());
    std::fill(start.begin(), start.end(), 0);
    for (const T& item : items) ++start[(node_of(item) >> shift) & (kBuckets - 1)];
    size_t at = 0;
    for (size_t& s : start) at += std::exchange(s, at);
    for (const T& item : items) spare[start[(node_of(item) >> shift) & (kBuckets - 1)]++] = item;
    items.swap(spare);
  }
  for (auto it = items.begin(); it != items.end();) {
    const uint64_t node = node_of(*it);
    auto end = it + 1;
    while (end != items.end() && node_of(*end) == node) ++end;
    if (end - it > 1) std::sort(it, end, rest_less);
    it = end;
  }
}

// The positions [from, to) of `keys` ascending by (src, etype, dst) when
// `by_src`, else by (dst, etype, src): sorted as values (no reads through the
// positions), so that ordering a large load costs a few linear passes.
std::vector<uint32_t> ordered_positions(const std::vector<EdgeKey>& keys, size_t from, size_t to, bool by_src) {
  struct Item {
    uint64_t node;
    uint64_t other;
    uint32_t etype;
    uint32_t pos;
  };
  std::vector<Item> items(to - from);
  for (size_t i = from; i < to; ++i) {
    const EdgeKey& e = keys[i];
    items[i - from] = by_src ? Item{e.src, e.dst, e.etype, static_cast<uint32_t>(i)}
                             : Item{e.dst, e.src, e.etype, static_cast<uint32_t>(i)};
  }
  sort_by_node(
      items, [](const Item& x) { return x.node; },
      [](const Item& a, const Item& b) { return std::tie(a.etype, a.other) < std::tie(b.etype, b.other); });
  std::vector<uint32_t> positions(items.size());
  for (size_t i = 0; i < items.size(); ++i) positions[i] = items[i].pos;
  return positions;
}

}  // namespace

void sort_edges(std::vector<EdgeKey>& edges) {
  sort_by_node(
      edges, [](const EdgeKey& e) { return e.src; },
      [](const EdgeKey& a, const EdgeKey& b) { return std::tie(a.etype, a.dst) < std::tie(b.etype, b.dst); });
}

uint8_t TxEdges::state(const EdgeKey& e) const {
  if (keys_.empty()) return 0;
  index_all();
  const uint32_t pos = index_.find(hash_of(e), [&](uint32_t p) { return keys_[p] == e; });
  return pos == PositionIndex::kNone ? 0 : states_[pos];
}

uint32_t TxEdges::enter(const EdgeKey& e) {
  index_all();
  const auto [pos, entered] = index_.find_or_enter(
      hash_of(e), [&](uint32_t p) { return keys_[p] == e; }, [this](uint32_t p) { return hash_of(keys_[p]); });
  if (entered) {
    reserve_geometric(keys_, keys_.size() + 1);
    reserve_geometric(states_, states_.size() + 1);
    const auto less = [](const EdgeKey& a, const EdgeKey& b) {
      return std::tie(a.src, a.etype, a.dst) < std::tie(b.src, b.etype, b.dst);
    };
    ascending_ = ascending_ && (keys_.empty() || less(keys_.back(), e));
    keys_.push_back(e);
    states_.push_back(0);
    ++indexed_;
  }
  return pos;
}

void TxEdges::recount(uint8_t was, uint8_t now) {
  const auto bit = [](uint8_t state, uint8_t kind) -> uint64_t { return (state & kind) != 0 ? 1 : 0; };
  added_ += bit(now, edge_state::kAdded) - bit(was, edge_state::kAdded);
  deleted_ += bit(now, edge_state::kDeleted) - bit(was, edge_state::kDeleted);
}

uint8_t TxEdges::set(const EdgeKey& e, uint8_t now) {
  uint32_t pos;
  if (now == 0) {
    index_all();
    pos = index_.find(hash_of(e), [&](uint32_t p) { return keys_[p] == e; });
    if (pos == PositionIndex::kNone) return 0;
  } else {
    pos = enter(e);
  }
  const uint8_t was = std::exchange(states_[pos], now);
  recount(was, now);
  return was;
}

uint8_t TxEdges::add_bits(const EdgeKey& e, uint8_t bits) {
  const uint32_t pos = enter(e);
  const uint8_t was = states_[pos];
  states_[pos] = was | bits;
  recount(was, states_[pos]);
  return was;
}

size_t TxEdges::load_added(std::span<const EdgeKey> edges) {
  return load_added(std::vector<EdgeKey>(edges.begin(), edges.end()));
}

size_t TxEdges::load_added(std::vector<EdgeKey>&& edges) {
  // The column holds nothing, but it may still have entries: writes a later
  // deletion cancelled, with the index and levels over them. They go, or the
  // loaded edges would be found at their positions and ordered by them.
  clear();
  keys_ = std::move(edges);
  sort_edges(keys_);
  keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
  states_.assign(keys_.size(), edge_state::kAdded);
  indexed_ = 0;
  ascending_ = true;
  added_ = keys_.size();
  return keys_.size();
}

void TxEdges::index_rest() const {
  const auto hash_at = [this](uint32_t p) { return hash_of(keys_[p]); };
  index_.reserve(keys_.size(), hash_at);
  // A large column probes an index far larger than the caches at random
  // places: the probes a few edges ahead start early so that their loads
  // overlap. The loaded edges are distinct: each is entered at its position.
  constexpr size_t kAhead = 16;
  for (size_t p = indexed_; p < keys_.size(); ++p) {
    if (p + kAhead < keys_.size()) index_.prefetch(hash_of(keys_[p + kAhead]));
    const EdgeKey& e = keys_[p];
    index_.find_or_enter(hash_of(e), [&](uint32_t q) { return keys_[q] == e; }, hash_at);
  }
  indexed_ = keys_.size();
}

void TxEdges::reserve(size_t more) {
  reserve_geometric(keys_, keys_.size() + more);
  reserve_geometric(states_, states_.size() + more);
  index_.reserve(index_.size() + more, [this](uint32_t p) { return hash_of(keys_[p]); });
}

void TxEdges::order_all() const {
  if (ordered_ == keys_.size()) return;
  levels_.push_back(Level{ordered_positions(keys_, ordered_, keys_.size(), true),
                          ordered_positions(keys_, ordered_, keys_.size(), false)});
  ordered_ = keys_.size();
  const auto src_less = [this](uint32_t a, uint32_t b) {
    const EdgeKey &x = keys_[a], &y = keys_[b];
    return std::tie(x.src, x.etype, x.dst) < std::tie(y.src, y.etype, y.dst);
  };
  const auto dst_less = [this](uint32_t a, uint32_t b) {
    const EdgeKey &x = keys_[a], &y = keys_[b];
    return std::tie(x.dst, x.etype, x.src) < std::tie(y.dst, y.etype, y.src);
  };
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
  if (ascending_) {
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (states_[i] & kind) edges.push_back(keys_[i]);
    }
    return edges;
  }
  if (levels_.size() == 1 && ordered_ == keys_.size()) {
    // Read by node since its last write: in order already.
    for (uint32_t p : levels_[0].by_src) {
      if (states_[p] & kind) edges.push_back(keys_[p]);
    }
    return edges;
  }
  for_each(kind, [&](uint64_t src, uint32_t etype, uint64_t dst) { edges.push_back(EdgeKey{src, etype, dst}); });
  sort_edges(edges);
  return edges;
}

std::vector<EdgeKey> TxEdges::take_added_sorted() {
  std::vector<EdgeKey> edges;
  if (ascending_ && added_ == keys_.size()) {
    edges.swap(keys_);  // every entry an addition, in order
    std::vector<uint8_t>().swap(states_);
    index_.clear();
  } else {
    edges = sorted(edge_state::kAdded);
  }
  clear();
  return edges;
}

void TxEdges::clear() {
  // A few edges' room stays, for the next transaction through the same delta
  // (the log replay merges one after another): it would be allocated again.
  if (keys_.capacity() <= kKeptEdges) {
    keys_.clear();
    states_.clear();
    index_.clear_keeping_slots();
  } else {
    std::vector<EdgeKey>().swap(keys_);
    std::vector<uint8_t>().swap(states_);
    index_.clear();
  }
  added_ = deleted_ = 0;
  indexed_ = 0;
  ascending_ = true;
  std::vector<Level>().swap(levels_);
  ordered_ = 0;
}

}  // namespace morvid
