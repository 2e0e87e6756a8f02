// The sealed node records of a shared delta as a small stack of immutable
// runs sorted by id. An entry says all the delta holds of one node: a
// created record, a deleted version beneath, both (deleted and created
// again), a record of changes, or nothing (a tombstone: an older run's entry
// no longer counts). A newer run's entry replaces an older one's for the
// same id whole, so what the delta holds of a node is the newest entry
// naming it, and nothing when no run does; a point read looks through the
// runs newest first and stops at the first entry.
//
// A run keeps the property changes of its entries as 16-byte records, one
// array per run, with the bytes of strings and vectors in one arena of the
// run (a PropColumn): no allocation per value, and a merge of runs copies
// them in bulk. An entry's `rec.props` stays absent; its changes are read
// through the run.
//
// Each run bounds its ids, so that a point read skips a run that cannot hold
// the node (a load of new nodes gets ids above every run's), and finds an id
// by a slot per id while its ids are dense, by a search otherwise.
//
// Each run keeps the keys of its created entries in a directory of its own,
// so that a key lookup needs no index beside the runs. A directory may name
// an id whose entry a newer run replaced: a holder counts only while its
// run's entry is the newest for the id, and the key lookups check that.
//
// Pushing a run merges the two newest while the older is at most twice the
// size of the newer (a binary counter, as the edge runs do): the stack stays
// at about log2 of the entries and every entry is merged about log2 times,
// linearly. A merge into the bottom run drops its tombstones.
//
// A run never changes once pushed: the stack holds its runs by shared
// pointer, and a reader may hold the stack as it stands (hold()) while the
// writer pushes and merges. A merge takes a run's records apart only while
// the stack is its one holder; a held run is copied from instead.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/delta/key_directory.h"
#include "core/delta/label_set.h"
#include "core/delta/newest_first.h"
#include "core/delta/prop_map.h"

namespace morvid {

// The record of one node. For a created node `labels_added` is its whole label
// set and `labels_removed` stays absent; for another node they hold the labels
// added and removed here (disjoint). The optional sets are made on first use.
struct NodeDelta {
  std::optional<std::string> key;
  std::optional<LabelSet> labels_added;
  std::optional<LabelSet> labels_removed;
  std::optional<PropMap> props;
};

namespace node_state {
inline constexpr uint8_t kCreated = 1;   // `rec` is the node's created record
inline constexpr uint8_t kDeleted = 2;   // the version beneath is gone
inline constexpr uint8_t kModified = 4;  // `rec` holds changes to the node beneath
}  // namespace node_state

struct NodeEntry {
  uint64_t id = 0;
  uint32_t props_at = 0;  // in a run: the entry's property records
  uint32_t props_count = 0;
  uint8_t state = 0;  // node_state bits; 0 is a tombstone
  NodeDelta rec;
};

// One property change as a run keeps it: the property key, the value's tag
// (PropTag, or kDeletedProp for a deleted property) and 8 bytes: the bits
// of a Bool, Int or Float, or where a String's or Vector's length and bytes
// start in the run's arena.
struct PropRecord {
  uint32_t key = 0;
  uint8_t tag = 0;
  uint64_t payload = 0;
};
static_assert(sizeof(PropRecord) == 16);
inline constexpr uint8_t kDeletedProp = 0xFF;

// Property records with the bytes of their strings and vectors: entries name
// their records by place and count.
class PropColumn {
 public:
  size_t size() const { return props_.size(); }
  std::span<const PropRecord> records(uint32_t at, uint32_t count) const { return {props_.data() + at, count}; }
  // The value of a record that is not a deletion.
  PropertyValue value_of(const PropRecord& r) const;
  // Where a String record's bytes or a Vector record's floats start, and
  // how many there are: read in place, with no copy.
  std::pair<const uint8_t*, uint64_t> data_of(const PropRecord& r) const {
    uint64_t count = 0;
    std::memcpy(&count, arena_.data() + r.payload, 8);
    return {arena_.data() + r.payload + 8, count};
  }
  // Appends one record: the value, or a deletion for null.
  void add(uint32_t key, const PropertyValue* value);
  // Appends the changes of a map, ascending by key as the map holds them.
  void add(const PropMap& props);
  // Appends copies of records of another column.
  void copy(std::span<const PropRecord> records, const PropColumn& from);
  // Appends all of another column; returns the place its first record took.
  // Its records' places shift by that, their bytes' by the arena's size.
  uint32_t append(const PropColumn& from);
  // Sorts the records from `at` on by key, the last of equal keys kept:
  // what a map would hold after taking them in order.
  void settle_from(uint32_t at);
  // Room for `records` in all; when it must grow, to twice its room at
  // least, as appending would.
  void reserve(size_t records) {
    if (props_.capacity() < records) props_.reserve(std::max(records, 2 * props_.capacity()));
  }
  void clear() {
    props_.clear();
    arena_.clear();
  }
  // Gives back room more than a quarter beyond what is held (a column grown
  // by appending), as a run keeps it for long.
  void trim();

