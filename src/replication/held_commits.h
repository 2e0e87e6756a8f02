// Which transactions a database's committed state holds, asked of a
// database object just opened (a replica settling its pending batch, the
// source a bootstrap copies): the ones a checkpoint put into its snapshot
// (txid below the log's base: a checkpoint runs only while no other
// transaction is open, so every transaction below it had ended) and the ones
// whose Commit record its log holds.
//
// A bulk transaction that began before a checkpoint and committed after it
// lowers the log's base to its own txid; transactions between that txid and
// the old base then count as not held although the snapshot holds them.
// Erring towards "not held" is safe for a replica's pending batch; where a
// position on the log is wanted, held_frames.h takes the last held frame,
// which such a gap before the bulk transaction's own commit does not move.
//
// The other way, a transaction that a checkpoint carried over (open at the
// switch, so below the base) commits after it: the snapshot does not hold
// it. A frame is therefore judged by its position where page 0 records the
// one the last checkpoint reached (a primary's snapshot position), and by
// its txid only in files that predate it.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>

#include "core/single_file/db.h"
#include "replication/log_position.h"
#include "util/error.h"

namespace morvid {

struct HeldCommits {
  uint64_t base_txid = 0;
  std::unordered_set<uint64_t> in_log;
  std::optional<LogPosition> snapshot_through;

  bool holds(uint64_t txid) const { return txid < base_txid || in_log.contains(txid); }
  // The commit of the frame at `at` (of the log's history), of txid `txid`.
  bool holds_frame(LogPosition at, uint64_t txid) const {
    if (in_log.contains(txid)) return true;
    return snapshot_through ? at <= *snapshot_through : txid < base_txid;
  }
};

Result<HeldCommits> held_commits(SingleFileDB& db);

}  // namespace morvid
