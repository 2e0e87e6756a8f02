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
  if (runs_.size() == 1) {
    const EdgeRun& run = runs_[0];
    if (out) {
      for (const EdgeEntry& e : run.from(n)) {
        if (e.state != 0) fn(e.etype, e.dst, e.state);
      }
    } else {
      for (uint32_t i : run.to(n)) {
        const EdgeEntry& e = run.at(i);
        if (e.state != 0) fn(e.etype, e.src, e.state);
      }
    }
    return;
  }
  struct Cursor {
    const EdgeRun* run;
    std::span<const EdgeEntry> from;
    std::span<const uint32_t> to;
    size_t pos = 0;
  };
  std::vector<Cursor> cursors;
  cursors.reserve(runs_.size());
  for (const EdgeRun& run : runs_) {
    Cursor c{&run, {}, {}};
    if (out) {
      c.from = run.from(n);
      if (c.from.empty()) continue;
    } else {
      c.to = run.to(n);
      if (c.to.empty()) continue;
    }
    cursors.push_back(c);
  }
  using Key = std::pair<uint32_t, uint64_t>;
  struct Next {
    std::vector<Cursor>& cs;
    bool out;
    Key key_type() const { return {}; }
    bool operator()(size_t r, Key& key, uint8_t& state) const {
      Cursor& c = cs[r];
      if (out) {
        if (c.pos >= c.from.size()) return false;
        const EdgeEntry& e = c.from[c.pos++];
        key = {e.etype, e.dst};
        state = e.state;
      } else {
        if (c.pos >= c.to.size()) return false;
        const EdgeEntry& e = c.run->at(c.to[c.pos++]);
        key = {e.etype, e.src};
        state = e.state;
      }
      return true;
    }
  };
  merge_heads(cursors.size(), Next{cursors, out},
              [&](const Key& k, uint8_t state) { fn(k.first, k.second, state); });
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
