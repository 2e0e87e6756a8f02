// The two-phase checkpoint, a stop between its phases, and the integrity check.
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/header.h"
#include "core/maintenance/background_checkpoint.h"
#include "core/single_file/db_internal.h"
#include "core/tx/tx_access.h"
#include "engine/integrity.h"
#include "single_file_test_support.h"

namespace morvid {
namespace {

class BackgroundCheckpointTest : public SingleFileTest {
 protected:
  DbHeader file_header() {
    const Bytes file = file_bytes(path("db.morvid"));
    return *parse_header(ByteSpan(file).first(4096));
  }
  static void create(SingleFileDB& db, const std::string& key) {
    ASSERT_TRUE(db.begin_tx(false, false));
    ASSERT_TRUE(db.tx_create_node(key));
    ASSERT_TRUE(db.commit_tx());
  }
};

TEST_F(BackgroundCheckpointTest, EndsWithAnEmptyLogAndClearedFlags) {
  SingleFileOpenOptions o = small_options();
  o.auto_checkpoint = false;
  auto db = open_db(o);
  create(*db, "a");
  create(*db, "b");
  const DbHeader before = file_header();
  ASSERT_TRUE(db->background_checkpoint());
  const DbHeader h = file_header();
  EXPECT_EQ(h.change_counter, before.change_counter + 2);  // first phase, second phase
  EXPECT_EQ(h.snapshot_generation, 1u);
  EXPECT_EQ(h.snapshot_start_page, 17u);
  EXPECT_EQ(h.head, 0u);
  EXPECT_EQ(h.tail, 0u);
  EXPECT_EQ(h.primary_head, 0u);
  EXPECT_EQ(h.secondary_head, 49152u);
  EXPECT_EQ(h.secondary_active, 0);
  EXPECT_EQ(h.background_checkpoint, 0);
  EXPECT_FALSE(db_state(*db).file.wal.secondary_active);
  EXPECT_EQ(db_state(*db).checkpoints.checkpoint_state, CheckpointState::Idle);
  // Writes go on in the primary area.
  create(*db, "c");
  EXPECT_GT(db_state(*db).file.wal.primary_head, 0u);
  close_db(std::move(db));
  db = open_db(o);
  for (uint64_t id = 1; id <= 3; ++id) EXPECT_TRUE(db->tx_node_exists(id)) << id;
  close_db(std::move(db));

  o.read_only = true;
  db = open_db(o);
  EXPECT_EQ(db->background_checkpoint().error().message(), "Database is read-only");
  close_db(std::move(db));
}

// A switch refused at the end (a record logged past the log's gate by then)
// changes nothing and takes the redirect back: new records go to the primary
// area again, not into the secondary one until it fills, and page 0 carries
// no flag.
TEST_F(BackgroundCheckpointTest, ASwitchRefusedAtTheEndTakesTheRedirectBack) {
  SingleFileOpenOptions o = small_options();
  o.auto_checkpoint = false;
  auto db = open_db(o);
  DbState& state = db_state(*db);
  create(*db, "a");
  // Holding the delta holds the checkpoint back in its collection, after its
  // first phase.
  std::unique_lock delta(state.graph.delta_mutex);
  Status st;
  std::thread run([&] { st = db->background_checkpoint(); });
  for (bool redirected = false; !redirected; std::this_thread::yield()) {
    std::lock_guard pager(state.file.pager_mutex);
    std::lock_guard log(state.file.log_mutex);
    redirected = state.file.wal.secondary_active;
  }
  {
    Bytes stray;
    ASSERT_TRUE(append_wal_frame(stray, WalRecordType::Rollback, 999, ByteSpan{}));
    std::lock_guard pager(state.file.pager_mutex);
    std::lock_guard log(state.file.log_mutex);
    ASSERT_TRUE(state.file.wal.append_frames(stray, state.file.pager));
  }
  delta.unlock();
  run.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), DbError::Kind::TransactionInProgress);
  EXPECT_FALSE(state.file.wal.secondary_active);
  const DbHeader h = file_header();
  EXPECT_EQ(h.snapshot_generation, 0u);
  EXPECT_EQ(h.secondary_active, 0);
  EXPECT_EQ(h.background_checkpoint, 0);
  EXPECT_EQ(state.checkpoints.checkpoint_state, CheckpointState::Idle);
  const uint64_t primary_head = state.file.wal.primary_head;
  create(*db, "b");
  EXPECT_GT(state.file.wal.primary_head, primary_head);
  close_db(std::move(db));
  db = open_db(o);
  EXPECT_TRUE(db->tx_node_exists(1));
  EXPECT_TRUE(db->tx_node_exists(2));
  close_db(std::move(db));
}

