// Vacuum: the log region's new size, the snapshot's move (in two steps when
// the runs overlap), the file cut, reopening, and what must survive.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "core/header.h"
#include "core/maintenance/vacuum.h"
#include "single_file_test_support.h"

namespace morvid {
namespace {

class VacuumTest : public SingleFileTest {
 protected:
  DbHeader file_header() {
    const Bytes file = file_bytes(path("db.morvid"));
    return *parse_header(ByteSpan(file).first(4096));
  }
  uint64_t file_size() { return std::filesystem::file_size(path("db.morvid")); }
  static SingleFileOpenOptions with_log_pages(uint64_t pages) {
    SingleFileOpenOptions o = small_options();
    o.wal_size = pages * 4096;
    o.auto_checkpoint = false;
    o.checkpoint_compression.enabled = false;  // snapshots as large as their graph
    return o;
  }
  // Nodes with long string properties, `count` of them, committed.
  static void fill(SingleFileDB& db, int count, int first = 0) {
    ASSERT_TRUE(db.begin_tx(false, false));
    for (int i = 0; i < count; ++i) {
      auto id = db.tx_create_node("node-" + std::to_string(first + i));
      ASSERT_TRUE(id);
      ASSERT_TRUE(db.tx_set_node_prop(*id, 1, PropertyValue::string(std::string(1500, 'a' + (first + i) % 26))));
    }
    ASSERT_TRUE(db.commit_tx());
  }
  static void expect_filled(SingleFileDB& db, int count) {
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(db.tx_get_node_prop(i + 1, 1), PropertyValue::string(std::string(1500, 'a' + i % 26))) << i;
    }
  }
};

// A default vacuum keeps the log's size; min_wal_size sets it. An open that
// names no size takes the file's, one that names another is refused.
TEST_F(VacuumTest, ADefaultVacuumKeepsTheLogAndMinWalSizeSetsIt) {
  SingleFileOpenOptions o;  // 4 MiB of log: 1024 pages
  auto db = open_db(o);
  const Bytes fresh = file_bytes(path("db.morvid"));
  ASSERT_TRUE(db->vacuum(true, std::nullopt));
  EXPECT_EQ(file_bytes(path("db.morvid")), fresh);  // nothing to do: nothing written
  ASSERT_TRUE(db->vacuum(true, 65536));
  EXPECT_EQ(file_size(), 69632u);
  EXPECT_EQ(file_header().log_page_count, 16u);
  EXPECT_EQ(file_header().total_pages, 17u);
  const Bytes once = file_bytes(path("db.morvid"));
  ASSERT_TRUE(db->vacuum(true, 65536));  // nothing more to do: nothing written
  EXPECT_EQ(file_bytes(path("db.morvid")), once);
  // Writes go on in the smaller log.
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_create_node("after"));
  ASSERT_TRUE(db->commit_tx());
  close_db(std::move(db));

  o.wal_size = 4 << 20;
  EXPECT_EQ(open_error(o), "Invalid snapshot: WAL size mismatch: header has 16 pages, options require 1024 pages "
                           "(open it with wal_size=65536, or leave wal_size unset to take the file's)");
  o.wal_size.reset();
  db = open_db(o);
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->tx_node_exists(1));
  EXPECT_EQ(*db->options().wal_size, 65536u);
  close_db(std::move(db));
  o.wal_size = 16 * 4096;
  db = open_db(o);
  EXPECT_TRUE(db->tx_node_exists(1));
  close_db(std::move(db));
}

TEST_F(VacuumTest, TargetLogSizes) {
  struct Case {
    std::optional<uint64_t> min_wal_size;
    uint64_t pages;
  };
  // Rounded up to pages as an open's wal_size is; a larger size grows the log.
  const Case cases[] = {{std::nullopt, 64}, {65536, 16}, {65537, 17}, {1, 1}, {4096, 1}, {1 << 20, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min_wal_size.value_or(UINT64_MAX));
    std::filesystem::remove(path("db.morvid"));
    auto db = open_db(with_log_pages(64));
    ASSERT_TRUE(db->vacuum(true, c.min_wal_size));
    EXPECT_EQ(file_header().log_page_count, c.pages);
    EXPECT_EQ(file_size(), (1 + c.pages) * 4096);
    ASSERT_TRUE(db->begin_tx(false, false));
    ASSERT_TRUE(db->tx_create_node("x"));
    ASSERT_TRUE(db->commit_tx());
    close_db(std::move(db));
    db = open_db(with_log_pages(c.pages));
    EXPECT_TRUE(db->tx_node_exists(1));
    close_db(std::move(db));
  }
}

