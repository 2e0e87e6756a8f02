// The settled edge changes of a delta as a small stack of immutable sorted
// runs. An entry says, for one edge (src, etype, dst), what the delta holds
// of it: added, deleted, both (deleted beneath and added again), or neither
// (a tombstone: an older run's entry no longer counts). A newer run's entry
// replaces an older one's for the same edge, so the state of an edge is the
// state in the newest run that names it, and none when no run does.
//
// A run is built once, from entries sorted by (src, etype, dst), and never
// changes. It keeps them as columns, the way the snapshot keeps its lists,
// so that the entries of one source are one contiguous stretch: per place
// the edge type and the destination in one 64-bit word (the type high, the
// destination's offset from the run's smallest low) when the run's ids span
// less than 2^32, so that a place is one read (two columns otherwise), and
// the states only where some entry is not a plain addition. Each source's
// stretch starts at an offset found by the source's id minus the smallest
// while the ids are dense (the range at most the entries and a little), by
// a search of the run's distinct sources otherwise. The reads by
// destination walk a second order, (dst, etype, src): per place the entry's
// position in the first order, and its edge type and source kept the same
// way (an in-edge read then takes its entries in a row), with the same kind
// of start index by destination. Each run also bounds its sources and
// destinations, and keeps a filter of its edges (about ten bits an entry,
// one 64-bit word read per lookup), so that a point read skips a run that
// cannot hold the edge without searching its stretches.
//
// Pushing a run merges the two newest while the older is at most twice the
// size of the newer (a binary counter): the stack stays at about log2 of the
// entries and every entry is merged about log2 times, linearly. A merge into
// the bottom run drops its tombstones.
//
// Reads at a node cost a lookup and a stretch in every run, so a stack of
// several runs reads markedly slower than one. Commits do not merge the
// whole stack (many small commits would then merge everything each time);
// the reads do, once they have paid about what a merge costs: after reads
// at as many nodes as half the stack's entries, the reader that passes the
// mark merges the stack into one run beside it, and the reads from then on
// take that run. The stack itself changes only under the writer's hands
// (push, clear, a move), which then take the merged run in its place.
//
// A run never changes once built: the stack holds its runs by shared
// pointer, so a copy of the stack is a few pointers, and it reads the same
// whatever is pushed onto the stack it was copied from since.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/delta/edge_filter.h"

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

// One order's entries by place: the edge type and the node at the other
// end. While the run's other ends span less than 2^32 both share one 64-bit
// word, the type in the high half and the end's offset from the smallest in
// the low, so that a place is one read (a node's stretch one run of words,
// ascending as its entries are ordered); otherwise the types and the ids
// are two columns.
class EdgeColumn {
 public:
  // Room for `count` places whose other ends lie in [lo, hi], each then
  // given by set(i, ...).
  void resize(uint64_t lo, uint64_t hi, size_t count);
  // The same, for places appended by push_back.
  void reserve(uint64_t lo, uint64_t hi, size_t count);
  void set(size_t i, uint32_t etype, uint64_t other) {
    if (packed_) {
      words_[i] = pack(etype, other);
    } else {
      etypes_[i] = etype;
      words_[i] = other;
    }
  }
  void push_back(uint32_t etype, uint64_t other) {
    if (packed_) {
      words_.push_back(pack(etype, other));
    } else {
      etypes_.push_back(etype);
      words_.push_back(other);
    }
  }
  size_t size() const { return words_.size(); }
  uint32_t etype(size_t i) const { return packed_ ? static_cast<uint32_t>(words_[i] >> 32) : etypes_[i]; }
  uint64_t other(size_t i) const { return packed_ ? base_ + static_cast<uint32_t>(words_[i]) : words_[i]; }
  // The packed words (null when the ends are kept whole) and their base.
  const uint64_t* packed_words() const { return packed_ ? words_.data() : nullptr; }
  uint64_t base() const { return base_; }
  // Where place i is kept (for prefetching).
  const void* address(size_t i) const { return words_.data() + i; }

