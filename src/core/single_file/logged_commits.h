// What the log of an open database holds of committed transactions, as the
// replication runtime asks for it at open: which transactions a database
// holds, and the records of those its replication log has not seen yet.
// Read under the commit, pager and log mutexes, so no commit is half in it.
#pragma once

#include <cstdint>
#include <vector>

#include "util/binary.h"

namespace morvid {

// The transactions whose Commit record the active log holds, in commit
// order, and the log's base txid: every transaction below it ended before
// the checkpoint that started this log, so the snapshot holds what it wrote.
struct LogCommits {
  uint64_t base_txid = 0;
  std::vector<uint64_t> txids;
};

// One committed transaction of the log: its framed records as the log holds
// them, without Begin and Commit.
struct LoggedCommit {
  uint64_t txid = 0;
  Bytes records;
};

}  // namespace morvid
