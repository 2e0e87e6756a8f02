// A replica following a primary's replication log at the core level: the
// replica runtime's open checks, catch-up with its retries, read hint and
// missing-frame bookkeeping, bootstrap and reseed, and the transport exports.
// The primary here is its runtime alone, fed with commits whose records are
// real log frames.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/single_file/db_internal.h"
#include "core/tx/read_view.h"
#include "core/view/graph_view.h"
#include "core/view/node_reads.h"
#include "core/wal/payload.h"
#include "core/wal/record.h"
#include "interrupting_hooks.h"
#include "replication/bootstrap.h"
#include "replication/catch_up.h"
#include "core/single_file/tx_guard.h"
#include "replication/primary.h"
#include "replication/replica_batch.h"
#include "replication/replica.h"
#include "replication/replica_progress.h"
#include "replication/transport.h"
#include "single_file_test_support.h"
#include "util/base64.h"
#include "util/checksum.h"

namespace morvid {
namespace {

std::string read_text(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The records of a commit that creates node `id` with key "k{id}" and sets
// property 1 to id.
Bytes node_commit(uint64_t id) {
  Bytes records;
  EXPECT_TRUE(append_wal_frame(records, WalRecordType::CreateNode, id,
                               encode_create_node_payload(id, "k" + std::to_string(id))));
  Bytes prop;
  append_set_node_prop_payload(prop, id, 1, PropertyValue::integer(static_cast<int64_t>(id)));
  EXPECT_TRUE(append_wal_frame(records, WalRecordType::SetNodeProp, id, prop));
  return records;
}

class FollowTest : public SingleFileTest {
 protected:
  void SetUp() override {
    SingleFileTest::SetUp();
    // The source database file must exist for the replica's checks.
    close_db(open_db(small_options(), "primary.morvid"));
  }

  std::string source_sidecar() const { return path("primary.morvid.replication"); }

  std::unique_ptr<PrimaryReplication> open_primary(uint64_t segment_max_bytes = 67108864) {
    PrimaryOptions o;
    o.db_path = path("primary.morvid");
    o.segment_max_bytes = segment_max_bytes;
    auto p = PrimaryReplication::open(o);
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }

  std::unique_ptr<ReplicaReplication> open_replica() {
    ReplicaOptions o;
    o.db_path = path("replica.morvid");
    o.source_db_path = path("primary.morvid");
    auto r = ReplicaReplication::open(o);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : nullptr;
  }

  static void commit_nodes(PrimaryReplication& p, uint64_t from, uint64_t to) {
    for (uint64_t id = from; id <= to; ++id) ASSERT_TRUE(p.append_commit(id, node_commit(id)));
  }

  static std::vector<uint64_t> nodes(SingleFileDB& db) {
    ReadView v(db_state(db));
    return list_nodes(v);
  }
};

TEST_F(FollowTest, ReplicaOpenChecksItsSourcePaths) {
  std::filesystem::create_directories(path("dir"));
  { std::ofstream(path("file")) << "x"; }
  struct Case {
    std::optional<std::string> source_db;
    std::optional<std::string> source_sidecar;
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "replica source db path is not configured"},
      {path("missing.morvid"), std::nullopt, "replica source db path does not exist: " + path("missing.morvid")},
      {path("dir"), std::nullopt, "replica source db path must be a file: " + path("dir")},
      {(dir_ / ".." / dir_.filename() / "replica.morvid").string(), std::nullopt,
       "replica source db path must differ from replica db path"},
      {path("primary.morvid"), path("file"), "replica source sidecar path must be a directory: " + path("file")},
      {path("primary.morvid"), path("replica.morvid.replication"),
       "replica source sidecar path must differ from local sidecar path"},
  };
  { std::ofstream(path("replica.morvid")) << ""; }
  for (const Case& c : cases) {
    ReplicaOptions o;
    o.db_path = path("replica.morvid");
    o.source_db_path = c.source_db;
    o.source_sidecar_path = c.source_sidecar;
    auto r = ReplicaReplication::open(o);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), "Invalid replication state: " + c.message);
  }
  // A healthy open writes no cursor; a damaged cursor fails the open.
  auto r = open_replica();
  EXPECT_FALSE(std::filesystem::exists(path("replica.morvid.replication/replica-cursor.json")));
  EXPECT_EQ(r->status().applied_log_index, 0u);
  EXPECT_EQ(r->replica_id(), std::filesystem::canonical(path("replica.morvid.replication")).string());
  { std::ofstream(path("replica.morvid.replication/replica-cursor.json")) << "{} x"; }
  ReplicaOptions o;
  o.db_path = path("replica.morvid");
  o.source_db_path = path("primary.morvid");
  auto bad = ReplicaReplication::open(o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), DbError::Kind::Serialization);
}

