/*
 * Checks a snapshot's node ids and adjacency arrays and keeps the result, along with the shared
 * delta's sorted created ids and edge sources and the counts of the committed view, keyed by the
 * change counters a view carries. facts and shared_order look up under the mutex, compute without
 * it, then store under it again, so two threads may compute the same result and the later store
 * wins. reader_count keeps a short list of walk results per MVCC reader. The free functions go
 * through the view's index when it has one and otherwise derive everything per call.
 */
#include "core/view/listing_index.h"

#include <algorithm>

#include "core/view/edge_reads.h"
#include "core/view/node_reads.h"

namespace morvid {
namespace {

// One adjacency direction: n + 1 ascending offsets ending at the edge count,
// `others` naming existing nodes, and (out-edges only) sorted, repeat-free ranges.
// Every offset is checked against the edge count before it indexes the
// per-edge arrays: a salvaged file may lack them while its offsets remain.
bool adjacency_sound(const SnapshotReader& s, uint32_t offsets_id, uint32_t others_id, uint32_t types_id, bool ranges_sorted) {
  const uint64_t n = s.node_count();
  const uint64_t e = s.edge_count();
  const auto offsets = s.section_data(offsets_id);
  const auto others_s = s.section_data(others_id);
  const auto types_s = s.section_data(types_id);
  const ByteSpan others = others_s ? others_s->bytes : ByteSpan();
  const ByteSpan types = types_s ? types_s->bytes : ByteSpan();
  // Offsets need n + 1 entries: with n = 3 that is 16 bytes, and 12 bytes give 3 <= 3, so the
  // direction is unsound.
  if (!offsets || offsets->size() / 4 <= n) return false;
  // A missing section reads as an empty span, so it fails here whenever e > 0.
  if (others.size() / 4 < e || types.size() / 4 < e) return false;
  uint32_t prev = 0;
  for (uint64_t i = 0; i <= n; ++i) {
    const uint32_t off = *u32_at(offsets->bytes, i);
    // Starting at 0, never falling and never passing e keeps every later index k < off below e,
    // inside the arrays checked above.
    if ((i == 0 && off != 0) || off < prev || off > e) return false;
    if (i > 0 && ranges_sorted) {
      // Within one node's range [prev, off), neighbouring entries must rise strictly by (type,
      // other); in-edges skip this.
      for (uint64_t k = prev; k + 1 < off; ++k) {
        const uint32_t t0 = *u32_at(types, k), t1 = *u32_at(types, k + 1);
        const uint32_t o0 = *u32_at(others, k), o1 = *u32_at(others, k + 1);
        if (t0 > t1 || (t0 == t1 && o0 >= o1)) return false;
      }
    }
    prev = off;
  }
  // The last offset must equal e so that every edge belongs to some node.
  if (prev != e) return false;
  for (uint64_t k = 0; k < e; ++k) {
    // The far end must be a valid physical index.
    if (*u32_at(others, k) >= n) return false;
  }
  return true;
}

}  // namespace

// Returns at the first failure with the flags still false; `nodes` may then hold a partial count
// of agreeing slots.
SnapshotFacts check_snapshot(const SnapshotReader& s) {
  SnapshotFacts f;
  const uint64_t n = s.node_count();
  const uint64_t e = s.edge_count();
  if (n > 0) {
    auto ids = s.section_data(section::kNodeIds);
    if (!ids) return f;
    // Physical indexes are 32-bit.
    const uint64_t slots = std::min<uint64_t>({n, ids->size() / 8, uint64_t{UINT32_MAX} + 1});
    bool ascending = true;
    for (uint64_t p = 0; p < slots; ++p) {
      const uint64_t id = *u64_at(ids->bytes, p);
      if (p > 0 && id <= *u64_at(ids->bytes, p - 1)) ascending = false;
      if (s.phys_of_node(id) == p) ++f.nodes;
    }
    // Fails when ids are not strictly ascending or any slot disagrees with the id map; a short id
    // section also leaves f.nodes below n.
    if (!ascending || f.nodes != n) return f;
  }
  // Offsets are 32-bit, so more edges cannot be indexed.
  if (e > UINT32_MAX) return f;
  f.ids_sound = true;
  f.nodes = n;
  if (n > 0 || e > 0) {
    // Without in-edge sections the ids stay sound but edges_sound stays false.
    if (!s.has_flag(snapshot_flag::kInEdges)) return f;
    if (!adjacency_sound(s, section::kOutOffsets, section::kOutDsts, section::kOutTypes, true)) return f;
    if (!adjacency_sound(s, section::kInOffsets, section::kInSrcs, section::kInTypes, false)) return f;
  }
  if (e > 0) {
    // Sound adjacency holds e types.
    const auto types = s.section_data(section::kOutTypes);
    // adjacency_sound has already proven this section holds e entries.
    for (uint64_t k = 0; k < e; ++k) ++f.edges_by_type[*u32_at(types->bytes, k)];
  }
  // With e == 0 the per-type map is known and empty.
  f.type_counts_known = true;
  f.edges_sound = true;
  f.edges = e;
  return f;
}

namespace {

// Without a check the header counts are believed; only the node count is capped by the ids
// present, and edges count as sound only with in-edge sections or when the snapshot is empty.
std::shared_ptr<const SnapshotFacts> assumed_facts(const SnapshotReader* s) {
  auto f = std::make_shared<SnapshotFacts>();
  if (!s) {
    f->ids_sound = f->edges_sound = true;
    return f;
  }
  auto ids = s->section_data(section::kNodeIds);
  f->nodes = std::min<uint64_t>(s->node_count(), ids ? ids->size() / 8 : 0);
  f->edges = s->edge_count();
  f->ids_sound = true;
  f->edges_sound = s->has_flag(snapshot_flag::kInEdges) || (f->nodes == 0 && f->edges == 0);
  return f;
}

// Leaves both counts absent; with no shared delta the order is empty.
std::shared_ptr<const SharedOrder> build_order(const GraphView& v) {
  auto order = std::make_shared<SharedOrder>();
  if (v.shared) {
    order->created = sorted_created(*v.shared);
    order->edge_sources = sorted_edge_sources(*v.shared);
  }
  return order;
}

}  // namespace

std::shared_ptr<const SnapshotFacts> ListingIndex::facts(const GraphView& v) {
  if (!v.snapshot) return assumed_facts(nullptr);
  // Version 0 means unknown, so nothing is cached for it.
  if (v.versions.snapshot == 0) return assumed_facts(v.snapshot);
  {
    std::lock_guard lock(mutex_);
    if (facts_ && facts_version_ == v.versions.snapshot) return facts_;
  }
  // Computed without the lock held, which the header requires of this leaf lock.
  auto computed = std::make_shared<const SnapshotFacts>(check_snapshot(*v.snapshot));
  std::lock_guard lock(mutex_);
  facts_ = computed;
  facts_version_ = v.versions.snapshot;
  return computed;
}

std::shared_ptr<const SharedOrder> ListingIndex::shared_order(const GraphView& v) {
  // Cached only when both counters are known.
  if (v.versions.snapshot == 0 || v.versions.shared == 0) return build_order(v);
  {
    std::lock_guard lock(mutex_);
    if (order_ && order_versions_.snapshot == v.versions.snapshot && order_versions_.shared == v.versions.shared) {
      return order_;
    }
  }
  // The order was just made as a non-const SharedOrder, so its counts can be filled before it is
  // published.
  auto fresh = std::const_pointer_cast<SharedOrder>(build_order(v));
  // The counts of the view without a transaction, derived from the order
  // just built (handed over through a view that carries it).
  // Counts of the committed state: no MVCC reader's view of it.
  GraphView base = v.without_tx();
  // Dropping the reader's version layer makes the counts describe the committed state, not one
  // reader's view.
  base.mvcc = nullptr;
  fresh->node_count = count_nodes_layered(base, fresh);
  fresh->edge_count = count_edges_layered(base, fresh);
  std::lock_guard lock(mutex_);
  order_ = fresh;
  order_versions_ = v.versions;
  return fresh;
}

uint64_t ListingIndex::reader_count(const GraphView& without_tx, ReaderCount kind,
                                    const std::function<uint64_t()>& count) {
  // Without MVCC the count is not kept: it runs on every call.
  if (!without_tx.mvcc) return count();
  ReaderKey key{without_tx.mvcc->reader_stamp(), {}, kind};
  if (key.reader.txid == 0) {
    // Without a transaction the stamp alone does not fix what is read: a
    // commit published after the reader took its stamp may show in its view.
    if (without_tx.versions.snapshot == 0 || without_tx.versions.shared == 0) return count();
    // Transaction keys leave the versions zero, so a transaction's count survives later commits;
    // other readers also match on both counters.
    key.versions = without_tx.versions;
  }
  {
    std::lock_guard lock(mutex_);
    for (const auto& [kept, value] : reader_counts_) {
      if (kept == key) return value;
    }
  }
  const uint64_t value = count();
  std::lock_guard lock(mutex_);
  // At 16 entries the oldest (front) is evicted.
  if (reader_counts_.size() == kReaderCounts) reader_counts_.erase(reader_counts_.begin());
  reader_counts_.emplace_back(key, value);
  return value;
}

void ListingIndex::clear() {
  std::lock_guard lock(mutex_);
  facts_.reset();
  facts_version_ = 0;
  order_.reset();
  order_versions_ = {};
  reader_counts_.clear();
}

std::shared_ptr<const SnapshotFacts> snapshot_facts(const GraphView& v) {
  return v.index ? v.index->facts(v) : assumed_facts(v.snapshot);
}

std::shared_ptr<const SharedOrder> shared_order(const GraphView& v) {
  return v.index ? v.index->shared_order(v) : build_order(v);
}

uint64_t reader_count(const GraphView& without_tx, ReaderCount kind, const std::function<uint64_t()>& count) {
  return without_tx.index ? without_tx.index->reader_count(without_tx, kind, count) : count();
}

}  // namespace morvid
