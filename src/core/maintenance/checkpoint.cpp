#include "core/maintenance/checkpoint.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>

#include "core/db/log_gate.h"
#include "core/maintenance/auto_checkpoint.h"
#include "core/maintenance/collect.h"
#include "core/snapshot/format.h"
#include "core/snapshot/writer.h"
#include "core/tx/tx_access.h"
#include "core/vectors/snapshot_vector_stores.h"
#include "platform/blocking_region.h"
#include "platform/heap.h"
#include "platform/thread_id.h"
#include "util/arith.h"

namespace morvid {
namespace {

// The header of a completed checkpoint: the new snapshot and the counters
// (the emptied log's positions are added where it is published).
// `folds_nothing`: the snapshot holds the data the old one held.
DbHeader checkpoint_header(const DbState& db, const NewSnapshot& s, bool folds_nothing) {
  DbHeader h = db.file.header;
  h.total_pages = s.start + s.pages;
  h.snapshot_start_page = s.start;
  h.snapshot_page_count = s.pages;
  h.snapshot_generation = s.generation;
  const uint64_t next_node = db.next_node_id.load();
  h.max_node_id = next_node == 0 ? 0 : next_node - 1;
  h.next_txid = db.txs.next_tx_id.load();
  h.background_checkpoint = 0;
  // The snapshot holds every commit up to the switch, so the position of
  // the last of them names exactly its data (the epoch was bounded when it
  // was logged).
  if (const std::optional<ReplicaPosition>& p = db.file.replica_position) {
    h.replica_position_flags = kReplicaPositionStored | kReplicaPositionKept;
    h.replica_epoch = static_cast<uint32_t>(p->epoch);
    h.replica_log_index = p->log_index;
  }
  // Asked after log_emptying: no commit comes between it and the switch.
  // Without an answer the snapshot's position is unknown, unless the data
  // stayed as they were (the next primary open breaks the history of data
  // that moved where no log saw them).
  const std::optional<CommitToken> logged = db.hooks->logged_through();
  if (logged || !folds_nothing) {
    h.primary_epoch = logged ? logged->epoch : 0;
    h.primary_log_index = logged ? logged->log_index : 0;
  }
  return h;
}

// The open transactions and the first transaction id of the next log
// generation, read under one hold of the map's lock: a transaction draws its
// id and registers under that lock, so every one not listed here has an id at
// or past `next_txid`, and its records stay readable in the emptied log.
// Read with them: the oldest deletion count an open transaction (or one
// begun later) may ask about.
struct OpenAtSwitch {
  std::vector<TxHandle> open;
  uint64_t next_txid = 0;
  uint64_t oldest_deletions = 0;
};

OpenAtSwitch open_at_switch(DbState& db) {
  OpenAtSwitch out;
  std::lock_guard map(db.txs.tx_map_mutex);
  out.open.reserve(db.txs.transactions.size());
  out.oldest_deletions = db.graph.id_changes.now();
  for (const auto& [thread, tx] : db.txs.transactions) {
    out.open.push_back(tx);
    out.oldest_deletions = std::min(out.oldest_deletions, tx->begin_deletions);
  }
  for (uint64_t since : db.txs.folding_deletions) out.oldest_deletions = std::min(out.oldest_deletions, since);
  out.next_txid = db.txs.next_tx_id.load();
  return out;
}

// Whether a transaction has records in the log before its commit (read-only
// and bulk ones have none).
bool logs_records(const TxHandle& tx) {
  std::lock_guard lock(tx->mutex);
  return !tx->read_only && !tx->bulk;
}

// The records of the open write transactions, each behind its Begin record,
// as the emptied log must hold them again (read-only and bulk transactions
// have none in the log). A transaction that keeps a copy of its records gives
// that; the others' are read back from the log by txid. The caller holds the
// pager and log mutexes, so none of them logs anything meanwhile.
struct CarriedRecords {
  Bytes frames;
  uint64_t min_txid = UINT64_MAX;
};

Result<CarriedRecords> open_transaction_records(DbState& db, const std::vector<TxHandle>& open) {
  std::vector<uint64_t> in_log;
  for (const TxHandle& tx : open) {
    std::lock_guard lock(tx->mutex);
    if (!tx->read_only && !tx->bulk && !tx->keeps_records) in_log.push_back(tx->txid);
  }
  std::vector<Bytes> logged;
  if (!in_log.empty()) logged = MORVID_TRY(db.file.wal.transaction_frames(in_log, db.file.pager));
  CarriedRecords out;
  for (const TxHandle& tx : open) {
    std::lock_guard lock(tx->mutex);
    if (tx->read_only || tx->bulk) continue;
    MORVID_TRY(append_wal_frame(out.frames, WalRecordType::Begin, tx->txid, ByteSpan{}));
    if (tx->keeps_records) {
      out.frames.insert(out.frames.end(), tx->record_buffer.begin(), tx->record_buffer.end());
    } else {
      const size_t i = static_cast<size_t>(std::find(in_log.begin(), in_log.end(), tx->txid) - in_log.begin());
      out.frames.insert(out.frames.end(), logged[i].begin(), logged[i].end());
      Bytes().swap(logged[i]);
    }
    out.min_txid = std::min(out.min_txid, tx->txid);
  }
  return out;
}

// Below this many records a folded delta is freed where it is folded.
constexpr uint64_t kBackgroundFreeRecords = 4096;

}  // namespace

void free_folded_delta(std::unique_ptr<SharedDelta> folded) {
  if (!folded) return;
  const uint64_t records = folded->created_count() + folded->modified_count() +
                           folded->edge_prop_count() + folded->added_edge_count + folded->deleted_edge_count;
  if (records < kBackgroundFreeRecords) return;
  try {
    std::thread([d = std::move(folded)]() mutable { d.reset(); }).detach();
  } catch (const std::system_error&) {
    // The thread's copy of the lambda, and with it the delta, went here.
  }
}

namespace {

// Whether a snapshot of `pages` pages may go at page `start`: clear of the
// live snapshot and of the reserved lock pages, within 32-bit page numbers.
// (Everything from the end of the log on is free but the live snapshot.)
bool snapshot_place_free(const DbHeader& h, uint64_t start, uint64_t pages) {
  const uint64_t live_start = h.snapshot_start_page;
  const uint64_t live_end = live_start + h.snapshot_page_count;
  const bool clear_of_live = h.snapshot_page_count == 0 || start + pages <= live_start || start >= live_end;
  return start + pages <= kPageNumberLimit && !lock_page_range(h.page_size).overlaps(start, pages) && clear_of_live;
}

// Puts a snapshot's bytes into the file as the writer hands them over (see
// SnapshotTarget): whole pages go out in batches while the rest is still
// being made, and the first pages, which hold the head, go last, followed by
// the flush. Nothing names these pages until the header switch, so a stop at
// any moment leaves the live snapshot and the log as they were.
//
// Each batch goes through the page cache, its write-back is started at
// once and a flush of it asked for beside the build (with the log's first),
// so that the disk takes the snapshot while the rest is still being made and
// the flush at the end waits for little more than the last batch.
// (Writes past the cache were slower where measured: each one allocating
// the blocks it extends the file by, and the read-back check then reading
// every page from the disk again rather than from the cache.)
//
// Each run of pages is read back and summed as soon as it is written
// (ReadBackChecksum), so that checking the new snapshot once it is made
// need not read all of it again.
//
// The batches are written on a thread of their own, in order, while the
// next one is staged in a second buffer: the caller goes on making bytes
// while the disk takes the last batch. Where that thread cannot start, each
// batch is written where it is staged.
//
// The size is known only at the end, so the place is chosen up front as for a
// snapshot as large as the live one (plan_snapshot_start). Should the new one
// outgrow it, the pages written so far are copied to where
// plan_snapshot_start puts a snapshot of the size reached, and the writing
// goes on there.
class SnapshotFileWriter {
 public:
  SnapshotFileWriter(DbState& db, const DbHeader& header)
      : db_(db),
        header_(header),
        page_size_(header.page_size),
        head_bytes_(align_up(data_start(kSectionCount), page_size_)),
        batch_(std::max<uint64_t>(1, kBatchBytes / page_size_) * page_size_),
        staged_at_(head_bytes_),
        check_(db.file.pager.file()) {}