 private:
  uint64_t put_bytes(const void* data, uint64_t size, uint64_t count);

  std::vector<PropRecord> props_;
  std::vector<uint8_t> arena_;
};

class NodeRun {
 public:
  NodeRun() = default;
  // `entries` sorted by id, no two alike, each holding its property changes
  // as a map or as records in `props` (a map-less entry's props_at /
  // props_count): the maps become the run's records, and the column becomes
  // the run's whole when it holds exactly the entries' records. `keys`, when
  // given, is taken as the directory of the created entries' keys (it must
  // index exactly those); otherwise the run builds its own.
  NodeRun(std::vector<NodeEntry> entries, PropColumn props, KeyDirectory* keys = nullptr);
  // The newer run's entries over the older's, by id; a tombstone goes when
  // `bottom` (nothing lies beneath the result). Takes the entries of a run
  // given as `own` (older or newer, when no one else holds it), copies
  // the other's.
  NodeRun(const NodeRun& older, const NodeRun& newer, bool bottom, NodeRun* own_older, NodeRun* own_newer);

  size_t size() const { return entries_.size(); }
  // The entry for id; null if the run has none. Inline: a point read asks
  // every run of the stack, and most answer from their bounds or a slot.
  const NodeEntry* find(uint64_t id) const {
    if (id < lo_ || id > hi_) return nullptr;
    if (slots_.empty()) return search(id);
    const uint32_t slot = slots_[id - lo_];
    return slot == 0 ? nullptr : &entries_[slot - 1];
  }
  // The state of the entry for id (0 for a tombstone); none if the run has
  // no entry for it. Where slots are kept it reads a byte per entry, not the
  // entry: a read that asks only whether a node lives (every endpoint of a
  // new edge) misses the cache far less over a large run.
  std::optional<uint8_t> state_of(uint64_t id) const {
    if (id < lo_ || id > hi_) return std::nullopt;
    if (slots_.empty()) {
      const NodeEntry* e = search(id);
      return e ? std::optional<uint8_t>(e->state) : std::nullopt;
    }
    const uint32_t slot = slots_[id - lo_];
    return slot == 0 ? std::nullopt : std::optional<uint8_t>(states_[slot - 1]);
  }
  const std::vector<NodeEntry>& entries() const { return entries_; }
  size_t prop_count() const { return props_.size(); }
  uint64_t lowest_id() const { return lo_; }
  uint64_t highest_id() const { return hi_; }
  // The property changes of one of this run's entries, ascending by key.
  std::span<const PropRecord> props_of(const NodeEntry& e) const { return props_.records(e.props_at, e.props_count); }
  // The value of a record that is not a deletion.
  PropertyValue value_of(const PropRecord& r) const { return props_.value_of(r); }
  const PropColumn& props() const { return props_; }
  // The keys of the created entries (see the top of the file).
  const KeyDirectory& keys() const { return keys_; }

 private:
  void index();
  // find() in a run whose ids are too sparse for slots.
  const NodeEntry* search(uint64_t id) const;
  void add_props(NodeEntry& e);
  // The directory of a merge, made before the entries move.
  void merge_keys(const NodeRun& older, const NodeRun& newer, NodeRun* own_older, NodeRun* own_newer);