// A log of no pages could never take a record again: min_wal_size 0 is
// refused as an open refuses wal_size 0, whatever shrink_wal says, before
// anything is done (the log keeps its commit); without shrink_wal a smaller
// size keeps the log, a larger one grows it.
TEST_F(VacuumTest, RefusesALogOfNoPagesAndGrowsWithoutShrinking) {
  auto db = open_db(with_log_pages(64));
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_create_node("x"));
  ASSERT_TRUE(db->commit_tx());
  const Bytes before = file_bytes(path("db.morvid"));
  for (bool shrink : {true, false}) {
    Status refused = db->vacuum(shrink, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Invalid query: Must allocate at least 1 page");
    EXPECT_EQ(file_bytes(path("db.morvid")), before);
  }
  ASSERT_TRUE(db->vacuum(false, 16 * 4096));
  EXPECT_EQ(file_header().log_page_count, 64u);
  ASSERT_TRUE(db->vacuum(false, 128 * 4096));  // the commit is folded into the snapshot first
  EXPECT_EQ(file_header().log_page_count, 128u);
  close_db(std::move(db));
  db = open_db(with_log_pages(128));
  EXPECT_TRUE(db->tx_node_exists(1));
  close_db(std::move(db));
}

// After a checkpoint the log shrinks and the snapshot follows it. Its new
// place overlaps the old one, so it moves through a free place past both.
TEST_F(VacuumTest, MovesAnOverlappingSnapshotAndCutsTheFile) {
  auto db = open_db(with_log_pages(24));
  fill(*db, 30);  // about 45 KB: a snapshot of more than 8 pages
  ASSERT_TRUE(db->checkpoint());
  const DbHeader before = file_header();
  ASSERT_EQ(before.snapshot_start_page, 25u);
  ASSERT_GT(before.snapshot_page_count, 8u);
  ASSERT_TRUE(db->vacuum(true, 16 * 4096));
  const DbHeader h = file_header();
  EXPECT_EQ(h.log_page_count, 16u);
  EXPECT_EQ(h.snapshot_start_page, 17u);
  EXPECT_EQ(h.snapshot_page_count, before.snapshot_page_count);
  EXPECT_EQ(h.total_pages, 17 + h.snapshot_page_count);
  EXPECT_EQ(h.change_counter, before.change_counter + 2);  // the free place, then the final one
  EXPECT_EQ(file_size(), h.total_pages * 4096);
  expect_filled(*db, 30);  // reads go through the moved snapshot
  fill(*db, 2, 30);
  close_db(std::move(db));
  db = open_db(with_log_pages(16));
  expect_filled(*db, 32);
  ASSERT_TRUE(db->checkpoint());
  expect_filled(*db, 32);
  close_db(std::move(db));
}

TEST_F(VacuumTest, WithoutShrinkTheSnapshotMovesDownAndTheFileIsCut) {
  auto db = open_db(with_log_pages(16));
  fill(*db, 3);
  ASSERT_TRUE(db->checkpoint());
  ASSERT_TRUE(db->checkpoint());  // the live snapshot now lies past a stale one
  const DbHeader before = file_header();
  ASSERT_GT(before.snapshot_start_page, 17u);
  ASSERT_TRUE(db->vacuum(false, std::nullopt));
  DbHeader h = file_header();
  EXPECT_EQ(h.snapshot_start_page, 17u);
  EXPECT_EQ(h.log_page_count, 16u);
  EXPECT_EQ(file_size(), (17 + h.snapshot_page_count) * 4096);
  // Already in place: page 0 is rewritten and nothing else changes.
  ASSERT_TRUE(db->vacuum(false, std::nullopt));
  EXPECT_EQ(file_header().change_counter, h.change_counter + 1);
  expect_filled(*db, 3);
  close_db(std::move(db));
  db = open_db(with_log_pages(16));
  expect_filled(*db, 3);
  close_db(std::move(db));

  // No snapshot and no shrink: nothing is written.
  std::filesystem::remove(path("db.morvid"));
  db = open_db(with_log_pages(16));
  const Bytes fresh = file_bytes(path("db.morvid"));
  ASSERT_TRUE(db->vacuum(false, std::nullopt));
  EXPECT_EQ(file_bytes(path("db.morvid")), fresh);
  close_db(std::move(db));
}

