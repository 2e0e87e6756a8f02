// Rolls back, when it goes out of scope, a transaction its owner neither
// committed nor rolled back (import, replica catch-up).
#pragma once

#include <cstdint>

#include "util/error.h"

namespace morvid {

class SingleFileDB;

class TxGuard {
 public:
  // Made right after a successful begin_tx with the txid it returned.
  TxGuard(SingleFileDB& db, uint64_t txid) : db_(db), txid_(txid) {}
  ~TxGuard();
  TxGuard(const TxGuard&) = delete;
  TxGuard& operator=(const TxGuard&) = delete;

  Status commit();  // a commit token, if any, is dropped
  Status rollback();

 private:
  SingleFileDB& db_;
  uint64_t txid_;
  bool active_ = true;
};

}  // namespace morvid