// The process stops after the first phase, with records in both areas and
// part of a new snapshot written: the next open moves the records back and
// replays them over the old snapshot, which is whole.
TEST_F(BackgroundCheckpointTest, AStopBetweenThePhasesIsRecoveredAtOpen) {
  SingleFileOpenOptions o = small_options();
  o.auto_checkpoint = false;
  {
    auto db = open_db(o);
    create(*db, "before-snapshot");
    ASSERT_TRUE(db->checkpoint());
    create(*db, "primary");
    DbState& s = db_state(*db);
    {
      // What the first phase leaves on disk.
      std::lock_guard pager(s.file.pager_mutex);
      std::lock_guard log(s.file.log_mutex);
      std::unique_lock header(s.file.header_mutex);
      s.file.wal.secondary_active = true;
      s.file.wal.head = s.file.wal.secondary_head;
      DbHeader redirected = s.file.header;
      redirected.primary_head = s.file.wal.primary_head;
      redirected.secondary_head = s.file.wal.secondary_head;
      redirected.secondary_active = 1;
      redirected.background_checkpoint = 1;
      ASSERT_TRUE(publish_header(header_target(s.file), redirected, nullptr, HeaderSync::WriteAndFlush));
    }
    create(*db, "secondary");
    EXPECT_GT(s.file.wal.secondary_head, s.file.wal.secondary_start);
    // Part of the next snapshot, where the checkpoint would put it.
    const DbHeader h = file_header();
    std::lock_guard pager(s.file.pager_mutex);
    ASSERT_TRUE(s.file.pager.write_page(static_cast<uint32_t>(h.snapshot_start_page + h.snapshot_page_count),
                                   Bytes(4096, 0xAB)));
  }  // dropped without close, as a killed process would leave it

  SingleFileOpenOptions strict = o;
  strict.snapshot_parse_mode = SnapshotParseMode::Strict;
  auto db = open_db(strict);
  const DbHeader h = file_header();
  EXPECT_EQ(h.background_checkpoint, 0);
  EXPECT_EQ(h.secondary_active, 0);
  for (uint64_t id = 1; id <= 3; ++id) EXPECT_TRUE(db->tx_node_exists(id)) << id;
  ASSERT_TRUE(db->background_checkpoint());
  close_db(std::move(db));
  EXPECT_TRUE(logged_records().empty());
  db = open_db(strict);
  for (uint64_t id = 1; id <= 3; ++id) EXPECT_TRUE(db->tx_node_exists(id)) << id;
  close_db(std::move(db));
}

