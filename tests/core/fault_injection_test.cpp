// File operations that fail at the worst moment, made to fail on demand
// through the platform's FaultEnv: every path that refuses writes until the
// database is reopened is reached, and what was acknowledged before the
// failure is found again after a reopen.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/maintenance/auto_checkpoint.h"
#include "core/single_file/db_internal.h"
#include "interrupting_hooks.h"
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
        EXPECT_EQ(begun.error().message(), "IO error: writes refused after a failed log write; reopen the database");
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

// A group write covers leader L and follower F and succeeds; F looks at its
// outcome only after a later write failed: the later commit M's own
// write, or F's own, made because its wait was interrupted. Only the
// commits a failed write was the first to cover are reported failed, with
// the write's I/O error; F's commit is made, and there after a reopen.
TEST_F(FaultInjectionTest, AGroupWriteThatFailsLaterLeavesCoveredCommitsMade) {
  for (const bool follower_writes : {false, true}) {
    SCOPED_TRACE(follower_writes ? "the follower's own write fails" : "a later commit's write fails");
    const std::string name = follower_writes ? "own.morvid" : "later.morvid";
    FaultEnv env;
    SingleFileOpenOptions o = small_options();
    o.env = &env;
    o.auto_checkpoint = false;
    o.sync_mode = SyncMode::Normal;
    o.group_commit_enabled = true;
    o.group_commit_window_ms = 60'000;  // ends once no other write transaction is open
    {
      auto db = open_db(o, name.c_str());
      ASSERT_TRUE(db);
      ASSERT_TRUE(commit_one_node(*db, "a"));  // node 1
      DbState& state = db_state(*db);
      const auto leader_waits = [&] {
        std::lock_guard group(state.file.group_mutex);
        return state.file.group.flush_in_progress;
      };

      // H keeps a write transaction open, so that L's window lasts.
      std::atomic<bool> h_begun{false}, h_end{false}, l_done{false};
      std::thread h([&] {
        ASSERT_TRUE(db->begin_tx(false, false));
        h_begun = true;
        while (!h_end) std::this_thread::yield();
        ASSERT_TRUE(db->rollback_tx());
      });
      while (!h_begun) std::this_thread::yield();
      // F begins before L's window does, so that L waits for it too and F's
      // commit waits in that window as a follower (one begun later would
      // write at once).
      std::atomic<bool> f_begun{false}, f_go{false};
      Status l_result, f_result, m_result;
      std::thread f([&] {
        ASSERT_TRUE(db->begin_tx(false, false));
        f_begun = true;
        while (!f_go) std::this_thread::yield();
        ASSERT_TRUE(db->tx_create_node("f"));  // node 3
        LateThreadHooks::marked = true;
        auto committed = db->commit_tx();
        if (!committed) f_result = fail(committed.error());
      });
      while (!f_begun) std::this_thread::yield();
      std::thread l([&] {
        l_result = commit_one_node(*db, "l");  // node 2
        l_done = true;
      });
      while (!leader_waits()) std::this_thread::yield();

      std::thread m;
      LateThreadHooks late(LateThreadHooks::At::Check, [&] {
        h_end = true;  // L's window ends and its write covers L and F
        while (!l_done) std::this_thread::yield();
        env.arm({FileOp::Write});
        if (follower_writes) return true;
        // M's write fails while F has yet to look; M then waits for F's
        // merge, as commits merge in log order.
        m = std::thread([&] { m_result = commit_one_node(*db, "m"); });  // node 4
        while (env.failures() == 0) std::this_thread::yield();
        return false;
      });
      f_go = true;
      f.join();
      if (m.joinable()) m.join();
      l.join();
      h.join();
      EXPECT_EQ(env.failures(), 1u);
      env.heal();

      EXPECT_TRUE(l_result);
      if (follower_writes) {
        // Made, and the interruption reported.
        ASSERT_FALSE(f_result);
        EXPECT_TRUE(is_interrupted_wait_error(f_result.error())) << f_result.error().message();
      } else {
        EXPECT_TRUE(f_result) << f_result.error().message();
        ASSERT_FALSE(m_result);
        EXPECT_EQ(m_result.error().kind(), DbError::Kind::Io);
        EXPECT_EQ(m_result.error().message(), "IO error: Input/output error (os error 5)");
      }
      EXPECT_TRUE(db->tx_node_exists(3));
      // Released without close: nothing more is written.
    }
    o.env = nullptr;
    auto db = open_db(o, name.c_str());
    ASSERT_TRUE(db);
    for (uint64_t node : {1, 2, 3}) EXPECT_TRUE(db->tx_node_exists(node)) << node;
    EXPECT_FALSE(db->tx_node_exists(4));
    close_db(std::move(db));
  }
}

