// The engine and the hooks it installs: what the core reports to the
// subsystems above it (writes, the logged commit, the finished commit), and
// the cache built before the file is touched.
#include <optional>
#include <string>
#include <vector>

#include "cache/cache_options.h"
#include "core/db/engine_hooks.h"
#include "core/single_file/collect_db_stats.h"
#include "core/single_file/db_internal.h"
#include "engine/engine.h"
#include "platform/fault_env.h"
#include "single_file_test_support.h"

namespace morvid {
namespace {

// Records every call; commit_logged fails while `refuse` is set.
class RecordingHooks final : public EngineHooks {
 public:
  void node_written(uint64_t node) override { events.push_back("node " + std::to_string(node)); }
  void edge_written(uint64_t src, uint32_t etype, uint64_t dst) override {
    events.push_back("edge " + std::to_string(src) + "-" + std::to_string(etype) + "-" + std::to_string(dst));
  }
  Result<std::optional<CommitToken>> commit_logged(uint64_t txid, Bytes records) override {
    events.push_back("logged " + std::to_string(txid) + (records.empty() ? " empty" : ""));
    if (refuse) return fail(DbError::Kind::Internal, "append refused");
    return CommitToken{1, txid};
  }
  Status log_emptying() override {
    events.push_back("log emptying");
    if (refuse_emptying) return fail(DbError::Kind::Internal, "emptying refused");
    return {};
  }
  std::optional<CommitToken> logged_through() const override { return through; }
  void committed(const CommitDone& tx) override {
    events.push_back("committed " + std::to_string(tx.txid) + (tx.bulk ? " bulk" : "") +
                     (tx.token ? " token " + std::to_string(tx.token->log_index) : ""));
  }

  std::vector<std::string> events;
  bool refuse = false;
  bool refuse_emptying = false;
  std::optional<CommitToken> through;
};

class EngineTest : public SingleFileTest {};

TEST_F(EngineTest, HooksHearWritesAndCommits) {
  auto hooks = std::make_shared<RecordingHooks>();
  auto opened = SingleFileDB::open(path("db.morvid"), small_options(), hooks);
  ASSERT_TRUE(opened) << opened.error().message();
  std::unique_ptr<SingleFileDB> db = std::move(*opened);

  const uint64_t txid = *db->begin_tx(false, false);
  const uint64_t a = *db->tx_create_node(std::nullopt);
  ASSERT_TRUE(db->tx_add_edge(a, 2, a));
  ASSERT_TRUE(db->tx_set_node_prop(a, 1, PropertyValue::integer(5)));
  auto token = db->commit_tx();
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, (CommitToken{1, txid}));
  const std::vector<std::string> single = {"edge 1-2-1", "node 1", "logged " + std::to_string(txid),
                                           "committed " + std::to_string(txid) + " token " + std::to_string(txid)};
  EXPECT_EQ(hooks->events, single);

  // A bulk transaction reports no single write, only its commit as bulk.
  hooks->events.clear();
  std::vector<BulkNodeInput> bulk = {{"k", {{1, PropertyValue::integer(1)}}}};
  ASSERT_TRUE(db->batch_create_nodes(bulk));
  ASSERT_EQ(hooks->events.size(), 2u);
  EXPECT_TRUE(hooks->events[0].starts_with("logged "));
  EXPECT_TRUE(hooks->events[1].ends_with(" bulk token " + hooks->events[0].substr(7)));

  // A read-only transaction logs nothing.
  hooks->events.clear();
  ASSERT_TRUE(db->begin_tx(true, false));
  ASSERT_TRUE(db->commit_tx());
  EXPECT_TRUE(hooks->events.empty());

  // A refused append fails the commit, and writes stay refused until reopen.
  hooks->refuse = true;
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_create_node(std::nullopt));
  auto refused = db->commit_tx();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Internal error: append refused");
  EXPECT_FALSE(db->begin_tx(false, false));
  close_db(std::move(db));
}

