// The database file's life: creation with its exact layout, the open's
// checks, log recovery and replay, and close.
#include <cmath>
#include <thread>

#include "core/header.h"
#include "core/single_file/db_internal.h"
#include "single_file_test_support.h"
#include "util/checksum.h"

namespace morvid {
namespace {

using SingleFileOpenTest = SingleFileTest;

TEST_F(SingleFileOpenTest, FreshFileHasTheExactLayout) {
  auto db = open_db(SingleFileOpenOptions{});
  const Bytes file = file_bytes(path("db.morvid"));
  close_db(std::move(db));
  ASSERT_EQ(file.size(), 1025u * 4096u);

  Bytes expected(4096, 0);
  const char magic[] = "Morvid format 1";
  std::copy(magic, magic + 16, expected.begin());
  store_le<uint32_t>(expected.data() + 16, 4096);
  store_le<uint32_t>(expected.data() + 20, 1);
  store_le<uint32_t>(expected.data() + 24, 1);
  store_le<uint64_t>(expected.data() + 40, 1025);  // total pages
  store_le<uint64_t>(expected.data() + 64, 1);     // log start page
  store_le<uint64_t>(expected.data() + 72, 1024);  // log pages
  store_le<uint64_t>(expected.data() + 120, 1);    // next txid
  store_le<uint32_t>(expected.data() + 176, crc32(expected.data(), 176));
  store_le<uint32_t>(expected.data() + 4092, crc32(expected.data(), 4092));
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 4096), expected);
  EXPECT_TRUE(std::all_of(file.begin() + 4096, file.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(SingleFileOpenTest, OpenErrorTexts) {
  close_db(open_db(SingleFileOpenOptions{}, "default.morvid"));
  SingleFileOpenOptions big_page;
  big_page.page_size = 8192;
  close_db(open_db(big_page, "big.morvid"));
  write_file_bytes(path("empty.morvid"), {});
  // Shorter than a page: the pages past the end would read as zeros.
  write_file_bytes(path("one.morvid"), Bytes{'M'});
  const Bytes whole = file_bytes(path("default.morvid"));
  write_file_bytes(path("short.morvid"), Bytes(whole.begin(), whole.begin() + 100));
  Bytes damaged = file_bytes(path("default.morvid"));
  damaged[100] ^= 1;
  write_file_bytes(path("crc.morvid"), damaged);

  SingleFileOpenOptions missing;
  missing.create_if_missing = false;
  SingleFileOpenOptions ro;
  ro.read_only = true;
  SingleFileOpenOptions wal8;
  wal8.wal_size = 8 * 1024 * 1024;
  SingleFileOpenOptions bad_page;
  bad_page.page_size = 1000;
  SingleFileOpenOptions small_page;
  small_page.page_size = 4096;
  SingleFileOpenOptions no_log;
  no_log.wal_size = 0;
  SingleFileOpenOptions huge_log;
  huge_log.wal_size = 1ull << 30;

  struct Case {
    const char* file;
    SingleFileOpenOptions options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing.morvid", missing, "Invalid database path: Database does not exist at " + path("missing.morvid")},
      {"missing.morvid", ro, "Database is read-only"},
      // A file shorter than a header is named, as another program's file is.
      {"empty.morvid", {},
       "Invalid snapshot: '" + path("empty.morvid") +
           "' is an empty file, not a Morvid database file (Header too small: 0 bytes)"},
      {"one.morvid", {},
       "Invalid snapshot: '" + path("one.morvid") +
           "' is shorter than a header, not a Morvid database file (Header too small: 1 bytes)"},
      {"short.morvid", {},
       "Invalid snapshot: '" + path("short.morvid") +
           "' is shorter than a header, not a Morvid database file (Header too small: 100 bytes)"},
      {"short.morvid", big_page,
       "Invalid snapshot: '" + path("short.morvid") +
           "' is shorter than a header, not a Morvid database file (Header too small: 100 bytes)"},
      {"default.morvid", wal8,
       "Invalid snapshot: WAL size mismatch: header has 1024 pages, options require 2048 pages (open it with "
       "wal_size=4194304, or leave wal_size unset to take the file's)"},
      {"big.morvid", small_page,
       "Invalid snapshot: Page size mismatch: header has 8192 bytes, options require 4096 bytes (open it with "
       "page_size=8192, or leave page_size unset to take the file's)"},
      {"fresh.morvid", bad_page, "Invalid query: Invalid page size: 1000. Must be power of 2 between 4KB and 64KB"},
      {"fresh.morvid", no_log, "Invalid query: Must allocate at least 1 page"},
      {"fresh.morvid", huge_log, "Invalid query: WAL size 1073741824 reaches the reserved range at 1 GiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(open_error(c.options, c.file).substr(0, c.message.size()), c.message);
  }
  // An open that names no page size takes the file's.
  auto big = open_db({}, "big.morvid");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->options().page_size, 8192u);
  close_db(std::move(big));
  EXPECT_EQ(open_error({}, "crc.morvid").substr(0, 20), "CRC mismatch: stored");
  EXPECT_NE(open_error({}, "crc.morvid").find("in the header checksum (offset 176)"), std::string::npos);
  // Refused settings and refused opens leave nothing behind and change nothing.
  EXPECT_FALSE(std::filesystem::exists(path("missing.morvid")));
  EXPECT_FALSE(std::filesystem::exists(path("fresh.morvid")));
  EXPECT_TRUE(file_bytes(path("empty.morvid")).empty());
}

TEST_F(SingleFileOpenTest, UsesThePathAsGivenAndReopens) {
  auto db = open_db(small_options(), "plain");
  ASSERT_TRUE(db);
  EXPECT_EQ(db->path(), path("plain"));
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_EQ(*db->tx_create_node("alice"), 1u);
  ASSERT_TRUE(db->commit_tx());
  close_db(std::move(db));
  EXPECT_TRUE(std::filesystem::exists(path("plain")));
  db = open_db(small_options(), "plain");
  EXPECT_TRUE(db->tx_node_exists(1));
  close_db(std::move(db));
}

TEST_F(SingleFileOpenTest, ReplayKeepsCommittedAndDropsUncommitted) {
  {
    auto db = open_db();
    // An open transaction on another thread: its Begin and CreateNode reach
    // the file with the next commit, but it never commits.
    std::thread other([&] {
      ASSERT_TRUE(db->begin_tx(false, false));
      ASSERT_EQ(*db->tx_create_node("never"), 1u);
      ASSERT_TRUE(db->tx_add_node_label(1, 3));
    });
    other.join();
    ASSERT_TRUE(db->begin_tx(false, false));
    ASSERT_EQ(*db->tx_create_node("alice"), 2u);
    ASSERT_TRUE(db->tx_set_node_prop(2, 1, PropertyValue::integer(42)));
    ASSERT_TRUE(db->tx_add_edge(2, 4, 2));
    ASSERT_TRUE(db->tx_add_node_label(2, 3));
    ASSERT_TRUE(db->commit_tx());
    ASSERT_TRUE(db->begin_tx(false, false));
    ASSERT_TRUE(db->tx_set_node_prop(2, 1, PropertyValue::integer(43)));
    ASSERT_TRUE(db->commit_tx());
    // Released without close: only what the commits wrote survives.
  }
  auto db = open_db();
  EXPECT_FALSE(db->tx_node_exists(1));
  EXPECT_TRUE(db->tx_node_exists(2));
  EXPECT_EQ(db->tx_get_node_prop(2, 1), PropertyValue::integer(43));
  EXPECT_TRUE(db->tx_edge_exists(2, 4, 2));
  EXPECT_TRUE(db->tx_get_node_labels(1).empty());
  ASSERT_TRUE(db->begin_tx(false, false));
  EXPECT_EQ(*db->tx_create_node(std::nullopt), 3u);  // ids are never handed out twice
  // Name counters are raised past ids that only data records used.
  EXPECT_EQ(*db->label_get_or_create("first"), 4u);
  EXPECT_EQ(*db->etype_get_or_create("first"), 5u);
  EXPECT_EQ(*db->propkey_get_or_create("first"), 2u);
  ASSERT_TRUE(db->rollback_tx());
  close_db(std::move(db));
}

// Two committed transactions; the second one's bytes are then damaged.
class DamagedLogTailTest : public SingleFileTest {
 protected:
  void SetUp() override {
    SingleFileTest::SetUp();
    auto db = open_db();
    ASSERT_TRUE(db->begin_tx(false, false));
    ASSERT_TRUE(db->tx_create_node("first"));
    ASSERT_TRUE(db->commit_tx());
    const auto records = logged_records();
    ASSERT_EQ(records.size(), 3u);
    second_at_ = 4096 + records.back().next_offset;
    ASSERT_TRUE(db->begin_tx(false, false));
    ASSERT_TRUE(db->tx_create_node("second"));
    ASSERT_TRUE(db->commit_tx());
    close_db(std::move(db));
  }
  void expect_only_first() {
    auto db = open_db();
    EXPECT_TRUE(db->tx_node_exists(1));
    EXPECT_FALSE(db->tx_node_exists(2));
    close_db(std::move(db));
  }
  uint64_t second_at_ = 0;
};

// The second transaction's Commit record stands intact behind the damage, in
// a log that was synced: strict refuses, salvage stops at the damage.
TEST_F(DamagedLogTailTest, ABitFlipBeforeIntactRecordsIsCorruption) {
  Bytes file = file_bytes(path("db.morvid"));
  file[second_at_ + 30] ^= 0x10;  // inside the second transaction's CreateNode
  write_file_bytes(path("db.morvid"), file);
  EXPECT_NE(open_error(small_options()).find("damaged record at log position"), std::string::npos);
  SingleFileOpenOptions salvage = small_options();
  salvage.snapshot_parse_mode = SnapshotParseMode::Salvage;
  auto db = open_db(salvage);
  EXPECT_TRUE(db->tx_node_exists(1));
  EXPECT_FALSE(db->tx_node_exists(2));
  close_db(std::move(db));
}

// The close synced the whole log, so a cut tail is no torn write: strict
// refuses it, salvage keeps what lies before. (A torn tail above the synced
// head ends the scan silently: log_recovery_test.)
TEST_F(DamagedLogTailTest, ATruncatedSyncedTailIsCorruption) {
  Bytes file = file_bytes(path("db.morvid"));
  std::fill(file.begin() + static_cast<long>(second_at_) + 24, file.begin() + static_cast<long>(second_at_) + 200, 0);
  write_file_bytes(path("db.morvid"), file);
  EXPECT_NE(open_error(small_options()).find("damaged record at log position"), std::string::npos);
  SingleFileOpenOptions salvage = small_options();
  salvage.snapshot_parse_mode = SnapshotParseMode::Salvage;
  open_db(salvage).reset();
  expect_only_first();  // salvage made the cut durable
}

TEST_F(SingleFileOpenTest, ReadOnlyOpenOfALiveFileWritesNothing) {
  auto writer = open_db();
  ASSERT_TRUE(writer->begin_tx(false, false));
  ASSERT_TRUE(writer->tx_create_node("w"));
  ASSERT_TRUE(writer->commit_tx());
  ASSERT_TRUE(writer->begin_tx(false, false));  // left open: its Begin sits in the log cache
  const Bytes before = file_bytes(path("db.morvid"));

  SingleFileOpenOptions ro = small_options();
  ro.read_only = true;
  auto reader = open_db(ro);
  EXPECT_TRUE(reader->tx_node_exists(1));
  EXPECT_FALSE(reader->begin_tx(false, false));
  ASSERT_TRUE(reader->begin_tx(true, false));
  EXPECT_EQ(reader->tx_create_node("x").error().message(), "Database is read-only");
  EXPECT_TRUE(reader->commit_tx());
  EXPECT_EQ(*reader->label_get_or_create("memory only"), 1u);
  EXPECT_TRUE(SingleFileDB::close(std::move(reader), std::nan("")).has_value() == false);
  EXPECT_EQ(file_bytes(path("db.morvid")), before);

  ASSERT_TRUE(writer->tx_create_node("later"));
  ASSERT_TRUE(writer->commit_tx());
  close_db(std::move(writer));
}

TEST_F(SingleFileOpenTest, SyncOffLeavesTheHeaderUntilClose) {
  SingleFileOpenOptions o = small_options();
  o.sync_mode = SyncMode::Off;
  auto db = open_db(o);
  const Bytes before = file_bytes(path("db.morvid"));
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_create_node("a"));
  ASSERT_TRUE(db->commit_tx());
  EXPECT_EQ(file_bytes(path("db.morvid")), before);
  // A bad threshold is reported only after the committed data is written.
  auto st = SingleFileDB::close(std::move(db), std::nan(""));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Invalid query: invalid close checkpoint threshold: NaN");
  EXPECT_NE(file_bytes(path("db.morvid")), before);
  db = open_db(o);
  EXPECT_TRUE(db->tx_node_exists(1));
  auto inf = SingleFileDB::close(std::move(db), INFINITY);
  EXPECT_EQ(inf.error().message(), "Invalid query: invalid close checkpoint threshold: inf");
}

// Every commit counts one change of page 0 whatever the sync mode; the
// write that carries staged commits (a group's, the close's) adds none.
TEST_F(SingleFileOpenTest, EachCommitCountsOneHeaderChange) {
  struct Case {
    const char* name;
    SyncMode sync;
    bool group;
  };
  const Case cases[] = {{"full", SyncMode::Full, false},
                        {"normal", SyncMode::Normal, false},
                        {"group commit", SyncMode::Normal, true},
                        {"off", SyncMode::Off, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("counter-") + std::to_string(&c - cases) + ".morvid";
    SingleFileOpenOptions o = small_options();
    o.sync_mode = c.sync;
    o.group_commit_enabled = c.group;
    o.auto_checkpoint = false;
    auto db = open_db(o, name.c_str());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(db->begin_tx(false, false));
      ASSERT_TRUE(db->tx_create_node(std::nullopt));
      ASSERT_TRUE(db->commit_tx());
    }
    close_db(std::move(db));
    auto header = parse_header(ByteSpan(file_bytes(path(name.c_str()))).first(4096));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->change_counter, 3u);
  }
}

TEST_F(SingleFileOpenTest, SyncOffCommitsAreLostWithoutClose) {
  SingleFileOpenOptions o = small_options();
  o.sync_mode = SyncMode::Off;
  {
    auto db = open_db(o);
    ASSERT_TRUE(db->begin_tx(false, false));
    ASSERT_TRUE(db->tx_create_node("a"));
    ASSERT_TRUE(db->commit_tx());
  }
  auto db = open_db(o);
  EXPECT_FALSE(db->tx_node_exists(1));
  close_db(std::move(db));
}

// A replication epoch is on disk once recorded, also at sync off, where
// commits write no page 0: the log pages that page 0 then points at go
// first, so the commits before it survive a stop without close, and the
// txid counter it records lies past a transaction still open.
TEST_F(SingleFileOpenTest, ARecordedReplicationEpochIsDurableWithTheLogItPointsAt) {
  SingleFileOpenOptions o = small_options();
  o.sync_mode = SyncMode::Off;
  uint64_t open_txid = 0;
  {
    auto db = open_db(o);
    ASSERT_TRUE(db->begin_tx(false, false));
    ASSERT_TRUE(db->tx_create_node("a"));
    ASSERT_TRUE(db->commit_tx());
    std::thread other([&] {
      open_txid = *db->begin_tx(false, false);
      ASSERT_TRUE(db->tx_create_node("open"));
      ASSERT_TRUE(db->record_primary_epochs({5, false}));
    });
    other.join();
    const uint64_t counter = parse_header(ByteSpan(file_bytes(path("db.morvid"))).first(4096))->change_counter;
    // As much recorded already: nothing written. A lower epoch keeps the
    // higher one; the flag is added.
    ASSERT_TRUE(db->record_primary_epochs({4, false}));
    EXPECT_EQ(parse_header(ByteSpan(file_bytes(path("db.morvid"))).first(4096))->change_counter, counter);
    ASSERT_TRUE(db->record_primary_epochs({3, true}));
    EXPECT_EQ(db->primary_epochs().reached, 5u);
    EXPECT_TRUE(db->primary_epochs().history_cut);
  }  // dropped without close
  auto db = open_db(o);
  EXPECT_EQ(db->primary_epochs().reached, 5u);
  EXPECT_TRUE(db->primary_epochs().history_cut);
  EXPECT_TRUE(db->tx_node_exists(1));
  EXPECT_FALSE(db->tx_node_exists(2));
  EXPECT_GT(db->next_txid(), open_txid);
  close_db(std::move(db));
}

TEST_F(SingleFileOpenTest, InterruptedBackgroundCheckpointIsRepairedAtOpen) {
  {
    auto db = open_db();
    ASSERT_TRUE(commit_one_node(*db, "a"));
    close_db(std::move(db));
  }
  Bytes file = file_bytes(path("db.morvid"));
  auto header = parse_header(ByteSpan(file).first(4096));
  ASSERT_TRUE(header);
  header->background_checkpoint = 1;
  const uint64_t counter = header->change_counter;
  auto page = serialize_header(*header);
  std::copy(page->begin(), page->end(), file.begin());
  write_file_bytes(path("db.morvid"), file);

  SingleFileOpenOptions ro = small_options();
  ro.read_only = true;
  auto reader = open_db(ro);  // repairs in memory only
  EXPECT_TRUE(reader->tx_node_exists(1));
  reader.reset();
  EXPECT_EQ(file_bytes(path("db.morvid")), file);

  auto db = open_db();
  EXPECT_TRUE(db->tx_node_exists(1));
  auto repaired = parse_header(ByteSpan(file_bytes(path("db.morvid"))).first(4096));
  EXPECT_EQ(repaired->background_checkpoint, 0);
  EXPECT_EQ(repaired->change_counter, counter + 1);
  EXPECT_EQ(repaired->tail, 0u);
  close_db(std::move(db));
}

TEST_F(SingleFileOpenTest, HeaderPositionsOutsideTheLogAreRefused) {
  close_db(open_db());
  Bytes file = file_bytes(path("db.morvid"));
  auto header = *parse_header(ByteSpan(file).first(4096));
  // The log region of small_options() is 65536 bytes; its primary area ends at 49152.
  struct Case {
    uint64_t head, tail, primary_head, secondary_head;
    const char* message;
  };
  for (const Case& c : {
           Case{100000, 0, 0, 0, "Invalid WAL: WAL head exceeds WAL size: head 100000 (offset 80) is past the "
                                 "log region's 65536 bytes"},
           Case{100, 200, 0, 0, "Invalid WAL: WAL head cannot be behind tail in linear mode: head 100 (offset 80) "
                                "is below tail 200 (offset 88)"},
           Case{100, 0, 50000, 0, "Invalid WAL: WAL area positions out of range: primary_head 50000 (offset 144) "
                                  "is past the primary area's end at 49152"},
           Case{60000, 50000, 100, 0, "Invalid WAL: WAL area positions out of range: tail 50000 (offset 88) is past "
                                      "the primary area's end at 49152"},
           Case{100, 0, 100, 70000, "Invalid WAL: WAL area positions out of range: secondary_head 70000 (offset 152) "
                                    "lies outside the secondary area [49152, 65536]"},
       }) {
    header.head = c.head;
    header.tail = c.tail;
    header.primary_head = c.primary_head;
    header.secondary_head = c.secondary_head;
    auto page = serialize_header(header);
    std::copy(page->begin(), page->end(), file.begin());
    write_file_bytes(path("db.morvid"), file);
    EXPECT_EQ(open_error(small_options()), c.message);
  }
}

// A secondary_active byte other than 0 or 1 with a full secondary area used
// to open and then refuse every write as a full log.
TEST_F(SingleFileOpenTest, AnImpossibleSecondaryActiveByteIsRefused) {
  {
    auto db = open_db();
    ASSERT_TRUE(commit_one_node(*db, "a"));
    close_db(std::move(db));
  }
  Bytes file = file_bytes(path("db.morvid"));
  auto header = *parse_header(ByteSpan(file).first(4096));
  header.secondary_active = 2;
  header.secondary_head = 65536;
  auto page = serialize_header(header);
  std::copy(page->begin(), page->end(), file.begin());
  write_file_bytes(path("db.morvid"), file);
  EXPECT_EQ(open_error(small_options()), "Invalid WAL: secondary_active 2 (offset 160) is neither 0 nor 1");

  SingleFileOpenOptions salvage = small_options();
  salvage.snapshot_parse_mode = SnapshotParseMode::Salvage;
  auto db = open_db(salvage);
  EXPECT_TRUE(db->tx_node_exists(1));
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_create_node("b"));
  ASSERT_TRUE(db->commit_tx());
  close_db(std::move(db));
  auto reopened = open_db();
  EXPECT_TRUE(reopened->tx_node_exists(2));
}

TEST_F(SingleFileOpenTest, NamesSurviveAReopenThatReplaysTheLog) {
  {
    auto db = open_db();
    EXPECT_EQ(*db->label_get_or_create("Person"), 1u);
    ASSERT_TRUE(db->begin_tx(false, false));
    EXPECT_EQ(*db->tx_define_label("Rolled"), 2u);
    EXPECT_EQ(*db->etype_get_or_create("KNOWS"), 1u);
    ASSERT_TRUE(db->rollback_tx());
    ASSERT_TRUE(db->begin_tx(false, false));
    ASSERT_TRUE(db->tx_create_node("n"));
    ASSERT_TRUE(db->commit_tx());  // writes every cached log page, define groups included
  }
  auto db = open_db();
  EXPECT_EQ(db->label_id_by_name("Person"), 1u);
  EXPECT_EQ(db->label_id_by_name("Rolled"), 2u);
  EXPECT_EQ(db->get_etype_name(1), "KNOWS");
  EXPECT_EQ(*db->label_get_or_create("Next"), 3u);
  EXPECT_EQ(db_state(*db).graph.delta().new_labels.size(), 3u);
  close_db(std::move(db));
}

}  // namespace
}  // namespace morvid