 private:
  uint64_t pack(uint32_t etype, uint64_t other) const { return uint64_t{etype} << 32 | (other - base_); }
  void shape(uint64_t lo, uint64_t hi);

  bool packed_ = true;
  uint64_t base_ = 0;
  std::vector<uint64_t> words_;   // packed words, or the other ends' ids
  std::vector<uint32_t> etypes_;  // the types, when not packed
};

// Where each node's stretch of a run's order starts: by id minus the
// smallest while the ids are dense, else by a search of the distinct ids.
class StartIndex {
 public:
  // For the ids of an order in [lo, hi], `places` of them at most: add
  // each place's id as they come (ascending), then finish with the count.
  void begin(uint64_t lo, uint64_t hi, size_t places);
  void add(uint64_t id, uint32_t place) {
    if (dense_) {
      for (; next_slot_ <= id - lo_; ++next_slot_) starts_[next_slot_] = place;
    } else if (ids_.empty() || ids_.back() != id) {
      ids_.push_back(id);
      starts_.push_back(place);
    }
  }
  void finish(uint32_t places);
  // The whole index by id at once, for dense ids in [lo, hi] over `places`:
  // start_of(k) is where id lo + k starts.
  template <typename StartOf>
  void assign_dense(uint64_t lo, uint64_t hi, uint32_t places, StartOf start_of) {
    dense_ = true;
    lo_ = lo;
    hi_ = hi;
    ids_.clear();
    starts_.resize(hi - lo + 2);
    for (uint64_t k = 0; k <= hi - lo; ++k) starts_[k] = start_of(k);
    starts_[hi - lo + 1] = places;
    next_slot_ = starts_.size();
    count_distinct();
  }
  // The places [begin, end) of id's stretch (equal when none).
  std::pair<uint32_t, uint32_t> at(uint64_t id) const {
    if (id < lo_ || id > hi_ || starts_.empty()) return {0, 0};
    if (dense_) return {starts_[id - lo_], starts_[id - lo_ + 1]};
    const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it == ids_.end() || *it != id) return {0, 0};
    const auto g = static_cast<size_t>(it - ids_.begin());
    return {starts_[g], starts_[g + 1]};
  }
  // Where id's stretch starts, when the index is by id (null otherwise).
  const uint32_t* start_of(uint64_t id) const {
    return dense_ && id >= lo_ && id <= hi_ && !starts_.empty() ? &starts_[id - lo_] : nullptr;
  }
  uint64_t lo() const { return lo_; }
  uint64_t hi() const { return hi_; }
  // The number of ids with a stretch (once finished).
  size_t distinct() const { return distinct_; }
  // The stretches in id order, some empty: group g is ids [id, ...) at
  // places [start(g), start(g + 1)).
  size_t groups() const { return starts_.empty() ? 0 : starts_.size() - 1; }
  uint64_t group_id(size_t g) const { return dense_ ? lo_ + g : ids_[g]; }
  uint32_t start(size_t g) const { return starts_[g]; }

  // Walks the places in order, each with its id.
  class Walk {
   public:
    explicit Walk(const StartIndex& index) : index_(&index) { enter_group(); }
    bool done() const { return place_ >= end_; }
    uint32_t place() const { return place_; }
    uint64_t id() const { return id_; }
    void next() {
      if (++place_ == end_) {
        ++group_;
        enter_group();
      }
    }
    // Passes over the rest of this id's places to the next id's first.
    void next_id() {
      ++group_;
      enter_group();
    }

   private:
    void enter_group();
    const StartIndex* index_;
    size_t group_ = 0;
    uint32_t place_ = 0, end_ = 0;
    uint64_t id_ = 0;
  };

 private:
  // Sets distinct_ from the finished starts.
  void count_distinct();

  bool dense_ = false;
  uint64_t lo_ = 0, hi_ = 0;
  size_t distinct_ = 0;
  uint64_t next_slot_ = 0;        // dense, while building: the first slot not set
  std::vector<uint64_t> ids_;     // sparse: the distinct ids
  std::vector<uint32_t> starts_;  // by id - lo_ (dense) or by ids_ index, one more at the end
};

