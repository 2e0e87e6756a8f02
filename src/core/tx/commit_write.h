// How a committed group reaches the file: a transaction's commit, and the
// small group of its own (Begin, define record, Commit) that logs a new
// name. Both take one path, so that a name whose id was handed out is
// exactly as durable as a commit acknowledged at that moment: written to the
// file (sync normal), forced to stable storage (sync full), or cached with
// page 0's copy in memory pointing past it (sync off), and in every mode
// named by the page 0 that the next write of the log publishes.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/db/commit_token.h"
#include "core/db/db_state.h"
#include "core/header.h"
#include "core/wal/buffer.h"
#include "util/binary.h"
#include "util/error.h"

namespace morvid {

// Whether commits share one group write (sync normal, group commit enabled
// and allowed by the hooks) instead of each writing the log itself.
bool uses_group_commit(const DbState& db);

// Whether a committed group writes the log itself before the commit-logged
// hook sees it: in sync normal and full, unless commits share group writes.
bool writes_own_log(const DbState& db);

// A group whose frames, Commit record last, are in the cached log pages.
struct LoggedGroup {
  uint64_t txid = 0;
  WalMark mark;      // where its frames start
  DbHeader saved;    // page 0 before it
  DbHeader next;     // page 0 after it (the log positions are added here)
};

// Under group commit, whether the group may wait for a leader's write
// (a commit) or must be written before the call returns (a new name).
enum class GroupWait : uint8_t { MayWait, Never };

// What became of a logged group.
struct CommitWritten {
  // Under group commit: the group's number, and the outcome of the group
  // write when it was made at once (under the caller's locks); none when the
  // group waits for a leader's write (group_commit, with `seq`).
  uint64_t seq = 0;
  std::optional<Status> written_at_once;
  // What the commit-logged hook handed back, or how it failed. A failure
  // leaves the group committed (it may already be durable): writes are
  // refused until the database is reopened.
  std::optional<CommitToken> token;
  std::optional<DbError> hook_failure;
};

// Makes the logged group a commit of the database's sync mode, then hands
// its records to the commit-logged hook. A failure before the group counts
// as committed (a refusal of commit_flushing, or the database's own write
// of the log) takes its frames back out of the cache, and after a failed
// write also out of the file, writes page 0 as it was, and refuses writes:
// the group is then as if never logged. Caller: pager, log and header
// (`header`, write), the group's frames cached since `g.mark`.
Result<CommitWritten> write_as_commit(DbState& db, const LoggedGroup& g, Bytes records,
                                      std::unique_lock<std::shared_mutex>& header, GroupWait wait);

}  // namespace morvid