  Status begin() {
    {
      // A read-only handle opened before now may still read any snapshot
      // the file holds (its header named it then): with one open, the new
      // snapshot goes past the end of the file, not into freed pages.
      std::lock_guard pager(db_.file.pager_mutex);
      if (MORVID_TRY(database_has_readers(db_.file.pager.file()))) keep_below_ = db_.file.pager.page_count();
    }
    // What the log wrote since its last flush (commits that did not wait
    // for the disk), and then each batch of the snapshot's pages, are
    // flushed on a thread of its own while the snapshot is built, rather
    // than all in the flush that ends the checkpoint. Starting their
    // write-back alone was not enough: a disk that caches what it is given
    // takes about as long to flush it as it took to write, and does that
    // only when asked.
    flushes_asked_ = 1;  // the log's
    try {
      flusher_ = std::thread([this] { flush_until_stopped(); });
    } catch (const std::system_error&) {
      flushes_asked_ = 0;  // the last flush takes it all
    }
    start_ = MORVID_TRY(plan_snapshot_start(header_, std::max<uint64_t>(1, header_.snapshot_page_count), keep_below_));
    first_ = PageBuffer(head_bytes_);
    staged_ = PageBuffer(batch_);
    spare_ = PageBuffer(batch_);
    if (first_.empty() || staged_.empty() || spare_.empty()) return fail(DbError::io(ENOMEM));
    try {
      writer_ = std::thread([this] { write_until_stopped(); });
    } catch (const std::system_error&) {
      spare_.reset();
    }
    return {};
  }