class EdgeRun {
 public:
  // `entries`: sorted by (src, etype, dst), one per edge.
  explicit EdgeRun(const std::vector<EdgeEntry>& entries);
  // The merge of an older and a newer run, the newer's entries winning;
  // `bottom`: nothing lies beneath, so tombstones go.
  EdgeRun(const EdgeRun& older, const EdgeRun& newer, bool bottom);

  size_t size() const { return firsts_.size(); }
  // The state of the edge (0 for a tombstone); none when the run does not
  // name it. `hash` is the edge's filter hash (edge_hash), which a lookup
  // over several runs works out once.
  std::optional<uint8_t> find(uint64_t src, uint32_t etype, uint64_t dst, uint64_t hash) const {
    if (!passes(src, dst, hash)) return std::nullopt;
    return search(src, etype, dst);
  }
  // False when the run surely does not name the edge (its bounds or its
  // filter say so); true when it may.
  bool may_hold(uint64_t src, uint32_t etype, uint64_t dst) const { return passes(src, dst, edge_hash(src, etype, dst)); }

  // The first order, (src, etype, dst): the places of src's entries, and
  // per place the entry's edge type and destination.
  std::pair<uint32_t, uint32_t> from(uint64_t src) const { return by_src_.at(src); }
  uint32_t etype(uint32_t i) const { return firsts_.etype(i); }
  uint64_t dst(uint32_t i) const { return firsts_.other(i); }
  uint8_t state(uint32_t i) const { return states_.empty() ? edge_state::kAdded : states_[i]; }
  // Every entry a plain addition (no state column kept).
  bool only_additions() const { return states_.empty(); }
  // The second order, (dst, etype, src): the places of dst's entries there,
  // and per place the entry's place in the first order, its edge type and
  // its source.
  std::pair<uint32_t, uint32_t> to(uint64_t dst) const { return by_dst_.at(dst); }
  uint32_t first_place(uint32_t j) const { return positions_[j]; }
  uint32_t etype_at_second(uint32_t j) const { return seconds_.etype(j); }
  uint64_t src_at_second(uint32_t j) const { return seconds_.other(j); }
  // One order's entries by place: out (the first) or in (the second).
  const EdgeColumn& column(bool out) const { return out ? firsts_ : seconds_; }
  // Asks the processor to fetch where n's stretch in one order starts, or
  // (`stretch`) the start of the stretch itself (a hint only).
  void prefetch_at(uint64_t n, bool out, bool stretch) const {
    const uint32_t* start = (out ? by_src_ : by_dst_).start_of(n);
    if (!start) return;
    __builtin_prefetch(stretch ? column(out).address(*start) : start);
  }
  // One order's packed words, when every entry is a plain addition and the
  // column packs them (most runs): place i's edge type is words[i] >> 32
  // and its other end base + the low half. Null words otherwise.
  struct Plain {
    const uint64_t* words = nullptr;
    uint64_t base = 0;
  };
  Plain plain(bool out) const {
    if (!only_additions()) return {};
    return Plain{column(out).packed_words(), column(out).base()};
  }
  // The number of distinct sources (`out`) or destinations of the entries.
  size_t distinct_nodes(bool out) const { return (out ? by_src_ : by_dst_).distinct(); }
  // Walks the first order, each place with its entry's source, and the
  // second order, each place with its entry's destination.
  StartIndex::Walk sources() const { return StartIndex::Walk(by_src_); }
  StartIndex::Walk destinations() const { return StartIndex::Walk(by_dst_); }