TEST_F(FollowTest, FollowsInStepsAndRecordsProgressOnBothSides) {
  auto primary = open_primary();
  commit_nodes(*primary, 1, 10);
  auto db = open_db(small_options(), "replica.morvid");
  auto replica = open_replica();

  EXPECT_EQ(*replica_catch_up_once(*db, *replica, 3), 3u);
  EXPECT_EQ(nodes(*db), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(*replica_catch_up_once(*db, *replica, 0), 1u);  // 0 counts as 1
  ASSERT_TRUE(replica->read_hint);
  EXPECT_EQ(replica->read_hint->next_log_index, 5u);
  EXPECT_EQ(*replica_catch_up_once(*db, *replica, 100), 6u);
  EXPECT_EQ(*replica_catch_up_once(*db, *replica, 100), 0u);
  EXPECT_EQ(nodes(*db).size(), 10u);
  EXPECT_EQ(db->replica_position(), (ReplicaPosition{1, 10}));

  // The commits carry the position: no catch-up writes the cursor file. The
  // replica's close brings it up to date.
  EXPECT_FALSE(std::filesystem::exists(path("replica.morvid.replication/replica-cursor.json")));
  ASSERT_TRUE(replica->cursor().write_if_behind());
  EXPECT_EQ(read_text(path("replica.morvid.replication/replica-cursor.json")),
            "{\"applied_epoch\":1,\"applied_log_index\":10,\"last_error\":null,\"needs_reseed\":false,"
            "\"transient_missing_attempts\":0,\"transient_missing_epoch\":0,\"transient_missing_log_index\":0}");
  EXPECT_EQ(read_text(source_sidecar() + "/replica-progress.json"),
            "{\"version\":1,\"replicas\":{\"" + replica->replica_id() +
                "\":{\"epoch\":1,\"applied_log_index\":10}}}");

  // Losing the cursor replays everything idempotently.
  replica.reset();
  std::filesystem::remove(path("replica.morvid.replication/replica-cursor.json"));
  replica = open_replica();
  EXPECT_EQ(*replica_catch_up_once(*db, *replica, 100), 10u);
  EXPECT_EQ(nodes(*db).size(), 10u);
}

TEST_F(FollowTest, FollowsPastTheManifestsLaggingEndOfTheActiveSegment) {
  {
    PrimaryOptions o;
    o.db_path = path("primary.morvid");
    o.sync_mode = SyncMode::Normal;  // the manifest is rewritten every 256th append only
    auto primary = *PrimaryReplication::open(o);
    commit_nodes(*primary, 1, 300);
  }  // closing writes the buffered frames, not the manifest
  auto db = open_db(small_options(), "replica.morvid");
  auto replica = open_replica();
  uint64_t total = 0;
  for (int i = 0; i < 10; ++i) total += *replica_catch_up_once(*db, *replica, 128);
  EXPECT_EQ(total, 300u);
}

TEST_F(FollowTest, ASegmentFileReplacedUnderItsNameIsReadAnew) {
  // Catch-up keeps the segment it read open for the next call. A file put in
  // its place (a sidecar restored from a copy) is another file: the frames
  // the primary appends to it must reach the replica, not the old file's end.
  const std::string segment = source_sidecar() + "/segment-00000000000000000001.rlog";
  commit_nodes(*open_primary(), 1, 3);
  auto db = open_db(small_options(), "replica.morvid");
  auto replica = open_replica();
  EXPECT_EQ(*replica_catch_up_once(*db, *replica, 100), 3u);

  std::filesystem::copy_file(segment, segment + ".copy");
  std::filesystem::rename(segment + ".copy", segment);
  commit_nodes(*open_primary(), 4, 5);
  auto applied = replica_catch_up_once(*db, *replica, 100);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(*applied, 2u);
  EXPECT_EQ(nodes(*db), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
}

TEST_F(FollowTest, ADamagedRecordInAFrameWithoutCrcIsRefused) {
  // Sync off writes frames without a payload CRC: the records' own
  // checksums are then all that tells a damaged record.
  Bytes damaged = node_commit(2);
  damaged[kWalFrameHeaderSize] ^= 0x01;  // a byte of the first record's payload
  {
    PrimaryOptions o;
    o.db_path = path("primary.morvid");
    o.sync_mode = SyncMode::Off;
    auto primary = *PrimaryReplication::open(o);
    commit_nodes(*primary, 1, 1);
    ASSERT_TRUE(primary->append_commit(2, damaged));
    ASSERT_TRUE(primary->close());
  }
  auto db = open_db(small_options(), "replica.morvid");
  auto replica = open_replica();
  auto applied = replica_catch_up_once(*db, *replica, 100);
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().message().find("invalid WAL payload in replication frame at offset 0"), std::string::npos)
      << applied.error().message();
  EXPECT_EQ(nodes(*db), (std::vector<uint64_t>{1}));
}

TEST_F(FollowTest, AHoleIsNeverSkippedAndAPersistentOneEndsInAReseed) {
  auto primary = open_primary(/*segment_max_bytes=*/1);  // one frame per segment
  commit_nodes(*primary, 1, 6);
  std::filesystem::remove(segment_path(source_sidecar(), 3));  // frame 3 is gone
  auto db = open_db(small_options(), "replica.morvid");
  auto replica = open_replica();

  // The batch stops before the hole: 1 and 2 are applied and persisted.
  EXPECT_EQ(*replica_catch_up_once(*db, *replica, 100), 2u);
  EXPECT_EQ(replica->status().applied_log_index, 2u);
  // Then the hole is met as missing frames, counted across calls.
  auto first = replica_catch_up_once(*db, *replica, 100);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message().find("missing log range 3..3"), std::string::npos) << first.error().message();
  EXPECT_EQ(replica->cursor().copy().transient_missing_attempts, 5u);
  EXPECT_FALSE(replica->status().needs_reseed);
  auto second = replica_catch_up_once(*db, *replica, 100);
  ASSERT_FALSE(second);
  // The hole names its cause: the segment the manifest lists is gone.
  EXPECT_TRUE(second.error().message().starts_with(
      "Invalid replication state: replica needs reseed: missing log range 3..3: replication log segment " +
      segment_path(source_sidecar(), 3) + " is missing, where the manifest records frames 3 to 3 in "))
      << second.error().message();
  EXPECT_TRUE(replica->status().needs_reseed);
  EXPECT_EQ(nodes(*db), (std::vector<uint64_t>{1, 2}));
}