// Records in the log: a vacuum that keeps the log's size keeps them there
// (those only cached, sync off, reach the file before the log state
// changes); one that resizes the log folds them into the snapshot first, as
// a checkpoint does, whatever left them (a commit, a rollback), rather than
// keep the size and report success.
TEST_F(VacuumTest, RecordsInTheLogSurviveAndAResizeFoldsThemFirst) {
  SingleFileOpenOptions o = with_log_pages(32);
  o.sync_mode = SyncMode::Off;
  {
    auto db = open_db(o);
    fill(*db, 3);
    ASSERT_TRUE(db->checkpoint());
    fill(*db, 2, 3);  // cached only
    ASSERT_TRUE(db->vacuum(true, std::nullopt));
    ASSERT_TRUE(db->vacuum(false, 16 * 4096));
    EXPECT_EQ(file_header().log_page_count, 32u);
    EXPECT_EQ(file_header().snapshot_start_page, 33u);
    EXPECT_NE(file_header().head, 0u);
  }  // dropped without close
  auto db = open_db(o);
  expect_filled(*db, 5);
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "a commit" : "a rollback");
    ASSERT_TRUE(db->begin_tx(false, false));
    ASSERT_TRUE(db->tx_create_node(commit ? "kept" : "gone"));
    if (commit) {
      ASSERT_TRUE(db->commit_tx());
    } else {
      ASSERT_TRUE(db->rollback_tx());
    }
    const DbHeader before = file_header();
    const uint64_t pages = commit ? 16 : 24;
    ASSERT_TRUE(db->vacuum(true, pages * 4096));
    const DbHeader h = file_header();
    EXPECT_EQ(h.log_page_count, pages);
    EXPECT_EQ(h.snapshot_generation, before.snapshot_generation + 1);
    EXPECT_EQ(h.head, 0u);
    EXPECT_EQ(h.snapshot_start_page, 1 + pages);
  }
  db.reset();  // dropped without close: everything is in the snapshot
  db = open_db(with_log_pages(16));
  expect_filled(*db, 5);
  EXPECT_TRUE(db->tx_node_exists(7));
  EXPECT_FALSE(db->tx_node_exists(6));
  close_db(std::move(db));
}

// Salvage opens: a snapshot taken without its checksum moves as it is; one
// that was skipped is not moved at all.
TEST_F(VacuumTest, SalvageOpenedSnapshots) {
  auto db = open_db(with_log_pages(32));
  fill(*db, 3);
  ASSERT_TRUE(db->checkpoint());
  close_db(std::move(db));
  const uint64_t start = file_header().snapshot_start_page * 4096;
  Bytes file = file_bytes(path("db.morvid"));
  file[start + 800] ^= 0xFF;  // in the padding after the section table: only the checksum sees it
  write_file_bytes(path("db.morvid"), file);
  SingleFileOpenOptions salvage = with_log_pages(32);
  salvage.snapshot_parse_mode = SnapshotParseMode::Salvage;
  db = open_db(salvage);
  ASSERT_TRUE(db->vacuum(true, 16 * 4096));
  EXPECT_EQ(file_header().snapshot_start_page, 17u);
  expect_filled(*db, 3);
  close_db(std::move(db));

  file = file_bytes(path("db.morvid"));
  file[17 * 4096] ^= 0xFF;  // the magic: the snapshot cannot be parsed
  write_file_bytes(path("db.morvid"), file);
  SingleFileOpenOptions small_salvage = salvage;
  small_salvage.wal_size = 16 * 4096;
  testing::internal::CaptureStderr();
  db = open_db(small_salvage);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Warning: Failed to parse snapshot"), std::string::npos);
  EXPECT_EQ(db->vacuum(false, std::nullopt).error().message(),
            "Invalid snapshot: the snapshot was skipped at open; checkpoint before vacuum");
  EXPECT_EQ(file_bytes(path("db.morvid")), file);
  close_db(std::move(db));
}

