// Group commit bookkeeping: in sync mode normal, commits hand the write of the
// log pages to one leader, which writes every cached log page and then the
// header page, so one write covers every commit numbered before it began.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/wal/buffer.h"

namespace morvid {

// Behind the database's group-commit mutex (with its condition variable).
struct GroupCommitState {
  std::optional<std::string> last_error;  // message of the last failed group write
  uint64_t commit_seq = 0;   // last sequence number handed to a commit
  uint64_t flushed_seq = 0;  // commits up to here are covered by a finished write
  uint64_t failed_seq = 0;   // commits up to here belong to a failed write; 0 after a success
  bool flush_in_progress = false;
  // The log position before the first Commit record that no group write has
  // covered yet: a failed group write takes everything from here back out of
  // the cached pages, so no commit reported as failed can reach the file.
  std::optional<WalMark> unflushed_from;
};

}  // namespace morvid
