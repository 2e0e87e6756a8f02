// The state of one open transaction: one per thread and database, found
// through the database's thread map.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/delta/delta_state.h"
#include "core/edge_key.h"
#include "core/vectors/pending_vectors.h"
#include "util/binary.h"

namespace morvid {

struct TxState {
  // Guards the fields below. Only the owning thread changes them (and the
  // thread-exit rollback, which runs on that thread), so the owner may read
  // `record_buffer` without it while appending its tail to the log.
  std::mutex mutex;
  // Framed records: in a bulk transaction every record, not yet logged; in a
  // normal write transaction a copy of each record already logged (for the
  // replication log). Never Begin, Commit or Rollback.
  Bytes record_buffer;
  // The transaction's changes, except the edges of its latest single
  // add_edge calls, which wait in `noted_edges` to be noted together (one
  // grouped pass instead of a scattered set insertion each). Whoever reads
  // or changes `delta` otherwise takes it through settled_delta().
  DeltaState delta;
  std::vector<EdgeKey> noted_edges;
  // The node-vector writes, applied to the stores at commit.
  PendingVectors vectors;
  uint64_t txid = 0;
  uint64_t start_ts = 0;  // MVCC start timestamp; 0 without MVCC
  bool read_only = false;
  bool bulk = false;

  // `delta` with the waiting edges noted in it, in the order the writes were
  // made (they follow every change made before them and precede every later
  // one). Caller holds `mutex`.
  DeltaState& settled_delta() {
    if (!noted_edges.empty()) {
      delta.note_edges_added(noted_edges);
      noted_edges.clear();
    }
    return delta;
  }
};

using TxHandle = std::shared_ptr<TxState>;

}  // namespace morvid
