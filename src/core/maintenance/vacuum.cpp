#include "core/maintenance/vacuum.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/db/log_gate.h"
#include "core/maintenance/auto_checkpoint.h"
#include "core/maintenance/checkpoint.h"
#include "core/tx/tx_access.h"
#include "platform/file.h"
#include "util/arith.h"

namespace morvid {
namespace {

// The first page from `start` where `pages` pages avoid the reserved pages.
uint64_t past_lock_pages(uint64_t page_size, uint64_t start, uint64_t pages) {
  const LockPageRange lock = lock_page_range(page_size);
  return lock.overlaps(start, pages) ? std::max(start, lock.end) : start;
}

Status check_page_run(uint64_t start, uint64_t pages) {
  if (start + pages <= kPageNumberLimit) return {};
  return fail(DbError::Kind::Internal, "Snapshot of " + std::to_string(pages) + " pages from page " +
                                           std::to_string(start) + " exceeds 32-bit page numbers");
}

// Publishes page 0 from `h` (its positions already stored); the caller holds
// pager, log and header.
Status write_header_and_flush(DbState& db, DbHeader& h) {
  MORVID_TRY(publish_header(header_target(db.file), h, nullptr, HeaderSync::WriteAndFlush));
  h = db.file.header;
  return {};
}

// The moved snapshot is parsed as the open parsed it.
bool verify_checksum(const DbState& db) { return db.options.snapshot_parse_mode == SnapshotParseMode::Strict; }

// A snapshot that the header names but a salvage open skipped is not moved:
// vacuum never rewrites snapshot contents, and cannot vouch for these.
Status check_snapshot_in_use(const DbState& db, const DbHeader& h) {
  if (h.snapshot_page_count == 0) return {};
  std::shared_lock snapshot(db.graph.snapshot_mutex);
  if (db.graph.snapshot) return {};
  return fail(DbError::Kind::InvalidSnapshot, "the snapshot was skipped at open; checkpoint before vacuum");
}

void install_reader(DbState& db, std::shared_ptr<SnapshotReader> reader) {
  // Both locks, as a checkpoint installs its snapshot: a point read holds
  // the delta lock alone (tx/read_view.h).
  std::unique_lock delta(db.graph.delta_mutex);
  std::unique_lock snapshot(db.graph.snapshot_mutex);
  db.graph.snapshot = std::move(reader);  // the old reader and its mapping go here
  note_snapshot_replaced(db.graph);
}

// Moves the snapshot to `to`, through a free place past both runs when the
// two overlap. Each step is named in page 0 (and the matching reader put in
// use) once its pages are on stable storage.
Status move_snapshot(DbState& db, DbHeader& h, uint64_t to) {
  const uint64_t from = h.snapshot_start_page;
  const uint64_t pages = h.snapshot_page_count;
  MORVID_TRY(check_page_run(from, pages));
  std::vector<uint64_t> steps;
  if (to < from + pages && from < to + pages) {
    steps.push_back(past_lock_pages(h.page_size, std::max(from, to) + pages, pages));
  }
  steps.push_back(to);
  for (uint64_t step : steps) {
    MORVID_TRY(check_page_run(step, pages));
    // Each step copies from the run the header names: the steps never overlap it.
    const uint64_t source = h.snapshot_start_page;
    MORVID_TRY(db.file.pager.copy_snapshot_pages(static_cast<uint32_t>(source), static_cast<uint32_t>(step),
                                            static_cast<uint32_t>(pages)));
    if (step == to) break;  // the caller names the final place with the rest of the header
    h.snapshot_start_page = step;
    h.total_pages = std::max(h.total_pages, step + pages);
    MORVID_TRY(write_header_and_flush(db, h));
    install_reader(db, MORVID_TRY(prepare_snapshot_locked(db.file.pager, step, pages, verify_checksum(db))).reader);
  }
  h.snapshot_start_page = to;
  return {};
}

// Writes `count` zero pages from `first` and forces them to stable storage.
Status zero_pages(Pager& pager, uint64_t first, uint64_t count) {
  constexpr uint64_t kChunkPages = 64;
  const Bytes zeros(static_cast<size_t>(std::min(count, kChunkPages) * pager.page_size()), 0);
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = std::min(count - done, kChunkPages);
    MORVID_TRY(check_page_run(first + done, n));
    MORVID_TRY(pager.write_pages(static_cast<uint32_t>(first + done), ByteSpan(zeros).first(n * pager.page_size())));
    done += n;
  }
  return pager.flush();
}

// The log page count vacuum is asked for: min_wal_size rounded up to pages
// (checked as an open checks wal_size, before anything is done), which may
// grow the log as well as shrink it; without it, the log keeps its size, so
// that a routine vacuum never leaves a log too small for the transactions
// the program was written for.
uint64_t target_log_pages(const DbHeader& h, std::optional<uint64_t> min_wal_size) {
  return min_wal_size ? div_ceil(*min_wal_size, h.page_size) : h.log_page_count;
}

// Whether the log region is to take the target size: a larger one always
// (the log is never left smaller than asked), a smaller one only with
// shrink_wal.
bool resize_wanted(const DbHeader& h, uint64_t target, bool shrink_wal) {
  return target > h.log_page_count || (shrink_wal && target < h.log_page_count);
}

std::unexpected<DbError> read_only_handle_open(DbState& db) {
  return fail(DbError::Kind::LockFailed, "database " + db.file.pager.file().path() +
                                             " is open read-only elsewhere: vacuum would move the pages it reads");
}

// Whether the log must be emptied before its region can take the asked size:
// it holds records (committed ones, or those a rollback or a refused
// transaction left). Refuses first what the vacuum would refuse after the
// checkpoint, so that a refused call did nothing.
Result<bool> resize_needs_checkpoint(DbState& db, bool shrink_wal, std::optional<uint64_t> min_wal_size) {
  std::lock_guard pager(db.file.pager_mutex);
  std::lock_guard log(db.file.log_mutex);
  std::shared_lock header(db.file.header_mutex);
  const DbHeader& h = db.file.header;
  if (!resize_wanted(h, target_log_pages(h, min_wal_size), shrink_wal) || !log_holds_records(db.file.wal)) {
    return false;
  }
  MORVID_TRY(check_snapshot_in_use(db, h));
  if (MORVID_TRY(database_has_readers(db.file.pager.file()))) return read_only_handle_open(db);
  return true;
}

}  // namespace