  SnapshotFileWriter(const SnapshotFileWriter&) = delete;
  SnapshotFileWriter& operator=(const SnapshotFileWriter&) = delete;
  ~SnapshotFileWriter() {
    if (writer_.joinable()) {
      {
        std::lock_guard lock(batch_mutex_);
        stopping_ = true;
      }
      batch_moved_.notify_all();
      writer_.join();
    }
    (void)flushes_done();
  }

  SnapshotTarget target() {
    return SnapshotTarget{[this](uint64_t at, ByteSpan bytes) { return append(at, bytes); },
                          [this](ByteSpan head) { return finish(head); }};
  }

  uint64_t start() const { return start_; }
  uint64_t pages() const { return div_ceil(end_, page_size_); }

  // The checksum of the snapshot's bytes as read back (all but its trailer,
  // the last four bytes handed over), once it is finished.
  std::optional<ReadBackSum> read_back() { return end_ < 4 ? std::nullopt : check_.sum(end_ - 4); }

 private:
  static constexpr uint64_t kBatchBytes = 4 << 20;

  Status append(uint64_t at, ByteSpan bytes) {
    if (at != end_ && !(end_ == 0 && at <= head_bytes_)) {
      return fail(DbError::Kind::Internal, "Snapshot bytes handed over at " + std::to_string(at) + " after " +
                                               std::to_string(end_));
    }
    end_ = at + bytes.size();
    // The first pages are kept until the head is known.
    if (at < head_bytes_) {
      const uint64_t take = std::min<uint64_t>(head_bytes_ - at, bytes.size());
      std::copy_n(bytes.begin(), take, first_.data() + at);
      bytes = bytes.subspan(take);
    }
    while (!bytes.empty()) {
      const uint64_t take = std::min<uint64_t>(batch_ - staged_size_, bytes.size());
      std::copy_n(bytes.begin(), take, staged_.data() + staged_size_);
      staged_size_ += take;
      bytes = bytes.subspan(take);
      if (staged_size_ == batch_) MORVID_TRY(write_staged());
    }
    return {};
  }

  Status finish(ByteSpan head) {
    if (head.size() > head_bytes_ || head.size() > end_) {
      return fail(DbError::Kind::Internal, "Snapshot head of " + std::to_string(head.size()) + " bytes does not fit");
    }
    if (staged_size_ > 0) {
      const uint64_t whole = div_ceil(staged_size_, page_size_) * page_size_;
      std::fill(staged_.data() + staged_size_, staged_.data() + whole, uint8_t{0});
      staged_size_ = whole;
      MORVID_TRY(write_staged());
    }
    MORVID_TRY(batches_written());
    std::copy(head.begin(), head.end(), first_.data());
    MORVID_TRY(place(pages(), staged_at_));
    // A snapshot may end within them.
    const uint64_t first_bytes = std::min<uint64_t>(first_.size(), pages() * page_size_);
    MORVID_TRY(write_run(start_, ByteSpan(first_.data(), first_bytes)));
    // The flushes beside the build are over before the last one starts,
    // and a failure of any fails the checkpoint: a file reports a failed
    // flush once only, so the last one could succeed over pages that never
    // reached the disk.
    MORVID_TRY(flushes_done());
    std::lock_guard pager(db_.file.pager_mutex);
    return db_.file.pager.flush();
  }