// A failure of the commit-logged hook comes after the commit is in the log
// (on disk in sync full), so it cannot take the commit back: the transaction
// stays committed and readable, the call fails, writes and checkpoints are
// refused, and a reopen finds the transaction, in every sync mode and with a
// group commit.
TEST_F(EngineTest, AFailedCommitHookLeavesTheCommitCommitted) {
  struct Case {
    const char* name;
    SyncMode sync;
    bool group;
  };
  const Case cases[] = {{"full", SyncMode::Full, false},
                        {"normal", SyncMode::Normal, false},
                        {"normal-group", SyncMode::Normal, true},
                        {"off", SyncMode::Off, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path((std::string(c.name) + ".morvid").c_str());
    SingleFileOpenOptions o = small_options();
    o.sync_mode = c.sync;
    o.group_commit_enabled = c.group;
    auto hooks = std::make_shared<RecordingHooks>();
    std::unique_ptr<SingleFileDB> db = std::move(*SingleFileDB::open(file, o, hooks));

    hooks->refuse = true;
    const uint64_t txid = *db->begin_tx(false, false);
    const uint64_t node = *db->tx_create_node(std::nullopt);
    auto failed = db->commit_tx();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Internal error: append refused");
    EXPECT_EQ(hooks->events.back(), "committed " + std::to_string(txid));  // no token
    EXPECT_TRUE(db->tx_node_exists(node));
    EXPECT_FALSE(db->begin_tx(false, false));
    const Bytes before = file_bytes(file);
    EXPECT_FALSE(db->checkpoint());
    EXPECT_FALSE(db->background_checkpoint());
    EXPECT_EQ(file_bytes(file), before);
    EXPECT_TRUE(db->tx_node_exists(node));
    // A close asked to checkpoint refuses the checkpoint but keeps the log.
    EXPECT_FALSE(SingleFileDB::close(std::move(db), 0.0));

    db = std::move(*SingleFileDB::open(file, o));
    EXPECT_TRUE(db->tx_node_exists(node));
    ASSERT_TRUE(db->begin_tx(false, false));
    ASSERT_TRUE(db->tx_create_node(std::nullopt));
    ASSERT_TRUE(db->commit_tx());
    close_db(std::move(db));

    // A new name's define group takes the same path: the name stands, in
    // memory as in the file, though the call that defined it failed.
    const std::string names_file = path((std::string(c.name) + "-names.morvid").c_str());
    db = std::move(*SingleFileDB::open(names_file, o, hooks));
    auto label = db->label_get_or_create("L");
    ASSERT_FALSE(label);
    EXPECT_EQ(label.error().message(), "Internal error: append refused");
    EXPECT_EQ(db->label_id_by_name("L"), 1u);
    EXPECT_FALSE(db->label_get_or_create("M"));
    EXPECT_FALSE(SingleFileDB::close(std::move(db), 0.0));
    db = std::move(*SingleFileDB::open(names_file, o));
    EXPECT_EQ(db->label_id_by_name("L"), 1u);
    EXPECT_EQ(db->label_get_or_create("M"), 2u);
    close_db(std::move(db));
  }
}

// A commit that flushes its own log (sync full, and normal without group
// commit) tells the hooks before the flush, with its records, so that they
// can work beside it; then commit_logged after a flush that succeeded, or
// commit_abandoned after one that failed. A refusal before the flush takes
// the commit back.
TEST_F(EngineTest, TheFlushingHookBracketsTheCommitsOwnFlush) {
  struct Hooks final : EngineHooks {
    Status commit_flushing(uint64_t txid, const Bytes& records) override {
      events.push_back("flushing " + std::to_string(txid) + (records.empty() ? " empty" : ""));
      if (refuse) return fail(DbError::Kind::Internal, "flushing refused");
      return {};
    }
    void commit_abandoned(uint64_t txid) override { events.push_back("abandoned " + std::to_string(txid)); }
    Result<std::optional<CommitToken>> commit_logged(uint64_t txid, Bytes) override {
      events.push_back("logged " + std::to_string(txid));
      return std::optional<CommitToken>{};
    }
    std::vector<std::string> events;
    bool refuse = false;
  };
  struct Case {
    const char* name;
    SyncMode sync;
    bool group;
    bool own_flush;
  };
  const Case cases[] = {{"full", SyncMode::Full, false, true},
                        {"normal", SyncMode::Normal, false, true},
                        {"normal-group", SyncMode::Normal, true, false},
                        {"off", SyncMode::Off, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path((std::string(c.name) + ".morvid").c_str());
    FaultEnv env;
    SingleFileOpenOptions o = small_options();
    o.sync_mode = c.sync;
    o.group_commit_enabled = c.group;
    o.env = &env;
    auto hooks = std::make_shared<Hooks>();
    std::unique_ptr<SingleFileDB> db = std::move(*SingleFileDB::open(file, o, hooks));
    const std::string label = std::to_string(*db->label_get_or_create("L"));  // a define group commits too
    ASSERT_EQ(hooks->events.size(), c.own_flush ? 2u : 1u);
    if (c.own_flush) {
      EXPECT_TRUE(hooks->events[0].starts_with("flushing ")) << hooks->events[0];
    }
    EXPECT_EQ(hooks->events.back(), "logged" + hooks->events[0].substr(hooks->events[0].find(' ')));
    hooks->events.clear();

    uint64_t txid = *db->begin_tx(false, false);
    ASSERT_TRUE(db->tx_create_node(std::nullopt));
    ASSERT_TRUE(db->commit_tx());
    const std::string t = std::to_string(txid);
    const std::vector<std::string> ok = c.own_flush ? std::vector<std::string>{"flushing " + t, "logged " + t}
                                                    : std::vector<std::string>{"logged " + t};
    EXPECT_EQ(hooks->events, ok);
    if (!c.own_flush) {
      close_db(std::move(db));
      continue;
    }

    // Refused before the flush: taken back, and the next commit goes on.
    hooks->events.clear();
    hooks->refuse = true;
    txid = *db->begin_tx(false, false);
    const uint64_t refused = *db->tx_create_node(std::nullopt);
    auto failed = db->commit_tx();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Internal error: flushing refused");
    EXPECT_EQ(hooks->events, std::vector<std::string>{"flushing " + std::to_string(txid)});
    EXPECT_FALSE(db->tx_node_exists(refused));
    hooks->refuse = false;
    ASSERT_TRUE(db->begin_tx(false, false));
    ASSERT_TRUE(db->tx_create_node(std::nullopt));
    ASSERT_TRUE(db->commit_tx());

    // The flush fails: abandoned, never logged.
    hooks->events.clear();
    txid = *db->begin_tx(false, false);
    const uint64_t lost = *db->tx_create_node(std::nullopt);
    env.arm(FaultPlan{.op = c.sync == SyncMode::Full ? FileOp::Sync : FileOp::Write, .sticky = true});
    ASSERT_FALSE(db->commit_tx());
    env.heal();
    const std::string l = std::to_string(txid);
    EXPECT_EQ(hooks->events, (std::vector<std::string>{"flushing " + l, "abandoned " + l}));
    (void)SingleFileDB::close(std::move(db));
    db = std::move(*SingleFileDB::open(file, small_options()));
    EXPECT_FALSE(db->tx_node_exists(refused));
    EXPECT_FALSE(db->tx_node_exists(lost));
    close_db(std::move(db));
  }
}

// The log may be the only durable copy of commits whose replication frames
// still wait in memory: a checkpoint, blocking or background, asks the hooks
// to make them durable before it empties the log, and a refusal fails the
// checkpoint with the log kept whole.
TEST_F(EngineTest, CheckpointAsksTheHooksBeforeEmptyingTheLog) {
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "blocking");
    const std::string file = path(background ? "bg.morvid" : "fg.morvid");
    auto hooks = std::make_shared<RecordingHooks>();
    std::unique_ptr<SingleFileDB> db = std::move(*SingleFileDB::open(file, small_options(), hooks));
    ASSERT_TRUE(db->begin_tx(false, false));
    const uint64_t node = *db->tx_create_node(std::nullopt);
    ASSERT_TRUE(db->commit_tx());
    const uint64_t logged = collect_db_stats(db_state(*db)).wal_bytes;
    ASSERT_GT(logged, 0u);
    auto checkpoint = [&] { return background ? db->background_checkpoint() : db->checkpoint(); };

    hooks->refuse_emptying = true;
    hooks->events.clear();
    auto refused = checkpoint();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Internal error: emptying refused");
    EXPECT_EQ(hooks->events, std::vector<std::string>{"log emptying"});
    EXPECT_TRUE(db->tx_node_exists(node));
    // Page 0 still names the empty snapshot: only the log holds the node.
    close_db(std::move(db));
    hooks->refuse_emptying = false;
    db = std::move(*SingleFileDB::open(file, small_options(), hooks));
    EXPECT_TRUE(db->tx_node_exists(node));
    EXPECT_EQ(collect_db_stats(db_state(*db)).wal_bytes, logged);

    ASSERT_TRUE(checkpoint());
    EXPECT_EQ(hooks->events.back(), "log emptying");
    EXPECT_EQ(collect_db_stats(db_state(*db)).wal_bytes, 0u);
    EXPECT_TRUE(db->tx_node_exists(node));
    close_db(std::move(db));
  }
}

