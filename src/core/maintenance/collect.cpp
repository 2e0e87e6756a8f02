#include "core/maintenance/collect.h"

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include "core/snapshot/section_bytes.h"
#include "core/vectors/store_sections.h"
#include "core/view/graph_view.h"
#include "platform/heap.h"

namespace morvid {
namespace {

std::map<uint32_t, std::string> name_map(const NameDictionary& dict) {
  std::map<uint32_t, std::string> out;
  for (auto& [id, name] : dict.entries()) out.emplace_hint(out.end(), id, std::move(name));
  return out;
}

// Lays a delta's property changes over an edge's properties, as a read does.
void apply_changes(SnapshotProps& props, const PropMap* changes) {
  if (changes) overlay_prop_changes(props, *changes);
}

// The delta's created nodes in id order. Over its sealed runs (while they
// hold every node record: nothing staged, nothing in the maps) each comes
// with its entry, read in place: the newest entry of an id counts, and only
// one that creates the node. Otherwise over a list of the created ids.
class CreatedNodes {
 public:
  void over_runs(const NodeRuns& runs) {
    runs_ = runs.runs();
    at_.assign(runs_.size(), 0);
    settle();
  }
  void over_ids(const std::vector<uint64_t>* ids) {
    ids_ = ids;
    settle();
  }
  // Only the ids in [first, end) from here on (before the first next()).
  void limit(uint64_t first, uint64_t end) {
    end_ = end;
    if (ids_) {
      taken_ = static_cast<size_t>(std::lower_bound(ids_->begin(), ids_->end(), first) - ids_->begin());
    } else {
      for (size_t r = 0; r < runs_.size(); ++r) {
        const std::vector<NodeEntry>& entries = runs_[r]->entries();
        at_[r] = static_cast<size_t>(
            std::lower_bound(entries.begin(), entries.end(), first,
                             [](const NodeEntry& e, uint64_t id) { return e.id < id; }) -
            entries.begin());
      }
    }
    settle();
  }

  bool done() const { return id_ == kEnd; }
  uint64_t id() const { return id_; }
  // Over runs: the node's entry and its run.
  const NodeEntry* entry() const { return entry_; }
  const NodeRun* run() const { return run_; }
  void next() {
    ++taken_;
    settle();
  }

 private:
  static constexpr uint64_t kEnd = UINT64_MAX;
  static constexpr size_t kAhead = 8;

  void settle() {
    settle_any();
    if (id_ != kEnd && id_ >= end_) {
      id_ = kEnd;
      entry_ = nullptr;
      run_ = nullptr;
    }
  }
  void settle_any() {
    id_ = kEnd;
    entry_ = nullptr;
    run_ = nullptr;
    if (ids_) {
      if (taken_ < ids_->size()) id_ = (*ids_)[taken_];
      return;
    }
    if (runs_.empty()) return;
    const std::span<const NodeRunPtr> runs = runs_;
    if (runs.size() == 1) {
      const std::vector<NodeEntry>& entries = runs[0]->entries();
      size_t& at = at_[0];
      // An entry is two cache lines, read once: the next ones are fetched
      // ahead.
      __builtin_prefetch(entries.data() + std::min(at + kAhead, entries.size() - 1));
      while (at < entries.size() && !(entries[at].state & node_state::kCreated)) ++at;
      if (at < entries.size()) take(entries[at++], *runs[0]);
      return;
    }
    // The smallest id next, the newest run's entry for it; an id whose
    // newest entry does not create the node is passed over.
    while (true) {
      const NodeRuns::Found next = next_newest_entry(runs, at_);
      if (!next.entry) return;
      if (next.entry->state & node_state::kCreated) {
        take(*next.entry, *next.run);
        return;
      }
    }
  }
  void take(const NodeEntry& e, const NodeRun& run) {
    id_ = e.id;
    entry_ = &e;
    run_ = &run;
  }

