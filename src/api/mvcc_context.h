// The reader context of a graph query under MVCC, carried by GraphView::mvcc:
// the version store (whoever builds the view holds its lock, taken after the
// delta and snapshot locks, for as long as the view is used), the reader's
// {txid, stamp}, and the read keys the query gathers for its transaction's
// read set. The keys are recorded by the builder after it has released every
// lock; a query only notes them.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "core/edge_key.h"
#include "core/mvcc/conflict_key.h"
#include "core/mvcc/reader_gates.h"
#include "core/mvcc/version_chain.h"

namespace morvid {

struct MvccReadContext {
  const VersionChainStore* versions = nullptr;
  MvccReader reader;
  // Inside a transaction: reads join its read set.
  bool records = false;
  mutable std::vector<ConflictKey> reads;

  void note(ConflictKey key) const {
    if (records) reads.push_back(std::move(key));
  }
  ChainVerdict node(uint64_t n) const { return node_gate(*versions, n, reader); }
  ChainVerdict edge(uint64_t s, uint32_t t, uint64_t d) const { return edge_gate(*versions, EdgeKey{s, t, d}, reader); }
};

}  // namespace morvid