// A checkpoint records in page 0 where the hooks' log stands (a primary's
// replication log), so that a reopened primary tells the frames its
// snapshot holds from those it lost; a commit's page 0 keeps it, and a
// checkpoint without such a log records none. A file never checkpointed
// holds nothing in its snapshot.
TEST_F(EngineTest, ACheckpointRecordsWhereTheHooksLogStands) {
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "blocking");
    const std::string file = path(background ? "bg.morvid" : "fg.morvid");
    auto hooks = std::make_shared<RecordingHooks>();
    std::unique_ptr<SingleFileDB> db = std::move(*SingleFileDB::open(file, small_options(), hooks));
    auto position = [&] { return db->commits_in_log().value().snapshot_position; };
    auto checkpoint = [&] { return background ? db->background_checkpoint() : db->checkpoint(); };
    auto commit_one = [&] {
      ASSERT_TRUE(db->begin_tx(false, false));
      ASSERT_TRUE(db->tx_create_node(std::nullopt));
      ASSERT_TRUE(db->commit_tx());
    };
    EXPECT_EQ(position(), (CommitToken{0, 0}));
    commit_one();
    EXPECT_EQ(position(), (CommitToken{0, 0}));
    hooks->through = CommitToken{2, 7};
    ASSERT_TRUE(checkpoint());
    EXPECT_EQ(position(), (CommitToken{2, 7}));
    commit_one();
    close_db(std::move(db));
    db = std::move(*SingleFileDB::open(file, small_options(), nullptr));
    EXPECT_EQ(position(), (CommitToken{2, 7}));
    ASSERT_TRUE(checkpoint());
    EXPECT_EQ(position(), std::nullopt);
    close_db(std::move(db));
    db = std::move(*SingleFileDB::open(file, small_options(), nullptr));
    EXPECT_EQ(position(), std::nullopt);
    close_db(std::move(db));
  }
}

