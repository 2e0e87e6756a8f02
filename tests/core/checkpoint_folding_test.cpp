// The checkpoint that folds a bulk transaction's changes, taken without
// logging, into its new snapshot: none of them shows before its header
// switch, all of them after it and after a reopen, exactly what a commit of
// the same transaction gives; a failure or a stop at any write leaves the
// database as it was.
#include <bit>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/single_file/db_internal.h"
#include "core/tx/transaction.h"
#include "core/view/node_reads.h"
#include "platform/fault_env.h"
#include "platform/power_loss_env.h"
#include "single_file_test_support.h"

namespace morvid {
namespace {

constexpr uint32_t kProp = 1, kEtype = 1;
constexpr uint64_t kBaseNodes = 20, kBulkNodes = 30;

// A value as text, a float by its bits.
std::string value_text(const PropertyValue& v) {
  switch (v.tag()) {
    case PropTag::Null: return "null";
    case PropTag::Bool: return v.as_bool() ? "true" : "false";
    case PropTag::Int: return "int " + std::to_string(v.as_int());
    case PropTag::Float: return "float " + std::to_string(std::bit_cast<uint64_t>(v.as_float()));
    case PropTag::String: return "string " + v.as_string();
    case PropTag::Vector: return "vector of " + std::to_string(v.as_vector().size());
  }
  return "?";
}

class FoldingCheckpointTest : public SingleFileTest {
 protected:
  static SingleFileOpenOptions fold_options() {
    SingleFileOpenOptions o = small_options();
    o.wal_size = 4 << 20;
    return o;
  }

  // Nodes 1..20 with keys, a property and a chain of edges; the first half
  // checkpointed, the rest left in the shared delta.
  static void build_base(SingleFileDB& db) {
    ASSERT_TRUE(db.propkey_get_or_create("p"));
    ASSERT_TRUE(db.etype_get_or_create("next"));
    for (uint64_t half = 0; half < 2; ++half) {
      ASSERT_TRUE(db.begin_tx(false, false));
      for (uint64_t i = half * kBaseNodes / 2; i < (half + 1) * kBaseNodes / 2; ++i) {
        const auto id = db.tx_create_node("base" + std::to_string(i));
        ASSERT_TRUE(id);
        ASSERT_TRUE(db.tx_set_node_prop(*id, kProp, PropertyValue::integer(static_cast<int64_t>(i))));
        if (*id > 1) {
          ASSERT_TRUE(db.tx_add_edge_checked(*id - 1, kEtype, *id));
        }
      }
      ASSERT_TRUE(db.commit_tx());
      if (half == 0) {
        ASSERT_TRUE(db.checkpoint());
      }
    }
  }

  // In an open bulk transaction: 30 nodes with keys and properties, edges
  // among them and onto base nodes (one of them an edge the base holds,
  // given a property), a property change of a base node.
  static void write_bulk(SingleFileDB& db) {
    ASSERT_TRUE(db.begin_tx(false, true));
    BulkNodes nodes;
    for (uint64_t i = 0; i < kBulkNodes; ++i) {
      std::vector<PropEntry> props = {{kProp, PropertyValue::string("bulk" + std::to_string(i))}};
      nodes.add(i % 3 == 0 ? std::string() : "bulk" + std::to_string(i), props);
    }
    const auto ids = db.tx_create_nodes_with_props(nodes);
    ASSERT_TRUE(ids);
    std::vector<EdgeWithProps> edges;
    for (uint64_t i = 0; i < kBulkNodes; ++i) {
      EdgeWithProps& e = edges.emplace_back();
      e.edge = EdgeKey{(*ids)[i], kEtype, i + 1};
      e.props.emplace_back(kProp, PropertyValue::floating(0.5 * static_cast<double>(i)));
    }
    EdgeWithProps& again = edges.emplace_back();
    again.edge = EdgeKey{3, kEtype, 4};
    again.props.emplace_back(kProp, PropertyValue::boolean(true));
    ASSERT_TRUE(db.tx_add_edges_with_props_batch(edges));
    ASSERT_TRUE(db.tx_set_node_prop(5, kProp, PropertyValue::string("changed")));
  }

