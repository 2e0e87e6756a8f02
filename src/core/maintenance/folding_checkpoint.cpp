#include "core/maintenance/folding_checkpoint.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/db/log_gate.h"
#include "core/delta/merge.h"
#include "core/maintenance/checkpoint.h"
#include "core/tx/touched_ids.h"

namespace morvid {
namespace {

// Whether a delta changes the graph (names aside).
bool changes_graph(const SharedDelta& d) {
  return d.created_count() != 0 || d.deleted_count() != 0 || d.modified_count() != 0 || d.added_edge_count != 0 ||
         d.deleted_edge_count != 0 || d.any_edge_props();
}

bool shared_delta_changes_graph(DbState& db) {
  std::shared_lock delta(db.graph.delta_mutex);
  return changes_graph(db.graph.delta());
}

// The changes as a commit would have merged them into an empty shared delta
// over the live snapshot: settled against it, sealed into runs.
std::unique_ptr<SharedDelta> settled_over_snapshot(DbState& db, TxDelta&& changes) {
  auto settled = std::make_unique<SharedDelta>();
  std::shared_lock snapshot(db.graph.snapshot_mutex);
  const SnapshotReader* snap = db.graph.snapshot.get();
  merge_tx_delta(*settled, std::move(changes),
                 [snap](uint64_t s, uint32_t t, uint64_t d) { return snapshot_has_edge(snap, s, t, d); });
  return settled;
}

// Frees the settled changes however the checkpoint ends (free_folded_delta).
struct FreeOnExit {
  std::unique_ptr<SharedDelta> delta;
  ~FreeOnExit() { free_folded_delta(std::move(delta)); }
};

}  // namespace

Status checkpoint_with_changes(DbState& db, BulkChanges&& changes) {
  BulkChanges taken = std::move(changes);
  const std::optional<CompressionOptions>& compression = db.options.checkpoint_compression;
  // Both checkpoints in one hold of the gate: no commit lands between them.
  ExclusivePass pass(db.log_gate);
  MORVID_TRY(pass.enter());
  if (shared_delta_changes_graph(db)) MORVID_TRY(checkpoint_with_compression(db, compression));

  std::lock_guard run(db.checkpoints.checkpoint_run_mutex);
  MORVID_TRY(refuse_maintenance(db));
  WalMark mark;
  {
    std::lock_guard pager(db.file.pager_mutex);
    std::lock_guard log(db.file.log_mutex);
    if (shared_delta_changes_graph(db)) return fail(DbError::Kind::TransactionInProgress);
    mark = db.file.wal.mark();
  }
  // The commit's check, against the graph the changes go over: a commit that
  // lands after it makes the switch below refuse.
  MORVID_TRY(check_touched_ids(db, taken.txid, taken.touched));
  const FreeOnExit settled{settled_over_snapshot(db, std::move(taken.delta))};
  NewSnapshot s = MORVID_TRY(write_new_snapshot(db, compression, settled.delta.get()));

  std::lock_guard pager(db.file.pager_mutex);
  std::lock_guard log(db.file.log_mutex);
  std::unique_lock header(db.file.header_mutex);
  // A commit logged meanwhile is in the shared delta, which was not collected.
  if (!log_unchanged_since(db.file.wal, mark)) return fail(DbError::Kind::TransactionInProgress);
  const DbHeader saved = db.file.header;
  const std::optional<ReplicaPosition> saved_position = db.file.replica_position;
  // The position a replica's changes name is the data's from the switch on.
  if (taken.replica_position) db.file.replica_position = taken.replica_position;
  const CommitDone folded{taken.txid, true, std::nullopt};
  Status switched = switch_to_new_snapshot_locked(db, std::move(s), OpenTransactions::Refuse, &folded);
  if (!switched) db.file.replica_position = saved_position;
  if (!switched && db.file.writes_refused.load()) {
    // The file may hold the new header: a reopen must not find changes this
    // call reports as not made.
    (void)publish_staged_header(header_target(db.file), saved, nullptr, HeaderSync::WriteAndFlush);
  }
  return switched;
}

}  // namespace morvid
