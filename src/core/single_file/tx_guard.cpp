#include "core/single_file/tx_guard.h"

#include <mutex>

#include "core/single_file/db.h"

namespace morvid {

TxGuard::~TxGuard() {
  if (!active_) return;
  active_ = false;
  TxHandle tx = db_.current_tx();
  if (!tx) return;
  uint64_t txid;
  {
    std::lock_guard lock(tx->mutex);
    txid = tx->txid;
  }
  // The thread may have ended the guarded transaction and begun another.
  if (txid == txid_) (void)db_.rollback_tx();
}

Status TxGuard::commit() {
  active_ = false;
  MORVID_TRY(db_.commit_tx());
  return {};
}

Status TxGuard::rollback() {
  active_ = false;
  return db_.rollback_tx();
}

}  // namespace morvid
