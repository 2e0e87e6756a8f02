// How the transactional operations reach multi-version concurrency control:
// the write keys of a write, the reader context and read set of a read, and
// the layered read that consults the version chains before the shared delta
// and the snapshot. Internal to the core; everything here is a no-op on a
// database without MVCC.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <type_traits>
#include <vector>

#include "core/db/db_state.h"
#include "core/db/tx_state.h"
#include "core/mvcc/conflict_key.h"
#include "core/mvcc/mvcc_manager.h"

namespace morvid {

// Records the keys `make_keys()` returns in the write set of `tx`, unless the
// database runs without MVCC or the transaction is bulk. Call it after the
// delta change, without the transaction's mutex.
template <typename MakeKeys>
void record_write_keys(DbState& db, TxState& tx, MakeKeys&& make_keys) {
  if (!db.mvcc) return;
  uint64_t txid;
  {
    std::lock_guard lock(tx.mutex);
    if (tx.bulk) return;
    txid = tx.txid;
  }
  const std::vector<ConflictKey> keys = make_keys();
  db.mvcc->record_writes(txid, keys);
}

// The five keys of one edge write.
inline void append_edge_write_keys(std::vector<ConflictKey>& out, uint64_t src, uint32_t etype, uint64_t dst) {
  out.push_back(ConflictKey::edge(src, etype, dst));
  out.push_back(ConflictKey::neighbors_out(src, std::nullopt));
  out.push_back(ConflictKey::neighbors_in(dst, std::nullopt));
  out.push_back(ConflictKey::neighbors_out(src, etype));
  out.push_back(ConflictKey::neighbors_in(dst, etype));
}

// Who reads under MVCC. Without MVCC `mvcc` is null and nothing else counts.
struct MvccRead {
  const MvccManager* mvcc = nullptr;
  MvccManager* recorder = nullptr;  // set when the read joins a read set
  MvccReader reader;                 // {txid, start_ts}, or {0, read clock}

  void record(std::span<const ConflictKey> keys) const {
    if (recorder != nullptr && !keys.empty()) recorder->record_reads(reader.txid, keys);
  }
  void record(const ConflictKey& key) const { record(std::span<const ConflictKey>(&key, 1)); }
};

// The reader context of the calling thread: its transaction's {txid,
// start_ts} (read by the caller under the transaction's mutex), or the read
// clock for a read without a transaction. Takes the TxManager lock briefly.
inline MvccRead mvcc_read(const DbState& db, bool in_tx, uint64_t txid, uint64_t start_ts) {
  MvccRead r;
  if (!db.mvcc) return r;
  r.mvcc = db.mvcc.get();
  if (in_tx) {
    r.reader = MvccReader{txid, start_ts};
    if (txid != 0) r.recorder = db.mvcc.get();
  } else {
    r.reader = db.mvcc->reader_without_tx();
  }
  return r;
}

// A read through the committed layers: `read_chains(store, reader)` under the
// version-store lock (skipped without MVCC; its result is then
// value-initialised), then `read_below(chains, shared_delta)` under the
// snapshot lock (read), over the shared delta as it stood when its pointer
// was taken under the delta lock (read). The version store is released
// before the delta lock is requested: a commit holds the delta (write) while
// it records versions. When versions were recorded in between, the read
// starts over, so the chains and the delta it combines belong to the same
// moment.
template <typename ReadChains, typename ReadBelow>
auto read_committed(const DbState& db, const MvccRead& m, ReadChains&& read_chains, ReadBelow&& read_below) {
  using Chains = std::invoke_result_t<ReadChains&, const VersionChainStore&, const MvccReader&>;
  for (;;) {
    Chains chains{};
    uint64_t epoch = 0;
    if (m.mvcc != nullptr) {
      auto hold = m.mvcc->lock_versions();
      const VersionChainStore& store = m.mvcc->versions();
      epoch = store.change_epoch();
      chains = read_chains(store, m.reader);
    }
    std::shared_lock delta(db.graph.delta_mutex);
    std::shared_ptr<const SharedDelta> shared = db.graph.hold_delta();
    std::shared_lock snapshot(db.graph.snapshot_mutex);
    if (m.mvcc != nullptr && m.mvcc->versions().change_epoch() != epoch) continue;
    delta.unlock();
    auto result = read_below(static_cast<const Chains&>(chains), *shared);
    snapshot.unlock();
    db.graph.release_delta(shared);
    return result;
  }
}

}  // namespace morvid