// Each vacuum and checkpoint replaces the snapshot's reader (and lets go of
// the old one's mapping) while another thread's point reads, outside any
// transaction, read through it: every read sees the graph whole, also while
// a growing log takes over the pages the snapshot left.
TEST_F(VacuumTest, PointReadsGoOnWhileTheSnapshotIsReplaced) {
  auto db = open_db(with_log_pages(32));
  fill(*db, 20);
  ASSERT_TRUE(db->checkpoint());
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, wrong{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (int i = 0; i < 20; ++i) {
        const bool right = db->tx_node_exists(i + 1) &&
                           db->tx_get_node_prop(i + 1, 1) == PropertyValue::string(std::string(1500, 'a' + i % 26));
        wrong += right ? 0 : 1;
        ++reads;
      }
    }
  });
  for (int round = 0; round < 40; ++round) {
    ASSERT_TRUE(db->vacuum(round % 3 != 2, round % 2 == 0 ? 16 * 4096 : 48 * 4096));
    if (round % 4 == 3) {
      fill(*db, 1, 20 + round);
      ASSERT_TRUE(db->checkpoint());
    }
  }
  while (reads.load() < 100) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  close_db(std::move(db));
}

// A log shrunk once can grow again: the snapshot moves past the larger log,
// the pages the log takes over are zeroed, and everything stays readable,
// before and after a reopen that names no log size.
TEST_F(VacuumTest, GrowsAnEmptyLogKeepingEverything) {
  auto db = open_db(with_log_pages(16));
  fill(*db, 30);  // a snapshot of more than 8 pages, right behind the log
  ASSERT_TRUE(db->checkpoint());
  ASSERT_EQ(file_header().snapshot_start_page, 17u);
  fill(*db, 1, 30);
  ASSERT_TRUE(db->checkpoint());
  const DbHeader before = file_header();
  ASSERT_TRUE(db->vacuum(true, 64 * 4096));
  const DbHeader h = file_header();
  EXPECT_EQ(h.log_page_count, 64u);
  EXPECT_EQ(h.snapshot_start_page, 65u);
  EXPECT_EQ(h.snapshot_page_count, before.snapshot_page_count);
  EXPECT_EQ(file_size(), (65 + h.snapshot_page_count) * 4096);
  const Bytes file = file_bytes(path("db.morvid"));
  // The pages that joined the log (the old log keeps its old generations).
  EXPECT_TRUE(std::all_of(file.begin() + 17 * 4096, file.begin() + 65 * 4096, [](uint8_t b) { return b == 0; }));
  expect_filled(*db, 31);
  fill(*db, 40, 31);  // a transaction larger than the old log's active area
  close_db(std::move(db));
  SingleFileOpenOptions taken = with_log_pages(16);
  taken.wal_size.reset();
  db = open_db(taken);
  expect_filled(*db, 71);
  EXPECT_EQ(*db->options().wal_size, 64u * 4096);
  close_db(std::move(db));
}

TEST_F(VacuumTest, Refusals) {
  auto db = open_db(with_log_pages(32));
  ASSERT_TRUE(db->begin_tx(true, false));
  EXPECT_EQ(db->vacuum(true, std::nullopt).error().message(), "Transaction already in progress");
  ASSERT_TRUE(db->rollback_tx());
  // A log that would reach the lock-byte range at 1 GiB: refused, nothing written.
  const Bytes fresh = file_bytes(path("db.morvid"));
  EXPECT_EQ(db->vacuum(true, 1ull << 30).error().message(),
            "Invalid query: WAL size 1073741824 reaches the reserved range at 1 GiB");
  EXPECT_EQ(file_bytes(path("db.morvid")), fresh);
  close_db(std::move(db));
  SingleFileOpenOptions ro = with_log_pages(32);
  ro.read_only = true;
  db = open_db(ro);
  EXPECT_EQ(db->vacuum(true, std::nullopt).error().message(), "Database is read-only");
  close_db(std::move(db));
  EXPECT_EQ(file_header().log_page_count, 32u);
}

}  // namespace
}  // namespace morvid