  const std::vector<uint64_t>* ids_ = nullptr;
  size_t taken_ = 0;
  uint64_t end_ = kEnd;
  std::span<const NodeRunPtr> runs_;
  std::vector<size_t> at_;  // by run: its next entry
  uint64_t id_ = kEnd;
  const NodeEntry* entry_ = nullptr;
  const NodeRun* run_ = nullptr;
};

// The value of a created node's property as a block hands it over.
SnapshotValueRef value_ref(uint32_t key, const PropertyValue& v) {
  SnapshotValueRef ref;
  ref.key = key;
  ref.tag = v.tag();
  switch (v.tag()) {
    case PropTag::Null: break;
    case PropTag::Bool: ref.bits = v.as_bool() ? 1 : 0; break;
    case PropTag::Int: ref.bits = std::bit_cast<uint64_t>(v.as_int()); break;
    case PropTag::Float: ref.bits = std::bit_cast<uint64_t>(v.as_float()); break;
    case PropTag::String:
      ref.data = v.as_string().data();
      ref.size = v.as_string().size();
      break;
    case PropTag::Vector:
      ref.data = v.as_vector().data();
      ref.size = v.as_vector().size();
      break;
  }
  return ref;
}

// The live graph in id order: the snapshot's nodes and edges merged with the
// delta's, one node or the out-edges of one node at a time.
class LiveGraphSource {
 public:
  LiveGraphSource(const SnapshotReader* snapshot, const SharedDelta& delta, bool in_blocks)
      : snapshot_(snapshot), delta_(delta), in_blocks_(in_blocks) {
    view_.snapshot = snapshot;
    view_.shared = &delta;
    snapshot_count_ = snapshot ? std::min<uint64_t>(snapshot->node_count(), UINT32_MAX) : 0;
    stored_edge_props_ = snapshot && snapshot->section_view(section::kEdgePropKeys).has_value();
    stored_live_.assign(snapshot_count_, false);
    if (snapshot_count_ > 0) {
      changed_nodes_ = nodes_changed_above_snapshot(view_);
      changed_sources_ = edge_sources_changed_above_snapshot(view_);
      const std::optional<ByteSpan> ids = snapshot->section_view(section::kNodeIds);
      stored_ids_ = ids.value_or(ByteSpan());
      ids_ascending_ = true;
      for (uint64_t i = 1; i < stored_ids_.size() / 8 && ids_ascending_; ++i) {
        ids_ascending_ = load_le<uint64_t>(stored_ids_.data() + 8 * (i - 1)) < load_le<uint64_t>(stored_ids_.data() + 8 * i);
      }
      // The node pass asks it of every stored slot it hands out as stored,
      // maybe from several threads at once: it is learnt here, once.
      snapshot->node_slots_sound();
    }
    // The created nodes go over in blocks straight from the runs while the
    // runs hold every node record; else each is read through the view.
    if (in_blocks && delta.open_node_count() == 0) {
      node_walk_.created.over_runs(delta.node_runs());
      edge_walk_.nodes.created.over_runs(delta.node_runs());
      from_runs_ = true;
    } else {
      created_ = delta.created_ids();
      node_walk_.created.over_ids(&created_);
      edge_walk_.nodes.created.over_ids(&created_);
    }
    // One sealed run of plain additions and no edge property changes (a
    // load, or commits merged into one run): a created node's out-edges are
    // its stretch of the run's columns, handed over as they are.
    const EdgeRuns* runs = delta.sealed_edges();
    if (in_blocks && !delta.any_edge_props() && runs && runs->run_count() == 1) {
      const EdgeRun& run = *runs->runs().front();
      if (const EdgeRun::Plain plain = run.plain(true); plain.words) {
        offset_run_ = &run;
        offset_columns_ = plain;
      }
    }
  }

  // Whether the keys of the created nodes differ from one another, from
  // every name and from every stored key (see SnapshotSource::block_keys_new).
  bool block_keys_new(const SnapshotMeta& meta) const {
    if (!from_runs_ || !delta_.created_keys_distinct()) return false;
    if (snapshot_) {
      // No stored node has a key (as a rule a snapshot with keys is not
      // scanned past its first).
      const ByteSpan keys = snapshot_->section_view(section::kNodeKeys).value_or(ByteSpan());
      if (std::any_of(keys.begin(), keys.end(), [](uint8_t b) { return b != 0; })) return false;
    }
    for (const auto* names : {&meta.label_names, &meta.etype_names, &meta.propkey_names}) {
      for (const auto& [id, name] : *names) {
        if (delta_.key_holder(name)) return false;
      }
    }
    return true;
  }

  // The node pass reads each node through the view: what is collected is
  // what a read of the node returns.
  SnapshotNodeInput* next_node() { return next_node(node_walk_); }

  // Whether the node pass may go in ranges of ids (node_range): the stored
  // ids ascend by slot, so that a range's slots are a run of them.
  bool splits() const { return snapshot_count_ == 0 || ids_ascending_; }

