/*
 * EdgeWalk is a pull iterator over up to four stages, each with its own cursor: the snapshot's
 * edge sections, the shared delta's additions, the edges only MVCC chains show, and the
 * transaction's additions. next() drains the stages in order, and seek_past moves every cursor
 * independently. Counting either walks the graph or starts from the snapshot's stored count. It
 * then applies the shared layer and after it the transaction layer through apply_edge_layer, which
 * subtracts what each layer hides and adds what it lists.
 */
#include "core/view/edge_reads.h"

#include <algorithm>
#include <tuple>

#include "core/view/version_layer.h"

namespace morvid {
namespace {

using EdgeList = std::vector<std::pair<uint32_t, uint64_t>>;

template <class Delta>
void deleted_from(const Delta* delta, uint64_t src, EdgeList& into) {
  // The list is cleared first, so a null delta leaves it empty rather than holding the previous
  // source's deletions.
  into.clear();
  if (delta) delta->edges_at(src, true, edge_state::kDeleted, into);
}

bool holds(const EdgeList& list, uint32_t etype, uint64_t dst) {
  // The binary search relies on the list ascending by (edge type, destination).
  return !list.empty() && std::binary_search(list.begin(), list.end(), std::pair<uint32_t, uint64_t>{etype, dst});
}

// A delta's added edge is listed when it is seen at the top and no layer
// beneath already lists it.
bool delta_edge_listed(const GraphView& v, uint64_t s, uint32_t t, uint64_t d, Layer level) {
  return edge_visible_from(v, s, t, d, level) && !edge_visible_beneath(v, s, t, d, level);
}

}  // namespace

// This delegating constructor fetches the shared delta's order from the view itself.
EdgeWalk::EdgeWalk(const GraphView& v, std::optional<uint32_t> etype) : EdgeWalk(v, etype, shared_order(v)) {}

EdgeWalk::EdgeWalk(const GraphView& v, std::shared_ptr<const SharedOrder> order, Stage only)
    : EdgeWalk(v, std::nullopt, std::move(order), only) {}

EdgeWalk::EdgeWalk(const GraphView& v, std::optional<uint32_t> etype, std::shared_ptr<const SharedOrder> order)
    : EdgeWalk(v, etype, std::move(order), std::nullopt) {}

EdgeWalk::EdgeWalk(const GraphView& v, std::optional<uint32_t> etype, std::shared_ptr<const SharedOrder> order,
                   std::optional<Stage> only)
    : view_(v), etype_(etype), order_(std::move(order)) {
  // When one stage is requested, it is both the first and the last stage, so next() runs only that
  // stage.
  if (only) stage_ = last_stage_ = *only;
  // lists(s) is true when no stage is singled out or when s is the one requested; gathering work
  // for the other stages is skipped.
  const auto lists = [&](Stage s) { return !only || *only == s; };
  if (const SnapshotReader* s = v.snapshot) {
    ids_ = s->section_data(section::kNodeIds);
    offsets_ = s->section_data(section::kOutOffsets);
    dsts_ = s->section_data(section::kOutDsts);
    types_ = s->section_data(section::kOutTypes);
    // The count is capped at the number of 8-byte ids the section holds. For example, a node count
    // of 10 with a 64-byte id section gives 8.
    phys_count_ = std::min<uint64_t>(s->node_count(), ids_ ? ids_->size() / 8 : 0);
    check_ids_ = !snapshot_facts(v)->ids_sound;
  }
  if (v.tx && lists(kTxStage)) tx_sources_ = sorted_edge_sources(*v.tx);
  shared_run_.shared = v.shared;
  // This points into order_, which the walk keeps alive through its shared_ptr.
  shared_run_.sources = &order_->edge_sources;
  shared_run_.level = Layer::Shared;
  const auto deletes_nothing = [](const auto* d) {
    return !d || (!d->any_deleted() && d->deleted_edge_count == 0);
  };
  // Only with no snapshot, no MVCC and no deletions in either delta does every shared addition get
  // listed without the per-edge layer check.
  shared_run_.all_listed = !v.snapshot && !v.mvcc && deletes_nothing(v.shared) && deletes_nothing(v.tx);
  tx_run_.tx = v.tx;
  tx_run_.sources = &tx_sources_;
  tx_run_.level = Layer::Tx;
  if (v.mvcc && lists(kChainStage)) {
    for (const EdgeKey& e : v.mvcc->edges_with_chains()) {
      // Only chain-only edges are kept, so no other stage repeats them. They are sorted for
      // seek_past's upper_bound.
      if (matches(e.etype) && edge_only_in_chains(v, e.src, e.etype, e.dst)) {
        chained_.push_back(EdgeTriple{e.src, e.etype, e.dst});
      }
    }
    std::sort(chained_.begin(), chained_.end(), [](const EdgeTriple& a, const EdgeTriple& b) {
      return std::tie(a.src, a.etype, a.dst) < std::tie(b.src, b.etype, b.dst);
    });
  }
}

void EdgeWalk::note_source(uint64_t src) {
  // Consecutive edges from the same source note it only once.
  if (!view_.mvcc || last_noted_ == src) return;
  last_noted_ = src;
  view_.mvcc->note_neighbors_out(src, etype_);
}

std::optional<EdgeTriple> EdgeWalk::next_chained() {
  if (chain_pos_ >= chained_.size()) return std::nullopt;
  const EdgeTriple e = chained_[chain_pos_++];
  note_source(e.src);
  return e;
}

bool EdgeWalk::open_snapshot_source(uint64_t phys) {
  // This is cleared up front, so every false return leaves no range open.
  source_open_ = false;
  if (!ids_ || !offsets_) return false;
  auto id = u64_at(ids_->bytes, phys);
  // A source deleted by any layer above the snapshot contributes no edges.
  if (!id || node_deleted_above(view_, *id, Layer::Snapshot)) return false;
  // With check_ids_ set, an id that does not map back to this slot means the slot is skipped.
  if (check_ids_ && snapshot_phys(view_.snapshot, *id) != phys) return false;
  auto range = range_at(offsets_->bytes, phys);
  if (!range) return false;
  source_id_ = *id;
  pos_ = range->first;
  end_ = range->second;
  // The deltas' deleted edges are gathered once per source and then tested per edge with holds.
  deleted_from(view_.shared, source_id_, shared_deleted_);
  deleted_from(view_.tx, source_id_, tx_deleted_);
  source_open_ = true;
  note_source(source_id_);
  return true;
}

std::optional<EdgeTriple> EdgeWalk::next_snapshot() {
  const SharedDelta* shared = view_.shared;
  const TxDelta* tx = view_.tx;
  // These flags are computed once per call, so node-deletion lookups are skipped when a delta
  // deletes nothing.
  const bool shared_deletes = shared && shared->any_deleted();
  const bool tx_deletes = tx && tx->any_deleted();
  const ByteSpan dsts = dsts_ ? dsts_->bytes : ByteSpan();
  const ByteSpan types = types_ ? types_->bytes : ByteSpan();
  const ByteSpan ids = ids_ ? ids_->bytes : ByteSpan();
  while (true) {
    if (!source_open_) {
      if (phys_ >= phys_count_) return std::nullopt;
      if (!open_snapshot_source(phys_)) {
        ++phys_;
        continue;
      }
    }
    while (pos_ < end_) {
      auto dst_phys = u32_at(dsts, pos_);
      auto etype = u32_at(types, pos_);
      if (!dst_phys || !etype) {
        pos_ = end_;  // the range stops where either array ends
        break;
      }
      // The position is advanced before filtering, so after an edge is returned the next call
      // resumes at the following entry.
      ++pos_;
      if (!matches(*etype)) continue;
      auto dst = u64_at(ids, *dst_phys);
      if (!dst || (check_ids_ && snapshot_phys(view_.snapshot, *dst) != *dst_phys)) continue;
      // Under MVCC, visibility alone decides, and the deltas' deletion lists are not consulted.
      if (view_.mvcc) {
        if (!edge_visible_from(view_, source_id_, *etype, *dst, Layer::Snapshot)) continue;
        return EdgeTriple{source_id_, *etype, *dst};
      }
      // Edges into a destination deleted in either delta are skipped.
      if ((shared_deletes && shared->is_node_deleted(*dst)) || (tx_deletes && tx->is_node_deleted(*dst))) continue;
      if (holds(shared_deleted_, *etype, *dst) || holds(tx_deleted_, *etype, *dst)) {
        continue;
      }
      return EdgeTriple{source_id_, *etype, *dst};
    }
    // When a range is exhausted, the walk moves on to the next physical source.
    source_open_ = false;
    ++phys_;
  }
}

std::optional<EdgeTriple> EdgeWalk::next_delta(DeltaRun& run) {
  if (!run.present()) return std::nullopt;
  while (true) {
    if (!run.open) {
      if (run.source >= run.sources->size()) return std::nullopt;
      run.edges.clear();
      // A source with no added edges, for example one with only deletions, is passed over.
      run.added_at((*run.sources)[run.source], run.edges);
      if (run.edges.empty()) {
        ++run.source;
        continue;
      }
      run.pos = 0;
      run.open = true;
    }
    const uint64_t src = (*run.sources)[run.source];
    while (run.pos < run.edges.size()) {
      const auto [etype, dst] = run.edges[run.pos++];
      // When all_listed is set, the duplicate check against lower layers is skipped.
      if (matches(etype) && (run.all_listed || delta_edge_listed(view_, src, etype, dst, run.level))) {
        note_source(src);
        return EdgeTriple{src, etype, dst};
      }
    }
    run.open = false;
    ++run.source;
  }
}

std::optional<EdgeTriple> EdgeWalk::next() {
  // An empty stage advances stage_. Once stage_ passes last_stage_, every later call returns
  // nothing.
  while (stage_ <= last_stage_) {
    std::optional<EdgeTriple> e;
    switch (stage_) {
      // The case values follow the Stage enumerators.
      case 0: e = next_snapshot(); break;
      case 1: e = next_delta(shared_run_); break;
      case 2: e = next_chained(); break;
      case 3: e = next_delta(tx_run_); break;
    }
    if (e) return e;
    ++stage_;
  }
  return std::nullopt;
}

void EdgeWalk::seek_snapshot_past(const EdgeTriple& e) {
  source_open_ = false;
  if (!ids_) {
    // With no id section, the snapshot stage is treated as finished.
    phys_ = phys_count_;
    return;
  }
  // Ids ascend with the physical index: the first source at or above e.src.
  uint64_t lo = 0, hi = phys_count_;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    // The dereference is in range because mid stays below phys_count_, which the constructor
    // capped at the id section's entry count.
    if (*u64_at(ids_->bytes, mid) < e.src) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  phys_ = lo;
  // If e.src is not a snapshot source, phys_ is left on the next greater source with its range
  // unopened, and next() opens it.
  if (phys_ >= phys_count_ || *u64_at(ids_->bytes, phys_) != e.src) return;
  if (!open_snapshot_source(phys_)) {
    // If the matching source cannot be opened, it is skipped, just as next_snapshot would skip it.
    ++phys_;
    return;
  }
  // The range ascends by (edge type, destination): past (e.etype, e.dst).
  const ByteSpan dsts = dsts_ ? dsts_->bytes : ByteSpan();
  const ByteSpan types = types_ ? types_->bytes : ByteSpan();
  // An entry that cannot be read counts as above e, so the search stops before it. For e = (5, 2,
  // 9) and a range of (1,3), (2,9), (2,12), pos_ lands on (2,12).
  const auto at_or_below = [&](uint64_t pos) {
    auto dst_phys = u32_at(dsts, pos);
    auto etype = u32_at(types, pos);
    if (!dst_phys || !etype) return false;
    auto dst = u64_at(ids_->bytes, *dst_phys);
    if (!dst) return false;
    return *etype < e.etype || (*etype == e.etype && *dst <= e.dst);
  };
  uint64_t first = pos_, last = end_;
  // This binary search assumes the range ascends by (edge type, destination id), which holds for a
  // sound snapshot.
  while (first < last) {
    const uint64_t mid = first + (last - first) / 2;
    if (at_or_below(mid)) {
      first = mid + 1;
    } else {
      last = mid;
    }
  }
  pos_ = first;
}

void EdgeWalk::seek_delta_past(DeltaRun& run, const EdgeTriple& e) {
  if (!run.present()) return;
  // lower_bound needs the run's sources in ascending order.
  auto pos = std::lower_bound(run.sources->begin(), run.sources->end(), e.src);
  run.source = static_cast<size_t>(pos - run.sources->begin());
  run.open = false;
  // If e.src is not a source, the run is left closed at the next greater source for next_delta to
  // open.
  if (pos == run.sources->end() || *pos != e.src) return;
  run.edges.clear();
  run.added_at(e.src, run.edges);
  // upper_bound also steps past an entry equal to (etype, dst).
  run.pos = static_cast<size_t>(
      std::upper_bound(run.edges.begin(), run.edges.end(), std::pair<uint32_t, uint64_t>{e.etype, e.dst}) -
      run.edges.begin());
  run.open = true;
}

void EdgeWalk::seek_past(const EdgeTriple& e) {
  seek_snapshot_past(e);
  seek_delta_past(shared_run_, e);
  seek_delta_past(tx_run_, e);
  // stage_ is left unchanged; only the positions inside each stage move.
  chain_pos_ = static_cast<size_t>(
      std::upper_bound(chained_.begin(), chained_.end(), e,
                       [](const EdgeTriple& a, const EdgeTriple& b) {
                         return std::tie(a.src, a.etype, a.dst) < std::tie(b.src, b.etype, b.dst);
                       }) -
      chained_.begin());
}

// ---- listing and counts ----

std::vector<EdgeTriple> list_edges(const GraphView& v, std::optional<uint32_t> etype) {
  std::vector<EdgeTriple> edges;
  EdgeWalk walk(v, etype);
  for (auto e = walk.next(); e; e = walk.next()) edges.push_back(*e);
  return edges;
}

namespace {

uint64_t walk_count(const GraphView& v, std::optional<uint32_t> etype,
                    std::shared_ptr<const SharedOrder> order = nullptr) {
  uint64_t count = 0;
  // Passing an order uses the constructor that does not ask the view for one.
  EdgeWalk walk = order ? EdgeWalk(v, etype, std::move(order)) : EdgeWalk(v, etype);
  while (walk.next()) ++count;
  return count;
}

// The count of `top` from the count of the same view without its layer at
// `level`: the edges beneath that this layer hides go, its own listed
// additions come.
namespace {

// apply_edge_layer for the layer `layer` at `level`, `beneath` the view
// without it.
template <class Delta>
uint64_t apply_delta_edges(uint64_t count, const GraphView& top, const GraphView& beneath, const Delta& layer,
                           Layer level, std::optional<uint32_t> etype) {
  const auto matches = [&](uint32_t t) { return !etype || *etype == t; };
  std::vector<AdjEntry> adjacency;
  // For each deleted node, its edges beneath leave the count. Incoming edges are skipped when
  // their source is deleted too, so an edge between two deleted nodes is subtracted once, through
  // its source's outgoing edges.
  layer.for_each_deleted([&](uint64_t n) {
    out_edges_into(beneath, n, adjacency);
    for (const AdjEntry& e : adjacency) {
      if (matches(e.etype)) --count;
    }
    in_edges_into(beneath, n, adjacency);
    for (const AdjEntry& e : adjacency) {
      // An edge between two deleted nodes went with its source already.
      if (matches(e.etype) && !layer.is_node_deleted(e.node)) --count;
    }
  });
  // Explicit deletions count only when neither endpoint is deleted, since those edges were already
  // subtracted, and only when the edge existed beneath.
  layer.for_each_edge(edge_state::kDeleted, [&](uint64_t src, uint32_t t, uint64_t dst) {
    if (matches(t) && !layer.is_node_deleted(src) && !layer.is_node_deleted(dst) &&
        edge_exists(beneath, src, t, dst)) {
      --count;
    }
  });
  layer.for_each_edge(edge_state::kAdded, [&](uint64_t src, uint32_t t, uint64_t dst) {
    // An addition counts only when the walk would list it, which keeps counts equal to listing
    // lengths.
    if (matches(t) && delta_edge_listed(top, src, t, dst, level)) ++count;
  });
  return count;
}

}  // namespace

uint64_t apply_edge_layer(uint64_t count, const GraphView& top, Layer level, std::optional<uint32_t> etype) {
  // For the transaction level only the transaction is stripped; for the shared level the shared
  // delta is stripped as well.
  GraphView beneath = top;
  beneath.tx = nullptr;
  if (level == Layer::Tx) return top.tx ? apply_delta_edges(count, top, beneath, *top.tx, level, etype) : count;
  beneath.shared = nullptr;
  return top.shared ? apply_delta_edges(count, top, beneath, *top.shared, level, etype) : count;
}

std::optional<uint64_t> snapshot_edge_count(const SnapshotFacts& facts, std::optional<uint32_t> etype) {
  if (!etype) return facts.edges;
  // If per-type counts are unknown, nothing is returned, and the caller walks instead.
  if (!facts.type_counts_known) return std::nullopt;
  auto it = facts.edges_by_type.find(*etype);
  // A type with no recorded count has zero edges.
  return it == facts.edges_by_type.end() ? 0 : it->second;
}

uint64_t layered_count(const GraphView& without_tx, std::optional<uint32_t> etype, uint64_t snapshot_count) {
  // A fresh view is built holding only the snapshot and the shared delta.
  GraphView shared_top;
  shared_top.snapshot = without_tx.snapshot;
  shared_top.shared = without_tx.shared;
  return apply_edge_layer(snapshot_count, shared_top, Layer::Shared, etype);
}

}  // namespace

uint64_t count_edges_layered(const GraphView& without_tx, std::shared_ptr<const SharedOrder> order) {
  const auto facts = snapshot_facts(without_tx);
  // An unsound snapshot's stored counts cannot be used, so the edges are walked.
  if (!facts->ids_sound || !facts->edges_sound) return walk_count(without_tx, std::nullopt, std::move(order));
  return layered_count(without_tx, std::nullopt, facts->edges);
}

uint64_t count_edges(const GraphView& v, std::optional<uint32_t> etype) {
  const auto facts = snapshot_facts(v);
  const bool sound = facts->ids_sound && facts->edges_sound;
  const GraphView base = v.without_tx();
  if (v.mvcc) {
    // What an MVCC reader sees of the committed state is its own: walked,
    // once per reader (all edges) or per call (one type).
    if (etype || (v.tx && !sound)) return walk_count(v, etype);
    // The lambda supplies the walked count of the view without the transaction; the transaction's
    // changes are applied to it afterwards.
    const uint64_t count = reader_count(base, ReaderCount::Edges, [&] { return walk_count(base, std::nullopt); });
    return apply_edge_layer(count, v, Layer::Tx, std::nullopt);
  }
  if (!etype) {
    // The count without a transaction is kept by the index (walked once for
    // a snapshot that is not sound).
    const auto order = shared_order(v);
    // The order's stored count is used when the snapshot is sound or there is no transaction to
    // layer over a walked base.
    if (order->edge_count && (sound || !v.tx)) return apply_edge_layer(*order->edge_count, v, Layer::Tx, etype);
  }
  const auto base_count = sound ? snapshot_edge_count(*facts, etype) : std::nullopt;
  if (!base_count) return walk_count(v, etype);
  // The snapshot count passes through the shared layer, then through the transaction layer.
  return apply_edge_layer(layered_count(base, etype, *base_count), v, Layer::Tx, etype);
}

}  // namespace morvid