  std::vector<NodeEntry> entries_;
  PropColumn props_;
  uint64_t lo_ = 1;
  uint64_t hi_ = 0;
  // Position + 1 of the entry for id lo_ + i, 0 for none; empty when the ids
  // are too sparse for it.
  std::vector<uint32_t> slots_;
  // The entries' states, by position, while slots are kept.
  std::vector<uint8_t> states_;
  KeyDirectory keys_;
};

// A stack of runs as a reader holds it, oldest first.
using NodeRunPtr = std::shared_ptr<const NodeRun>;
using NodeRunStack = std::vector<NodeRunPtr>;

// The newest entry for id (a tombstone included) with its run; a null
// entry if no run names it.
struct NodeFound {
  const NodeRun* run = nullptr;
  const NodeEntry* entry = nullptr;
  explicit operator bool() const { return entry != nullptr; }
};
inline NodeFound find_newest(std::span<const NodeRunPtr> runs, uint64_t id) {
  return newest_first(runs, [id](const NodeRunPtr& run) { return NodeFound{run.get(), run->find(id)}; });
}

class NodeRuns {
 public:
  bool empty() const { return runs_.empty(); }
  size_t run_count() const { return runs_.size(); }
  using Found = NodeFound;
  Found find(uint64_t id) const { return find_newest(runs_, id); }
  // The newest entry's state for id (0 for a tombstone); none if no run
  // names it.
  std::optional<uint8_t> state_of(uint64_t id) const {
    return newest_first(runs_, [id](const NodeRunPtr& run) { return run->state_of(id); });
  }
  // Whether no run's ids reach up to id.
  bool all_below(uint64_t id) const {
    for (const NodeRunPtr& r : runs_) {
      if (r->size() != 0 && r->highest_id() >= id) return false;
    }
    return true;
  }
  // `entries` sorted by id, no two alike, their changes as maps or as
  // records in `props` (see NodeRun): the newest run. `keys`, when given,
  // indexes exactly the created entries' keys and becomes the run's.
  void push(std::vector<NodeEntry> entries, PropColumn props = {}, KeyDirectory* keys = nullptr);
  // Visits the newest entry of every id, ascending, tombstones left out, as
  // fn(entry, run).
  template <typename Fn>
  void for_each(Fn&& fn) const;
  // The runs, oldest first: for a reader that walks their entries itself
  // (the newest entry of an id counts).
  std::span<const NodeRunPtr> runs() const { return runs_; }
  // The stack as it stands, for a reader to hold: later pushes and merges
  // leave what it reads unchanged.
  NodeRunStack hold() const { return runs_; }
  void clear() { runs_.clear(); }

 private:
  void push_run(NodeRun run);

  NodeRunStack runs_;  // oldest first
};

// One step of a k-way merge over `runs` (oldest first) from the cursors
// `at`, one per run: the newest run's entry for the smallest id left, with
// its run, every cursor at that id moved past it; a null entry once all
// runs are done.
inline NodeFound next_newest_entry(std::span<const NodeRunPtr> runs, std::span<size_t> at) {
  NodeFound next;
  for (size_t r = runs.size(); r-- > 0;) {
    const auto& entries = runs[r]->entries();
    if (at[r] < entries.size() && (!next.entry || entries[at[r]].id < next.entry->id)) {
      next.entry = &entries[at[r]];
      next.run = runs[r].get();
    }
  }
  if (!next.entry) return next;
  const uint64_t id = next.entry->id;
  for (size_t r = 0; r < runs.size(); ++r) {
    const auto& entries = runs[r]->entries();
    if (at[r] < entries.size() && entries[at[r]].id == id) ++at[r];
  }
  return next;
}

// Visits the newest entry of every id in `runs`, ascending, tombstones left
// out, as fn(entry, run).
template <typename Fn>
void for_each_newest(std::span<const NodeRunPtr> runs, Fn&& fn) {
  if (runs.size() == 1) {
    for (const NodeEntry& e : runs[0]->entries()) {
      if (e.state != 0) fn(e, *runs[0]);
    }
    return;
  }
  // A k-way merge over a handful of runs.
  std::vector<size_t> at(runs.size(), 0);
  while (true) {
    const NodeFound next = next_newest_entry(runs, at);
    if (!next.entry) return;
    if (next.entry->state != 0) fn(*next.entry, *next.run);
  }
}

template <typename Fn>
void NodeRuns::for_each(Fn&& fn) const {
  for_each_newest(runs_, std::forward<Fn>(fn));
}

}  // namespace morvid
