// Whole-graph edge reads of a view: the edge walk behind listings, pages and
// streams, and counts. Single-edge reads (existence, properties) are in
// core/view/graph_view.h, adjacency of one node in api/adjacency.h.
//
// Listing order: the snapshot's edges by ascending physical index of the
// source, then by position in its range (edge type, destination); then the
// shared delta's added edges grouped by ascending source, each group ascending
// by (edge type, destination); under MVCC then the edges only the version
// chains still show the reader, ascending; then the transaction's added edges
// grouped the same way. Each visible edge is listed once: a copy held by a
// delta of an edge still shown by a layer beneath is skipped. Under MVCC the
// walk notes the outgoing-neighbourhood key of every source it lists from.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/view/graph_view.h"
#include "core/view/listing_index.h"

namespace morvid {

class EdgeWalk {
 public:
  // `etype`: list only edges of that type.
  EdgeWalk(const GraphView& v, std::optional<uint32_t> etype);
  // With the shared delta's order given (while the index builds it).
  EdgeWalk(const GraphView& v, std::optional<uint32_t> etype, std::shared_ptr<const SharedOrder> order);

  std::optional<EdgeTriple> next();

  // The walk's layers, in listing order. Each lists its edges ascending by
  // (source, edge type, destination) when the snapshot is sound
  // (SnapshotFacts: ids and edges), which the ordered walk relies on.
  enum Stage : int { kSnapshotStage = 0, kSharedStage, kChainStage, kTxStage, kStageCount };
  // A walk of that layer's edges only (it gathers nothing for the others).
  // Not to be moved once made: it points into itself.
  EdgeWalk(const GraphView& v, std::shared_ptr<const SharedOrder> order, Stage only);
  // Moves the walk past every edge at or below `e` in (source, edge type,
  // destination) order, in each of its layers; with a sound snapshot only.
  void seek_past(const EdgeTriple& e);

 private:
  // The edges one delta added, by ascending source.
  struct DeltaRun {
    // The delta, one of the two kinds (null: no such layer).
    const SharedDelta* shared = nullptr;
    const TxDelta* tx = nullptr;
    const std::vector<uint64_t>* sources = nullptr;
    Layer level = Layer::Shared;
    // Every addition it holds is listed: nothing beneath it could hold a copy
    // and nothing above or in it deletes a node or an edge.
    bool all_listed = false;
    size_t source = 0;
    bool open = false;
    std::vector<std::pair<uint32_t, uint64_t>> edges;  // the open source's, ascending
    size_t pos = 0;

    bool present() const { return shared || tx; }
    void added_at(uint64_t src, std::vector<std::pair<uint32_t, uint64_t>>& into) const {
      if (shared) shared->edges_at(src, true, edge_state::kAdded, into);
      if (tx) tx->edges_at(src, true, edge_state::kAdded, into);
    }
  };

  bool matches(uint32_t etype) const { return !etype_ || *etype_ == etype; }
  EdgeWalk(const GraphView& v, std::optional<uint32_t> etype, std::shared_ptr<const SharedOrder> order,
           std::optional<Stage> only);
  std::optional<EdgeTriple> next_snapshot();
  bool open_snapshot_source(uint64_t phys);
  std::optional<EdgeTriple> next_delta(DeltaRun& run);
  void seek_snapshot_past(const EdgeTriple& e);
  static void seek_delta_past(DeltaRun& run, const EdgeTriple& e);

  GraphView view_;
  std::optional<uint32_t> etype_;
  std::optional<EdgeTriple> next_chained();
  void note_source(uint64_t src);

  int stage_ = 0;  // 0 snapshot, 1 shared, 2 chains, 3 transaction, 4 done
  int last_stage_ = kStageCount - 1;

  std::optional<SectionBytes> ids_, offsets_, dsts_, types_;
  uint64_t phys_count_ = 0;
  // A snapshot whose ids disagree with its id map (only a damaged file): a
  // slot whose id the map does not name back is no node (snapshot_phys).
  bool check_ids_ = false;
  uint64_t phys_ = 0;  // the source whose range is open, or the next to open
  bool source_open_ = false;
  uint64_t source_id_ = 0;
  uint64_t pos_ = 0, end_ = 0;
  // The open source's edges the deltas hold as deleted, ascending.
  std::vector<std::pair<uint32_t, uint64_t>> shared_deleted_, tx_deleted_;

  std::shared_ptr<const SharedOrder> order_;
  std::vector<uint64_t> tx_sources_;
  DeltaRun shared_run_, tx_run_;
  std::vector<EdgeTriple> chained_;  // ascending by (src, etype, dst)
  size_t chain_pos_ = 0;
  std::optional<uint64_t> last_noted_;
};

// Every visible edge in listing order, of type `etype` when given.
std::vector<EdgeTriple> list_edges(const GraphView& v, std::optional<uint32_t> etype = std::nullopt);
// The length of list_edges, from the layers' own counts: O(changes + degrees
// of deleted nodes) with a sound snapshot (by type: once the snapshot's type
// counts are known through a ListingIndex), a walk otherwise (without a
// transaction and type, once per version through a ListingIndex). Under
// MVCC the view without the transaction is walked once per reader (by type:
// every call) and the transaction's changes are counted as above.
uint64_t count_edges(const GraphView& v, std::optional<uint32_t> etype = std::nullopt);
// count_edges of a view without a transaction and without filter (for ListingIndex).
uint64_t count_edges_layered(const GraphView& without_tx, std::shared_ptr<const SharedOrder> order);

}  // namespace morvid