  // Everything a read of nodes 1..60 and the edges between them shows.
  static std::vector<std::string> dump(SingleFileDB& db) {
    std::vector<std::string> out;
    const uint64_t last = kBaseNodes + kBulkNodes + 10;
    for (uint64_t id = 1; id <= last; ++id) {
      if (!db.tx_node_exists(id)) continue;
      std::string line = "node " + std::to_string(id);
      if (auto v = db.tx_get_node_prop(id, kProp)) line += " p=" + value_text(*v);
      out.push_back(line);
    }
    for (const char* key : {"base3", "base15", "bulk1", "bulk2", "bulk29"}) {
      ReadView view = db.read_view();
      const auto holder = get_node_by_key(view, key);
      out.push_back(std::string("key ") + key + "=" + (holder ? std::to_string(*holder) : "none"));
    }
    for (uint64_t src = 1; src <= last; ++src) {
      for (uint64_t dst = 1; dst <= last; ++dst) {
        if (!db.tx_edge_exists(src, kEtype, dst)) continue;
        std::string line = "edge " + std::to_string(src) + ">" + std::to_string(dst);
        if (auto v = db.tx_get_edge_prop(src, kEtype, dst, kProp)) line += " p=" + value_text(*v);
        out.push_back(line);
      }
    }
    return out;
  }

