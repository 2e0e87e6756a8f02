// The settled edge changes of a delta as a small stack of immutable sorted
// runs. An entry says, for one edge (src, etype, dst), what the delta holds
// of it: added, deleted, both (deleted beneath and added again), or neither
// (a tombstone: an older run's entry no longer counts). A newer run's entry
// replaces an older one's for the same edge, so the state of an edge is the
// state in the newest run that names it, and none when no run does.
//
// A run is built once, from entries sorted by (src, etype, dst), and never
// changes: it keeps them in one array, with a permutation of that array in
// (dst, etype, src) order for the reads by destination, and the id ranges of
// its sources and destinations so that a point read skips a run that cannot
// hold the edge; over dense ids, the start of each node's entries in either
// order, so that the reads at a node need no search. Pushing a run merges the two newest while the older is at
// most twice the size of the newer (a binary counter): the stack stays at
// about log2 of the entries and every entry is merged about log2 times,
// linearly. A merge into the bottom run drops its tombstones.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace morvid {

namespace edge_state {
inline constexpr uint8_t kAdded = 1;
inline constexpr uint8_t kDeleted = 2;
}  // namespace edge_state

struct EdgeEntry {
  uint64_t src = 0;
  uint64_t dst = 0;
  uint32_t etype = 0;
  uint8_t state = 0;  // edge_state bits; 0 is a tombstone
};

inline bool src_order_less(const EdgeEntry& a, const EdgeEntry& b) {
  if (a.src != b.src) return a.src < b.src;
  if (a.etype != b.etype) return a.etype < b.etype;
  return a.dst < b.dst;
}
inline bool dst_order_less(const EdgeEntry& a, const EdgeEntry& b) {
  if (a.dst != b.dst) return a.dst < b.dst;
  if (a.etype != b.etype) return a.etype < b.etype;
  return a.src < b.src;
}

class EdgeRun {
 public:
  // `entries`: sorted by (src, etype, dst), one per edge.
  explicit EdgeRun(std::vector<EdgeEntry> entries);
  // The merge of an older and a newer run, the newer's entries winning;
  // `bottom`: nothing lies beneath, so tombstones go.
  EdgeRun(const EdgeRun& older, const EdgeRun& newer, bool bottom);

  size_t size() const { return entries_.size(); }
  const EdgeEntry& at(uint32_t i) const { return entries_[i]; }
  // The entry of the edge, or null.
  const EdgeEntry* find(uint64_t src, uint32_t etype, uint64_t dst) const;
  // The entries with this source, ascending by (etype, dst).
  std::span<const EdgeEntry> from(uint64_t src) const;
  // The indices of the entries with this destination, ascending by (etype, src).
  std::span<const uint32_t> to(uint64_t dst) const;
  std::span<const EdgeEntry> entries() const { return entries_; }

 private:
  void index();

  std::vector<EdgeEntry> entries_;
  std::vector<uint32_t> by_dst_;
  uint64_t min_src_ = 0, max_src_ = 0, min_dst_ = 0, max_dst_ = 0;
  // Where each source's entries (and each destination's places in by_dst_)
  // start, by id minus the smallest, with one more at the end: kept only
  // while the ids are dense (the range at most the entries and a little).
  std::vector<uint32_t> src_starts_, dst_starts_;
};

class EdgeRuns {
 public:
  bool empty() const { return runs_.empty(); }
  size_t run_count() const { return runs_.size(); }
  // The state of an edge (0 when no run names it).
  uint8_t state(uint64_t src, uint32_t etype, uint64_t dst) const;
  // Lays a run of entries sorted by (src, etype, dst), one per edge, over
  // the stack, then merges as the binary counter says.
  void push(std::vector<EdgeEntry> entries);
  // Drops every run (a few large frees).
  void clear() { runs_.clear(); }

  // Visits (etype, other end, state) of every edge at node n with a nonzero
  // state, outgoing (`out`) or incoming, ascending by (etype, other end).
  template <typename Fn>
  void for_each_at(uint64_t n, bool out, Fn&& fn) const;
  // Visits every entry with a nonzero state as (src, etype, dst, state),
  // ascending by (src, etype, dst).
  template <typename Fn>
  void for_each(Fn&& fn) const;

 private:
  // A head of one run in a k-way merge: the next (etype, other) and where.
  template <typename Next, typename Fn>
  static void merge_heads(size_t runs, Next&& next, Fn&& fn);

  std::vector<EdgeRun> runs_;  // oldest first
};

// ---- the k-way merges ----

