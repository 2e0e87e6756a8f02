#include "replication/held_commits.h"


namespace morvid {

Result<HeldCommits> held_commits(SingleFileDB& db) {
  const LogCommits logged = MORVID_TRY(db.commits_in_log());
  HeldCommits out;
  out.base_txid = logged.base_txid;
  out.in_log.insert(logged.txids.begin(), logged.txids.end());
  if (const auto& p = logged.snapshot_position) out.snapshot_through = LogPosition{p->epoch, p->log_index};
  return out;
}

}  // namespace morvid