 private:
  // A run in the making: columns appended in the first order, then the
  // second order appended once the first is whole.
  void start(uint64_t src_lo, uint64_t src_hi, uint64_t dst_lo, uint64_t dst_hi, size_t count);
  void append(uint64_t src, uint32_t etype, uint64_t dst, uint8_t state);
  void append_second(uint32_t place, uint64_t src, uint64_t dst);
  void finish();
  void build_filter();
  // may_hold with the edge's hash. Inline: most runs of a stack answer a
  // point read here.
  bool passes(uint64_t src, uint64_t dst, uint64_t hash) const {
    if (filter_.empty() || dst < by_dst_.lo() || dst > by_dst_.hi() || src < by_src_.lo() || src > by_src_.hi()) {
      return false;
    }
    const uint64_t bits = filter_bits(hash);
    return (filter_[filter_word(hash, filter_.size())] & bits) == bits;
  }
  // find() past the filter: the search of src's stretch.
  std::optional<uint8_t> search(uint64_t src, uint32_t etype, uint64_t dst) const;

  // The first order.
  EdgeColumn firsts_;
  std::vector<uint8_t> states_;  // empty when every entry is an addition
  bool all_added_ = true;        // while building
  StartIndex by_src_;
  // The second order.
  std::vector<uint32_t> positions_;
  EdgeColumn seconds_;
  StartIndex by_dst_;
  // The filter: per edge three bits of one word, the word and the bits
  // chosen by a hash of the edge.
  std::vector<uint64_t> filter_;
};

using EdgeRunPtr = std::shared_ptr<const EdgeRun>;

class EdgeRuns {
 public:
  EdgeRuns() = default;
  // Moving, like every change, has the stack to itself: a merged run made
  // for the reads goes in place of the runs it holds first.
  EdgeRuns(EdgeRuns&& other) noexcept { take(other); }
  EdgeRuns& operator=(EdgeRuns&& other) noexcept {
    if (this != &other) take(other);
    return *this;
  }
  // A copy holds the runs the reads take (the same runs, shared).
  EdgeRuns(const EdgeRuns& other) : runs_(other.stack().begin(), other.stack().end()) {
    restart_count();
    copy_added_nodes(other);
  }
  EdgeRuns& operator=(const EdgeRuns& other) {
    if (this != &other) *this = EdgeRuns(other);
    return *this;
  }

  bool empty() const { return runs_.empty(); }
  size_t run_count() const { return stack().size(); }
  // The runs themselves, oldest first (the one merged run once the reads
  // have made it).
  std::span<const EdgeRunPtr> runs() const { return stack(); }
  // The state of an edge (0 when no run names it).
  uint8_t state(uint64_t src, uint32_t etype, uint64_t dst) const;
  // Lays a run of entries sorted by (src, etype, dst), one per edge, over
  // the stack, then merges as the binary counter says.
  void push(std::vector<EdgeEntry> entries);
  // Drops every run (a few large frees).
  void clear();

  // Visits (etype, other end, state) of every edge at node n with a nonzero
  // state, outgoing (`out`) or incoming, ascending by (etype, other end).
  template <typename Fn>
  void for_each_at(uint64_t n, bool out, Fn&& fn) const;
  // Visits every entry with a nonzero state as (src, etype, dst, state),
  // ascending by (src, etype, dst).
  template <typename Fn>
  void for_each(Fn&& fn) const;
  // Visits, ascending, every node that is the source (`out`) or the
  // destination of an edge whose state holds `kind`: the runs' nodes merged,
  // an entry read only where a node's entries could cancel out.
  template <typename Fn>
  void for_each_node(bool out, uint8_t kind, Fn&& fn) const;
  template <typename Fn>
  void for_each_source(uint8_t kind, Fn&& fn) const {
    for_each_node(true, kind, fn);
  }
  // The number of nodes for_each_node visits. For kind kAdded the count is
  // kept: pushes of plain additions keep it up to date, and the first count
  // after any other change walks the runs once; other kinds walk them.
  uint64_t count_nodes(bool out, uint8_t kind) const;
  // EdgeRun::prefetch_at in every run.
  void prefetch_at(uint64_t n, bool out, bool stretch) const {
    for (const EdgeRunPtr& run : stack()) run->prefetch_at(n, out, stretch);
  }