  // Writes the staged pages (whole pages) after the ones already written,
  // or hands them to the writing thread for that.
  Status write_staged() {
    if (!writer_.joinable()) {
      MORVID_TRY(write_batch(staged_at_, ByteSpan(staged_.data(), staged_size_)));
    } else {
      std::unique_lock lock(batch_mutex_);
      batch_moved_.wait(lock, [&] { return batch_error_ || !spare_.empty(); });
      if (batch_error_) return fail(*batch_error_);
      pending_ = Batch{std::move(staged_), staged_at_, staged_size_};
      staged_ = std::move(spare_);
      batch_moved_.notify_all();
    }
    staged_at_ += staged_size_;
    staged_size_ = 0;
    return {};
  }

  // Snapshot bytes [at, at + data.size()) (whole pages), after every batch
  // before them is written.
  Status write_batch(uint64_t at, ByteSpan data) {
    MORVID_TRY(place((at + data.size()) / page_size_, at));
    MORVID_TRY(write_run(start_ + at / page_size_, data));
    ask_flush();
    return {};
  }

  // One more flush for the flushing thread, when it runs.
  void ask_flush() {
    if (!flusher_.joinable()) return;
    {
      std::lock_guard lock(flush_mutex_);
      ++flushes_asked_;
    }
    flush_asked_.notify_one();
  }

  // The flushing thread: one flush of the file for each asked, in order,
  // until stopped and none is left; none after one fails. Each flush
  // takes what was written before it started, so one that waited behind
  // another takes little. One per batch rather than one for all those
  // written meanwhile: the flushes a checkpoint makes are then as many
  // whatever the machine's speed.
  void flush_until_stopped() {
    uint64_t done = 0;
    while (true) {
      {
        std::unique_lock lock(flush_mutex_);
        flush_asked_.wait(lock, [&] { return flushes_asked_ > done || flush_stopping_; });
        if (flushes_asked_ == done) return;  // stopping, and none is left
      }
      Status flushed = db_.file.pager.file().sync();
      ++done;
      if (!flushed) {
        std::lock_guard lock(flush_mutex_);
        flush_error_ = flushed.error();
        return;
      }
    }
  }

  // Waits for the flushes asked for so far; how they went.
  Status flushes_done() {
    if (flusher_.joinable()) {
      {
        std::lock_guard lock(flush_mutex_);
        flush_stopping_ = true;
      }
      flush_asked_.notify_one();
      flusher_.join();
    }
    if (flush_error_) return fail(*flush_error_);
    return {};
  }

  // The writing thread: each batch handed over, in order, its buffer then
  // given back as the spare; after a failure, none (write_staged and
  // batches_written report it).
  void write_until_stopped() {
    while (true) {
      Batch batch;
      {
        std::unique_lock lock(batch_mutex_);
        batch_moved_.wait(lock, [&] { return pending_ || stopping_; });
        if (!pending_) return;
        batch = std::move(*pending_);
        pending_.reset();
      }
      Status written = batch_error_ ? Status{} : write_batch(batch.at, ByteSpan(batch.pages.data(), batch.size));
      {
        std::lock_guard lock(batch_mutex_);
        if (!written && !batch_error_) batch_error_ = written.error();
        spare_ = std::move(batch.pages);
      }
      batch_moved_.notify_all();
    }
  }

  // Waits until every batch handed over is written.
  Status batches_written() {
    if (!writer_.joinable()) return {};
    std::unique_lock lock(batch_mutex_);
    batch_moved_.wait(lock, [&] { return !pending_ && !spare_.empty(); });
    if (batch_error_) return fail(*batch_error_);
    return {};
  }

