// What the log of an open database holds of committed transactions, as the
// replication runtime asks for it at open: which transactions a database
// holds, and the records of those its replication log has not seen yet.
// Read under the commit, pager and log mutexes, so no commit is half in it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/db/commit_token.h"

#include "util/binary.h"

namespace morvid {

// The transactions whose Commit record the active log holds, in commit
// order, and the log's base txid: every transaction below it ended before
// the checkpoint that started this log, so the snapshot holds what it wrote.
// With them, the primary position of page 0 (header.h): every frame of the
// replication log up to it names a commit the snapshot holds; 0:0 in a file
// never checkpointed, whose snapshot holds none.
// Each transaction comes with the XXH64 of its records (as LoggedCommit
// holds them): after an older copy of the file was restored, a txid can
// stand for two commits, and the records tell them apart.
struct LogCommits {
  uint64_t base_txid = 0;
  std::vector<uint64_t> txids;
  std::vector<uint64_t> records_hash;  // one per txid
  std::optional<CommitToken> snapshot_position;
};

// One committed transaction of the log: its framed records as the log holds
// them, without Begin and Commit.
struct LoggedCommit {
  uint64_t txid = 0;
  Bytes records;
};

}  // namespace morvid
