#include "core/tx/log_room.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "core/db/log_gate.h"
#include "core/tx/tx_access.h"
#include "core/wal/record.h"

namespace morvid {
namespace {

// The bytes a checkpoint carrying the open write transactions writes at the
// start of the emptied log: a Begin record and the logged records of each.
uint64_t carried_bytes(DbState& db) {
  std::vector<TxHandle> open;
  {
    std::lock_guard map(db.txs.tx_map_mutex);
    open.reserve(db.txs.transactions.size());
    for (const auto& [thread, tx] : db.txs.transactions) open.push_back(tx);
  }
  uint64_t bytes = 0;
  for (const TxHandle& tx : open) {
    std::lock_guard lock(tx->mutex);
    if (!tx->read_only && !tx->bulk) bytes += frame_size(0) + tx->logged_bytes;
  }
  return bytes;
}

}  // namespace

Result<bool> make_log_room(DbState& db, uint64_t need) {
  if (!db.options.auto_checkpoint || db.checkpoints.checkpoint_for_room == nullptr) return false;
  if (db.log_gate.held_here()) return false;
  // Until there is room: another thread's checkpoint may have made it (this
  // one then waited for it to end), yet the others' writes may have filled
  // the log again before this thread got on; it then runs one itself.
  for (;;) {
    uint64_t capacity;
    bool redirected;
    {
      std::lock_guard log(db.file.log_mutex);
      if (db.file.wal.room() >= need) return true;
      redirected = db.file.wal.secondary_active;
      capacity = db.file.wal.primary_end;
    }
    // A background checkpoint under way empties the log itself; with none
    // holding the gate, a failed one left the log redirected.
    if (redirected) {
      if (!db.log_gate.exclusive_claimed()) return false;
      if (const GateStatus s = db.log_gate.wait_exclusive_over(); s != GateStatus::Ok) return fail(gate_error(s));
      continue;
    }
    const uint64_t carried = carried_bytes(db);
    if (carried > capacity || need > capacity - carried) return false;
    if (auto st = db.checkpoints.checkpoint_for_room(db); !st) {
      if (ended_at_gate(st.error())) return fail(st.error());
      std::fprintf(stderr, "Warning: Auto-checkpoint failed: %s\n", st.error().message().c_str());
      return false;
    }
  }
}

Status advise_on_full_log(const DbState& db, Status st, FullLogAt where) {
  if (st || st.error().kind() != DbError::Kind::WalBufferFull) return st;
  return fail(full_log_error(where, db.options.auto_checkpoint));
}

namespace {

Status append_to_log(DbState& db, ByteSpan frame) {
  std::lock_guard pager(db.file.pager_mutex);
  std::lock_guard log(db.file.log_mutex);
  return db.file.wal.append_frames(frame, db.file.pager);
}

}  // namespace

Status log_tx_frame(DbState& db, TxState& tx, Bytes& out, size_t start, SharedPass& pass) {
  // The buffer is read without the transaction's mutex: only the owning
  // thread changes it, and it is the one running here.
  Status st = append_to_log(db, ByteSpan(out).subspan(start));
  while (!st && st.error().kind() == DbError::Kind::WalBufferFull) {
    // While the checkpoint runs the frame is out of the buffer, whose copy
    // of the records the checkpoint writes again as logged, and this thread
    // out of the gate, which the checkpoint holds alone.
    Bytes frame(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
    {
      std::lock_guard lock(tx.mutex);
      out.resize(start);
    }
    pass.leave();
    const Result<bool> room = make_log_room(db, frame.size());
    if (!room) {
      st = fail(room.error());
      break;
    }
    if (!*room) break;
    if (Status back = pass.enter(); !back) {
      st = std::move(back);
      break;
    }
    {
      std::lock_guard lock(tx.mutex);
      out.insert(out.end(), frame.begin(), frame.end());
    }
    st = append_to_log(db, ByteSpan(out).subspan(start));
  }
  st = advise_on_full_log(db, std::move(st));
  std::lock_guard lock(tx.mutex);
  if (st) tx.logged_bytes += out.size() - start;
  if (!st || &out == &tx.frame_scratch) {
    out.resize(start);
    // A large batch record leaves no large buffer behind.
    if (&out == &tx.frame_scratch && out.capacity() > kMaxKeptFrameScratch) Bytes().swap(out);
  }
  return st;
}

}  // namespace morvid
