// Recovery of a log that a power loss or damage left behind, and the open's
// checks of the file around it: torn tails, old records of an earlier log
// generation, damage in the middle of the log, truncated files, a second
// writer and an interrupted creation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "core/single_file/recovery.h"
#include "platform/fs.h"
#include "single_file_test_support.h"
#include "util/checksum.h"
#include "util/limits.h"

namespace morvid {
namespace {

constexpr uint32_t kValueKey = 1;

class LogRecoveryTest : public SingleFileTest {
 protected:
  static SingleFileOpenOptions salvage_options() {
    SingleFileOpenOptions o = small_options();
    o.snapshot_parse_mode = SnapshotParseMode::Salvage;
    return o;
  }

  static uint64_t commit_node(SingleFileDB& db, int64_t value) {
    EXPECT_TRUE(db.begin_tx(false, false));
    const uint64_t id = *db.tx_create_node(std::nullopt);
    EXPECT_TRUE(db.tx_set_node_prop(id, kValueKey, PropertyValue::integer(value)));
    EXPECT_TRUE(db.commit_tx());
    return id;
  }

  static void commit_value(SingleFileDB& db, uint64_t node, int64_t value) {
    ASSERT_TRUE(db.begin_tx(false, false));
    ASSERT_TRUE(db.tx_set_node_prop(node, kValueKey, PropertyValue::integer(value)));
    ASSERT_TRUE(db.commit_tx());
  }

  static std::optional<int64_t> value_of(const SingleFileDB& db, uint64_t node) {
    auto v = db.tx_get_node_prop(node, kValueKey);
    if (!v) return std::nullopt;
    return v->as_int();
  }

  // A power loss that kept every page of `after` except those of [from, to),
  // which are as in `before`: the lost writes of one commit.
  void lose_writes(const Bytes& before, Bytes after, uint64_t from, uint64_t to) {
    std::copy(before.begin() + static_cast<long>(from), before.begin() + static_cast<long>(to),
              after.begin() + static_cast<long>(from));
    write_file_bytes(path("db.morvid"), after);
  }

  // Makes [offset, offset + len) of the file a hole, where the file system
  // can (elsewhere the zeros written there stand in for it).
  static void punch_hole(const std::string& file, uint64_t offset, uint64_t len) {
    const int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                      static_cast<off_t>(len));
    ::close(fd);
  }