  // What committing the bulk transaction gives (a log large enough for it).
  std::vector<std::string> committed_dump() {
    SingleFileOpenOptions o = fold_options();
    o.wal_size = 16 << 20;
    auto db = open_db(o, "committed.morvid");
    build_base(*db);
    write_bulk(*db);
    EXPECT_TRUE(db->commit_tx());
    return dump(*db);
  }
};

TEST_F(FoldingCheckpointTest, ChangesShowAtTheSwitchAsACommitWouldGiveThem) {
  const std::vector<std::string> expected = committed_dump();
  auto db = open_db(fold_options());
  build_base(*db);
  const std::vector<std::string> before = dump(*db);
  write_bulk(*db);
  auto changes = db->take_bulk_changes();
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_FALSE(db->has_transaction());
  EXPECT_EQ(db->open_transaction_count(), 0u);
  // Taken, not committed: nothing shows, nothing was logged.
  EXPECT_EQ(dump(*db), before);
  const uint64_t generation = db->stats().snapshot_gen;
  ASSERT_TRUE(db->checkpoint_with_changes(std::move(*changes)));
  EXPECT_EQ(dump(*db), expected);
  // The shared delta's graph changes went into a snapshot of their own first.
  EXPECT_EQ(db->stats().snapshot_gen, generation + 2);
  const DeltaCounts counts = db->delta_counts();
  EXPECT_EQ(counts.nodes_created + counts.nodes_modified + counts.edges_added, 0u);
  EXPECT_EQ(db->stats().wal_bytes, 0u);
  close_db(std::move(db));
  db = open_db(fold_options());
  EXPECT_EQ(dump(*db), expected);
  // Writes go on over the new snapshot.
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_add_edge_checked(kBaseNodes + 1, kEtype, kBaseNodes + 2));
  ASSERT_TRUE(db->commit_tx());
  ASSERT_TRUE(db->checkpoint());
  EXPECT_TRUE(db->tx_edge_exists(kBaseNodes + 1, kEtype, kBaseNodes + 2));
  close_db(std::move(db));
}

// Deleted nodes fold with their vectors gone, and the replica position the
// transaction logged becomes the database's with the changes; a node made
// again under an id the transaction deleted is refused, as its old vector
// would stay.
TEST_F(FoldingCheckpointTest, DeletesTakeTheirVectorsAndThePositionComesWithTheChanges) {
  auto db = open_db(fold_options());
  build_base(*db);
  const std::vector<float> v = {1, 2};
  ASSERT_TRUE(db->begin_tx(false, false));
  for (uint64_t id : {3, 4}) ASSERT_TRUE(db->tx_set_node_vector(id, kProp + 1, v));
  ASSERT_TRUE(db->commit_tx());

  ASSERT_TRUE(db->begin_tx(false, true));
  ASSERT_TRUE(db->tx_delete_node(3));
  ASSERT_TRUE(db->tx_create_node_with_id(3, std::nullopt));
  EXPECT_FALSE(db->take_bulk_changes());
  ASSERT_TRUE(db->rollback_tx());

  ASSERT_TRUE(db->begin_tx(false, true));
  ASSERT_TRUE(db->tx_delete_node(3));
  ASSERT_TRUE(db->tx_set_replica_position(ReplicaPosition{2, 77}));
  auto changes = db->take_bulk_changes();
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_EQ(db->replica_position(), std::nullopt);
  ASSERT_TRUE(db->checkpoint_with_changes(std::move(*changes)));
  for (int reopened = 0; reopened < 2; ++reopened) {
    EXPECT_FALSE(db->tx_node_exists(3));
    EXPECT_FALSE(db->tx_has_node_vector(3, kProp + 1));
    EXPECT_TRUE(db->tx_has_node_vector(4, kProp + 1));
    EXPECT_TRUE(db->vectors_without_node().empty());
    ASSERT_TRUE(db->replica_position());
    EXPECT_EQ(db->replica_position()->epoch, 2u);
    EXPECT_EQ(db->replica_position()->log_index, 77u);
    close_db(std::move(db));
    db = open_db(fold_options());
  }
  close_db(std::move(db));
}

// What the cache above the core is told: the folded changes were reported
// one by one by no write, so they come as a bulk commit (the cache then
// drops everything), at the switch and only on success.
// A fold holds the ids its bulk transaction touched as a commit does: an id
// it drew that another thread gave a node meanwhile, or a node it relied on
// (an edge's end) or deleted that another thread deleted and made again,
// refuses the fold as a conflict naming the id, and what the other thread
// committed stays. That deletion stays known through the checkpoint the fold
// runs first (the other thread's changes are in the shared delta). An
// unrelated commit leaves the fold alone.
TEST_F(FoldingCheckpointTest, AFoldIsRefusedWhenAnIdItTouchedChangedSince) {
  constexpr uint64_t kDrawn = kBaseNodes + 1, kEnd = 5, kGone = 7, kElsewhere = 100;
  const std::vector<PropChange> seven = {PropChange{kProp, PropertyValue::integer(7)}};
  struct Scene {
    const char* name;
    std::function<void(SingleFileDB&)> other;
    std::optional<uint64_t> refused;  // the id named; none: the fold goes through
  };
  const std::vector<Scene> scenes = {
      {"drawn id given a node", [&](SingleFileDB& db) { ASSERT_TRUE(db.tx_upsert_node_by_id(kDrawn, seven)); }, kDrawn},
      {"edge end made again",
       [&](SingleFileDB& db) {
         ASSERT_TRUE(db.tx_delete_node(kEnd));
         ASSERT_TRUE(db.tx_upsert_node_by_id(kEnd, seven));
       },
       kEnd},
      {"deleted node made again",
       [&](SingleFileDB& db) {
         ASSERT_TRUE(db.tx_delete_node(kGone));
         ASSERT_TRUE(db.tx_upsert_node_by_id(kGone, seven));
       },
       kGone},
      {"unrelated", [&](SingleFileDB& db) { ASSERT_TRUE(db.tx_upsert_node_by_id(kElsewhere, seven)); }, std::nullopt},
  };
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.name);
    std::filesystem::remove(path("touched.morvid"));
    auto db = open_db(fold_options(), "touched.morvid");
    build_base(*db);
    std::promise<void> written, changed;
    std::shared_future<void> changed_seen = changed.get_future().share();
    Status folded;
    std::thread bulk([&] {
      ASSERT_TRUE(db->begin_tx(false, true));
      EXPECT_EQ(*db->tx_create_node("bulk"), kDrawn);
      ASSERT_TRUE(db->tx_add_edge_checked(kDrawn, kEtype, kEnd));
      ASSERT_TRUE(db->tx_delete_node(kGone));
      written.set_value();
      changed_seen.wait();
      auto changes = db->take_bulk_changes();
      ASSERT_TRUE(changes) << changes.error().message();
      folded = db->checkpoint_with_changes(std::move(*changes));
    });
    written.get_future().wait();
    ASSERT_TRUE(db->begin_tx(false, false));
    scene.other(*db);
    ASSERT_TRUE(db->commit_tx());
    changed.set_value();
    bulk.join();
    for (int reopened = 0; reopened < 2; ++reopened) {
      if (scene.refused) {
        ASSERT_FALSE(folded);
        EXPECT_EQ(folded.error().kind(), DbError::Kind::Conflict);
        EXPECT_NE(folded.error().message().find("[\"node:" + std::to_string(*scene.refused) + "\"]"), std::string::npos)
            << folded.error().message();
        EXPECT_EQ(db->tx_get_node_prop(*scene.refused, kProp), PropertyValue::integer(7));
        EXPECT_FALSE(db->tx_edge_exists(kDrawn, kEtype, kEnd));
        EXPECT_EQ(db->tx_node_exists(kDrawn), *scene.refused == kDrawn);
        EXPECT_TRUE(db->tx_node_exists(kGone));
      } else {
        ASSERT_TRUE(folded) << folded.error().message();
        EXPECT_TRUE(db->tx_edge_exists(kDrawn, kEtype, kEnd));
        EXPECT_FALSE(db->tx_node_exists(kGone));
        EXPECT_EQ(db->tx_get_node_prop(kElsewhere, kProp), PropertyValue::integer(7));
      }
      close_db(std::move(db));
      db = open_db(fold_options(), "touched.morvid");
    }
    close_db(std::move(db));
  }
}

