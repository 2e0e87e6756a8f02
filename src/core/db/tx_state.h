// The state of one open transaction: one per thread and database, found
// through the database's thread map.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "core/db/node_id_changes.h"
#include "core/delta/tx_delta.h"
#include "core/vectors/pending_vectors.h"
#include "core/wal/payload.h"
#include "util/binary.h"

namespace morvid {

// An id a transaction touched without MVCC (looked up for a write, deleted,
// or gave a node), with what the committed graph held there at that look
// (`held`: a node) and the deletion count read before it (core/db/
// node_id_changes.h).
struct TouchedId {
  uint64_t node = 0;
  uint64_t since : 63 = 0;
  uint64_t held : 1 = 0;  // bool; a large load notes an id per node
};
// Most transactions touch a few ids: held without an allocation.
using TouchedList = absl::InlinedVector<TouchedId, 4>;

struct TxState {
  // Guards the fields below. Only the owning thread changes them (and the
  // thread-exit rollback, which runs on that thread), so the owner may read
  // `record_buffer` without it while appending its tail to the log.
  std::mutex mutex;
  // Framed records: in a bulk transaction every record, not yet logged; in a
  // normal write transaction a copy of each record already logged when
  // `keeps_records` (the hooks read them at commit: the replication log),
  // else nothing: its records are in the log alone, where a checkpoint that
  // carries it over finds them by its txid. Never Begin, Commit or Rollback.
  Bytes record_buffer;
  // Where a normal transaction that keeps no copy frames each record before
  // it is copied into the log (emptied after each).
  Bytes frame_scratch;
  // The node-vector writes, applied to the stores at commit.
  PendingVectors vectors;
  // Bytes of records this transaction has in the log (a normal write
  // transaction's; its Begin not counted): what a checkpoint carrying it
  // over writes again.
  uint64_t logged_bytes = 0;
  // Fixed before the transaction is registered, and published with it by
  // the map's lock: read without `mutex`.
  uint64_t txid = 0;
  uint64_t start_ts = 0;  // MVCC start timestamp; 0 without MVCC
  bool read_only = false;
  bool bulk = false;
  bool keeps_records = true;  // see record_buffer
  uint8_t window_slot = 0;     // a write transaction's slot in TxRegistry::open_by_window
  // Without MVCC: the ids this transaction touched, in the order it first
  // did, each when its own changes did not name the id yet (consecutive
  // repeats left out); the commit holds each to what it held then
  // (core/tx/touched_ids.h). Not those the log's own writes touch (replay).
  TouchedList touched;
  // Without MVCC: the ids it drew from the counter for nodes, which it
  // found free when it began; touched too, but looked at only when another
  // creation may have chosen one of them.
  IdRanges drawn;
  // Read when the transaction registered, under the map's lock: the deletion
  // count and the count of chosen-id creations begun (DbState), read without
  // `mutex`.
  uint64_t begin_deletions = 0;
  uint64_t begin_chosen_ids = 0;
  // The replica position this transaction logged last: the database's own
  // once it commits.
  std::optional<ReplicaPosition> replica_position;

  // The transaction's changes, every write made so far recorded in them.
  // Caller holds `mutex`.
  TxDelta& settled_delta() { return delta_; }
  // The settled changes, moved out for the commit; the transaction holds
  // none afterwards. Caller holds `mutex`.
  TxDelta take_settled_delta() { return std::exchange(settled_delta(), TxDelta{}); }

 private:
  // Reached only through the two functions above, so that whatever a write
  // may leave to be recorded later is recorded before anyone reads it.
  TxDelta delta_;
};

using TxHandle = std::shared_ptr<TxState>;

}  // namespace morvid