  // About `parts` ranges of even work: ids sampled evenly from the stored
  // ones and the created ones, and every so many of them.
  std::vector<uint64_t> node_splits(size_t parts) const {
    const uint64_t stored = std::min<uint64_t>(snapshot_count_, stored_ids_.size() / 8);
    uint64_t created = 0;
    if (from_runs_) {
      for (const NodeRunPtr& run : delta_.node_runs().runs()) created += run->entries().size();
    } else {
      created = created_.size();
    }
    const uint64_t total = stored + created;
    if (parts < 2 || total == 0) return {};
    const uint64_t samples = 64 * parts;
    std::vector<uint64_t> sample;
    const auto take = [&](uint64_t n, const auto& at) {
      const uint64_t m = std::min<uint64_t>(n, samples * n / total + 1);
      for (uint64_t i = 0; i < m; ++i) sample.push_back(at(i * n / m));
    };
    take(stored, [&](uint64_t i) { return stored_id(i); });
    if (from_runs_) {
      for (const NodeRunPtr& run : delta_.node_runs().runs()) {
        const auto& entries = run->entries();
        take(entries.size(), [&](uint64_t i) { return entries[i].id; });
      }
    } else {
      take(created_.size(), [&](uint64_t i) { return created_[i]; });
    }
    std::sort(sample.begin(), sample.end());
    std::vector<uint64_t> splits;
    for (size_t j = 1; j < parts; ++j) {
      const uint64_t id = sample[j * sample.size() / parts];
      if (id > 0 && (splits.empty() || id > splits.back())) splits.push_back(id);
    }
    return splits;
  }

  // A pull of the live nodes of ids [first, end), as the node pass hands
  // them out, on a walk of its own. Many may run at once.
  std::function<SnapshotNodeInput*()> node_range(uint64_t first, uint64_t end) {
    auto w = std::make_shared<Walk>();
    start_walk(*w, first, end);
    {
      std::lock_guard lock(ranges_mutex_);
      range_walks_.push_back(w);
    }
    return [this, w] { return next_node(*w); };
  }

  // Once the node pass is over: which nodes are live, from every walk of it.
  void nodes_done() {
    std::vector<std::shared_ptr<Walk>> walks;
    {
      std::lock_guard lock(ranges_mutex_);
      walks.swap(range_walks_);
    }
    std::vector<const Walk*> all;
    if (walks.empty()) all.push_back(&node_walk_);
    for (const auto& w : walks) all.push_back(w.get());
    for (const Walk* w : all) take_notes(*w);
    fill_live_ids(all);
    std::vector<std::pair<uint64_t, uint64_t>>().swap(node_walk_.slots_live);
    std::vector<std::pair<uint64_t, uint64_t>>().swap(node_walk_.ids_live);
  }

  // The edge pass lists one live node's out-edges at a time through the view
  // and hands them out one record at a time, each with what a read of its
  // properties returns.
  SnapshotEdgeInput* next_edge() { return next_edge(edge_walk_); }

  // A pull of the out-edges of the live nodes of ids [first, end), as the
  // edge pass hands them out, on a walk of its own. Many may run at once,
  // once the node pass is over.
  std::function<SnapshotEdgeInput*()> edge_range(uint64_t first, uint64_t end) {
    auto w = std::make_shared<EdgeWalk>();
    start_walk(w->nodes, first, end);
    return [this, w] { return next_edge(*w); };
  }

 private:
  // A live node: its id, and its phys when its live version is the snapshot's.
  struct LiveNode {
    uint64_t id;
    std::optional<uint32_t> phys;
    bool as_stored = false;  // seen exactly as its slot stores it
    // A created node read from the runs: its entry and run.
    const NodeEntry* entry = nullptr;
    const NodeRun* run = nullptr;
  };

  // A pass over the live node ids in ascending order (those of one range
  // of ids, in the node pass).
  struct Walk {
    uint64_t phys = 0;  // the next snapshot node to look at
    uint64_t phys_end = UINT64_MAX;  // the slots this walk looks at end here
    CreatedNodes created;  // the next created node
    std::optional<uint64_t> pending;  // the id of the snapshot node at `phys`, when live
    bool as_stored = false;           // the pending node is seen exactly as stored
    // The node pass's: the nodes read through the view, a cursor in the
    // list of changed nodes, and the record handed out.
    NodeState pending_state, created_state;
    size_t changed_at = 0;
    SnapshotNodeInput node;
    SnapshotNodeBlock block;  // created nodes handed out at once
    // The live nodes met (see note_live) as runs [first, end) of slots and
    // of ids (most come in runs).
    std::vector<std::pair<uint64_t, uint64_t>> slots_live, ids_live;
    uint64_t live_count = 0;
  };

