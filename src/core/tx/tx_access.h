// How the transactional operations find the calling thread's transaction and
// log their records. Internal to the core.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include "core/db/db_state.h"
#include "core/db/header_publisher.h"
#include "core/db/log_gate.h"
#include "core/db/tx_state.h"
#include "core/view/graph_view.h"
#include "core/wal/record.h"
#include "util/error.h"

namespace morvid {

// The scratch buffer of a transaction that keeps no copy of its records is
// freed after a record larger than this.
inline constexpr size_t kMaxKeptFrameScratch = 64 * 1024;

// The committed layers (the shared delta over the snapshot) as a view, for
// tests of what is committed; the caller holds the delta lock (read).
inline GraphView committed_view(const DbState& db) {
  GraphView committed;
  committed.snapshot = db.graph.snapshot.get();
  committed.shared = &db.graph.delta();
  return committed;
}

// The calling thread's transaction, or null.
TxHandle find_current_tx(TxRegistry& txs);

// Takes the calling thread's transaction out of the thread map (commit).
TxHandle take_current_tx(TxRegistry& txs);

// Cancels the thread-exit hooks registered for this database (close).
void cancel_exit_hooks(TxRegistry& txs);

// The calling thread's write transaction: NoTransaction without one, ReadOnly
// in a read-only one, and the refusal after a failed commit write.
Result<TxHandle> current_write_tx(DbState& db);

// The error of every write after a log write failed past a Commit record.
DbError writes_refused_error();

// Copies the frame at `start` of `out` (the transaction's record buffer or
// its scratch buffer) into the cached log pages, inside the log's gate
// (`pass`, entered before the frame was made: a checkpoint carrying the
// transaction over copies its record buffer). A log without room for it
// gets room from a checkpoint where one can give it (log_room.h), the pass
// stepping out meanwhile, and the copy is tried again. On failure the frame
// is taken back out of `out`; from the scratch buffer it goes either way.
Status log_tx_frame(DbState& db, TxState& tx, Bytes& out, size_t start, SharedPass& pass);

// Appends records of `tx` that `frame(Bytes& out)` frames at the end of
// `out` (returning a Status; on failure it leaves `out` as it found it): at
// the end of the record buffer when the transaction keeps its records
// (always in a bulk transaction, which logs them at commit), else in its
// scratch buffer; then (outside bulk transactions) copies them into the
// cached log pages, all inside the log's gate. A failed append leaves the
// buffer and the log unchanged.
template <typename Frame>
Status log_tx_records(DbState& db, TxState& tx, Frame&& frame) {
  // Fixed before the transaction was registered: read without its mutex.
  if (tx.bulk) {
    std::lock_guard lock(tx.mutex);
    return frame(tx.record_buffer);
  }
  SharedPass pass(db.log_gate);
  MORVID_TRY(pass.enter());
  size_t start;
  Bytes* out;
  {
    std::lock_guard lock(tx.mutex);
    out = tx.keeps_records ? &tx.record_buffer : &tx.frame_scratch;
    start = out->size();
    MORVID_TRY(frame(*out));
  }
  return log_tx_frame(db, tx, *out, start, pass);
}

// One record of `tx` whose payload `encode_payload(Bytes&)` appends.
template <typename EncodePayload>
Status append_tx_record(DbState& db, TxState& tx, WalRecordType type, EncodePayload&& encode_payload) {
  return log_tx_records(db, tx, [&](Bytes& out) {
    const size_t start = begin_wal_frame(out, type, tx.txid);
    encode_payload(out);
    return finish_wal_frame(out, start);
  });
}

// Refuses a caller-chosen node id beyond what the storage format can hold
// (kMaxNodeId; so also every id of 2^63 or more), before anything is logged.
Status check_chosen_node_id(uint64_t id);

// Draws ids for new nodes: InvalidQuery "node id space exhausted" past kMaxNodeId.
Result<uint64_t> draw_node_id(DbState& db);

}  // namespace morvid