// Leader L waits in its window for C's open transaction; B, begun after the
// window began, writes at once and covers L too. L's own write then covers
// no new commit, only C's records cached since, and fails: L's commit stands
// (B's write covered it), and the failure fences the log like any failed log
// write, so C's commit is refused rather than written after a hole.
TEST_F(FaultInjectionTest, AFailedGroupWriteThatCoversNoNewCommitStillRefusesWrites) {
  FaultEnv env;
  SingleFileOpenOptions o = small_options();
  o.env = &env;
  o.auto_checkpoint = false;
  o.sync_mode = SyncMode::Normal;
  o.group_commit_enabled = true;
  o.group_commit_window_ms = 60'000;  // ends once no other write transaction is open
  enum { kL = 1, kB = 2, kC = 3 };
  {
    auto db = open_db(o);
    ASSERT_TRUE(db);
    ASSERT_TRUE(commit_one_node(*db, "a"));  // node 1
    HeldPoints points;
    points.hold("group.write", kL);

    std::mutex mutex;
    std::condition_variable changed;
    int c_step = 0, c_done = 0;  // what the test asked of C, and what C did
    const auto c_wait = [&](int step) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return c_step >= step; });
    };
    const auto c_did = [&](int step) {
      std::lock_guard lock(mutex);
      c_done = step;
      changed.notify_all();
    };
    const auto ask_c = [&](int step) {
      std::unique_lock lock(mutex);
      c_step = step;
      changed.notify_all();
      changed.wait(lock, [&] { return c_done >= step; });
    };
    std::optional<Status> c_commit;
    std::thread c([&] {
      HeldPoints::who = kC;
      EXPECT_TRUE(db->begin_tx(false, false));
      EXPECT_TRUE(db->tx_create_node("c1"));  // node 2
      c_did(1);
      c_wait(2);
      EXPECT_TRUE(db->tx_create_node("c2"));  // node 5, cached only
      c_did(2);
      c_wait(3);
      auto committed = db->commit_tx();
      c_commit = committed ? Status{} : fail(committed.error());
      c_did(3);
    });
    ask_c(1);
    Status l_result;
    std::thread l([&] {
      HeldPoints::who = kL;
      l_result = commit_one_node(*db, "l");  // node 3
    });
    points.wait_passed("group.window", kL);
    std::thread b([&] {
      HeldPoints::who = kB;
      EXPECT_TRUE(commit_one_node(*db, "b"));  // node 4
    });
    b.join();
    EXPECT_EQ(points.passed("group.write", kB), 1);  // B wrote at once
    points.wait_passed("group.write", kL);
    ask_c(2);
    env.arm({FileOp::Write});
    points.release("group.write", kL);
    l.join();
    EXPECT_EQ(env.failures(), 1u);
    env.heal();
    EXPECT_TRUE(l_result) << l_result.error().message();

    ask_c(3);
    c.join();
    ASSERT_TRUE(c_commit);
    ASSERT_FALSE(*c_commit);
    EXPECT_EQ(c_commit->error().message(), "IO error: writes refused after a failed log write; reopen the database");
    EXPECT_FALSE(db->begin_tx(false, false));
    // Released without close: nothing more is written.
  }
  o.env = nullptr;
  auto db = open_db(o);
  ASSERT_TRUE(db);
  for (uint64_t node : {1, 3, 4}) EXPECT_TRUE(db->tx_node_exists(node)) << node;
  for (uint64_t node : {2, 5}) EXPECT_FALSE(db->tx_node_exists(node)) << node;
  close_db(std::move(db));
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

// A commit whose sync fails is reported failed, and its pages and page 0
// already sit in the system's cache, where a reopen reads them: the commit
// takes them back before it reports, so it does not come back at the next
// open (a caller retrying it would write it twice). Writes stay refused.
// Once or for good, the sync failing changes nothing of that.
TEST_F(FaultInjectionTest, ACommitWhoseSyncFailedDoesNotComeBack) {
  for (const bool sticky : {false, true}) {
    SCOPED_TRACE(sticky ? "sticky" : "once");
    const char* name = sticky ? "sticky.morvid" : "once.morvid";
    FaultEnv env;
    SingleFileOpenOptions o = small_options();
    o.env = &env;
    {
      auto db = open_db(o, name);
      ASSERT_TRUE(commit_one_node(*db, "a"));
      env.arm({FileOp::Sync, 0, std::nullopt, sticky});
      EXPECT_FALSE(commit_one_node(*db, std::string(6000, 'b')));  // its records span log pages
      EXPECT_FALSE(db->begin_tx(false, false));
      // Released without close: a process that exits after the failure.
    }
    env.heal();
    o.env = nullptr;
    auto db = open_db(o, name);
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->tx_node_exists(1));
    EXPECT_FALSE(db->tx_node_exists(2));
    ASSERT_TRUE(commit_one_node(*db, "c"));  // node 2 again: the failed commit's never was
    close_db(std::move(db));
    db = open_db(o, name);
    EXPECT_TRUE(db->tx_node_exists(1));
    EXPECT_TRUE(db->tx_node_exists(2));
    EXPECT_FALSE(db->tx_node_exists(3));
    close_db(std::move(db));
  }
}