  // A pass over the out-edges of the live nodes (those of one range of
  // source ids, when the edges are pulled in ranges).
  struct EdgeWalk {
    Walk nodes;
    size_t source_at = 0;  // a cursor in changed_sources_
    SnapshotEdgeInput edge;  // the record handed out
    std::vector<VisibleOutEdge> visible;  // the out-edges of one node, [0, at) handed out
    size_t at = 0;
    std::vector<SnapshotEdgeEnd> plain;   // `visible` handed out at once
    std::vector<uint64_t> stored_list;    // one node's stored out-edges, handed out at once
  };

  // Sets a new walk to look at ids [first, end) only.
  void start_walk(Walk& w, uint64_t first, uint64_t end) const {
    if (from_runs_) {
      w.created.over_runs(delta_.node_runs());
    } else {
      w.created.over_ids(&created_);
    }
    w.created.limit(first, end);
    const uint64_t slots = std::min<uint64_t>(snapshot_count_, stored_ids_.size() / 8);
    const auto slot_of = [&](uint64_t id) { return lower_bound_u64(stored_ids_, slots, id); };
    // The first range starts at slot 0 and the last ends past the last
    // slot, as the whole pass does.
    w.phys = first == 0 ? 0 : slot_of(first);
    w.phys_end = end == UINT64_MAX ? snapshot_count_ : slot_of(end);
  }

  SnapshotEdgeInput* next_edge(EdgeWalk& w) {
    SnapshotEdgeInput& edge = w.edge;
    edge.stored_edges = {};
    edge.source_slots = 0;
    edge.plain_edges = {};
    edge.offset_words = {};
    while (w.at == w.visible.size()) {
      const std::optional<LiveNode> live = next_live(w.nodes, true);
      if (!live) return nullptr;
      edge.src = live->id;
      w.at = 0;
      w.visible.clear();
      if (live->phys && !in_list(changed_sources_, w.source_at, live->id)) {
        if (const uint32_t run = stored_source_run(w, *live->phys)) {
          edge.first_slot = *live->phys;
          edge.source_slots = run;
          return &edge;
        }
        if (stored_out_edges(*live->phys, &w.stored_list)) {
          if (w.stored_list.empty()) continue;
          edge.stored_edges = w.stored_list;
          return &edge;
        }
      }
      if (!live->phys && offset_run_) {
        // A created node: no stored edge of its id is visible, and every
        // entry of the run is an addition; the writer leaves out those whose
        // destination is not live.
        const auto [begin, end] = offset_run_->from(live->id);
        if (begin == end) continue;
        edge.offset_words = {offset_columns_.words + begin, end - begin};
        edge.offset_base = offset_columns_.base;
        return &edge;
      }
      const LiveNodes noted{&stored_live_, live_ids_known_ ? &live_ids_ : nullptr};
      visible_out_edges_into(view_, live->id, w.visible, &noted, &live->phys);
      if (in_blocks_ && !w.visible.empty() && without_props(w.visible)) {
        // All at once: none of them has properties.
        w.plain.resize(w.visible.size());
        for (size_t i = 0; i < w.visible.size(); ++i) w.plain[i] = SnapshotEdgeEnd{w.visible[i].dst, w.visible[i].etype};
        w.at = w.visible.size();
        edge.plain_edges = w.plain;
        return &edge;
      }
    }
    const VisibleOutEdge& e = w.visible[w.at++];
    edge.etype = e.etype;
    edge.dst = e.dst;
    edge.props.clear();
    const bool props_changed = delta_.any_edge_props();
    if (e.snapshot_edge != kNoSnapshotEdge) {
      if (stored_edge_props_) {
        if (auto props = snapshot_->edge_props(e.snapshot_edge)) edge.props = std::move(*props);
      }
      if (!props_changed) return &edge;
    }
    if (props_changed) apply_changes(edge.props, delta_.edge_props(EdgeKey{edge.src, e.etype, e.dst}));
    return &edge;
  }

  SnapshotNodeInput* next_node(Walk& w) {
    const std::optional<LiveNode> live = next_live(w, false);
    if (!live) return nullptr;
    note_live(w, *live);
    SnapshotNodeInput& node = w.node;
    node.block = nullptr;
    if (live->entry) {
      node.block = &created_block(w, *live);
      return &node;
    }
    node.id = live->id;
    node.stored_slot = live->phys;
    node.as_stored = live->as_stored;
    node.stored_count = 1;
    if (live->as_stored) {
      node.stored_count = stored_node_run(w, live->id);
      return &node;
    }
    NodeState& state = live->phys ? w.pending_state : w.created_state;
    node.key = std::move(state.key);
    node.labels = std::move(state.labels);
    node.props = std::move(state.props);
    return &node;
  }

  // Up to this many created nodes go over in one block.
  static constexpr size_t kBlockNodes = 4096;

