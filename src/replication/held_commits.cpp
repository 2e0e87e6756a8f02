#include "replication/held_commits.h"

#include <mutex>

#include "core/db/db_state.h"
#include "core/single_file/recovery.h"

namespace morvid {

Result<HeldCommits> held_commits(SingleFileDB& db) {
  DbState& state = db.state();
  std::lock_guard commit(state.file.commit_mutex);
  std::lock_guard pager(state.file.pager_mutex);
  std::lock_guard log(state.file.log_mutex);
  const ScannedLog scanned = MORVID_TRY(scan_wal_for_recovery(state.file.wal, state.file.pager));
  HeldCommits out;
  out.base_txid = state.file.wal.base_txid;
  for (const CommittedTx& tx : group_committed_transactions(scanned.records)) out.in_log.insert(tx.txid);
  return out;
}

}  // namespace morvid
