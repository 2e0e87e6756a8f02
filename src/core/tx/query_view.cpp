/*
 * Builds the calling thread's query view by taking locks in a fixed order: transaction mutex,
 * delta, snapshot, then version store. It points the view's layers at them. The destructor
 * releases the three shared locks in reverse before adding the noted read keys to the read set.
 */
#include "core/tx/query_view.h"

#include <utility>

#include "core/tx/tx_access.h"
#include "mvcc/mvcc_manager.h"

namespace morvid {

QueryView::QueryView(DbState& db) : tx_(find_current_tx(db)) {
  if (tx_) tx_lock_ = std::unique_lock(tx_->mutex);
  if (db.mvcc) {
    if (tx_) {
      mvcc_.reader = MvccReader{tx_->txid, tx_->start_ts};
      // Transaction id 0 still reads at its start stamp but joins no read set.
      mvcc_.records = tx_->txid != 0;
      if (mvcc_.records) recorder_ = db.mvcc.get();
    } else {
      mvcc_.reader = db.mvcc->reader_without_tx();
    }
  }
  delta_ = std::shared_lock(db.delta_mutex);
  snapshot_ = std::shared_lock(db.snapshot_mutex);
  view_.snapshot = db.snapshot.get();
  view_.shared = &db.delta;
  view_.tx = tx_ ? &tx_->delta : nullptr;
  if (db.mvcc) {
    versions_ = db.mvcc->lock_versions();
    mvcc_.versions = &std::as_const(*db.mvcc).versions();
    view_.mvcc = &mvcc_;
  }
}

QueryView::~QueryView() {
  if (versions_.owns_lock()) versions_.unlock();
  snapshot_.unlock();
  delta_.unlock();
  // Still under the transaction mutex: tx_lock_, a member, is released only after this body.
  if (recorder_ != nullptr && !mvcc_.reads.empty()) recorder_->record_reads(mvcc_.reader.txid, mvcc_.reads);
}

}  // namespace morvid
