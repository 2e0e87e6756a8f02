// The advice a "WAL buffer full" error gives: what the caller can do from
// where the full log left it. A transaction still open must be rolled back;
// one the failure already ended, or never began, must not be (rollback()
// would fail with "No active transaction"), and a call that ran a
// transaction of its own is helped by smaller calls, not smaller
// transactions.
#pragma once

#include <cstdint>

#include "util/error.h"

namespace morvid {

enum class FullLogAt : uint8_t {
  Begin,           // the caller's begin, whose transaction is not begun
  Write,           // a write in the caller's transaction, which stays open
  Commit,          // the caller's commit, which ended the transaction
  OwnTransaction,  // a call that ran a transaction of its own and rolled it back
  Import,          // an import batch, rolled back; the batches before it are committed
  Name,            // a new name, not defined, asked for outside a transaction
  NameInTransaction,  // the same inside the caller's transaction, which stays open
};

// A WalBufferFull error advising for `where`; on a database without automatic
// checkpoints, committed records fill the log too and the advice says to
// call checkpoint().
DbError full_log_error(FullLogAt where, bool auto_checkpoint);

}  // namespace morvid
