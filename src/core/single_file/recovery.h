// Log recovery at open: read the log region, keep the transactions that
// reached their Commit record, and replay them into the shared delta, the
// name dictionaries and the counters. Recovery writes nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/delta/shared_delta.h"
#include "core/names.h"
#include "core/pager.h"
#include "core/snapshot/reader.h"
#include "core/vectors/pending_vectors.h"
#include "core/wal/buffer.h"
#include "core/wal/payload.h"
#include "core/wal/record.h"
#include "util/error.h"

namespace morvid {

// A log base txid above the txid of a durable record of the log.
struct BaseTxidAboveRecord {
  uint64_t position = 0;  // the log position of the first such record
  uint64_t txid = 0;      // and its txid
  // The lowest txid of the whole records below the synced head: the
  // highest base txid that keeps every one of them.
  uint64_t lowest_txid = 0;
};

// The records between tail and head, in log order. They borrow `region`.
struct ScannedLog {
  // The log from the tail to the header's head, as the file (and any
  // repaired pages) hold it: what the log holds, not the whole log region.
  Bytes region;
  uint64_t start = 0;  // the log position of region[0]: the tail
  // Offsets in `region` (add `start` for a log position).
  std::vector<WalFrameView> records;
  // Just past the last readable record, as a log position: where the log
  // really ends, and where the next record must go. Below the header's head
  // when the scan was cut.
  uint64_t end = 0;
  // The scan was cut below the synced head, where the log had been on
  // stable storage before the header naming it was written: no torn write
  // explains that, so it is corruption (a cut above it is a torn last write).
  bool damaged = false;
  // When damaged: the type code of the whole, checksummed record the scan
  // stopped at, when that type is unknown (a newer writer's record).
  std::optional<uint8_t> unknown_type;
  // When damaged: the scan stopped at a whole, checksummed record whose txid
  // is below the log's base txid. Below the synced head that record was
  // durable before the header naming the log was written, so it is no remains
  // of an older log generation: the header's base txid is what is wrong.
  std::optional<BaseTxidAboveRecord> base_above_record;
};

// Fails with InvalidWal "WAL head cannot be behind tail in linear mode" or
// "WAL head exceeds WAL size"; reads the log through the log's page cache
// (so a read-only open's in-memory repair is seen). The scan stops at a
// record that does not parse and at a record of an older log generation
// (txid below the log's base txid); where it stops decides `damaged`.
Result<ScannedLog> scan_wal_for_recovery(WalBuffer& wal, Pager& pager);

// How far past `from` records of the current log generation (txid at least
// `min_txid`) reach in the log [from, to): 0 when none lies there. Such
// records are the remains of writes whose header never reached the disk.
// The log is read a bounded window at a time, and a record longer than the
// window is checksummed piece by piece, so nothing is allocated in
// proportion to the range. Once the records checked cost more than a bounded
// multiple of the range (only a crafted log gets there), every well-formed
// record header of the current generation counts as a record, unchecked:
// the answer can only grow, and the pass stays linear.
Result<uint64_t> log_remains_length(WalBuffer& wal, Pager& pager, uint64_t from, uint64_t to, uint64_t min_txid);

// The record at log position `stop`, where a scan guarded by the log's base
// txid stopped, when it lies below the synced head, is whole and has a txid
// below the base txid; with the lowest txid of the whole records from there
// to the synced head. `log` holds the log from position `log_start` on.
std::optional<BaseTxidAboveRecord> record_below_base_txid(const WalBuffer& wal, ByteSpan log, uint64_t log_start,
                                                          uint64_t stop);

// "log base txid {} is above the txid {} of the durable log record at log
// position {}": the problem a strict open refuses (InvalidWal) and a salvage
// open warns of before it lowers the base txid.
std::string base_txid_above_record_problem(uint64_t base_txid, const BaseTxidAboveRecord& r);

// The open's refusal of a log damaged at `position`, below its synced head,
// naming the record's type when it is a whole record of an unknown type.
DbError damaged_log_error(uint64_t position, std::optional<uint8_t> unknown_type = std::nullopt);

struct CommittedTx {
  uint64_t txid = 0;
  std::vector<const WalFrameView*> records;  // without Begin and Commit, in log order
};

// Transactions in the order of their Commit records; uncommitted and
// rolled-back ones are dropped, as are records without a Begin.
std::vector<CommittedTx> group_committed_transactions(const std::vector<WalFrameView>& records);

struct ReplayTargets {
  SharedDelta& delta;
  NameDictionaries& names;
  std::atomic<uint64_t>& next_node_id;
  // The node-vector changes of the whole log, as one transaction's: the
  // nodes whose vectors go from every store, and the writes made after each
  // such node's last deletion.
  PendingVectors& vectors;
  const SnapshotReader* snapshot = nullptr;
  // Page 0's replica position, moved on by each replayed transaction that
  // logged one.
  std::optional<ReplicaPosition>* replica_position = nullptr;
};

// Applies the transactions in order, each as its commit did: its records
// through the write-op table (tx/write_ops.h) into a delta of its own, then
// the commit's merge into the shared delta, whose settled edge writes are
// sealed a batch of transactions at a time. A record whose payload does not
// decode is skipped. Raises the node counter past every created node and each name counter past
// every id it sees, in define records and in data records alike. Returns the
// number of transactions replayed; fails only for a record type the decoder
// does not know, which the scan never lets through.
Result<uint64_t> replay_committed_transactions(const std::vector<CommittedTx>& txs, ReplayTargets& targets);

}  // namespace morvid