Status vacuum_single_file(DbState& db, bool shrink_wal, std::optional<uint64_t> min_wal_size) {
  if (min_wal_size) {
    uint64_t page_size;
    {
      std::shared_lock header(db.file.header_mutex);
      page_size = db.file.header.page_size;
    }
    MORVID_TRY(check_wal_size(*min_wal_size, page_size));
  }
  MORVID_TRY(refuse_maintenance(db));
  // The log's gate, held alone from the checkpoint below to the end: nothing
  // is logged in between.
  ExclusivePass pass(db.log_gate);
  MORVID_TRY(pass.enter());
  // A size asked for a log that holds records: the log is emptied first, as
  // checkpoint() does; should anything be logged after it anyway, the vacuum
  // refuses rather than keep the size.
  const bool checkpointed = MORVID_TRY(resize_needs_checkpoint(db, shrink_wal, min_wal_size));
  if (checkpointed) MORVID_TRY(checkpoint_single_file(db));
  std::lock_guard run(db.checkpoints.checkpoint_run_mutex);
  MORVID_TRY(refuse_maintenance(db));
  std::lock_guard pager(db.file.pager_mutex);
  std::lock_guard log(db.file.log_mutex);
  std::unique_lock header(db.file.header_mutex);
  // Records only cached so far (sync off) reach the file before the log state
  // can be replaced.
  MORVID_TRY(db.file.wal.flush_pages(db.file.pager));
  db.file.group_unflushed_from.reset();

  // Moving the snapshot and cutting the file would pull pages from under a
  // read-only handle's snapshot (reading a cut mapping kills its process):
  // readers are kept out until the vacuum is done, and one already open
  // refuses it.
  if (!MORVID_TRY(hold_out_database_readers(db.file.pager.file()))) return read_only_handle_open(db);
  struct ReadersBack {  // the pager (and with it the handle object) may be replaced below
    DbState& db;
    ~ReadersBack() { (void)release_database_readers(db.file.pager.file()); }
  } readers_back{db};

  DbHeader h = db.file.header;
  MORVID_TRY(check_snapshot_in_use(db, h));
  const uint64_t page_size = h.page_size;
  const bool log_empty = !log_holds_records(db.file.wal);
  const uint64_t target = target_log_pages(h, min_wal_size);
  const bool wanted = resize_wanted(h, target, shrink_wal);
  const bool resize = wanted && log_empty;
  if (wanted && !log_empty) {
    return fail(DbError::Kind::TransactionInProgress,
                "another thread wrote to the log while vacuum emptied it; call vacuum again");
  }
  const bool grow = resize && target > h.log_page_count;
  const bool has_snapshot = h.snapshot_page_count != 0;
  if (!has_snapshot && !resize) return {};

  const uint64_t old_log_end = h.log_start_page + h.log_page_count;
  const uint64_t log_pages = resize ? target : h.log_page_count;
  if (has_snapshot) {
    const uint64_t to = past_lock_pages(page_size, h.log_start_page + log_pages, h.snapshot_page_count);
    if (to != h.snapshot_start_page) MORVID_TRY(move_snapshot(db, h, to));
  }
  if (grow) {
    // Pages that join the log may hold the snapshot's old place: page 0 and
    // the reads move off them first. They are zeroed, and on stable storage
    // before page 0 names them, so that no scan of the log reads them as records.
    if (has_snapshot) {
      h.total_pages = std::max(h.total_pages, h.snapshot_start_page + h.snapshot_page_count);
      MORVID_TRY(write_header_and_flush(db, h));
      install_reader(db, MORVID_TRY(prepare_snapshot_locked(db.file.pager, h.snapshot_start_page,
                                                            h.snapshot_page_count, verify_checksum(db)))
                             .reader);
    }
    MORVID_TRY(zero_pages(db.file.pager, old_log_end, h.log_start_page + log_pages - old_log_end));
  }

  WalBuffer wal;
  if (resize) {
    h.log_page_count = log_pages;
    wal = WalBuffer::from_header(h);
    wal.reset_empty();
    wal.store_positions(h);
  }
  h.total_pages = has_snapshot ? h.snapshot_start_page + h.snapshot_page_count : h.log_start_page + h.log_page_count;
  // On failure page 0 may name a smaller log or a moved snapshot: the
  // publisher refuses new records, which must not land where the file no
  // longer keeps them.
  MORVID_TRY(write_header_and_flush(db, h));
  if (resize) db.file.wal = std::move(wal);

  if (has_snapshot) {
    auto prepared =
        prepare_snapshot_locked(db.file.pager, h.snapshot_start_page, h.snapshot_page_count, verify_checksum(db));
    if (!prepared) {
      db.file.writes_refused.store(true);
      return fail(prepared.error());
    }
    // The loaded and lazy vector stores stay: section 28 moved unchanged.
    install_reader(db, std::move(prepared->reader));
  } else {
    install_reader(db, nullptr);
  }

  const uint64_t length = h.total_pages * page_size;
  MORVID_TRY(db.file.pager.file().set_size(length));
  db.file.pager = Pager(std::move(db.file.pager.file()), page_size, length);
  return {};
}

}  // namespace morvid