 private:
  // The runs the reads take: the merged run once made, else the stack.
  std::span<const EdgeRunPtr> stack() const {
    if (const EdgeRunPtr* merged = merged_.load(std::memory_order_acquire)) return {merged, 1};
    return runs_;
  }
  // The same for a read at one node, which counts towards merging a stack
  // of several runs.
  std::span<const EdgeRunPtr> stack_for_node_read() const {
    if (const EdgeRunPtr* merged = merged_.load(std::memory_order_acquire)) return {merged, 1};
    if (runs_.size() < 2 || stacked_reads_.fetch_add(1, std::memory_order_relaxed) + 1 != merge_after_) return runs_;
    return merge_for_reads();
  }
  // Merges the stack into one run beside it for the reads to take (the
  // one reader whose read reached the mark does, once per stack), unless
  // memory runs out; the runs the reads take.
  std::span<const EdgeRunPtr> merge_for_reads() const;
  // The stack with a merged run in place of the runs it holds.
  void adopt_merged();
  // After a change of the stack: the reads start counting again.
  void restart_count();
  void take(EdgeRuns& other);
  // Keeps the count of nodes with added edges as `run` is pushed over the
  // stack: a node of a run of plain additions counts from now on, and
  // counted already when the newest run beneath holding entries at it holds
  // plain additions too, and not when none does. Anything else leaves the
  // count to the next count_nodes. A lookup per node of `run` in every run
  // beneath.
  void note_added_nodes(const EdgeRun& run);
  void copy_added_nodes(const EdgeRuns& other) {
    added_out_.store(other.added_out_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    added_in_.store(other.added_in_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    added_known_.store(other.added_known_.load(std::memory_order_acquire), std::memory_order_release);
  }

  // A cursor over one run's sources, for the merges across runs.
  struct Head {
    const EdgeRun* run;
    StartIndex::Walk at;
  };
  // A cursor at the first source (`out`) or destination of every run
  // holding one, oldest first.
  std::vector<Head> node_heads(bool out) const {
    const std::span<const EdgeRunPtr> runs = stack();
    std::vector<Head> heads;
    heads.reserve(runs.size());
    for (const EdgeRunPtr& run : runs) {
      const StartIndex::Walk at = out ? run->sources() : run->destinations();
      if (!at.done()) heads.push_back(Head{run.get(), at});
    }
    return heads;
  }

  std::vector<EdgeRunPtr> runs_;  // oldest first
  // The reads' merge: the merged run (set once until the stack changes, by
  // the reader that reached the mark), the reads at a node counted against
  // the stack, and the count that sets the merge off (0: never).
  mutable EdgeRunPtr merged_run_;
  mutable std::atomic<const EdgeRunPtr*> merged_{nullptr};
  mutable std::atomic<uint64_t> stacked_reads_{0};
  uint64_t merge_after_ = 0;
  // The nodes with added edges as sources and as destinations, while
  // `added_known_`. The first count on a stack readers hold may set them
  // from several readers at once (all with the same figures).
  mutable std::atomic<uint64_t> added_out_{0};
  mutable std::atomic<uint64_t> added_in_{0};
  mutable std::atomic<bool> added_known_{true};
};

// ---- the reads across runs ----

template <typename Fn>
void EdgeRuns::for_each_at(uint64_t n, bool out, Fn&& fn) const {
  // One cursor per run holding entries at n, oldest first. Reads at a node
  // come one after another in walks and searches: the cursors stay on the
  // stack while the stack of runs is short (it is about log2 of the entries).
  struct Cursor {
    const EdgeRun* run;
    uint32_t pos;
    uint32_t end;
    // With two runs or more: the head's key.
    uint32_t etype;
    uint64_t other;
  };
  constexpr size_t kInline = 16;
  Cursor inline_cursors[kInline];
  std::vector<Cursor> spilled;
  Cursor* cursors = inline_cursors;
  const std::span<const EdgeRunPtr> runs = stack_for_node_read();
  if (runs.size() > kInline) {
    spilled.resize(runs.size());
    cursors = spilled.data();
  }
  size_t k = 0;
  for (const EdgeRunPtr& run : runs) {
    const auto [begin, end] = out ? run->from(n) : run->to(n);
    if (begin < end) cursors[k++] = Cursor{run.get(), begin, end, 0, 0};
  }
  if (k == 0) return;
  if (k == 1) {
    // One run: its stretch in order, read straight through.
    const EdgeRun& run = *cursors[0].run;
    const uint32_t begin = cursors[0].pos, end = cursors[0].end;
    if (const EdgeRun::Plain p = run.plain(out); p.words) {
      for (uint32_t i = begin; i < end; ++i) {
        fn(static_cast<uint32_t>(p.words[i] >> 32), p.base + static_cast<uint32_t>(p.words[i]), edge_state::kAdded);
      }
      return;
    }
    const EdgeColumn& column = run.column(out);
    for (uint32_t i = begin; i < end; ++i) {
      if (const uint8_t st = run.state(out ? i : run.first_place(i)); st != 0) fn(column.etype(i), column.other(i), st);
    }
    return;
  }
  if (k == 2) {
    // Two runs of plain additions (the common stack after a few large
    // commits): both stretches walked by their packed words; on equal keys
    // the newer run's entry counts. Words of runs with the same base
    // compare as their keys do.
    const EdgeRun::Plain a = cursors[0].run->plain(out), b = cursors[1].run->plain(out);
    if (a.words && b.words) {
      uint32_t i = cursors[0].pos, j = cursors[1].pos;
      const uint32_t i_end = cursors[0].end, j_end = cursors[1].end;
      const auto emit_word = [&fn](const EdgeRun::Plain& p, uint64_t w) {
        fn(static_cast<uint32_t>(w >> 32), p.base + static_cast<uint32_t>(w), edge_state::kAdded);
      };
      if (a.base == b.base) {
        while (i < i_end && j < j_end) {
          const uint64_t wa = a.words[i], wb = b.words[j];
          if (wa < wb) {
            emit_word(a, wa);
            ++i;
          } else {
            emit_word(b, wb);
            ++j;
            i += wa == wb;
          }
        }
      } else {
        while (i < i_end && j < j_end) {
          const uint64_t wa = a.words[i], wb = b.words[j];
          const uint32_t ta = static_cast<uint32_t>(wa >> 32), tb = static_cast<uint32_t>(wb >> 32);
          const uint64_t oa = a.base + static_cast<uint32_t>(wa), ob = b.base + static_cast<uint32_t>(wb);
          if (ta < tb || (ta == tb && oa < ob)) {
            fn(ta, oa, edge_state::kAdded);
            ++i;
          } else {
            fn(tb, ob, edge_state::kAdded);
            ++j;
            i += ta == tb && oa == ob;
          }
        }
      }
      for (; i < i_end; ++i) emit_word(a, a.words[i]);
      for (; j < j_end; ++j) emit_word(b, b.words[j]);
      return;
    }
  }
  // Two runs or more: the heads' keys are kept in their cursors, so that
  // each entry is read once. An entry's place in the first order is read
  // only for its state, when its run keeps states.
  const auto load = [out](Cursor& c) {
    const EdgeColumn& column = c.run->column(out);
    c.etype = column.etype(c.pos);
    c.other = column.other(c.pos);
  };
  const auto before = [](const Cursor& a, const Cursor& b) {
    return a.etype < b.etype || (a.etype == b.etype && a.other < b.other);
  };
  const auto emit = [&fn, out](const Cursor& c) {
    if (c.run->only_additions()) return fn(c.etype, c.other, edge_state::kAdded);
    if (const uint8_t st = c.run->state(out ? c.pos : c.run->first_place(c.pos)); st != 0) fn(c.etype, c.other, st);
  };
  // The rest of one cursor's stretch, in order.
  const auto drain = [&](Cursor& c) {
    for (; c.pos < c.end; ++c.pos) {
      load(c);
      emit(c);
    }
  };
  for (size_t r = 0; r < k; ++r) load(cursors[r]);
  if (k == 2) {
    // The common case (the stack is short): two heads side by side, the
    // newer run's entry counting on equal keys.
    Cursor& older = cursors[0];
    Cursor& newer = cursors[1];
    while (true) {
      const bool older_first = before(older, newer);
      const bool newer_first = !older_first && before(newer, older);
      emit(older_first ? older : newer);
      if (!newer_first && ++older.pos == older.end) {
        if (!older_first) ++newer.pos;
        return drain(newer);
      }
      if (!older_first && ++newer.pos == newer.end) return drain(older);
      if (!newer_first) load(older);
      if (!older_first) load(newer);
    }
  }
  while (k > 0) {
    // The smallest key of the heads; on equal keys the newest run's entry
    // counts and the older ones are passed over.
    size_t best = 0;
    for (size_t r = 1; r < k; ++r) {
      if (!before(cursors[best], cursors[r])) best = r;
    }
    const Cursor top = cursors[best];
    for (size_t r = 0; r < k;) {
      Cursor& c = cursors[r];
      if (c.etype == top.etype && c.other == top.other) {
        if (++c.pos == c.end) {
          for (size_t q = r + 1; q < k; ++q) cursors[q - 1] = cursors[q];  // keeps oldest first
          --k;
          continue;
        }
        load(c);
      }
      ++r;
    }
    emit(top);
  }
}

template <typename Fn>
void EdgeRuns::for_each(Fn&& fn) const {
  // One cursor per run, oldest first; the smallest key of the heads is next,
  // the newest run's entry counting on equal keys.
  std::vector<Head> heads = node_heads(true);
  struct Key {
    uint64_t src;
    uint32_t etype;
    uint64_t dst;
    bool operator<(const Key& o) const {
      if (src != o.src) return src < o.src;
      if (etype != o.etype) return etype < o.etype;
      return dst < o.dst;
    }
    bool operator==(const Key&) const = default;
  };
  const auto key_of = [](const Head& h) {
    return Key{h.at.id(), h.run->etype(h.at.place()), h.run->dst(h.at.place())};
  };
  while (!heads.empty()) {
    size_t best = 0;
    Key best_key = key_of(heads[0]);
    for (size_t r = 1; r < heads.size(); ++r) {
      const Key key = key_of(heads[r]);
      if (!(best_key < key)) {
        best = r;
        best_key = key;
      }
    }
    const uint8_t state = heads[best].run->state(heads[best].at.place());
    for (size_t r = 0; r < heads.size();) {
      if (key_of(heads[r]) == best_key) {
        heads[r].at.next();
        if (heads[r].at.done()) {
          heads.erase(heads.begin() + static_cast<ptrdiff_t>(r));
          continue;
        }
      }
      ++r;
    }
    if (state != 0) fn(best_key.src, best_key.etype, best_key.dst, state);
  }
}

template <typename Fn>
void EdgeRuns::for_each_node(bool out, uint8_t kind, Fn&& fn) const {
  std::vector<Head> heads = node_heads(out);
  while (!heads.empty()) {
    uint64_t id = heads[0].at.id();
    for (const Head& h : heads) id = std::min(id, h.at.id());
    // The newest run holding entries at the node (heads are oldest first).
    const EdgeRun* newest = nullptr;
    for (const Head& h : heads) {
      if (h.at.id() == id) newest = h.run;
    }
    // When that run holds plain additions, they are added edges here: no
    // newer run names them, or it would hold entries at the node too.
    bool listed = false;
    if (newest->only_additions() && (kind & edge_state::kAdded) != 0) {
      listed = true;
    } else {
      for_each_at(id, out, [&](uint32_t, uint64_t, uint8_t state) { listed = listed || (state & kind) != 0; });
    }
    if (listed) fn(id);
    for (size_t r = 0; r < heads.size();) {
      if (heads[r].at.id() == id) {
        heads[r].at.next_id();
        if (heads[r].at.done()) {
          heads.erase(heads.begin() + static_cast<ptrdiff_t>(r));
          continue;
        }
      }
      ++r;
    }
  }
}

}  // namespace morvid
