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
//
// A txid names one commit only along one history of the file: once an
// older copy of it is restored, txids are drawn again from the copy's
// counter. A frame's commit is the one the log holds under its txid only
// where their records match (their XXH64: a CRC-32 of log records, each of
// which ends with its own, is the same for all).
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "core/single_file/db.h"
#include "replication/log_position.h"
#include "util/binary.h"
#include "util/error.h"

namespace morvid {

// A frame of the log's history and what tells its commit: the txid and the
// XXH64 of the records it carries.
struct FrameCommit {
  LogPosition at;
  uint64_t txid = 0;
  uint64_t records_hash = 0;
};
// The FrameCommit of a frame at `at` whose payload is `payload`; none when
// it carries no commit payload.
std::optional<FrameCommit> frame_commit(LogPosition at, ByteSpan payload);

struct HeldCommits {
  uint64_t base_txid = 0;
  std::unordered_map<uint64_t, uint64_t> in_log;  // txid -> records XXH64
  std::optional<LogPosition> snapshot_through;

  bool holds(uint64_t txid) const { return txid < base_txid || in_log.contains(txid); }
  // Whether the log holds the commit of the frame.
  bool logs(const FrameCommit& f) const {
    auto it = in_log.find(f.txid);
    return it != in_log.end() && it->second == f.records_hash;
  }
  // The commit of the frame (of the log's history).
  bool holds_frame(const FrameCommit& f) const {
    if (logs(f)) return true;
    return snapshot_through ? f.at <= *snapshot_through : f.txid < base_txid;
  }
};

Result<HeldCommits> held_commits(SingleFileDB& db);

}  // namespace morvid
