// What the whole-graph listings, counts and pages need beyond the layers
// themselves: facts about the snapshot (checked once per snapshot) and the
// sorted order of the shared delta's created nodes and edge sources, with the
// counts of the view without a transaction. A database keeps one
// ListingIndex and hands it to its views with the change counters
// (ViewVersions); a walk of many pages then pays for these once, and each page
// costs its own items plus the transaction's changes.
//
// Without an index (or with a version of 0) everything is derived per call:
// the shared delta's order is sorted afresh, and the snapshot is taken as
// well-formed (its header counts are believed), which only a damaged file
// can make wrong.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/view/graph_view.h"

namespace morvid {

struct SnapshotFacts {
  // Node ids strictly ascending by physical index and agreeing with the id
  // map: the node walk merges in place and node counts need no walk.
  bool ids_sound = false;
  // Besides, every adjacency array as long as the edge count says, with
  // sorted, repeat-free ranges naming existing nodes, and the in-edge sections
  // present: edge counts need no walk.
  bool edges_sound = false;
  // The snapshot's nodes: the slots whose id finds them (all of them, when
  // the ids are sound).
  uint64_t nodes = 0;
  uint64_t edges = 0;
  // Edges per edge type; known only once the snapshot has been checked.
  bool type_counts_known = false;
  std::unordered_map<uint32_t, uint64_t> edges_by_type;
};

struct SharedOrder {
  std::vector<uint64_t> created;       // ids of the shared delta's created nodes, ascending
  std::vector<uint64_t> edge_sources;  // sources of its added out-edges, ascending
  // Counts of the view without a transaction (walked once when the snapshot
  // is not sound); absent when built without an index.
  std::optional<uint64_t> node_count;
  std::optional<uint64_t> edge_count;
};

// Checks a snapshot in one pass over its node and adjacency arrays.
SnapshotFacts check_snapshot(const SnapshotReader& snapshot);
// Builds the sorted order of a delta's created nodes and edge sources.
template <class Delta>
std::vector<uint64_t> sorted_created(const Delta& delta) {
  return delta.created_ids();
}
template <class Delta>
std::vector<uint64_t> sorted_edge_sources(const Delta& delta) {
  return delta.added_edge_sources();
}

// What reader_count keeps.
enum class ReaderCount : uint8_t { Nodes = 0, Edges = 1 };

// Thread-safe; its mutex is a leaf lock, taken after the delta and snapshot
// locks of the view and never held while computing.
class ListingIndex {
 public:
  std::shared_ptr<const SnapshotFacts> facts(const GraphView& v);
  std::shared_ptr<const SharedOrder> shared_order(const GraphView& v);
  // A count of an MVCC reader's view without its transaction, which no
  // layer count gives: `count` (a walk) runs once per reader and the result
  // is kept for the few readers seen last. A transaction's committed state
  // is fixed by its start stamp, so its count holds for its whole life (and
  // is its own: the walk noted its read keys); a reader without one keeps
  // it while its stamp and the layers' versions stay.
  uint64_t reader_count(const GraphView& without_tx, ReaderCount kind, const std::function<uint64_t()>& count);
  // Drops everything (the counters make this unnecessary; for tests and close).
  void clear();

 private:
  std::mutex mutex_;
  uint64_t facts_version_ = 0;
  std::shared_ptr<const SnapshotFacts> facts_;
  ViewVersions order_versions_;
  std::shared_ptr<const SharedOrder> order_;

  struct ReaderKey {
    ReaderStamp reader;
    ViewVersions versions;  // zero for a transaction's
    ReaderCount kind = ReaderCount::Nodes;
    bool operator==(const ReaderKey& o) const {
      return reader.txid == o.reader.txid && reader.stamp == o.reader.stamp &&
             versions.snapshot == o.versions.snapshot && versions.shared == o.versions.shared && kind == o.kind;
    }
  };
  static constexpr size_t kReaderCounts = 16;
  std::vector<std::pair<ReaderKey, uint64_t>> reader_counts_;  // the newest last
};

// The facts of the view's snapshot: cached in the view's index, or assumed
// from the header (see above). No snapshot: sound and empty.
std::shared_ptr<const SnapshotFacts> snapshot_facts(const GraphView& v);
// The shared delta's order: cached in the view's index or built now.
std::shared_ptr<const SharedOrder> shared_order(const GraphView& v);
// ListingIndex::reader_count through the view's index; `count` every time
// without one.
uint64_t reader_count(const GraphView& without_tx, ReaderCount kind, const std::function<uint64_t()>& count);

}  // namespace morvid