TEST_F(FollowTest, CtrlCEndsTheWaitBetweenCatchUpRetries) {
  auto primary = open_primary(/*segment_max_bytes=*/1);
  commit_nodes(*primary, 1, 4);
  std::filesystem::remove(segment_path(source_sidecar(), 3));
  auto db = open_db(small_options(), "replica.morvid");
  auto replica = open_replica();
  EXPECT_EQ(*replica_catch_up_once(*db, *replica, 100), 2u);
  InterruptingHooks hooks(1);
  auto interrupted = replica_catch_up_once(*db, *replica, 100);
  ASSERT_FALSE(interrupted);
  EXPECT_TRUE(is_interrupted_wait_error(interrupted.error())) << interrupted.error().message();
  EXPECT_EQ(hooks.regions(), 1);  // the first wait, after the first attempt
  EXPECT_EQ(replica->cursor().copy().transient_missing_attempts, 1u);
  EXPECT_EQ(nodes(*db), (std::vector<uint64_t>{1, 2}));
}

TEST_F(FollowTest, RetentionForcesAReseedAndTheReseedRepairsIt) {
  // The source database holds the graph the log describes, one transaction
  // per frame (txids 1 to 6, as the frames name them).
  {
    auto src = open_db(small_options(), "primary.morvid");
    for (uint64_t id = 1; id <= 6; ++id) {
      ASSERT_EQ(*src->begin_tx(false, false), id);
      ASSERT_TRUE(src->tx_create_node_with_id(id, "k" + std::to_string(id)));
      ASSERT_TRUE(src->tx_set_node_prop(id, 1, PropertyValue::integer(static_cast<int64_t>(id))));
      ASSERT_TRUE(src->commit_tx());
    }
    close_db(std::move(src));
  }
  PrimaryOptions o;
  o.db_path = path("primary.morvid");
  o.segment_max_bytes = 1;
  o.retention_min_entries = 1;
  auto primary = *PrimaryReplication::open(o);
  commit_nodes(*primary, 1, 6);
  auto db = open_db(small_options(), "replica.morvid");
  auto replica = open_replica();
  EXPECT_EQ(*replica_catch_up_once(*db, *replica, 1), 1u);
  // The replica reported 1; another replica's report does not hold the floor
  // once the primary moves on: drop the progress and prune.
  ASSERT_TRUE(clear_replica_progress(source_sidecar()));
  ASSERT_TRUE(primary->run_retention());
  auto r = replica_catch_up_once(*db, *replica, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Invalid replication state: replica needs reseed: applied log 1 is below retained floor 5");
  EXPECT_TRUE(replica->status().needs_reseed);

  ASSERT_TRUE(replica_snapshot_bootstrap(*db, *replica));
  const ReplicaReplicationStatus st = replica->status();
  EXPECT_FALSE(st.needs_reseed);
  EXPECT_FALSE(st.last_error);
  EXPECT_EQ(st.applied_log_index, 6u);
  EXPECT_EQ(nodes(*db).size(), 6u);
  EXPECT_EQ(*replica_catch_up_once(*db, *replica, 10), 0u);
}

// A copy replaces the replica's state and position whatever they were, also
// a position ahead of the copy's; catch-up goes on from the copy's.
TEST_F(FollowTest, BootstrapReplacesAReplicaAheadOfTheCopy) {
  auto primary = open_primary();
  commit_nodes(*primary, 1, 2);
  auto db = open_db(small_options(), "replica.morvid");
  auto replica = open_replica();
  // Ahead of the source: its head is 2, and its file holds neither of the
  // two logged commits, so the data's position is 1:0.
  ASSERT_TRUE(replica->persist_cursor({1, 9}));
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_create_node_with_id(50, std::nullopt));
  ASSERT_TRUE(db->commit_tx());
  const Bytes source_before = file_bytes(path("primary.morvid"));

  ASSERT_TRUE(replica_snapshot_bootstrap(*db, *replica));
  EXPECT_EQ(nodes(*db), std::vector<uint64_t>{});
  const ReplicaReplicationStatus st = replica->status();
  EXPECT_EQ((LogPosition{st.applied_epoch, st.applied_log_index}), (LogPosition{1, 0}));
  EXPECT_EQ(db->replica_position(), (ReplicaPosition{1, 0}));
  EXPECT_FALSE(st.last_error);
  EXPECT_EQ(file_bytes(path("primary.morvid")), source_before);
  EXPECT_EQ(*replica_catch_up_once(*db, *replica, 10), 2u);
  EXPECT_EQ(nodes(*db), (std::vector<uint64_t>{1, 2}));
}

