// File operations that fail at the worst moment, made to fail on demand
// through the platform's FaultEnv: every path that refuses writes until the
// database is reopened is reached, and what was acknowledged before the
// failure is found again after a reopen.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/fault_env.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "single_file_test_support.h"

namespace morvid {
namespace {

class FaultInjectionTest : public SingleFileTest {
 protected:
  DbHeader file_header() {
    const Bytes file = file_bytes(path("db.morvid"));
    return *parse_header(ByteSpan(file).first(4096));
  }
};

Status commit_one_node(SingleFileDB& db, const std::string& key) {
  MORVID_TRY(db.begin_tx(false, false));
  if (auto id = db.tx_create_node(key); !id) {
    (void)db.rollback_tx();
    return fail(id.error());
  }
  auto committed = db.commit_tx();
  if (!committed) return fail(committed.error());
  return {};
}

TEST_F(FaultInjectionTest, FailedWritesAreRefusedUntilReopenAndLoseNothingAcknowledged) {
  struct Case {
    const char* name;
    bool group_commit = false;
    bool checkpoint_first = false;
    FaultPlan plan;
    std::function<Status(SingleFileDB&)> act;
    bool refuses = true;  // writes are refused afterwards
  };
  const auto commit_b = [](SingleFileDB& db) { return commit_one_node(db, "b"); };
  const std::vector<Case> cases = {
      {"log write of a commit", false, false, {FileOp::Write}, commit_b},
      {"header of a commit", false, false, {FileOp::Write, 0, 0}, commit_b},
      {"group-commit write", true, false, {FileOp::Write}, commit_b},
      {"header of a group-commit write", true, false, {FileOp::Write, 0, 0}, commit_b},
      {"header switch of a checkpoint", false, false, {FileOp::Write, 0, 0}, [](SingleFileDB& db) { return db.checkpoint(); }},
      {"first header of a background checkpoint", false, false, {FileOp::Write, 0, 0},
       [](SingleFileDB& db) { return db.background_checkpoint(); }},
      {"sync of the first header of a background checkpoint", false, false, {FileOp::Sync},
       [](SingleFileDB& db) { return db.background_checkpoint(); }},
      // Page 0 still says the log is redirected: the reopen moves it back.
      {"header switch of a background checkpoint", false, false, {FileOp::Write, 1, 0},
       [](SingleFileDB& db) { return db.background_checkpoint(); }},
      {"header of a vacuum", false, true, {FileOp::Write, 0, 0},
       [](SingleFileDB& db) { return db.vacuum(true, std::nullopt); }},
      // The header already names the smaller file; a longer file is harmless.
      {"truncate of a vacuum", false, true, {FileOp::Truncate},
       [](SingleFileDB& db) { return db.vacuum(true, std::nullopt); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("db-") + std::to_string(&c - cases.data()) + ".morvid";
    FaultEnv env;
    SingleFileOpenOptions o = small_options();
    o.env = &env;
    o.auto_checkpoint = false;
    if (c.group_commit) {
      o.sync_mode = SyncMode::Normal;
      o.group_commit_enabled = true;
      o.group_commit_window_ms = 1;
    }
    {
      auto db = open_db(o, name.c_str());
      ASSERT_TRUE(db);
      ASSERT_TRUE(commit_one_node(*db, "a"));  // acknowledged
      if (c.checkpoint_first) {
        ASSERT_TRUE(db->checkpoint());
      }
      env.arm(c.plan);
      EXPECT_FALSE(c.act(*db));
      EXPECT_EQ(env.failures(), 1u);
      env.heal();
      auto begun = db->begin_tx(false, false);
      if (c.refuses) {
        ASSERT_FALSE(begun);
        EXPECT_EQ(begun.error().message(), "Internal error: writes refused after a failed log write; reopen the database");
      } else {
        ASSERT_TRUE(begun);
        ASSERT_TRUE(db->rollback_tx());
      }
      // Released without close: nothing more is written.
    }
    o.env = nullptr;
    auto db = open_db(o, name.c_str());
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->tx_node_exists(1));
    EXPECT_FALSE(db->tx_node_exists(2));  // the failed commit, when there was one, is not there
    ASSERT_TRUE(commit_one_node(*db, "c"));
    close_db(std::move(db));
  }
}

// The header an open writes when it repairs the log (here: moving back the
// records of a background checkpoint that stopped after its first phase).
// Failed, the open fails and writes nothing more; the next open repairs it.
TEST_F(FaultInjectionTest, AFailedRepairHeaderAtOpenFailsTheOpenAndTheNextOneRepairs) {
  FaultEnv env;
  SingleFileOpenOptions o = small_options();
  o.env = &env;
  o.auto_checkpoint = false;
  {
    auto db = open_db(o);
    ASSERT_TRUE(commit_one_node(*db, "a"));
    env.arm({FileOp::Write, 1, 0});  // the switch to the new snapshot
    ASSERT_FALSE(db->background_checkpoint());
    env.heal();
  }
  ASSERT_EQ(file_header().background_checkpoint, 1);
  env.arm({FileOp::Write, 0, 0});
  EXPECT_NE(open_error(o), "opened");
  EXPECT_EQ(env.failures(), 2u);
  env.heal();
  EXPECT_EQ(file_header().background_checkpoint, 1);
  auto db = open_db(o);
  ASSERT_TRUE(db);
  EXPECT_EQ(file_header().background_checkpoint, 0);
  EXPECT_TRUE(db->tx_node_exists(1));
  ASSERT_TRUE(commit_one_node(*db, "b"));
  close_db(std::move(db));
  db = open_db(o);
  EXPECT_TRUE(db->tx_node_exists(2));
  close_db(std::move(db));
}

// A close whose last header fails reports it; every commit it acknowledged
// before is found again.
TEST_F(FaultInjectionTest, AFailedHeaderAtCloseLosesNothingAcknowledged) {
  FaultEnv env;
  SingleFileOpenOptions o = small_options();
  o.env = &env;
  auto db = open_db(o);
  ASSERT_TRUE(commit_one_node(*db, "a"));
  env.arm({FileOp::Write, 0, 0});
  EXPECT_FALSE(SingleFileDB::close(std::move(db)));
  EXPECT_EQ(env.failures(), 1u);
  env.heal();
  db = open_db(o);
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->tx_node_exists(1));
  close_db(std::move(db));
}

// A failed sync leaves the commit reported as failed and writes refused.
// (Its pages may have reached the file before the sync failed, so a reopen
// may find the transaction; what was acknowledged is always there.)
TEST_F(FaultInjectionTest, FailedSyncOfACommitRefusesWrites) {
  FaultEnv env;
  SingleFileOpenOptions o = small_options();
  o.env = &env;
  {
    auto db = open_db(o);
    ASSERT_TRUE(commit_one_node(*db, "a"));
    env.arm({FileOp::Sync});
    EXPECT_FALSE(commit_one_node(*db, "b"));
    EXPECT_FALSE(db->begin_tx(false, false));
  }
  o.env = nullptr;
  auto db = open_db(o);
  EXPECT_TRUE(db->tx_node_exists(1));
  close_db(std::move(db));
}

TEST(FaultEnvTest, PlansSkipMatchAndStick) {
  FaultEnv env;
  const std::string dir = ::testing::TempDir();
  auto file = File::open(dir + "/fault_env_plan", OpenMode::Truncate, &env);
  ASSERT_TRUE(file);
  const uint8_t byte = 7;
  env.arm({FileOp::Write, 1, std::nullopt, false});
  EXPECT_TRUE(file->write_at(0, &byte, 1));   // skipped
  EXPECT_FALSE(file->write_at(1, &byte, 1));  // fails
  EXPECT_TRUE(file->write_at(2, &byte, 1));   // not sticky
  env.arm({FileOp::Write, 0, 4096, true});
  EXPECT_TRUE(file->write_at(0, &byte, 1));  // another offset
  EXPECT_FALSE(file->write_at(4096, &byte, 1));
  EXPECT_FALSE(file->write_at(4096, &byte, 1));
  EXPECT_TRUE(file->sync());
  env.arm({FileOp::Truncate});
  EXPECT_FALSE(file->set_size(0));
  env.heal();
  EXPECT_TRUE(file->set_size(0));
  EXPECT_EQ(env.failures(), 4u);
  env.arm({FileOp::Rename});
  EXPECT_FALSE(rename_path(dir + "/fault_env_plan", dir + "/fault_env_moved", env));
  EXPECT_TRUE(rename_path(dir + "/fault_env_plan", dir + "/fault_env_moved", env));
}

}  // namespace
}  // namespace morvid