  // The created node `first` of the node pass and the created ones after it
  // up to the next live stored node, as one block.
  const SnapshotNodeBlock& created_block(Walk& w, const LiveNode& first) {
    SnapshotNodeBlock& block = w.block;
    block.clear();
    add_to_block(block, *first.entry, *first.run);
    while (block.size() < kBlockNodes && !w.created.done()) {
      find_pending(w, false);
      if (w.pending && *w.pending < w.created.id()) break;
      const LiveNode next{w.created.id(), std::nullopt, false, w.created.entry(), w.created.run()};
      w.created.next();
      note_live(w, next);
      add_to_block(block, *next.entry, *next.run);
    }
    return block;
  }

  // What a read of a created node gives: the key, labels and properties of
  // its entry (a deleted property is none).
  static void add_to_block(SnapshotNodeBlock& block, const NodeEntry& e, const NodeRun& run) {
    block.ids.push_back(e.id);
    block.keys.push_back(e.rec.key ? std::string_view(*e.rec.key) : std::string_view());
    if (e.rec.labels_added) block.labels.insert(block.labels.end(), e.rec.labels_added->begin(), e.rec.labels_added->end());
    block.label_ends.push_back(static_cast<uint32_t>(block.labels.size()));
    if (e.rec.props) {
      for (const auto& [key, value] : *e.rec.props) {
        if (value) block.values.push_back(value_ref(key, *value));
      }
    } else {
      for (const PropRecord& r : run.props_of(e)) {
        SnapshotValueRef ref;
        ref.key = r.key;
        ref.tag = static_cast<PropTag>(r.tag);
        switch (ref.tag) {
          case PropTag::Null:
          case PropTag::Bool:
          case PropTag::Int:
          case PropTag::Float: ref.bits = r.payload; break;
          case PropTag::String:
          case PropTag::Vector: std::tie(ref.data, ref.size) = run.props().data_of(r); break;
          default: continue;  // a deleted property
        }
        block.values.push_back(ref);
      }
    }
    block.value_ends.push_back(static_cast<uint32_t>(block.values.size()));
  }

  // Whether `list` (ascending; absent: every id) names `id`; `at` is a
  // cursor kept between calls, as the ids mostly come ascending.
  static bool in_list(const std::optional<std::vector<uint64_t>>& list, size_t& at, uint64_t id) {
    if (!list) return true;
    const std::vector<uint64_t>& ids = *list;
    if (at > 0 && ids[at - 1] >= id) at = 0;  // came down (a damaged file): search from the start
    if (at < ids.size() && ids[at] < id) {
      at = static_cast<size_t>(std::lower_bound(ids.begin() + static_cast<ptrdiff_t>(at), ids.end(), id) - ids.begin());
    }
    return at < ids.size() && ids[at] == id;
  }

  // The visible out-edges of the live node at stored slot `phys`, which no
  // layer writes an out-edge of, as stored edge indexes into `list`:
  // the stored ones whose destination slot is live. False when they are out
  // of order or repeat an edge (only a damaged file holds such a range): the
  // view settles those.
  bool stored_out_edges(uint32_t phys, std::vector<uint64_t>* list) {
    if (list) list->clear();
    bool any = false;
    SnapshotEdgeIter it = snapshot_->out_edges(phys);
    const uint64_t slots = stored_ids_.size() / 8;
    uint32_t last_type = 0;
    uint64_t last_id = 0;
    while (auto e = it.next()) {
      if (e->dst >= stored_live_.size() || !stored_live_[e->dst] || e->dst >= slots) continue;
      // While the stored ids ascend by slot, slots order the edges as ids do.
      const uint64_t id = ids_ascending_ ? e->dst : load_le<uint64_t>(stored_ids_.data() + 8 * uint64_t{e->dst});
      if (any && !(last_type < e->etype || (last_type == e->etype && last_id < id))) return false;
      any = true;
      last_type = e->etype;
      last_id = id;
      if (list) list->push_back(e->edge);
    }
    return true;
  }

  // Whether none of these edges has properties: the delta changes none, and
  // none is stored with any (or none is stored).
  bool without_props(const std::vector<VisibleOutEdge>& edges) const {
    if (delta_.any_edge_props()) return false;
    if (!stored_edge_props_) return true;
    return std::all_of(edges.begin(), edges.end(),
                       [](const VisibleOutEdge& e) { return e.snapshot_edge == kNoSnapshotEdge; });
  }

  // The id stored at slot `phys` (below stored_ids_'s size).
  uint64_t stored_id(uint64_t phys) const { return load_le<uint64_t>(stored_ids_.data() + 8 * phys); }

  // The next created id the walk has not reached.
  static uint64_t next_created(const Walk& w) { return w.created.id(); }

