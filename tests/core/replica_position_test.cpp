// The replica position a transaction logs: the database's once that
// transaction commits, kept with the data through a crash, a checkpoint
// (page 0 then holds it) and a reopen, and never moved by a rollback.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "core/single_file/tx_guard.h"
#include "single_file_test_support.h"
#include "util/checksum.h"

namespace morvid {
namespace {

class ReplicaPositionTest : public SingleFileTest {
 protected:
  // One transaction: node `id` and the position, committed or rolled back.
  static void apply(SingleFileDB& db, uint64_t id, ReplicaPosition position, bool commit) {
    TxGuard guard(db, db.begin_tx(false, false).value());
    ASSERT_TRUE(db.tx_create_node_with_id(id, std::nullopt));
    ASSERT_TRUE(db.tx_set_replica_position(position));
    ASSERT_TRUE(commit ? guard.commit() : guard.rollback());
  }
};

TEST_F(ReplicaPositionTest, MovesWithItsTransactionThroughCrashCheckpointAndReopen) {
  enum class Checkpoint { None, Blocking, Background };
  struct Case {
    const char* name;
    bool commit_second;
    Checkpoint checkpoint;
    bool crash;  // the database is dropped unclosed, as a kill leaves it
  };
  const Case cases[] = {
      {"committed, crash", true, Checkpoint::None, true},
      {"rolled back, crash", false, Checkpoint::None, true},
      {"committed, checkpoint, crash", true, Checkpoint::Blocking, true},
      {"rolled back, checkpoint, crash", false, Checkpoint::Blocking, true},
      {"committed, background checkpoint, close", true, Checkpoint::Background, false},
      {"committed, close", true, Checkpoint::None, false},
  };
  const ReplicaPosition first{1, 5}, second{2, 9};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "db" + std::to_string(n++) + ".morvid";
    {
      auto db = open_db(small_options(), name.c_str());
      EXPECT_EQ(db->replica_position(), std::nullopt);  // a new file holds none
      apply(*db, 1, first, true);
      apply(*db, 2, second, c.commit_second);
      EXPECT_EQ(db->replica_position(), c.commit_second ? second : first);
      if (c.checkpoint == Checkpoint::Blocking) {
        ASSERT_TRUE(db->checkpoint());
      }
      if (c.checkpoint == Checkpoint::Background) {
        ASSERT_TRUE(db->background_checkpoint());
      }
      // A later commit that logs no position leaves it as it was.
      TxGuard guard(*db, db->begin_tx(false, false).value());
      ASSERT_TRUE(db->tx_create_node_with_id(3, std::nullopt));
      ASSERT_TRUE(guard.commit());
      if (c.crash) {
        db.reset();
      } else {
        close_db(std::move(db));
      }
    }
    for (int reopen = 0; reopen < 2; ++reopen) {
      auto db = open_db(small_options(), name.c_str());
      EXPECT_EQ(db->replica_position(), c.commit_second ? second : first);
      EXPECT_EQ(db->tx_node_exists(2), c.commit_second);
      EXPECT_TRUE(db->tx_node_exists(3));
      if (reopen == 0) {
        ASSERT_TRUE(db->checkpoint());  // the second open reads page 0's copy
      }
      close_db(std::move(db));
    }
  }
}

// A build that predates the position reads past it, writes zeros over it
// in page 0 and logs commits without one: the position the log still holds
// is then not the data's, and the database names none (the replica goes by
// its cursor file, which such a build keeps).
TEST_F(ReplicaPositionTest, APageZeroWrittenByAnOlderBuildNamesNoPosition) {
  for (const bool checkpointed : {false, true}) {
    SCOPED_TRACE(checkpointed ? "position in page 0" : "position in the log");
    const char* name = checkpointed ? "checkpointed.morvid" : "logged.morvid";
    auto db = open_db(small_options(), name);
    apply(*db, 1, {1, 5}, true);
    if (checkpointed) {
      ASSERT_TRUE(db->checkpoint());
    }
    close_db(std::move(db));
    Bytes file = file_bytes(path(name));
    ASSERT_NE(file[162] & kReplicaPositionKept, 0);
    std::fill(file.begin() + 162, file.begin() + 176, 0);
    store_le<uint32_t>(file.data() + 176, crc32(file.data(), 176));
    store_le<uint32_t>(file.data() + 4092, crc32(file.data(), 4092));
    write_file_bytes(path(name), file);

    db = open_db(small_options(), name);
    EXPECT_EQ(db->replica_position(), std::nullopt);
    EXPECT_TRUE(db->tx_node_exists(1));
    apply(*db, 2, {1, 8}, true);  // the next position logged is the data's again
    close_db(std::move(db));
    db = open_db(small_options(), name);
    EXPECT_EQ(db->replica_position(), (ReplicaPosition{1, 8}));
    close_db(std::move(db));
  }
}

TEST_F(ReplicaPositionTest, AnEpochPageZeroCannotHoldIsRefusedBeforeAnythingIsLogged) {
  auto db = open_db();
  TxGuard guard(*db, db->begin_tx(false, false).value());
  const auto refused = db->tx_set_replica_position({kMaxHeaderReplicaEpoch + 1, 1});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("epoch"), std::string::npos);
  ASSERT_TRUE(db->tx_set_replica_position({kMaxHeaderReplicaEpoch, 1}));
  ASSERT_TRUE(guard.commit());
  size_t logged = 0;
  for (const ParsedWalRecord& r : logged_records()) {
    if (r.record_type == static_cast<uint8_t>(WalRecordType::ReplicaPosition)) ++logged;
  }
  EXPECT_EQ(logged, 1u);  // the refused one is not in the log
  EXPECT_EQ(db->replica_position(), (ReplicaPosition{kMaxHeaderReplicaEpoch, 1}));
  close_db(std::move(db));
}

}  // namespace
}  // namespace morvid