TEST_F(FoldingCheckpointTest, TheHooksLearnOfTheChangesAsOfABulkCommit) {
  struct Hooks : EngineHooks {
    std::vector<CommitDone> commits;
    void committed(const CommitDone& tx) override { commits.push_back(tx); }
  };
  auto hooks = std::make_shared<Hooks>();
  auto opened = SingleFileDB::open(path("db.morvid"), fold_options(), hooks);
  ASSERT_TRUE(opened);
  std::unique_ptr<SingleFileDB> db = std::move(*opened);
  build_base(*db);
  hooks->commits.clear();
  write_bulk(*db);
  const uint64_t txid = db->current_tx()->txid;
  auto changes = db->take_bulk_changes();
  ASSERT_TRUE(changes);
  EXPECT_TRUE(hooks->commits.empty());
  ASSERT_TRUE(db->checkpoint_with_changes(std::move(*changes)));
  ASSERT_EQ(hooks->commits.size(), 1u);
  EXPECT_EQ(hooks->commits[0].txid, txid);
  EXPECT_TRUE(hooks->commits[0].bulk);
  close_db(std::move(db));
}

TEST_F(FoldingCheckpointTest, Refusals) {
  auto db = open_db(fold_options());
  build_base(*db);
  // Nothing to take: no transaction, or one that is not bulk (left open).
  EXPECT_EQ(db->take_bulk_changes().error().kind(), DbError::Kind::NoTransaction);
  ASSERT_TRUE(db->begin_tx(false, false));
  EXPECT_FALSE(db->take_bulk_changes());
  EXPECT_TRUE(db->has_transaction());
  ASSERT_TRUE(db->rollback_tx());
  // Node vectors reach their stores only at a commit.
  ASSERT_TRUE(db->begin_tx(false, true));
  const std::vector<float> v = {1, 2};
  ASSERT_TRUE(db->tx_set_node_vector(1, kProp, v));
  EXPECT_FALSE(db->take_bulk_changes());
  EXPECT_TRUE(db->has_transaction());
  ASSERT_TRUE(db->rollback_tx());

  // Another thread's transaction, read-only too: refused, nothing changes.
  const std::vector<std::string> before = dump(*db);
  write_bulk(*db);
  auto changes = db->take_bulk_changes();
  ASSERT_TRUE(changes);
  std::mutex mu;
  std::condition_variable cv;
  bool begun = false, done = false;
  std::thread other([&] {
    ASSERT_TRUE(db->begin_tx(true, false));
    std::unique_lock lock(mu);
    begun = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
    (void)db->rollback_tx();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return begun; });
  }
  const uint64_t generation = db->stats().snapshot_gen;
  EXPECT_EQ(db->checkpoint_with_changes(std::move(*changes)).error().kind(), DbError::Kind::TransactionInProgress);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  other.join();
  EXPECT_EQ(dump(*db), before);
  EXPECT_EQ(db->stats().snapshot_gen, generation);
  close_db(std::move(db));
  db = open_db(fold_options());
  EXPECT_EQ(dump(*db), before);
  close_db(std::move(db));
}