  // How many slots, from the one the node pass just handed out as stored
  // (id `id`), go out with it as one block: each next slot's node is live
  // exactly as stored, with no created node between. Needs the stored ids
  // to ascend by slot, so that slot order is id order.
  uint32_t stored_node_run(Walk& w, uint64_t id) {
    uint32_t count = 1;
    if (!in_blocks_ || !ids_ascending_) return count;
    const uint64_t slots = std::min({snapshot_count_, stored_ids_.size() / 8, w.phys_end});
    const uint64_t created = next_created(w);
    for (; w.phys < slots && count < UINT32_MAX; ++w.phys, ++count) {
      const auto phys = static_cast<uint32_t>(w.phys);
      const uint64_t next = stored_id(phys);
      if (next <= id || next >= created || in_list(changed_nodes_, w.changed_at, next) ||
          !snapshot_->slot_holds_node(phys, next)) {
        break;
      }
      note_live(w, LiveNode{next, phys, true});
      id = next;
    }
    return count;
  }

  // How many slots, from `phys` (a live node's, which no layer writes an
  // out-edge of), the edge pass hands out as one block of stored rows: each
  // next slot is either no live node or a live one no layer writes an
  // out-edge of, with no created node between; every live node's row is in
  // order (see stored_out_edges). 0: not even the first row is.
  uint32_t stored_source_run(EdgeWalk& ew, uint32_t phys) {
    // A snapshot this process wrote holds its rows in order (the writer
    // placed them so): they are not read twice to learn it.
    const bool rows_in_order = snapshot_->written().has_value();
    const auto row_in_order = [&](uint32_t slot) { return rows_in_order || stored_out_edges(slot, nullptr); };
    if (!in_blocks_ || !ids_ascending_ || !row_in_order(phys)) return 0;
    uint32_t count = 1;
    Walk& w = ew.nodes;
    const uint64_t slots = std::min({snapshot_count_, stored_ids_.size() / 8, w.phys_end});
    const uint64_t created = next_created(w);
    for (; w.phys < slots && count < UINT32_MAX; ++w.phys, ++count) {
      const auto slot = static_cast<uint32_t>(w.phys);
      if (!stored_live_[slot]) continue;
      const uint64_t id = stored_id(slot);
      if (id >= created || in_list(changed_sources_, ew.source_at, id) || !row_in_order(slot)) break;
    }
    return count;
  }

  // The node pass records which nodes are live, so that the edge pass tests
  // an edge's destination without asking the delta: by phys for the
  // snapshot's nodes, and by id while the ids are dense enough for a bitmap.
  // Each walk of it notes its own, taken in once it is over (take_notes).
  static void note_live(Walk& w, const LiveNode& live) {
    if (live.phys) add_to_runs(w.slots_live, *live.phys);
    add_to_runs(w.ids_live, live.id);
    ++w.live_count;
  }
  static void add_to_runs(std::vector<std::pair<uint64_t, uint64_t>>& runs, uint64_t at) {
    if (!runs.empty() && runs.back().second == at) {
      ++runs.back().second;
    } else {
      runs.emplace_back(at, at + 1);
    }
  }

  void take_notes(const Walk& w) {
    for (const auto& [first, end] : w.slots_live) {
      std::fill(stored_live_.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(first, stored_live_.size())),
                stored_live_.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(end, stored_live_.size())), true);
    }
    live_count_ += w.live_count;
    if (!w.ids_live.empty()) highest_live_ = std::max(highest_live_, w.ids_live.back().second - 1);
  }

  // The bitmap of live ids, unless they are too sparse for one (more than
  // 64 ids per live node past the first 2^16).
  void fill_live_ids(const std::vector<const Walk*>& walks) {
    live_ids_known_ = highest_live_ < 64 * live_count_ + (uint64_t{1} << 16);
    if (!live_ids_known_ || live_count_ == 0) return;
    live_ids_.assign(highest_live_ + 1, false);
    for (const Walk* w : walks) {
      for (const auto& [first, end] : w->ids_live) {
        std::fill(live_ids_.begin() + static_cast<ptrdiff_t>(first), live_ids_.begin() + static_cast<ptrdiff_t>(end),
                  true);
      }
    }
  }