  // Writes whole pages from `page` on and starts their write-back.
  Status write_run(uint64_t page, ByteSpan data) {
    {
      std::lock_guard pager(db_.file.pager_mutex);
      MORVID_TRY(db_.file.pager.write_pages(static_cast<uint32_t>(page), data));
    }
    db_.file.pager.file().start_write_back(page * page_size_, data.size());
    check_.add((page - start_) * page_size_, page * page_size_, data.size());
    return {};
  }

  // Makes sure the snapshot's first `pages` pages have a free place, moving
  // the pages written so far (those past the head, up to byte
  // `written_bytes`) when they do not.
  Status place(uint64_t pages, uint64_t written_bytes) {
    if (snapshot_place_free(header_, start_, pages)) return {};
    const uint64_t to = MORVID_TRY(plan_snapshot_start(header_, pages, keep_below_));
    const uint64_t from_page = head_bytes_ / page_size_, written = written_bytes / page_size_;
    if (to < start_ + written && start_ < to + written) {
      return fail(DbError::Kind::Internal, "Snapshot moved from page " + std::to_string(start_) + " onto itself");
    }
    Bytes buffer;
    for (uint64_t p = from_page; p < written;) {
      const uint64_t count = std::min<uint64_t>(batch_ / page_size_, written - p);
      buffer.assign(count * page_size_, 0);
      std::lock_guard pager(db_.file.pager_mutex);
      for (uint64_t i = 0; i < count; ++i) {
        MORVID_TRY(db_.file.pager.read_page_into(static_cast<uint32_t>(start_ + p + i),
                                                 std::span<uint8_t>(buffer.data() + i * page_size_, page_size_)));
      }
      MORVID_TRY(db_.file.pager.write_pages(static_cast<uint32_t>(to + p), ByteSpan(buffer)));
      p += count;
    }
    // What was read back was read where the pages no longer count.
    check_.abandon();
    start_ = to;
    return {};
  }