// A failure at any write or flush of the checkpoint (the plain one that
// folds the shared delta first included) leaves what reads show, and what a
// reopen finds, as before; past the last one the changes are in.
TEST_F(FoldingCheckpointTest, AFailureAtAnyWriteLeavesTheDatabaseAsItWas) {
  const std::vector<std::string> expected = committed_dump();
  for (const FileOp op : {FileOp::Write, FileOp::Sync}) {
    bool succeeded = false;
    uint64_t failed = 0;
    for (uint64_t n = 0; !succeeded && n < 200; ++n) {
      SCOPED_TRACE((op == FileOp::Write ? "write " : "sync ") + std::to_string(n));
      const std::string name = "fault.morvid";
      std::filesystem::remove(path(name.c_str()));
      FaultEnv env;
      SingleFileOpenOptions o = fold_options();
      o.env = &env;
      std::vector<std::string> before;
      {
        auto db = open_db(o, name.c_str());
        ASSERT_TRUE(db);
        build_base(*db);
        before = dump(*db);
        write_bulk(*db);
        auto changes = db->take_bulk_changes();
        ASSERT_TRUE(changes);
        env.arm(FaultPlan{op, n});
        succeeded = db->checkpoint_with_changes(std::move(*changes)).has_value();
        failed += !succeeded;
        env.heal();
        EXPECT_EQ(dump(*db), succeeded ? expected : before);
        // Released without close: a stop.
      }
      o.env = nullptr;
      auto db = open_db(o, name.c_str());
      ASSERT_TRUE(db);
      EXPECT_EQ(dump(*db), succeeded ? expected : before);
      close_db(std::move(db));
    }
    EXPECT_TRUE(succeeded);
    EXPECT_GE(failed, 3u);  // the plain checkpoint's, the snapshot's, the header's
  }
}

// The power goes at any write or flush of the checkpoint: the file holds the
// database without any of the changes, or, once the call has succeeded, with
// all of them.
TEST_F(FoldingCheckpointTest, AStopAtAnyMomentKeepsAllOrNothing) {
  const std::vector<std::string> expected = committed_dump();
  for (const FileOp op : {FileOp::Write, FileOp::Sync}) {
    bool cut = true;
    uint64_t n = 1;
    for (; cut && n < 200; ++n) {
      SCOPED_TRACE((op == FileOp::Write ? "write " : "sync ") + std::to_string(n));
      const std::string name = "power.morvid";
      std::filesystem::remove(path(name.c_str()));
      PowerLossEnv env;
      SingleFileOpenOptions o = fold_options();
      o.env = &env;
      std::vector<std::string> before;
      bool succeeded = false;
      {
        auto db = open_db(o, name.c_str());
        ASSERT_TRUE(db);
        build_base(*db);
        ASSERT_TRUE(db->checkpoint());  // all synced: a stop keeps the base
        before = dump(*db);
        write_bulk(*db);
        auto changes = db->take_bulk_changes();
        ASSERT_TRUE(changes);
        env.cut_at(op, n);
        succeeded = db->checkpoint_with_changes(std::move(*changes)).has_value();
        cut = env.power_lost();
      }
      ASSERT_TRUE(env.restore_synced());
      o.env = nullptr;
      auto db = open_db(o, name.c_str());
      ASSERT_TRUE(db);
      EXPECT_EQ(dump(*db), succeeded ? expected : before);
      close_db(std::move(db));
    }
    EXPECT_FALSE(cut);
    EXPECT_GT(n, 3u) << "the power never went during it";
  }
}

}  // namespace
}  // namespace morvid