  // The next live node of a walk; `noted`: the node pass is over, so
  // stored_live_ tells which snapshot nodes are live. In the node pass a
  // snapshot slot is live when the view shows its node's version from that
  // very slot (its pending_state then holds the node), and a created node's
  // state is read into its created_state.
  std::optional<LiveNode> next_live(Walk& w, bool noted) {
    find_pending(w, noted);
    while (true) {
      const bool created = !w.created.done();
      if (w.pending && (!created || *w.pending < w.created.id())) {
        const LiveNode live{*w.pending, static_cast<uint32_t>(w.phys++), w.as_stored};
        w.pending.reset();
        return live;
      }
      if (!created) return std::nullopt;
      const uint64_t id = w.created.id();
      const NodeEntry* entry = w.created.entry();
      const NodeRun* run = w.created.run();
      w.created.next();
      // A created entry of the runs is live: nothing above the shared delta
      // hides it.
      if (entry && !noted) return LiveNode{id, std::nullopt, false, entry, run};
      if (noted || read_node(view_, id, w.created_state)) return LiveNode{id, std::nullopt};
    }
  }

  // Finds the walk's next live snapshot node (its pending one), if any.
  void find_pending(Walk& w, bool noted) {
    while (!w.pending && w.phys < std::min(snapshot_count_, w.phys_end)) {
      const auto phys = static_cast<uint32_t>(w.phys);
      const bool live = !noted || stored_live_[w.phys];
      const auto id = live ? snapshot_->node_id(phys) : std::nullopt;
      w.as_stored = !noted && id && !in_list(changed_nodes_, w.changed_at, *id) && snapshot_->slot_holds_node(phys, *id);
      if (id && (noted || w.as_stored ||
                 (read_node(view_, *id, w.pending_state) && w.pending_state.snapshot_slot == w.phys))) {
        w.pending = id;
      } else {
        ++w.phys;
      }
    }
  }

  const SnapshotReader* snapshot_;
  const SharedDelta& delta_;
  const bool in_blocks_;  // see build_live_snapshot
  GraphView view_;  // the snapshot with the shared delta over it
  uint64_t snapshot_count_ = 0;
  bool stored_edge_props_ = false;  // whether any stored edge may have properties
  std::vector<uint64_t> created_;  // the created nodes' ids, ascending, unless from_runs_
  bool from_runs_ = false;         // the created nodes are read from the runs
  std::vector<bool> stored_live_;  // by snapshot phys: the stored version is the live one
  std::vector<bool> live_ids_;     // by id, while live_ids_known_
  bool live_ids_known_ = false;
  uint64_t live_count_ = 0;
  uint64_t highest_live_ = 0;  // the highest live id
  Walk node_walk_;
  EdgeWalk edge_walk_;
  // The walks of the node pass's ranges, until it is over.
  std::mutex ranges_mutex_;
  std::vector<std::shared_ptr<Walk>> range_walks_;
  // The view's lists of nodes changed above the snapshot (the walks have
  // cursors in them).
  std::optional<std::vector<uint64_t>> changed_nodes_, changed_sources_;
  ByteSpan stored_ids_;                // the snapshot's node ids by slot
  bool ids_ascending_ = false;         // they ascend by slot, as a whole snapshot's do
  // The delta's edges when they are one run of plain additions, and that
  // run's first-order columns.
  const EdgeRun* offset_run_ = nullptr;
  EdgeRun::Plain offset_columns_;
};

// Loads every store still held in the snapshot, then saves all of them.
// Vector-valued properties stay ordinary properties beside them: a store
// keeps its own (normalised) copy of a vector set with set_node_vector, never
// the property, so dropping the property would lose what a read returns.
// A vector whose node the collected graph does not hold (a write that landed
// on a deleted node, or a file from a build that took vectors for any id)
// is left out: reads never show it, and a node made later under the id must
// not start with it. The live stores keep it until the switch.
Result<VectorStoreSections> collect_vector_stores(DbState& db, const SnapshotReader* snapshot,
                                                  const SharedDelta& collected) {
  std::optional<SectionBytes> blob;
  if (snapshot) blob = snapshot->section_data(kVectorStoreBlobSection);
  const std::optional<ByteSpan> blob_span = blob ? std::optional<ByteSpan>(blob->bytes) : std::nullopt;
  std::unique_lock stores(db.vectors.vector_mutex);
  std::vector<uint32_t> lazy;
  lazy.reserve(db.vectors.lazy_vector_stores.size());
  for (const auto& entry : db.vectors.lazy_vector_stores) lazy.push_back(entry.first);
  for (uint32_t key : lazy) {
    MORVID_TRY(materialize_vector_store_entry(blob_span, db.vectors.vector_stores, db.vectors.lazy_vector_stores, key));
  }
  GraphView live;
  live.snapshot = snapshot;
  live.shared = &collected;
  std::optional<VectorStoreMap> kept;  // a copy, made at the first vector left out
  for (const auto& [key, store] : db.vectors.vector_stores) {
    for (const auto& [node, vector_id] : store.node_to_vector) {
      if (node_exists(live, node)) continue;
      if (!kept) kept = db.vectors.vector_stores;
      (*kept)[key].delete_node(node);
    }
  }
  return encode_vector_store_sections(kept ? *kept : db.vectors.vector_stores);
}