  // Log position (from the log region's start) just past each logged record.
  std::vector<uint64_t> record_ends() {
    std::vector<uint64_t> ends;
    for (const auto& r : logged_records()) ends.push_back(r.next_offset);
    return ends;
  }
};

// The header of the last commit reached the disk, its log page did not: the
// next open must write after the last readable record, or every later commit
// lands where no open reads.
TEST_F(LogRecoveryTest, CommitsAfterATornTailAreFoundByTheNextOpen) {
  auto db = open_db();
  const uint64_t first = commit_node(*db, 1);
  const uint64_t cut = 4096 + record_ends().back();
  const uint64_t torn = commit_node(*db, 2);
  db.reset();  // crashed: the last commit lies above the synced head
  Bytes file = file_bytes(path("db.morvid"));
  const uint64_t end = 4096 + record_ends().back();
  std::fill(file.begin() + static_cast<long>(cut), file.begin() + static_cast<long>(end), 0);
  write_file_bytes(path("db.morvid"), file);

  db = open_db();
  EXPECT_TRUE(db->tx_node_exists(first));
  EXPECT_FALSE(db->tx_node_exists(torn));
  const uint64_t later = commit_node(*db, 3);
  close_db(std::move(db));
  db = open_db();
  EXPECT_EQ(value_of(*db, first), 1);
  EXPECT_EQ(value_of(*db, later), 3);
  close_db(std::move(db));
}

// A checkpoint empties the log but leaves its records in the file. When the
// next commit's log page is lost and its header is not, those records sit
// where the header says the log is, checksums intact: they must not return.
TEST_F(LogRecoveryTest, RecordsOfAnEarlierLogGenerationAreNeverReplayed) {
  for (const bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking checkpoint" : "background checkpoint");
    std::filesystem::remove(path("db.morvid"));
    auto db = open_db();
    const uint64_t node = commit_node(*db, 0);
    ASSERT_TRUE(db->checkpoint());
    // This log generation: two commits of the same size as the one lost below.
    commit_value(*db, node, 1);
    commit_value(*db, node, 5);
    ASSERT_TRUE(blocking ? db->checkpoint() : db->background_checkpoint());
    const Bytes before = file_bytes(path("db.morvid"));
    commit_value(*db, node, 7);  // its header lands, its log page is lost
    const Bytes after = file_bytes(path("db.morvid"));
    db.reset();  // crashed, not closed
    lose_writes(before, after, 4096, 8192);

    db = open_db();
    EXPECT_EQ(value_of(*db, node), 5);
    commit_value(*db, node, 8);
    close_db(std::move(db));
    db = open_db();
    EXPECT_EQ(value_of(*db, node), 8);
    close_db(std::move(db));
  }
}

// A commit whose header was lost leaves its records past the end of the log.
// The next commit writes over the same place; should its log page be lost
// in turn, the old records must not come back in line behind the log.
TEST_F(LogRecoveryTest, RemainsOfALostCommitNeverReturn) {
  auto db = open_db();
  const uint64_t node = commit_node(*db, 1);
  Bytes before = file_bytes(path("db.morvid"));
  commit_value(*db, node, 2);  // its log page lands, its header does not
  Bytes after = file_bytes(path("db.morvid"));
  db.reset();
  lose_writes(before, after, 0, 4096);
  db = open_db();
  EXPECT_EQ(value_of(*db, node), 1);
  close_db(std::move(db));

  db = open_db();
  before = file_bytes(path("db.morvid"));
  commit_value(*db, node, 3);  // its header lands, its log page does not
  after = file_bytes(path("db.morvid"));
  db.reset();
  lose_writes(before, after, 4096, 8192);
  db = open_db();
  EXPECT_EQ(value_of(*db, node), 1);
  close_db(std::move(db));
}

// Remains of lost commits may lie anywhere past the head, and the open reads
// the log past it a bounded window at a time: right past the head, beyond
// an older log generation's records and zeros, across a window's end, or
// longer than a window, each is found and zeroed by a writable open. A
// stretch of record headers that claim the rest of the area and fail their
// checksums (a crafted log) is cleared too, without checksumming the area
// once per header.
TEST_F(LogRecoveryTest, RemainsAnywherePastTheHeadAreCleared) {
  SingleFileOpenOptions o = small_options();
  o.wal_size = 8 << 20;
  const uint64_t primary_end = 6 << 20;
  auto db = open_db(o);
  const uint64_t node = commit_node(*db, 0);
  for (int i = 1; i < 200; ++i) commit_value(*db, node, i);
  ASSERT_TRUE(db->checkpoint());  // those records stay in the file, of an older generation now
  commit_value(*db, node, 500);
  close_db(std::move(db));
  const Bytes clean = file_bytes(path("db.morvid"));
  const uint64_t head = load_le<uint64_t>(clean.data() + 80);
  const uint64_t txid = logged_records().back().txid + 5;
  ASSERT_LT(head, 4096u);
  ASSERT_NE(load_le<uint32_t>(clean.data() + 4096 + 4096), 0u);  // older records lie past the head's page

  struct Case {
    const char* name;
    uint64_t at;       // log position, past the head
    size_t payload;
    bool crafted_before;  // headers claiming the rest of the area from the head on, none intact
    uint64_t hole_from = 0, hole_to = 0;  // log positions made a hole in the file (never written)
  };
  const Case cases[] = {
      {"right past the head", head, 40, false},
      {"beyond older records and zeros", 64 << 10, 40, false},
      {"across a read window's end", head + (1 << 20) - 16, 100, false},
      {"longer than a read window", 2 << 20, 3 << 19, false},
      {"behind crafted headers", 5 << 20, 40, true},
      {"right behind a hole", 3 << 20, 40, false, 1 << 20, 3 << 20},
      {"inside a page behind a hole", (3 << 20) + 4000, 400, false, 1 << 20, 3 << 20},
      {"behind holes past the window", (5 << 20) + 8, 40, false, 64 << 10, 5 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = clean;
    if (c.crafted_before) {
      for (uint64_t q = head; q < head + (2 << 20); q += 24) {
        uint8_t* p = file.data() + 4096 + q;
        const uint64_t length = primary_end - q;
        store_le<uint32_t>(p, static_cast<uint32_t>(length));
        p[4] = code(WalRecordType::Begin);
        store_le<uint64_t>(p + 8, txid);
        store_le<uint32_t>(p + 16, static_cast<uint32_t>(length - 24));
      }
    }
    const Bytes frame = encode_wal_record(WalRecord{WalRecordType::Begin, txid, Bytes(c.payload, 0xAB)}).value();
    std::copy(frame.begin(), frame.end(), file.begin() + static_cast<long>(4096 + c.at));
    if (c.hole_to > c.hole_from) std::fill(file.begin() + static_cast<long>(4096 + c.hole_from),
                                           file.begin() + static_cast<long>(4096 + c.hole_to), 0);
    write_file_bytes(path("db.morvid"), file);
    if (c.hole_to > c.hole_from) punch_hole(path("db.morvid"), 4096 + c.hole_from, c.hole_to - c.hole_from);

    db = open_db(o);
    EXPECT_EQ(value_of(*db, node), 500);
    close_db(std::move(db));
    const Bytes after = file_bytes(path("db.morvid"));
    const auto at = after.begin() + static_cast<long>(4096 + c.at);
    EXPECT_TRUE(std::all_of(at, at + static_cast<long>(frame.size()), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(clean.begin(), clean.begin() + static_cast<long>(4096 + head), after.begin()));
  }
}

// Transactions are kept in the order of their Commit records, each with its
// records after its last Begin; rolled-back, unfinished and unbegun ones go,
// whether a transaction's records lie together or among another's.
TEST(LogGrouping, CommittedTransactionsInCommitOrder) {
  // A log as (type, txid) pairs: 'B'egin, 'C'ommit, 'R'ollback, 'a' data.
  struct Case {
    const char* name;
    std::vector<std::pair<char, uint64_t>> log;
    std::vector<std::pair<uint64_t, std::vector<size_t>>> want;  // txid, indices of its records
  };
  const Case cases[] = {
      {"one after another", {{'B', 1}, {'a', 1}, {'C', 1}, {'B', 2}, {'a', 2}, {'a', 2}, {'C', 2}}, {{1, {1}}, {2, {4, 5}}}},
      {"interleaved", {{'B', 1}, {'B', 2}, {'a', 1}, {'a', 2}, {'C', 2}, {'a', 1}, {'C', 1}}, {{2, {3}}, {1, {2, 5}}}},
      {"rolled back", {{'B', 1}, {'a', 1}, {'R', 1}, {'B', 2}, {'a', 2}, {'C', 2}}, {{2, {4}}}},
      {"begun again", {{'B', 1}, {'a', 1}, {'B', 1}, {'a', 1}, {'C', 1}}, {{1, {3}}}},
      {"unfinished", {{'B', 1}, {'a', 1}, {'B', 2}, {'C', 2}}, {{2, {}}}},
      {"records without a Begin", {{'a', 3}, {'B', 1}, {'a', 1}, {'a', 3}, {'C', 1}, {'C', 3}}, {{1, {2}}}},
      {"a Commit without a Begin", {{'C', 5}, {'B', 1}, {'C', 1}}, {{1, {}}}},
      {"a Begin inside another", {{'B', 1}, {'a', 1}, {'B', 2}, {'a', 1}, {'C', 1}, {'a', 2}, {'C', 2}},
       {{1, {1, 3}}, {2, {5}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WalFrameView> records;
    for (const auto& [kind, txid] : c.log) {
      WalFrameView v;
      v.record_type = code(kind == 'B'   ? WalRecordType::Begin
                           : kind == 'C' ? WalRecordType::Commit
                           : kind == 'R' ? WalRecordType::Rollback
                                         : WalRecordType::CreateNode);
      v.txid = txid;
      records.push_back(v);
    }
    std::vector<std::pair<uint64_t, std::vector<size_t>>> got;
    for (const CommittedTx& tx : group_committed_transactions(records)) {
      std::vector<size_t> at;
      for (const WalFrameView* r : tx.records) at.push_back(static_cast<size_t>(r - records.data()));
      got.emplace_back(tx.txid, at);
    }
    EXPECT_EQ(got, c.want);
  }
}

// Below the synced head the log was on stable storage before the header
// naming it: damage there is corruption wherever it lies, the last record
// and a length word included, and so is a whole, checksummed record of a
// type this build does not know (a newer writer's, or a bug's), which the
// refusal names. Strict refuses naming the position; salvage keeps the
// commits before it and makes the cut durable. Above the synced head (the
// last commit of a process that never closed) a cut is a torn write, silent.
TEST_F(LogRecoveryTest, DamageBelowTheSyncedHeadIsCorruption) {
  enum class Damage { Checksummed, LengthWord, ZeroLengthWord, UnknownType };
  struct Case {
    const char* name;
    bool closed;     // a close syncs the whole log; a crash leaves the last commit above the synced head
    size_t record;   // which record (four per commit)
    Damage damage;
    bool refused;
    size_t kept;     // commits found afterwards (in salvage when refused)
  };
  const Case cases[] = {
      {"a Begin in the middle", true, 12, Damage::Checksummed, true, 3},
      {"the last record", true, 39, Damage::Checksummed, true, 9},
      {"the last record's length word", true, 39, Damage::LengthWord, true, 9},
      {"a zeroed length word in the middle", true, 21, Damage::ZeroLengthWord, true, 5},
      {"the commit before the last, after a crash", false, 35, Damage::Checksummed, true, 8},
      {"the last commit, after a crash", false, 39, Damage::Checksummed, false, 9},
      {"the last commit's length word, after a crash", false, 37, Damage::LengthWord, false, 9},
      {"an unknown type in the middle", true, 13, Damage::UnknownType, true, 3},
      {"an unknown type in the last record", true, 39, Damage::UnknownType, true, 9},
      {"an unknown type in the last commit, after a crash", false, 37, Damage::UnknownType, false, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path("db.morvid"));
    auto db = open_db();
    std::vector<uint64_t> nodes;
    for (int i = 0; i < 10; ++i) nodes.push_back(commit_node(*db, i));
    if (c.closed) {
      close_db(std::move(db));
    } else {
      db.reset();  // crashed, not closed
    }
    const std::vector<uint64_t> ends = record_ends();
    ASSERT_EQ(ends.size(), 40u);
    const uint64_t damaged = c.record == 0 ? 0 : ends[c.record - 1];
    Bytes file = file_bytes(path("db.morvid"));
    uint8_t* at = file.data() + 4096 + damaged;
    switch (c.damage) {
      case Damage::Checksummed: at[12] ^= 0x40; break;
      case Damage::LengthWord: at[1] ^= 0x01; break;
      case Damage::ZeroLengthWord: store_le<uint32_t>(at, 0); break;
      case Damage::UnknownType: {
        const uint32_t n = load_le<uint32_t>(at + 16);
        at[4] = 99;
        store_le<uint32_t>(at + kWalFrameHeaderSize + n, crc32(at + 4, 16 + n));
        break;
      }
    }
    write_file_bytes(path("db.morvid"), file);
    const auto expect_kept = [&](SingleFileDB& opened) {
      for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(opened.tx_node_exists(nodes[i]), i < c.kept) << i;
    };
    if (!c.refused) {
      db = open_db();
      expect_kept(*db);
      close_db(std::move(db));
      continue;
    }
    const std::string error = open_error(small_options());
    EXPECT_NE(error.find("Invalid WAL: damaged record at log position " + std::to_string(damaged) + ","),
              std::string::npos)
        << error;
    if (c.damage == Damage::UnknownType) {
      EXPECT_NE(error.find(std::to_string(damaged) + ", an unknown record type 99, below"), std::string::npos) << error;
    }
    db = open_db(salvage_options());
    expect_kept(*db);
    const uint64_t later = commit_node(*db, 99);
    close_db(std::move(db));
    db = open_db();  // salvage made the cut durable: the log is whole again
    expect_kept(*db);
    EXPECT_EQ(value_of(*db, later), 99);
    close_db(std::move(db));
  }
}

// Fields of page 0 that no writer stores, in a page whose checksum holds:
// each would open and then fail later (every node creation, the next
// checkpoint) or hide logged commits. Strict refuses the page naming the
// field; salvage opens, keeps every commit the page does not take away, and
// the database works on: a node is created, a checkpoint runs, and the
// header it writes opens strictly again.
TEST_F(LogRecoveryTest, ImpossibleHeaderFieldsAreRefusedOrReadSoundlyInSalvage) {
  struct Case {
    const char* name;
    void (*spoil)(DbHeader&);
    const char* error;   // how the refusal starts: the kind and the field
    const char* reason;  // what it says of the field's value
    bool keeps_snapshot;
  };
  const Case cases[] = {
      {"base txid above the next txid", [](DbHeader& h) { h.log_base_txid = h.next_txid + 1000; },
       "Invalid WAL: log base txid ", "is above the next txid", true},
      {"base txid equal to the next txid", [](DbHeader& h) { h.log_base_txid = h.next_txid; },
       "Invalid WAL: log base txid ", "is not below the next txid", true},
      {"base txid above the durable records", [](DbHeader& h) { h.log_base_txid = h.next_txid - 1; },
       "Invalid WAL: log base txid ", "is above the txid 2 of the durable log record at log position 0", true},
      {"base txid above the durable records, in a log to repack",
       [](DbHeader& h) {
         h.log_base_txid = h.next_txid - 1;
         h.background_checkpoint = 1;
       },
       "Invalid WAL: log base txid ", "is above the txid 2 of the durable log record at log position 0", true},
      {"synced head beyond the log region", [](DbHeader& h) { h.log_synced_head = h.log_page_count * h.page_size + 8; },
       "Invalid WAL: log synced head ", "lies beyond the log region", true},
      {"log start on the header page", [](DbHeader& h) { h.log_start_page = 0; }, "Invalid WAL: log start page 0 ",
       "is not page 1", true},
      {"log start past 32-bit pages", [](DbHeader& h) { h.log_start_page = uint64_t{1} << 60; },
       "Invalid WAL: log start page ", "is not page 1", true},
      {"max node id past the id range", [](DbHeader& h) { h.max_node_id = kMaxNodeId + 1; },
       "Invalid snapshot: max node id ", "lies beyond the node id range", true},
      {"max node id at 2^64 - 1", [](DbHeader& h) { h.max_node_id = UINT64_MAX; }, "Invalid snapshot: max node id ",
       "lies beyond the node id range", true},
      {"snapshot pages past 32-bit page numbers", [](DbHeader& h) { h.snapshot_page_count = uint64_t{1} << 60; },
       "Invalid snapshot: Snapshot of ", "exceeds 32-bit page numbers", false},
      {"snapshot run that wraps", [](DbHeader& h) { h.snapshot_start_page = UINT64_MAX; },
       "Invalid snapshot: Snapshot of ", "exceeds 32-bit page numbers", false},
      {"recorded epoch at 2^64 - 1", [](DbHeader& h) { h.primary_epoch_reached = UINT64_MAX; },
       "Invalid replication state: recorded primary epoch ", "lies beyond the last epoch a replica accepts", true},
      {"recorded epoch at 2^32", [](DbHeader& h) { h.primary_epoch_reached = kMaxReplicationEpoch + 1; },
       "Invalid replication state: recorded primary epoch ", "lies beyond the last epoch a replica accepts", true},
      {"primary position epoch at 2^63 - 1",
       [](DbHeader& h) {
         h.primary_epoch = INT64_MAX;
         h.primary_log_index = 1;
       },
       "Invalid replication state: primary position epoch ", "lies beyond the last epoch a replica accepts", true},
      {"snapshot start page with no pages", [](DbHeader& h) { h.snapshot_page_count = 0; },
       "Invalid snapshot: Snapshot of 0 pages from page ",
       "the snapshot page count is 0 while the snapshot start page is set", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path("db.morvid"));
    auto db = open_db();
    const uint64_t folded = commit_node(*db, -1);
    ASSERT_TRUE(db->checkpoint());  // the log guards are set from here on
    std::vector<uint64_t> logged;
    for (int i = 0; i < 10; ++i) logged.push_back(commit_node(*db, i));
    close_db(std::move(db));
    Bytes file = file_bytes(path("db.morvid"));
    DbHeader h = *parse_header(ByteSpan(file).first(4096));
    c.spoil(h);
    const Bytes page = *serialize_header(h);
    std::copy(page.begin(), page.end(), file.begin());
    write_file_bytes(path("db.morvid"), file);

    const std::string error = open_error(small_options());
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    testing::internal::CaptureStderr();
    db = open_db(salvage_options());
    const std::string warning = testing::internal::GetCapturedStderr();
    const std::string field = std::string(c.error).substr(std::string(c.error).find(": ") + 2);
    EXPECT_EQ(warning.rfind("Warning: ", 0), 0u) << warning;
    EXPECT_NE(warning.find(field), std::string::npos) << warning;
    EXPECT_NE(warning.find(c.reason), std::string::npos) << warning;
    ASSERT_TRUE(db);
    EXPECT_EQ(db->tx_node_exists(folded), c.keeps_snapshot);
    for (size_t i = 0; i < logged.size(); ++i) EXPECT_EQ(value_of(*db, logged[i]), static_cast<int64_t>(i)) << i;
    const uint64_t later = commit_node(*db, 99);
    EXPECT_TRUE(later != 0 && !std::count(logged.begin(), logged.end(), later)) << later;
    const auto checkpointed = db->checkpoint();
    EXPECT_TRUE(checkpointed) << checkpointed.error().message();
    close_db(std::move(db));
    db = open_db();
    ASSERT_TRUE(db);
    for (size_t i = 0; i < logged.size(); ++i) EXPECT_EQ(value_of(*db, logged[i]), static_cast<int64_t>(i)) << i;
    EXPECT_EQ(value_of(*db, later), 99);
    close_db(std::move(db));
  }
}

// Reads past the end of a file return zeros, so a cut file would open as a
// smaller database; every open refuses it instead.
TEST_F(LogRecoveryTest, AFileShorterThanItsLayoutIsRefused) {
  auto db = open_db();
  commit_node(*db, 1);
  ASSERT_TRUE(db->checkpoint());
  commit_node(*db, 2);
  close_db(std::move(db));
  const Bytes whole = file_bytes(path("db.morvid"));
  const uint64_t log_end = 4096 + *small_options().wal_size;
  ASSERT_GT(whole.size(), log_end);
  for (const uint64_t length : {uint64_t{4096}, uint64_t{4096 * 3}, log_end, uint64_t(whole.size()) - 4096}) {
    write_file_bytes(path("db.morvid"), Bytes(whole.begin(), whole.begin() + static_cast<long>(length)));
    SingleFileOpenOptions read_only = small_options();
    read_only.read_only = true;
    for (const auto& o : {small_options(), salvage_options(), read_only}) {
      const std::string error = open_error(o);
      EXPECT_NE(error.find("Database file truncated"), std::string::npos) << length << ": " << error;
      EXPECT_NE(error.find("file has " + std::to_string(length) + " bytes"), std::string::npos) << error;
    }
  }
}

// A second writable handle on one file would hand out the same ids and lose
// one side's commits: refused at once, naming the path, until the first
// closes. Read-only handles take no lock.
TEST_F(LogRecoveryTest, OneWriterAtATime) {
  auto writer = open_db();
  const uint64_t node = commit_node(*writer, 1);
  for (int i = 0; i < 2; ++i) {
    auto second = SingleFileDB::open(path("db.morvid"), small_options());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), DbError::Kind::LockFailed);
    EXPECT_NE(second.error().message().find(path("db.morvid")), std::string::npos) << second.error().message();
  }
  SingleFileOpenOptions read_only = small_options();
  read_only.read_only = true;
  auto reader = open_db(read_only);
  EXPECT_TRUE(reader->tx_node_exists(node));

  const pid_t child = ::fork();
  if (child == 0) {
    auto other = SingleFileDB::open(path("db.morvid"), small_options());
    ::_exit(!other && other.error().kind() == DbError::Kind::LockFailed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process opened the file for writing";

  close_db(std::move(reader));
  close_db(std::move(writer));
  auto again = open_db();
  EXPECT_TRUE(again->tx_node_exists(node));
  close_db(std::move(again));
}

// A creation that fails half-way (here the file size limit stops the log's
// allocation) leaves no file behind, and nothing under a temporary name:
// the path stays free for a later creation.
TEST_F(LogRecoveryTest, AnInterruptedCreationLeavesNoFile) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{8192, 8192};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto db = SingleFileDB::open(path("db.morvid"), small_options());
    ::_exit(db ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the creation did not fail";
  EXPECT_TRUE(std::filesystem::is_empty(dir_));

  auto db = open_db();
  commit_node(*db, 1);
  close_db(std::move(db));
  // An existing file is never replaced by a creation.
  const Bytes existing = file_bytes(path("db.morvid"));
  auto file = File::open(path("spare.morvid"), OpenMode::CreateNew);
  ASSERT_TRUE(file);
  file->close();
  EXPECT_FALSE(rename_no_replace(path("spare.morvid"), path("db.morvid")));
  EXPECT_EQ(file_bytes(path("db.morvid")), existing);
}

}  // namespace
}  // namespace morvid