// A stop between the phases with many commits in both areas: the open moves
// the records back in order, whether it only reads (the move stays in
// memory) or writes. Damage in the primary area below its synced head is
// corruption there too: strict refuses it, salvage keeps the commits before
// it (and drops the secondary area's, which came after).
TEST_F(BackgroundCheckpointTest, ManyRecordsInBothAreasMoveBackInOrder) {
  SingleFileOpenOptions o = small_options();
  o.auto_checkpoint = false;
  constexpr uint64_t kPrimary = 150, kSecondary = 60;
  uint64_t second_commit_end = 0;
  {
    auto db = open_db(o);
    for (uint64_t i = 0; i < kPrimary; ++i) {
      create(*db, "p" + std::to_string(i));
      if (i == 1) second_commit_end = db_state(*db).file.wal.primary_head;
    }
    DbState& s = db_state(*db);
    {
      std::lock_guard pager(s.file.pager_mutex);
      std::lock_guard log(s.file.log_mutex);
      std::unique_lock header(s.file.header_mutex);
      s.file.wal.secondary_active = true;
      s.file.wal.head = s.file.wal.secondary_head;
      DbHeader redirected = s.file.header;
      redirected.primary_head = s.file.wal.primary_head;
      redirected.secondary_head = s.file.wal.secondary_head;
      redirected.secondary_active = 1;
      redirected.background_checkpoint = 1;
      ASSERT_TRUE(publish_header(header_target(s.file), redirected, nullptr, HeaderSync::WriteAndFlush));
    }
    for (uint64_t i = 0; i < kSecondary; ++i) create(*db, "s" + std::to_string(i));
  }  // killed
  const Bytes interrupted = file_bytes(path("db.morvid"));
  ASSERT_GT(load_le<uint64_t>(interrupted.data() + 136), second_commit_end);  // the synced head

  // Node i + 1 is the i-th primary commit's, kPrimary + i + 1 the i-th secondary one's.
  const auto expect_nodes = [](SingleFileDB& db, uint64_t primary, uint64_t secondary) {
    for (uint64_t i = 0; i < kPrimary; ++i) EXPECT_EQ(db.tx_node_exists(i + 1), i < primary) << i;
    for (uint64_t i = 0; i < kSecondary; ++i) EXPECT_EQ(db.tx_node_exists(kPrimary + i + 1), i < secondary) << i;
  };
  SingleFileOpenOptions read_only = o;
  read_only.read_only = true;
  auto db = open_db(read_only);
  ASSERT_TRUE(db);
  expect_nodes(*db, kPrimary, kSecondary);
  db.reset();
  EXPECT_EQ(file_bytes(path("db.morvid")), interrupted);
  db = open_db(o);
  ASSERT_TRUE(db);
  expect_nodes(*db, kPrimary, kSecondary);
  close_db(std::move(db));
  db = open_db(o);
  expect_nodes(*db, kPrimary, kSecondary);
  close_db(std::move(db));

  Bytes damaged = interrupted;
  damaged[4096 + second_commit_end + 12] ^= 0x10;  // the third commit's Begin
  write_file_bytes(path("db.morvid"), damaged);
  EXPECT_EQ(open_error(o), "Invalid WAL: damaged record at log position " + std::to_string(second_commit_end) +
                               ", below the log's synced head (open in salvage mode to keep the transactions "
                               "before it)");
  SingleFileOpenOptions salvage = o;
  salvage.snapshot_parse_mode = SnapshotParseMode::Salvage;
  db = open_db(salvage);
  ASSERT_TRUE(db);
  expect_nodes(*db, 2, 0);
  close_db(std::move(db));
}

// The automatic checkpoint, two-phase flavour.
TEST_F(BackgroundCheckpointTest, AutomaticCheckpointAtCommit) {
  SingleFileOpenOptions o = small_options();
  o.checkpoint_threshold = 0.0;
  auto db = open_db(o);
  create(*db, "a");
  create(*db, "b");
  EXPECT_EQ(file_header().snapshot_generation, 2u);
  EXPECT_EQ(db_state(*db).file.wal.head, 0u);
  close_db(std::move(db));
}

TEST_F(BackgroundCheckpointTest, CheckOfAHealthyAndADamagedGraph) {
  auto db = open_db();
  CheckReport empty = check_database(*db);
  EXPECT_TRUE(empty.valid());
  EXPECT_EQ(empty.warnings, std::vector<std::string>{"No nodes in database"});

  create(*db, "a");
  create(*db, "b");
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_add_edge(1, 1, 2));
  ASSERT_TRUE(db->commit_tx());
  ASSERT_TRUE(db->checkpoint());
  CheckReport healthy = check_database(*db);
  EXPECT_TRUE(healthy.valid());
  EXPECT_TRUE(healthy.warnings.empty());

  // Edges to nodes that do not exist are allowed by the writes; the check
  // reports them, source first.
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_add_edge(7, 2, 8));
  ASSERT_TRUE(db->tx_add_edge(1, 3, 9));
  ASSERT_TRUE(db->commit_tx());
  CheckReport damaged = check_database(*db);
  EXPECT_FALSE(damaged.valid());
  EXPECT_EQ(damaged.errors, (std::vector<std::string>{
                                "Edge references non-existent destination node: 1 -[3]-> 9",
                                "Edge references non-existent source node: 7 -[2]-> 8",
                                "Edge references non-existent destination node: 7 -[2]-> 8",
                            }));
  // A checkpoint leaves such edges out and the graph is healthy again.
  ASSERT_TRUE(db->checkpoint());
  EXPECT_TRUE(check_database(*db).valid());
  close_db(std::move(db));
}

}  // namespace
}  // namespace morvid