// `next(r, key&, state&)` yields run r's next item (false when done); keys
// compare with <. Equal keys: the newest run (highest r) wins.
template <typename Next, typename Fn>
void EdgeRuns::merge_heads(size_t runs, Next&& next, Fn&& fn) {
  using Key = std::decay_t<decltype(std::declval<Next>().key_type())>;
  struct Head {
    Key key{};
    uint8_t state = 0;
    bool live = false;
  };
  std::vector<Head> heads(runs);
  for (size_t r = 0; r < runs; ++r) heads[r].live = next(r, heads[r].key, heads[r].state);
  while (true) {
    size_t best = runs;
    for (size_t r = 0; r < runs; ++r) {
      if (!heads[r].live) continue;
      if (best == runs || !(heads[best].key < heads[r].key)) best = r;  // ties go to the newer
    }
    if (best == runs) return;
    const Key key = heads[best].key;
    const uint8_t state = heads[best].state;
    for (size_t r = 0; r < runs; ++r) {
      if (heads[r].live && !(key < heads[r].key)) heads[r].live = next(r, heads[r].key, heads[r].state);
    }
    if (state != 0) fn(key, state);
  }
}

template <typename Fn>
void EdgeRuns::for_each_at(uint64_t n, bool out, Fn&& fn) const {
  // One cursor per run holding entries at n, oldest first. Reads at a node
  // come one after another in walks and searches: the cursors stay on the
  // stack while the stack of runs is short (it is about log2 of the entries).
  struct Cursor {
    const EdgeRun* run;
    const EdgeEntry* from;  // out: the entries at n
    const uint32_t* to;     // in: their indices
    size_t pos;
    size_t end;
    uint32_t etype() const { return from ? from[pos].etype : run->at(to[pos]).etype; }
    uint64_t other() const { return from ? from[pos].dst : run->at(to[pos]).src; }
    uint8_t state() const { return from ? from[pos].state : run->at(to[pos]).state; }
  };
  constexpr size_t kInline = 16;
  Cursor inline_cursors[kInline];
  std::vector<Cursor> spilled;
  Cursor* cursors = inline_cursors;
  if (runs_.size() > kInline) {
    spilled.resize(runs_.size());
    cursors = spilled.data();
  }
  size_t k = 0;
  for (const EdgeRun& run : runs_) {
    if (out) {
      const std::span<const EdgeEntry> at = run.from(n);
      if (!at.empty()) cursors[k++] = Cursor{&run, at.data(), nullptr, 0, at.size()};
    } else {
      const std::span<const uint32_t> at = run.to(n);
      if (!at.empty()) cursors[k++] = Cursor{&run, nullptr, at.data(), 0, at.size()};
    }
  }
  if (k == 1) {
    const Cursor& c = cursors[0];
    if (out) {
      for (const EdgeEntry& e : std::span<const EdgeEntry>(c.from, c.end)) {
        if (e.state != 0) fn(e.etype, e.dst, e.state);
      }
    } else {
      for (uint32_t i : std::span<const uint32_t>(c.to, c.end)) {
        const EdgeEntry& e = c.run->at(i);
        if (e.state != 0) fn(e.etype, e.src, e.state);
      }
    }
    return;
  }
  while (k > 0) {
    // The smallest (etype, other) of the heads; on equal keys the newest
    // run's entry counts and the older ones are passed over.
    size_t best = 0;
    uint32_t best_etype = cursors[0].etype();
    uint64_t best_other = cursors[0].other();
    for (size_t r = 1; r < k; ++r) {
      const uint32_t etype = cursors[r].etype();
      const uint64_t other = cursors[r].other();
      if (etype < best_etype || (etype == best_etype && other <= best_other)) {
        best = r;
        best_etype = etype;
        best_other = other;
      }
    }
    const uint8_t state = cursors[best].state();
    for (size_t r = 0; r < k;) {
      Cursor& c = cursors[r];
      if (c.etype() == best_etype && c.other() == best_other && ++c.pos == c.end) {
        for (size_t q = r + 1; q < k; ++q) cursors[q - 1] = cursors[q];  // keeps oldest first
        --k;
        continue;
      }
      ++r;
    }
    if (state != 0) fn(best_etype, best_other, state);
  }
}

template <typename Fn>
void EdgeRuns::for_each(Fn&& fn) const {
  struct Key {
    uint64_t src;
    uint32_t etype;
    uint64_t dst;
    bool operator<(const Key& o) const {
      if (src != o.src) return src < o.src;
      if (etype != o.etype) return etype < o.etype;
      return dst < o.dst;
    }
  };
  std::vector<size_t> pos(runs_.size(), 0);
  struct Next {
    const std::vector<EdgeRun>& runs;
    std::vector<size_t>& pos;
    Key key_type() const { return {}; }
    bool operator()(size_t r, Key& key, uint8_t& state) const {
      const auto entries = runs[r].entries();
      if (pos[r] >= entries.size()) return false;
      const EdgeEntry& e = entries[pos[r]++];
      key = {e.src, e.etype, e.dst};
      state = e.state;
      return true;
    }
  };
  merge_heads(runs_.size(), Next{runs_, pos}, [&](const Key& k, uint8_t state) { fn(k.src, k.etype, k.dst, state); });
}

}  // namespace morvid