// A read that fails while a database opens (the header, the log it replays,
// the search past the log's head for remains of lost writes) fails the open
// with the read's error and leaves the file as it was; the next open finds
// everything.
TEST_F(FaultInjectionTest, AFailedReadAtOpenFailsTheOpenAndChangesNothing) {
  FaultEnv env;
  SingleFileOpenOptions o = small_options();
  o.env = &env;
  o.auto_checkpoint = false;
  {
    auto db = open_db(o);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(commit_one_node(*db, std::string(100, char('a' + i))));
    // The older records stay in the log region past the new head.
    ASSERT_TRUE(db->checkpoint());
    ASSERT_TRUE(commit_one_node(*db, "last"));
    close_db(std::move(db));
  }
  const DbHeader h = file_header();
  const uint64_t log = h.log_start_page * h.page_size;
  ASSERT_LT(h.tail, h.head);
  struct Case {
    const char* name;
    uint64_t offset;
  };
  const Case cases[] = {
      {"the header", 0},
      {"the log replayed", log + h.tail},
      {"past the log's head", log + h.head + 1024},
  };
  const Bytes before = file_bytes(path("db.morvid"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t failed = env.failures();
    env.arm({FileOp::Read, 0, c.offset});
    EXPECT_EQ(open_error(o), "IO error: " + std::string(std::strerror(EIO)) + " (os error 5)");
    EXPECT_EQ(env.failures(), failed + 1);
    env.heal();
    EXPECT_EQ(file_bytes(path("db.morvid")), before);
  }
  auto db = open_db(o);
  ASSERT_TRUE(db);
  for (uint64_t id = 1; id <= 21; ++id) EXPECT_TRUE(db->tx_node_exists(id)) << id;
  close_db(std::move(db));
}

// An automatic checkpoint (which carries open transactions over) that fails
// to read an open transaction's records back from the log fails with the
// read's error before it switches anything: the log and the old snapshot
// still hold every commit, writes go on, and the open transaction commits.
TEST_F(FaultInjectionTest, AFailedReadOfAnOpenTransactionsRecordsFailsTheCheckpoint) {
  FaultEnv env;
  SingleFileOpenOptions o = small_options();
  o.env = &env;
  o.auto_checkpoint = false;
  auto db = open_db(o);
  ASSERT_TRUE(commit_one_node(*db, "a"));
  ASSERT_TRUE(db->begin_tx(false, false));  // left open, its records in the log
  ASSERT_TRUE(db->tx_create_node(std::string("b")));
  const DbHeader before = file_header();
  env.arm({FileOp::Read, 0, before.log_start_page * before.page_size + before.tail});
  auto st = run_automatic_checkpoint(db_state(*db));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), DbError::Kind::Io) << st.error().message();
  EXPECT_EQ(env.failures(), 1u);
  env.heal();
  const DbHeader after = file_header();
  EXPECT_EQ(after.snapshot_generation, before.snapshot_generation);
  EXPECT_EQ(after.head, before.head);
  EXPECT_EQ(after.tail, before.tail);
  ASSERT_TRUE(db->commit_tx());
  ASSERT_TRUE(commit_one_node(*db, "c"));
  ASSERT_TRUE(db->checkpoint());
  close_db(std::move(db));
  db = open_db(o);
  for (uint64_t id = 1; id <= 3; ++id) EXPECT_TRUE(db->tx_node_exists(id)) << id;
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

  // A read fails when its range holds the plan's offset.
  auto moved = File::open(dir + "/fault_env_moved", OpenMode::ReadWrite, &env);
  ASSERT_TRUE(moved);
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(moved->write_at(0, bytes, sizeof bytes));
  uint8_t got[8] = {};
  env.arm({FileOp::Read, 0, 5, true});
  EXPECT_TRUE(moved->read_at(0, got, 5));  // ends before it
  EXPECT_TRUE(moved->read_at(6, got, 2));  // starts past it
  auto failed = moved->read_at(2, got, 4);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), DbError::Kind::Io);
  EXPECT_FALSE(moved->read_at(5, got, 1));
  env.heal();
  EXPECT_EQ(moved->read_at(0, got, sizeof got).value(), sizeof got);
  EXPECT_EQ(got[5], 6);
}

}  // namespace
}  // namespace morvid