// The stored sections still read once the graph is pulled: the writer keeps
// views of the stored strings until it lays them out, and may still look up
// stored keys and nodes.
constexpr std::array<uint32_t, 7> kReadAfterEdges = {
    section::kStringOffsets, section::kStringBytes, section::kNodeKeys, section::kKeyEntries,
    section::kKeyBuckets,    section::kNodeIds,     section::kNodeIdMap};
// Those still read once the nodes are pulled: the ones above and the rows of
// the edges.
constexpr std::array<uint32_t, 13> kReadAfterNodes = {
    section::kStringOffsets, section::kStringBytes,     section::kNodeKeys,     section::kKeyEntries,
    section::kKeyBuckets,    section::kNodeIds,         section::kNodeIdMap,    section::kOutOffsets,
    section::kOutDsts,       section::kOutTypes,        section::kEdgePropOffsets, section::kEdgePropKeys,
    section::kEdgePropValues};

// Lets go of every section `read` holds but `keep`, and hands what that
// frees back to the system: the copies were made on the threads that
// decompressed them, whose arenas would keep them resident.
void release_read(SectionReadThrough& read, std::span<const uint32_t> keep) {
  const uint64_t held = read.held_bytes();
  read.release_all_but(keep);
  if (read.held_bytes() < held) release_free_heap();
}

}  // namespace

Result<StreamedSnapshot> build_live_snapshot(DbState& db, SnapshotMeta meta, const SnapshotTarget& target,
                                             bool in_blocks, const SharedDelta* changes,
                                             std::optional<std::vector<uint64_t>> node_splits,
                                             std::optional<std::vector<uint64_t>> edge_splits) {
  std::shared_lock delta(db.graph.delta_mutex);
  const SharedDelta& collected = changes ? *changes : db.graph.delta();
  meta.label_names = name_map(db.names.labels);
  meta.etype_names = name_map(db.names.etypes);
  meta.propkey_names = name_map(db.names.propkeys);

  std::shared_lock snapshot(db.graph.snapshot_mutex);
  // Held to the end: the writer still reads its stored sections once the
  // locks are let go.
  const std::shared_ptr<const SnapshotReader> stored = db.graph.snapshot;
  // The sections this pass decompresses are read once and replaced: they go
  // once the graph is pulled, not with the old snapshot after the switch.
  SectionReadThrough read_once(stored.get());
  meta.vector_stores = MORVID_TRY(collect_vector_stores(db, db.graph.snapshot.get(), collected));
  LiveGraphSource live(db.graph.snapshot.get(), collected, in_blocks);
  SnapshotSource source;
  source.stored = stored.get();
  source.block_keys_new = live.block_keys_new(meta);
  source.reuse_stored = in_blocks;
  source.added_edges_hint = collected.added_edge_count;
  source.added_nodes_hint = collected.created_count();
  // Every node is pulled: the stored rows of the nodes' labels and
  // properties are not read again, and go before the edge pull reads its
  // own.
  const auto nodes_done = [&] {
    live.nodes_done();
    release_read(read_once, kReadAfterNodes);
  };
  source.next_node = [&] {
    SnapshotNodeInput* node = live.next_node();
    if (!node) nodes_done();
    return node;
  };
  if (live.splits()) {
    source.node_range = [&](uint64_t first, uint64_t end) { return live.node_range(first, end); };
    source.node_splits = [&](size_t parts) { return live.node_splits(parts); };
    source.nodes_done = nodes_done;
    source.fixed_node_splits = std::move(node_splits);
  }
  source.stored_reads_done = [&] { release_read(read_once, {}); };
  // Everything is pulled: the writer lays out the sections without them.
  const auto edges_done = [&] {
    if (!delta.owns_lock()) return;
    snapshot.unlock();
    delta.unlock();
    release_read(read_once, kReadAfterEdges);
  };
  source.next_edge = [&] {
    SnapshotEdgeInput* edge = live.next_edge();
    if (!edge) edges_done();
    return edge;
  };
  if (live.splits()) {
    source.edge_range = [&](uint64_t first, uint64_t end) { return live.edge_range(first, end); };
    source.edges_done = edges_done;
    source.fixed_edge_splits = std::move(edge_splits);
  }
  return stream_snapshot(meta, source, target);
}

}  // namespace morvid