TEST_F(FollowTest, APendingBatchIsSettledAtOpenByWhatTheReplicaHolds) {
  // The cursor names a batch and its transaction; the process ends before
  // the cursor moves (the database is closed without a checkpoint, as a
  // kill leaves it).
  struct Case {
    const char* name;
    bool commit;
    bool checkpoint;
    uint64_t applied;
  };
  const Case cases[] = {{"committed", true, false, 7}, {"committed, then checkpointed", true, true, 7},
                        {"never committed", false, false, 3}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "replica" + std::to_string(n++) + ".morvid";
    ReplicaOptions o;
    o.db_path = path(name.c_str());
    o.source_db_path = path("primary.morvid");
    {
      auto db = open_db(small_options(), name.c_str());
      auto replica = std::move(*ReplicaReplication::open(o));
      ASSERT_TRUE(replica->cursor().advance({1, 3}));
      const uint64_t txid = *db->begin_tx(false, false);
      TxGuard guard(*db, txid);
      ASSERT_TRUE(db->tx_create_node_with_id(100, std::nullopt));
      ASSERT_TRUE(replica->cursor().begin_batch({{1, 7}, txid}));
      ASSERT_TRUE(c.commit ? guard.commit() : guard.rollback());
      if (c.checkpoint) {
        ASSERT_TRUE(db->checkpoint());
      }
      close_db(std::move(db));
    }
    auto db = open_db(small_options(), name.c_str());
    auto replica = std::move(*ReplicaReplication::open(o));
    ASSERT_TRUE(replica->cursor().copy().pending);
    ASSERT_TRUE(settle_pending_batch(*db, *replica));
    EXPECT_EQ(replica->cursor().applied(), (LogPosition{1, c.applied}));
    EXPECT_FALSE(replica->cursor().copy().pending);
    EXPECT_EQ(read_replica_cursor_file(replica->cursor().path())->value(), replica->cursor().copy());
  }
}