  DbState& db_;
  const DbHeader header_;
  const uint64_t page_size_;
  const uint64_t head_bytes_;  // the first pages, which hold the head: written last
  const uint64_t batch_;       // whole pages written at a time
  uint64_t start_ = 0;         // the snapshot's first page in the file
  uint64_t keep_below_ = 0;    // pages read-only handles may read: kept as they are
  PageBuffer first_;           // bytes [0, head_bytes_)
  PageBuffer staged_;          // batch_ bytes: those from staged_at_ on, not yet written
  uint64_t staged_size_ = 0;   // of staged_ in use
  uint64_t staged_at_;         // a page boundary: the bytes before it are written or handed over (or in first_)
  // A batch handed to the writing thread: its pages, at snapshot byte `at`.
  struct Batch {
    PageBuffer pages;
    uint64_t at = 0;
    uint64_t size = 0;
  };
  std::thread writer_;  // not joinable: batches are written where they are staged
  std::mutex batch_mutex_;  // guards the three below
  std::condition_variable batch_moved_;  // a batch was handed over or written, or stopping
  std::optional<Batch> pending_;         // handed over, not yet taken by the writing thread
  PageBuffer spare_;                     // empty while the writing thread has it
  std::optional<DbError> batch_error_;
  bool stopping_ = false;
  uint64_t end_ = 0;           // bytes handed over so far
  ReadBackChecksum check_;     // the runs written so far, read back
  std::thread flusher_;  // not joinable: the last flush takes it all
  std::mutex flush_mutex_;  // guards the three below
  std::condition_variable flush_asked_;  // a flush was asked for, or stopping
  uint64_t flushes_asked_ = 0;
  bool flush_stopping_ = false;
  std::optional<DbError> flush_error_;  // the first flush that failed
};

}  // namespace

Result<uint64_t> plan_snapshot_start(const DbHeader& h, uint64_t pages, uint64_t keep_below) {
  const LockPageRange lock = lock_page_range(h.page_size);
  const uint64_t live_start = h.snapshot_start_page;
  const uint64_t live_end = h.snapshot_page_count == 0 ? live_start : live_start + h.snapshot_page_count;
  const auto past_lock = [&](uint64_t s) { return lock.overlaps(s, pages) ? std::max(s, lock.end) : s; };
  const auto clear_of_live = [&](uint64_t s) {
    return h.snapshot_page_count == 0 || s + pages <= live_start || s >= live_end;
  };
  uint64_t start = past_lock(std::max(h.log_start_page + h.log_page_count, keep_below));
  if (!clear_of_live(start)) start = past_lock(std::max(live_end, keep_below));
  if (start + pages > kPageNumberLimit) {
    return fail(DbError::Kind::Internal, "Snapshot of " + std::to_string(pages) + " pages from page " +
                                             std::to_string(start) + " exceeds 32-bit page numbers");
  }
  return start;
}

Result<PreparedSnapshot> prepare_snapshot(DbState& db, uint64_t start, uint64_t pages,
                                          const std::optional<ReadBackSum>& read_back) {
  std::lock_guard pager(db.file.pager_mutex);
  return prepare_snapshot_locked(db.file.pager, start, pages, true, read_back);
}

Result<PreparedSnapshot> prepare_snapshot_locked(Pager& pager, uint64_t start, uint64_t pages,
                                                 bool verify_checksum, const std::optional<ReadBackSum>& read_back) {
  const uint64_t page_size = pager.page_size();
  std::shared_ptr<const MappedFile> mapping = MORVID_TRY(map_file(pager.file()));
  SnapshotParseOptions options;
  options.skip_crc = !verify_checksum;
  options.max_bytes = pages * page_size;
  options.read_back = read_back;
  PreparedSnapshot out;
  out.reader = MORVID_TRY(parse_snapshot(std::move(mapping), start * page_size, options));
  return out;
}

Status refuse_maintenance(DbState& db, OpenTransactions open) {
  if (db.read_only()) return fail(DbError::Kind::ReadOnly);
  if (db.file.writes_refused.load()) return fail(writes_refused_error());
  if (open == OpenTransactions::Carry) return {};
  std::lock_guard map(db.txs.tx_map_mutex);
  if (db.txs.transactions.empty()) return {};
  // A caller without a transaction of its own would not know which one is
  // meant: it can only wait for another thread's to end.
  if (db.txs.transactions.contains(current_thread_id())) return fail(DbError::Kind::TransactionInProgress);
  return fail(DbError::Kind::TransactionInProgress, "another thread's transaction is open");
}

Result<NewSnapshot> write_new_snapshot(DbState& db, const std::optional<CompressionOptions>& compression,
                                       const SharedDelta* changes, SparseIdMap sparse_id_map) {
  const auto read_header = [&] {
    std::shared_lock lock(db.file.header_mutex);
    return db.file.header;
  };
  NewSnapshot s;
  s.generation = read_header().snapshot_generation + 1;
  SnapshotMeta meta;
  meta.compression = compression;
  meta.compress_sparse_id_map = sparse_id_map == SparseIdMap::Compressed;
  meta.generation = s.generation;
  SnapshotFileWriter file(db, read_header());
  MORVID_TRY(file.begin());
  StreamedSnapshot written = MORVID_TRY(build_live_snapshot(db, std::move(meta), file.target(), true, changes));
  s.start = file.start();
  s.pages = file.pages();
  // The compressing threads' buffers are freed, but much of that memory
  // stays resident in the threads' arenas; checking the new snapshot maps
  // and reads it, which would add to it.
  release_free_heap();
  s.prepared = MORVID_TRY(prepare_snapshot(db, s.start, s.pages, file.read_back()));
  // The next checkpoint may reuse the sections it finds unchanged.
  s.prepared.reader->note_written(std::move(written.written));
  // Loaded (or rebuilt) before any lock is taken for the switch.
  s.stores = MORVID_TRY(load_snapshot_vector_stores(*s.prepared.reader));
  return s;
}

bool log_unchanged_since(const WalBuffer& wal, const WalMark& m) { return wal.mark() == m; }

bool log_holds_records(const WalBuffer& wal) { return wal.head != wal.tail || wal.secondary_active; }

Status switch_to_new_snapshot_locked(DbState& db, NewSnapshot&& s, OpenTransactions open,
                                     const CommitDone* folded_commit) {
  // Looked at again under the log's lock: a write transaction that began
  // since the checkpoint's first look may have logged records, which
  // emptying the log would drop.
  const OpenAtSwitch at_switch = open_at_switch(db);
  CarriedRecords carried;
  if (open == OpenTransactions::Carry) {
    carried = MORVID_TRY(open_transaction_records(db, at_switch.open));
    if (carried.frames.size() > db.file.wal.primary_end) return fail(DbError::Kind::TransactionInProgress);
  } else if (std::any_of(at_switch.open.begin(), at_switch.open.end(), logs_records)) {
    return fail(DbError::Kind::TransactionInProgress);
  }
  // The log may be the only durable copy of what the hooks were handed.
  MORVID_TRY(db.hooks->log_emptying());
  // Cached log pages go to the file first: should the switch fail, the old
  // header still names a whole log.
  MORVID_TRY(db.file.wal.flush_pages(db.file.pager));
  db.file.group_unflushed_from.reset();

  const bool folds_nothing = folded_commit == nullptr && !log_holds_records(db.file.wal);
  const WalPositions saved = db.file.wal.positions();
  db.file.wal.reset_empty();
  // Every record left in the log region is now folded into the snapshot.
  db.file.wal.base_txid = at_switch.next_txid;
  if (Status written = publish_header(header_target(db.file), checkpoint_header(db, s, folds_nothing), &db.file.wal,
                                      HeaderSync::WriteAndFlush);
      !written) {
    db.file.wal.restore(saved);
    return written;
  }
  db.hooks->log_emptied();

  std::unique_lock delta(db.graph.delta_mutex);
  std::unique_lock snapshot(db.graph.snapshot_mutex);
  std::unique_lock stores(db.vectors.vector_mutex);
  // The folded delta is taken whole and freed apart (unless a reader still
  // holds it); the shared one starts out empty.
  free_folded_delta(db.graph.take_delta());
  // No commit is under way, so every transaction that may still ask is open
  // (or waits for a fold: OpenAtSwitch).
  db.graph.id_changes.forget_up_to(at_switch.oldest_deletions);
  db.graph.snapshot = std::move(s.prepared.reader);
  note_snapshot_replaced(db.graph);
  // Every store went into the new snapshot; they are read from there again
  // when first needed (or were rebuilt from its vector properties).
  db.vectors.vector_stores = std::move(s.stores.loaded);
  db.vectors.lazy_vector_stores = std::move(s.stores.lazy);
  if (folded_commit) db.hooks->committed(*folded_commit);
  if (!carried.frames.empty()) {
    // They fit an empty log; should the write fail anyway, their commits
    // would miss records at replay, so nothing more may be written. Their
    // transactions began before this log generation: its records must stay
    // readable from their ids on.
    db.file.wal.base_txid = std::min(db.file.wal.base_txid, carried.min_txid);
    if (auto st = db.file.wal.append_frames(carried.frames, db.file.pager); !st) {
      db.file.writes_refused.store(true);
      return st;
    }
  }
  return {};
}

Status checkpoint_with_compression(DbState& db, const std::optional<CompressionOptions>& compression,
                                   OpenTransactions open, SparseIdMap sparse_id_map) {
  ExclusivePass pass(db.log_gate);
  MORVID_TRY(pass.enter());
  std::lock_guard run(db.checkpoints.checkpoint_run_mutex);
  MORVID_TRY(refuse_maintenance(db, open));
  WalMark mark;
  {
    std::lock_guard pager(db.file.pager_mutex);
    std::lock_guard log(db.file.log_mutex);
    mark = db.file.wal.mark();
  }
  NewSnapshot s = MORVID_TRY(write_new_snapshot(db, compression, nullptr, sparse_id_map));
  pass_point("checkpoint.written");
  std::lock_guard pager(db.file.pager_mutex);
  std::lock_guard log(db.file.log_mutex);
  std::unique_lock header(db.file.header_mutex);
  // Records logged meanwhile may not be in the new snapshot: keep the log.
  if (!log_unchanged_since(db.file.wal, mark)) return fail(DbError::Kind::TransactionInProgress);
  return switch_to_new_snapshot_locked(db, std::move(s), open);
}

Status checkpoint_single_file(DbState& db) {
  // Refused first for what waiting at the gate would not end: open
  // transactions.
  MORVID_TRY(refuse_maintenance(db));
  return checkpoint_with_compression(db, db.options.checkpoint_compression);
}

}  // namespace morvid