TEST_F(EngineTest, CacheIsBuiltBeforeTheFileAndInvalidatedByWrites) {
  EngineOptions o{small_options(), CacheOptions{}};
  o.cache->query = QueryCacheOptions{0, std::nullopt};
  auto refused = Engine::open(path("db.morvid"), o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid query: LRU cache max_size must be greater than 0");
  EXPECT_FALSE(std::filesystem::exists(path("db.morvid")));

  o.cache->query = QueryCacheOptions{1, std::nullopt};
  auto engine = std::move(*Engine::open(path("db.morvid"), o));
  EXPECT_TRUE(engine->cache().is_enabled());
  SingleFileDB& db = engine->db();
  ASSERT_TRUE(db.begin_tx(false, false));
  ASSERT_TRUE(db.tx_add_edge(1, 1, 3));
  ASSERT_TRUE(db.tx_set_node_prop(1, 1, PropertyValue::integer(1)));
  ASSERT_TRUE(db.commit_tx());
  auto stats = engine->cache().stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->property_cache_size + stats->traversal_cache_size + stats->query_cache_size, 0u);
  EXPECT_EQ(stats->query_cache_max_size, 1u);
  EXPECT_TRUE(engine->check().valid());
  EXPECT_EQ(engine->stats().delta_edges_added, 1u);
  ASSERT_TRUE(Engine::close(std::move(engine)));

  auto plain = std::move(*Engine::open(path("db.morvid"), EngineOptions{small_options(), std::nullopt}));
  EXPECT_FALSE(plain->cache().is_enabled());
  EXPECT_FALSE(plain->cache().stats());
  ASSERT_TRUE(Engine::close(std::move(plain)));
}

}  // namespace
}  // namespace morvid
