// Whole-graph node reads of a view: the ordered node walk behind listings,
// pages and streams, counts, key lookup and prefix listings. Single-node reads
// (key, labels, properties, existence) are in core/view/graph_view.h.
//
// The listing is every listed node id (core/view/graph_view.h: node_listed), in
// ascending order, each once. It is produced by merging three ascending runs
// (snapshot ids by physical index, the shared delta's created ids, the
// transaction's created ids) without building a sorted copy of the snapshot;
// under MVCC a fourth run holds the nodes that only the version chains still
// show the reader.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/view/graph_view.h"
#include "core/view/listing_index.h"

namespace morvid {

// The ascending walk over the listing. Borrows the view's layers.
class NodeWalk {
 public:
  explicit NodeWalk(const GraphView& v);
  // With the shared delta's order given (while the index builds it).
  NodeWalk(const GraphView& v, std::shared_ptr<const SharedOrder> order);

  // Continues the walk after id `after`: the next id is the smallest listed
  // id above it.
  void seek_after(uint64_t after);
  std::optional<uint64_t> next();

 private:
  std::optional<uint64_t> snapshot_head();
  std::optional<uint64_t> shared_head();
  std::optional<uint64_t> tx_head();
  std::optional<uint64_t> chain_head();

  GraphView view_;
  std::optional<SectionBytes> ids_;
  uint64_t phys_count_ = 0;
  uint64_t phys_ = 0;
  std::shared_ptr<const SharedOrder> order_;
  size_t shared_pos_ = 0;
  std::vector<uint64_t> tx_created_;
  size_t tx_pos_ = 0;
  // Under MVCC: nodes only the version chains still show the reader, ascending.
  std::vector<uint64_t> chained_;
  size_t chain_pos_ = 0;
  // A snapshot whose ids are not ascending or disagree with its id map (only
  // a damaged file): the slots are checked and the whole listing is sorted
  // once.
  bool check_ids_ = false;
  bool materialized_ = false;
  std::vector<uint64_t> all_;
  size_t all_pos_ = 0;
};

// Every listed node id, ascending.
std::vector<uint64_t> list_nodes(const GraphView& v);
// The length of list_nodes, from the layers' own counts: O(changes) with a
// sound snapshot, a walk otherwise (without a transaction, once per version
// through a ListingIndex). Under MVCC the view without the transaction is
// walked once per reader and the transaction's changes are counted as above.
uint64_t count_nodes(const GraphView& v);
// count_nodes of a view without a transaction, given its shared order
// (used by ListingIndex to cache it).
uint64_t count_nodes_layered(const GraphView& without_tx, std::shared_ptr<const SharedOrder> order);

// The visible node with key `key`: of the visible nodes holding it in any
// layer (transaction, shared delta, snapshot), the lowest id, which is the
// one the snapshot's key index names after a checkpoint. A key stays found
// while any visible node holds it. The empty key is no key.
std::optional<uint64_t> get_node_by_key(const GraphView& v, std::string_view key);
// The node id of the first snapshot key-index entry with text `key` that
// `accept` (when given) takes, read with checked positions. The entries of
// one key lie in ascending node order.
std::optional<uint64_t> snapshot_node_by_key(const SnapshotReader& snapshot, std::string_view key,
                                             const std::function<bool(uint64_t)>& accept = nullptr);

// Listed nodes whose key starts with `prefix` (bytewise), ascending; a node
// without key never matches.
std::vector<uint64_t> list_nodes_with_prefix(const GraphView& v, std::string_view prefix);
uint64_t count_nodes_with_prefix(const GraphView& v, std::string_view prefix);

}  // namespace morvid
