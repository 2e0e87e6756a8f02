// Group commit bookkeeping: in sync mode normal, commits hand the write of the
// log pages to one leader, which writes every cached log page and then the
// header page (pages first, so the header never points past what is written), so one write covers every commit numbered before it began.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/error.h"

namespace morvid {

// Behind the database's group-commit mutex (with its condition variable).
struct GroupCommitState {
  std::optional<std::string> last_error;  // message of the last failed group write
  uint64_t commit_seq = 0;   // last sequence number handed to a commit
  uint64_t flushed_seq = 0;  // commits up to here are covered by a finished write
  uint64_t failed_seq = 0;   // commits up to here belong to a failed write; 0 after a success
  bool flush_in_progress = false;
};

// Runs the group write for the commit numbered `seq` (as leader or follower)
// and returns when a write covering it has finished. Called with no database
// lock held.
struct DbState;
Status group_commit(DbState& db, uint64_t seq);

}  // namespace morvid