TEST_F(FollowTest, LogTransportPagesWithCursors) {
  auto primary = open_primary();
  commit_nodes(*primary, 1, 5);
  auto page = export_replication_log_transport(*primary, std::nullopt, 2, 1048576, true);
  ASSERT_TRUE(page) << page.error().message();
  const uint64_t frame = 32 + 16 + node_commit(1).size();
  const std::string f1 = "{\"bytes\":" + std::to_string(frame) + ",\"epoch\":1,\"log_index\":1,\"payload_base64\":\"";
  EXPECT_EQ(page->rfind("{\"cursor\":null,\"eof\":false,\"epoch\":1,\"frame_count\":2,\"frames\":[" + f1, 0), 0u) << *page;
  const std::string next = "1:1:" + std::to_string(2 * frame) + ":2";
  EXPECT_NE(page->find("\"next_cursor\":\"" + next + "\",\"retained_floor\":0,\"total_bytes\":" +
                       std::to_string(2 * frame) + "}"),
            std::string::npos)
      << *page;
  auto rest = export_replication_log_transport(*primary, next, 128, 1048576, false);
  ASSERT_TRUE(rest);
  EXPECT_NE(rest->find("\"cursor\":\"" + next + "\",\"eof\":true,\"epoch\":1,\"frame_count\":3"), std::string::npos)
      << *rest;
  EXPECT_NE(rest->find("\"payload_base64\":null"), std::string::npos);
  auto none = export_replication_log_transport(*primary, "1:1:" + std::to_string(5 * frame) + ":5", 128, 1048576, true);
  EXPECT_NE(none->find("\"frame_count\":0,\"frames\":[],\"head_log_index\":5,\"next_cursor\":null"), std::string::npos);

  auto small = export_replication_log_transport(*primary, std::nullopt, 128, 10, true);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(),
            "Invalid query: max_bytes budget 10 is smaller than frame size " + std::to_string(frame));
  const std::pair<const char*, const char*> bad[] = {
      {"1:2:3", "invalid replication identifier (log_index missing): 1:2:3"},
      {"1:2:3:4:", "invalid cursor format: 1:2:3:4:"},
      {"1:x:3:4", "invalid segment_id: x"},
      {"+1:2:3:4", "invalid epoch: +1"},
      {"99999999999999999999:0:0:0", "invalid replication identifier (epoch overflow): 99999999999999999999:0:0:0"},
  };
  for (const auto& [cursor, text] : bad) {
    auto r = export_replication_log_transport(*primary, std::string_view(cursor), 128, 1048576, true);
    ASSERT_FALSE(r) << cursor;
    EXPECT_EQ(r.error().message(), std::string("Invalid replication state: invalid cursor: ") + text);
  }
  EXPECT_NE(export_replication_log_transport(*primary, "01:2:3:4", 1, 1048576, true)->find("\"cursor\":\"1:2:3:4\""),
            std::string::npos);
  EXPECT_NE(export_replication_log_transport(*primary, "   ", 1, 1048576, true)->find("\"cursor\":null"),
            std::string::npos);
}

TEST_F(FollowTest, SnapshotTransportDescribesTheFileAsItStands) {
  auto primary = open_primary();
  commit_nodes(*primary, 1, 3);
  const Bytes file = file_bytes(path("primary.morvid"));
  auto doc = export_replication_snapshot_transport(*primary, path("primary.morvid"), true);
  ASSERT_TRUE(doc) << doc.error().message();
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", crc32(file));
  EXPECT_EQ(doc->rfind("{\"byte_length\":" + std::to_string(file.size()) + ",\"checksum_crc32c\":\"" + crc +
                           "\",\"data_base64\":\"" + base64_encode(file) + "\",\"db_path\":\"" + path("primary.morvid") +
                           "\",\"epoch\":1,\"format\":\"single-file-db-copy\",\"generated_at_ms\":",
                       0),
            0u)
      << doc->substr(0, 200);
  EXPECT_NE(doc->find(",\"head_log_index\":3,\"retained_floor\":0,\"start_cursor\":\"1:0:0:0\"}"), std::string::npos);
  auto bare = export_replication_snapshot_transport(*primary, path("primary.morvid"), false);
  EXPECT_NE(bare->find("\"data_base64\":null"), std::string::npos);
}

}  // namespace
}  // namespace morvid
