#include "core/tx/read_view.h"

#include <utility>

#include "core/db/db_state.h"
#include "core/mvcc/mvcc_manager.h"
#include "core/snapshot/reader.h"
#include "core/tx/tx_access.h"

namespace morvid {

ReadView::ReadView(DbState& db, ViewLength length) : ReadView(db, find_current_tx(db.txs), length) {}

ReadView::ReadView(DbState& db, TxHandle tx, ViewLength length) : tx_(std::move(tx)), graph_(&db.graph) {
  if (tx_) tx_lock_ = std::unique_lock(tx_->mutex);
  if (db.mvcc) {
    if (tx_) {
      mvcc_.reader = MvccReader{tx_->txid, tx_->start_ts};
      mvcc_.records = tx_->txid != 0;
      if (mvcc_.records) recorder_ = db.mvcc.get();
    } else {
      mvcc_.reader = db.mvcc->reader_without_tx();
    }
  }
  // A query's view holds the delta lock only while the layers are taken,
  // and then the shared delta as it stood, which no writer changes, and the
  // snapshot under its lock. A point read's view holds the delta lock
  // throughout, which alone keeps the snapshot in place (GraphState).
  std::shared_lock delta(db.graph.delta_mutex);
  if (length == ViewLength::Query) {
    shared_ = db.graph.hold_delta();
    snapshot_lock_ = std::shared_lock(db.graph.snapshot_mutex);
  }
  view_.snapshot = db.graph.snapshot.get();
  view_.shared = &db.graph.delta();
  view_.tx = tx_ ? &tx_->settled_delta() : nullptr;
  view_.index = &db.reads->index;
  // Read under the locks their writers hold while changing the layers.
  view_.versions.snapshot = db.graph.versions.snapshot.load(std::memory_order_acquire);
  view_.versions.shared = db.graph.versions.shared.load(std::memory_order_acquire);
  view_.node_id_bound = db.next_node_id.load(std::memory_order_relaxed);
  if (db.mvcc) {
    // Taken before the delta lock goes: a commit records its versions and
    // changes the delta under the delta lock (write), so the chains and the
    // delta held belong to the same moment.
    versions_lock_ = db.mvcc->lock_versions();
    mvcc_.versions = &std::as_const(*db.mvcc).versions();
    if (view_.snapshot) mvcc_.snapshot_generation = view_.snapshot->generation();
    view_.mvcc = &mvcc_;
  }
  if (length == ViewLength::Point) delta_lock_ = std::move(delta);
}

ReadView::~ReadView() {
  if (versions_lock_.owns_lock()) versions_lock_.unlock();
  if (snapshot_lock_.owns_lock()) snapshot_lock_.unlock();
  if (delta_lock_.owns_lock()) delta_lock_.unlock();
  if (shared_) graph_->release_delta(shared_);
  if (recorder_ != nullptr && !mvcc_.reads.empty()) recorder_->record_reads(mvcc_.reader.txid, mvcc_.reads);
}

}  // namespace morvid
