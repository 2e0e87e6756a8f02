// The blocking checkpoint: folds the shared delta and the current snapshot
// into a new snapshot, names it in the header together with an emptied log,
// and puts it in use. Its steps are shared with the two-phase checkpoint
// (background_checkpoint.h), optimize and vacuum.
//
// The live snapshot is never written over: the new one goes right after the
// log region when it ends before the live one starts, else past the live
// one's end, and never across the reserved pages at 1 GiB. Its pages are on
// stable storage before the header names them, so a stop at any moment
// leaves a file that opens with either the old or the new snapshot. If a step
// after the header switch fails, writes are refused until the database is
// reopened.
//
// A checkpoint asked for by a caller refuses to run while any thread has a
// transaction. The automatic one at commit runs regardless, so that open
// transactions cannot keep the log from being emptied until it fills: the
// records of the open write transactions (a Begin record and what each logged
// so far, which it keeps a copy of) are written again at the start of the
// emptied log, right after the header names it, so that their commits still
// find them at replay. Either refuses, rather than empty the log, when
// anything was logged while it ran.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/compression.h"
#include "core/db/db_state.h"
#include "core/header.h"
#include "core/snapshot/read_back.h"
#include "core/vectors/snapshot_vector_stores.h"
#include "core/wal/buffer.h"
#include "util/error.h"

namespace morvid {

// Where a new snapshot of `pages` pages goes, given the header that names the
// live one (see above), and never below page `keep_below` (the end of the
// file while read-only handles may still read older snapshots there).
// Internal error when the run would pass 32-bit page numbers.
Result<uint64_t> plan_snapshot_start(const DbHeader& header, uint64_t pages, uint64_t keep_below = 0);

// A snapshot written to the file and parsed, not yet in use.
struct PreparedSnapshot {
  std::shared_ptr<SnapshotReader> reader;
};

// Maps the file and parses the snapshot of `pages` pages at page `start`,
// verifying its checksum in one pass (unless told not to: vacuum moves a
// snapshot that a salvage open took without it), or against `read_back`, the
// checksum of its bytes read back as they were written, when that covers
// them. Takes the pager mutex; the _locked form is for a caller holding it.
Result<PreparedSnapshot> prepare_snapshot(DbState& db, uint64_t start, uint64_t pages,
                                          const std::optional<ReadBackSum>& read_back = std::nullopt);
Result<PreparedSnapshot> prepare_snapshot_locked(Pager& pager, uint64_t start, uint64_t pages,
                                                 bool verify_checksum = true,
                                                 const std::optional<ReadBackSum>& read_back = std::nullopt);

// What a checkpoint does about the transactions open in other threads.
enum class OpenTransactions : uint8_t { Refuse, Carry };

// The refusals every checkpoint, optimize and vacuum make first: a read-only
// database, writes refused after a failed write, a transaction in any thread
// (read-only ones too) unless they are carried over; another thread's is
// named as such.
Status refuse_maintenance(DbState& db, OpenTransactions open = OpenTransactions::Refuse);

// The new snapshot of a checkpoint, on stable storage and parsed.
struct NewSnapshot {
  uint64_t start = 0;
  uint64_t pages = 0;
  uint64_t generation = 0;
  PreparedSnapshot prepared;
  SnapshotVectorStores stores;  // its vector stores, to install with it
};

// How a new snapshot stores a node-id map too sparse to be read in place:
// as the other sections (compressed or not), or compressed whatever they
// are (see SnapshotMeta::compress_sparse_id_map).
enum class SparseIdMap : uint8_t { AsSections, Compressed };

// Collects, serializes (with `compression`; none when absent), places, writes
// and flushes the new snapshot, then parses it back. Nothing the header names
// changes. `changes`: collected in place of the shared delta (collect.h).
Result<NewSnapshot> write_new_snapshot(DbState& db, const std::optional<CompressionOptions>& compression,
                                       const SharedDelta* changes = nullptr,
                                       SparseIdMap sparse_id_map = SparseIdMap::AsSections);

// Frees a delta folded into a new snapshot. A large one takes long to free
// (a heap block or more per record) and nothing reads it any more, so a
// thread of its own frees it while the checkpoint returns; where no thread
// can start, it is freed here.
void free_folded_delta(std::unique_ptr<SharedDelta> folded);

// Whether the log still ends where `mark` says (nothing was logged since).
// Inside the log's gate, held alone, nothing is; a checkpoint looks all the
// same before it empties the log, and refuses rather than lose a record.
bool log_unchanged_since(const WalBuffer& wal, const WalMark& mark);
// Whether the log holds records: committed ones, or those of a transaction
// not ended or taken back.
bool log_holds_records(const WalBuffer& wal);

// The switch, with the pager and log mutexes and the header lock (write)
// held: writes the cached log pages, then the header naming the new snapshot
// and an empty log, flushes, and installs the new snapshot with an emptied
// delta. A failed header write or flush restores the header copy (the file
// holds the old or the new header, both whole) and refuses further writes.
// Refusing open transactions, it refuses (TransactionInProgress, nothing
// changed) when one that logs records before its commit is open by now. Carrying them, it refuses the same way
// when their records would not fit the emptied log, and writes them
// there once the new header is on stable storage: until one of them commits,
// a stop loses only records that were never going to be applied.
// `folded_commit`: the new snapshot also holds a transaction's changes that
// never reached the shared delta; the hooks learn of it as of a commit, in
// the same hold of the delta lock that puts the snapshot in use.
Status switch_to_new_snapshot_locked(DbState& db, NewSnapshot&& snapshot,
                                     OpenTransactions open = OpenTransactions::Refuse,
                                     const CommitDone* folded_commit = nullptr);

// The blocking checkpoint with a chosen compression (optimize), and with the
// database's checkpoint_compression (checkpoint_single_file, auto_checkpoint.h).
// Every checkpoint runs with the log's gate held alone (core/db/log_gate.h),
// entered here unless the caller holds it: no commit is under way (one that
// has logged its Commit record but not merged would be in the log the
// checkpoint empties and missing from the delta it collects; one that has
// not logged it yet would be neither carried over nor collected), and no
// open transaction logs a record meanwhile.
Status checkpoint_with_compression(DbState& db, const std::optional<CompressionOptions>& compression,
                                   OpenTransactions open = OpenTransactions::Refuse,
                                   SparseIdMap sparse_id_map = SparseIdMap::AsSections);

}  // namespace morvid
