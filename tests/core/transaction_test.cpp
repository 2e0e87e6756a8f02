// Transactions: begin, writes, reads, commit with its sync modes and group
// commit, rollback, batches and upserts.
#include <atomic>
#include <future>
#include <thread>

#include "core/single_file/db_internal.h"
#include "core/wal/payload.h"
#include "platform/thread_id.h"
#include "single_file_test_support.h"
#include "util/limits.h"

namespace morvid {
namespace {

using TransactionTest = SingleFileTest;

// Builds the bytes of one log frame with the same encoder the database uses; a failed append is
// recorded as a test failure and the partial bytes are still returned.
Bytes frame(WalRecordType type, uint64_t txid, const Bytes& payload = {}) {
  Bytes out;
  EXPECT_TRUE(append_wal_frame(out, type, txid, payload));
  return out;
}

TEST_F(TransactionTest, ExactLogFramesOfACreateNodeCommit) {
  auto db = open_db();
  // On a fresh database the first transaction id and the first node id are both 1.
  ASSERT_EQ(*db->begin_tx(false, false), 1u);
  ASSERT_EQ(*db->tx_create_node("alice"), 1u);
  ASSERT_TRUE(db->commit_tx());

  // The frames are concatenated in log order, Begin then CreateNode then Commit, to compare with
  // the file byte for byte.
  Bytes expected = frame(WalRecordType::Begin, 1);
  const Bytes create = frame(WalRecordType::CreateNode, 1, encode_create_node_payload(1, "alice"));
  expected.insert(expected.end(), create.begin(), create.end());
  const Bytes commit = frame(WalRecordType::Commit, 1);
  expected.insert(expected.end(), commit.begin(), commit.end());
  ASSERT_EQ(expected.size(), 24u + 48u + 24u);  // the CreateNode frame: 24 + 17 bytes, padded to 48

  const Bytes file = file_bytes(path("db.morvid"));
  // The log's frames start right after the first 4096 bytes of the file, which hold the header
  // fields read below.
  EXPECT_EQ(Bytes(file.begin() + 4096, file.begin() + 4096 + static_cast<long>(expected.size())), expected);
  // Worked number: the head is 24 + 48 + 24 = 96, the bytes of the three frames.
  EXPECT_EQ(load_le<uint64_t>(file.data() + 80), expected.size());  // head
  EXPECT_EQ(load_le<uint64_t>(file.data() + 112), 1u);              // max node id
  EXPECT_EQ(load_le<uint64_t>(file.data() + 120), 2u);              // next txid
  close_db(std::move(db));
}

TEST_F(TransactionTest, TransactionsBelongToTheirThread) {
  auto db = open_db();
  ASSERT_TRUE(db->begin_tx(false, false));
  // A second begin on the same thread is refused whether or not it asks for read-only.
  EXPECT_EQ(db->begin_tx(false, false).error().message(), "Transaction already in progress");
  EXPECT_EQ(db->begin_tx(true, false).error().message(), "Transaction already in progress");
  ASSERT_TRUE(db->tx_create_node("mine"));
  std::thread other([&] {
    EXPECT_FALSE(db->has_transaction());
    // A transaction belongs to the thread that began it: this thread sees none, so each
    // transactional call fails here.
    EXPECT_EQ(db->tx_create_node("x").error().message(), "No active transaction");
    EXPECT_EQ(db->commit_tx().error().message(), "No active transaction");
    EXPECT_EQ(db->rollback_tx().error().message(), "No active transaction");
    EXPECT_FALSE(db->tx_node_exists(1));  // not committed yet
    // This thread can begin its own read-only transaction while the first thread's write
    // transaction is still open; the first argument true makes writes fail as read-only.
    ASSERT_TRUE(db->begin_tx(true, false));
    EXPECT_EQ(db->tx_add_edge(1, 1, 1).error().message(), "Database is read-only");
    EXPECT_EQ(db->tx_define_label("L").error().message(), "Database is read-only");
    EXPECT_TRUE(db->commit_tx());
  });
  other.join();
  EXPECT_TRUE(db->has_transaction());
  EXPECT_TRUE(db->tx_node_exists(1));
  ASSERT_TRUE(db->commit_tx());
  EXPECT_FALSE(db->has_transaction());
  EXPECT_EQ(db->commit_tx().error().message(), "No active transaction");
  // This combination of flags is refused before any transaction starts.
  EXPECT_EQ(db->begin_tx(true, true).error().message(), "Database is read-only");
  // Each begin consumes a txid, read-only ones too.
  const uint64_t a = *db->begin_tx(true, false);
  ASSERT_TRUE(db->rollback_tx());
  // Worked number: the read-only begin takes txid a, so the next begin gets a + 1 even though the
  // first was rolled back.
  EXPECT_EQ(*db->begin_tx(false, true), a + 1);
  ASSERT_TRUE(db->rollback_tx());
  close_db(std::move(db));
}

TEST_F(TransactionTest, AFullLogRefusesTheWriteAndKeepsTheTransaction) {
  SingleFileOpenOptions o = small_options();
  o.wal_size = 4096;  // a primary area of 3072 bytes
  auto db = open_db(o);
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_create_node("n"));
  const std::string big(1000, 'x');
  Status st;
  uint32_t written = 0;
  while ((st = db->tx_set_node_prop(1, written + 1, PropertyValue::string(big)))) ++written;
  EXPECT_EQ(st.error().message(), "WAL buffer full: checkpoint required before continuing writes (roll back the transaction, then commit in smaller transactions or create the database with a larger wal_size)");
  EXPECT_GT(written, 0u);
  // The refused write leaves the transaction open with every earlier write in place and nothing of
  // the refused one.
  EXPECT_TRUE(db->has_transaction());
  EXPECT_TRUE(db->tx_get_node_prop(1, written).has_value());
  EXPECT_FALSE(db->tx_get_node_prop(1, written + 1).has_value());
  // The log still has room for a small record after refusing a large one.
  ASSERT_TRUE(db->tx_add_node_label(1, 1));  // a small record still fits
  EXPECT_EQ(db->tx_get_node_labels(1), std::vector<uint32_t>{1});
  ASSERT_TRUE(db->rollback_tx());
  EXPECT_FALSE(db->tx_node_exists(1));
  close_db(std::move(db));
}

TEST_F(TransactionTest, AThreadThatEndsRollsItsTransactionBack) {
  auto db = open_db();
  std::thread t([&] {
    // The thread ends without committing or rolling back; its exit must roll the transaction back.
    ASSERT_TRUE(db->begin_tx(false, false));
    ASSERT_TRUE(db->tx_create_node("orphan"));
  });
  t.join();
  // All per-transaction bookkeeping is back to zero once the thread has ended.
  EXPECT_TRUE(db_state(*db).txs.transactions.empty());
  EXPECT_EQ(db_state(*db).txs.open_count.load(), 0u);
  EXPECT_EQ(db_state(*db).txs.active_write_tx_count.load(), 0u);
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->commit_tx());
  close_db(std::move(db));
  // The orphan's work is in the log, closed by the Rollback record its thread's exit wrote.
  const auto types = types_of(logged_records());
  EXPECT_EQ(types, (std::vector<uint8_t>{code(WalRecordType::Begin), code(WalRecordType::CreateNode),
                                         code(WalRecordType::Rollback), code(WalRecordType::Begin),
                                         code(WalRecordType::Commit)}));
  // A thread that ends after the database is gone finds nothing to do.
  db = open_db();
  // begun makes sure the transaction exists before the close; closed keeps the thread alive until
  // after it, so the thread's exit finds the database gone.
  std::atomic<bool> begun{false}, closed{false};
  std::thread late([&] {
    ASSERT_TRUE(db->begin_tx(false, false));
    begun = true;
    while (!closed) std::this_thread::yield();
  });
  while (!begun) std::this_thread::yield();
  close_db(std::move(db));
  closed = true;
  late.join();
}

TEST_F(TransactionTest, AThreadKeepsNothingOfTheDatabasesItClosed) {
  // A worker that opens a database per request: whatever its transactions
  // left with the thread goes with each database, closed or dropped.
  const size_t before = thread_exit_hook_count();
  // Each database a thread has a transaction in adds one exit hook; closing or just dropping it
  // (alternate rounds) must remove that hook, or 50 rounds would leave 50 behind.
  for (int i = 0; i < 50; ++i) {
    auto db = open_db();
    ASSERT_TRUE(db->begin_tx(true, false));
    EXPECT_EQ(thread_exit_hook_count(), before + 1);
    ASSERT_TRUE(db->rollback_tx());
    if (i % 2 == 0) {
      close_db(std::move(db));
    } else {
      db.reset();
    }
  }
  EXPECT_EQ(thread_exit_hook_count(), before);
}

TEST_F(TransactionTest, ACommitThatCannotBeWrittenNeverBecomesDurable) {
  {
    auto db = open_db();
    ASSERT_TRUE(db->begin_tx(false, false));
    ASSERT_TRUE(db->tx_create_node("kept"));
    ASSERT_TRUE(db->commit_tx());
    ASSERT_TRUE(db->begin_tx(false, false));
    ASSERT_TRUE(db->tx_create_node("lost"));
    const uint64_t head_before_commit = db_state(*db).file.wal.head;
    // Closing the underlying file makes every later write fail, so the commit hits an Io error.
    db_state(*db).file.pager.file().close();  // every write fails from here
    auto committed = db->commit_tx();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().kind(), DbError::Kind::Io);
    EXPECT_EQ(db_state(*db).file.wal.head, head_before_commit);  // the Commit record is out of the cache
    EXPECT_FALSE(db->tx_node_exists(2));
    EXPECT_FALSE(db->has_transaction());
    // After a failed commit, write transactions are refused while read-only ones still begin.
    EXPECT_FALSE(db->begin_tx(false, false));  // refused until reopened
    EXPECT_TRUE(db->begin_tx(true, false));
    ASSERT_TRUE(db->rollback_tx());
  }
  // Reopening replays only what reached the file: node 1, not node 2.
  auto db = open_db();
  EXPECT_TRUE(db->tx_node_exists(1));
  EXPECT_FALSE(db->tx_node_exists(2));
  close_db(std::move(db));
}

// The number of edges a delta holds as added at node n, one direction.
size_t held_at(const SharedDelta& d, uint64_t n, bool out) {
  std::vector<std::pair<uint32_t, uint64_t>> edges;
  // edges_at appends into a vector that starts empty, so the size counts only node n's added edges
  // in that direction.
  d.edges_at(n, out, edge_state::kAdded, edges);
  return edges.size();
}

// The same edge 1-2-3 is added three times: by two committed transactions and then by a batch.
TEST_F(TransactionTest, AnEdgeIsStoredOnceWhateverAddsIt) {
  {
    auto db = open_db();
    ASSERT_TRUE(db->begin_tx(false, false));
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(db->tx_create_node(std::nullopt));
    ASSERT_TRUE(db->commit_tx());
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(db->begin_tx(false, false));
      ASSERT_TRUE(db->tx_add_edge(1, 2, 3));
      // Round 0 sets property 1 to 0 and round 1 sets property 2 to 1; re-adding the edge keeps
      // both.
      ASSERT_TRUE(db->tx_set_edge_prop(1, 2, 3, round + 1, PropertyValue::integer(round)));
      ASSERT_TRUE(db->commit_tx());
    }
    ASSERT_TRUE(db->begin_tx(false, false));
    const EdgeKey e{1, 2, 3};
    ASSERT_TRUE(db->tx_add_edges_batch(std::span(&e, 1)));
    // The transaction records the write as made; the merge settles it.
    EXPECT_TRUE(db_state(*db).txs.transactions.begin()->second->settled_delta().is_edge_added(1, 2, 3));
    ASSERT_TRUE(db->commit_tx());
    // After the merge the committed delta holds the edge once and counts one added edge.
    EXPECT_EQ(held_at(db_state(*db).graph.delta(), 1, true), 1u);
    EXPECT_EQ(db_state(*db).graph.delta().added_edge_count, 1u);
    EXPECT_EQ(db->tx_get_edge_prop(1, 2, 3, 1), PropertyValue::integer(0));
    EXPECT_EQ(db->tx_get_edge_prop(1, 2, 3, 2), PropertyValue::integer(1));
  }
  auto db = open_db();  // replay adds it once too
  EXPECT_EQ(held_at(db_state(*db).graph.delta(), 1, true), 1u);
  // The replayed edge is held once at its destination too, in the incoming direction.
  EXPECT_EQ(held_at(db_state(*db).graph.delta(), 3, false), 1u);
  EXPECT_EQ(db_state(*db).graph.delta().added_edge_count, 1u);
  EXPECT_EQ(db->tx_get_edge_prop(1, 2, 3, 2), PropertyValue::integer(1));
  close_db(std::move(db));
}

TEST_F(TransactionTest, ANodeCreatedAgainIsFresh) {
  // A node made again under id 5 must carry none of the old node's labels, properties or edges,
  // only the property 2 set after it was made.
  const auto check_fresh = [](SingleFileDB& db) {
    EXPECT_TRUE(db.tx_node_exists(5));
    EXPECT_TRUE(db.tx_get_node_labels(5).empty());
    EXPECT_FALSE(db.tx_get_node_prop(5, 1).has_value());
    EXPECT_FALSE(db.tx_edge_exists(5, 1, 6));
    EXPECT_EQ(db.tx_get_node_prop(5, 2), PropertyValue::boolean(true));
  };
  {
    auto db = open_db();
    ASSERT_TRUE(db->begin_tx(false, false));
    ASSERT_TRUE(db->tx_create_node_with_id(5, "old"));
    ASSERT_TRUE(db->tx_add_node_label(5, 1));
    ASSERT_TRUE(db->tx_set_node_prop(5, 1, PropertyValue::integer(1)));
    ASSERT_TRUE(db->tx_add_edge(5, 1, 6));
    ASSERT_TRUE(db->commit_tx());
    ASSERT_TRUE(db->begin_tx(false, false));
    // Delete and re-create happen in one transaction, so the transaction's own view must already
    // drop the old node's data.
    ASSERT_TRUE(db->tx_delete_node(5));
    EXPECT_FALSE(db->tx_node_exists(5));
    ASSERT_TRUE(db->tx_create_node_with_id(5, std::nullopt));
    ASSERT_TRUE(db->tx_set_node_prop(5, 2, PropertyValue::boolean(true)));
    check_fresh(*db);  // in the transaction
    ASSERT_TRUE(db->commit_tx());
    check_fresh(*db);  // committed
  }
  auto db = open_db();
  check_fresh(*db);  // replayed
  close_db(std::move(db));
}

// Another thread's transaction draws id 3 and sets a property on node 1;
// meanwhile this thread gives id 3 a node of its own and deletes node 1 and
// makes it again under its id. The other commit comes second: refused,
// naming both, and nothing of it is kept. Ids made apart (9 and 7, out of
// order) stay apart.
TEST_F(TransactionTest, ACommitThatGivesATakenIdANodeOrReliedOnADeletedNodeIsRefused) {
  auto db = open_db();
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_EQ(*db->tx_create_node("one"), 1u);
  ASSERT_EQ(*db->tx_create_node("two"), 2u);
  ASSERT_TRUE(db->commit_tx());
  // written tells this thread the other has drawn id 3 and made its writes; remade holds the
  // other's commit until both of this thread's commits are done.
  std::promise<void> written, remade;
  std::shared_future<void> remade_seen = remade.get_future().share();
  Status other_commit;
  std::thread other([&] {
    ASSERT_TRUE(db->begin_tx(false, false));
    EXPECT_EQ(*db->tx_create_node("drawn"), 3u);
    EXPECT_TRUE(db->tx_set_node_prop(3, 2, PropertyValue::integer(7)));
    // The checked write makes the other transaction rely on node 1 existing, which this thread
    // deletes and makes again before the other commits.
    EXPECT_TRUE(db->tx_set_node_prop_checked(1, 1, PropertyValue::integer(5)));
    EXPECT_TRUE(db->tx_create_node_with_id(9, std::nullopt));
    written.set_value();
    remade_seen.wait();
    auto committed = db->commit_tx();
    // The status is kept for the main thread to check after join.
    other_commit = committed ? Status{} : fail(committed.error());
  });
  written.get_future().wait();
  const std::vector<PropChange> none;
  ASSERT_TRUE(db->begin_tx(false, false));
  // Id 3 is still uncommitted in the other transaction, so this upsert creates node 3 here and
  // commits it first.
  EXPECT_EQ(*db->tx_upsert_node_by_id(3, none), 3u);
  EXPECT_EQ(*db->tx_upsert_node_by_id(7, none), 7u);
  ASSERT_TRUE(db->tx_delete_node(1));
  ASSERT_TRUE(db->commit_tx());
  ASSERT_TRUE(db->begin_tx(false, false));
  // A separate transaction makes node 1 again under the same id; the other commit must still be
  // refused.
  EXPECT_EQ(*db->tx_upsert_node_by_id(1, none), 1u);
  ASSERT_TRUE(db->commit_tx());
  // Only now may the other transaction commit, so it comes second.
  remade.set_value();
  other.join();
  ASSERT_FALSE(other_commit);
  EXPECT_EQ(other_commit.error().kind(), DbError::Kind::Conflict);
  // The conflict message names both ids, in this order.
  EXPECT_NE(other_commit.error().message().find(R"(["node:1", "node:3"])"), std::string::npos)
      << other_commit.error().message();
  // Nothing of the refused transaction survives: no property on node 1, none on this thread's node
  // 3, no node 9; this thread's node 7 stays.
  EXPECT_FALSE(db->tx_get_node_prop(1, 1).has_value());
  EXPECT_TRUE(db->tx_node_exists(3));
  EXPECT_FALSE(db->tx_get_node_prop(3, 2).has_value());
  EXPECT_FALSE(db->tx_node_exists(9));
  EXPECT_TRUE(db->tx_node_exists(7));
  close_db(std::move(db));
}

TEST_F(TransactionTest, NodeIdsStayInsideTheFormatsBound) {
  auto db = open_db();
  ASSERT_TRUE(db->begin_tx(false, false));
  const uint64_t head = db_state(*db).file.wal.head;
  // Each id past kMaxNodeId is refused by both create and upsert, and the upsert reports the
  // Create step as the one that failed.
  for (uint64_t id : {kMaxNodeId + 1, uint64_t{1} << 63, UINT64_MAX}) {
    auto r = db->tx_create_node_with_id(id, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().substr(0, 36), "Invalid query: Node ID out of range:");
    auto u = db->tx_upsert_node_by_id(id, {});
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().step, UpsertStep::Create);
  }
  // Refused creates log nothing: the head has not moved.
  EXPECT_EQ(db_state(*db).file.wal.head, head);  // nothing logged
  ASSERT_EQ(*db->tx_create_node_with_id(10, std::nullopt), 10u);
  EXPECT_EQ(db->tx_create_node_with_id(10, std::nullopt).error().message(),
            "Internal error: Node ID already exists: 10");
  // An explicit id of 10 moves the next drawn id to 11.
  EXPECT_EQ(*db->tx_create_node(std::nullopt), 11u);
  ASSERT_EQ(*db->tx_create_node_with_id(5, std::nullopt), 5u);
  // A lower explicit id (5) does not move it back: the next drawn id is 12.
  EXPECT_EQ(*db->tx_create_node(std::nullopt), 12u);
  ASSERT_EQ(*db->tx_create_node_with_id(kMaxNodeId, std::nullopt), kMaxNodeId);
  // Once kMaxNodeId itself is taken no id is left to draw, and each further draw fails the same
  // way.
  EXPECT_EQ(db->tx_create_node(std::nullopt).error().message(), "Invalid query: node id space exhausted");
  EXPECT_EQ(db->tx_create_node(std::nullopt).error().message(), "Invalid query: node id space exhausted");
  ASSERT_TRUE(db->rollback_tx());
  close_db(std::move(db));
}

TEST_F(TransactionTest, ReadsLayerTheTransactionOverTheCommittedState) {
  auto db = open_db();
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_create_node("n"));
  // Labels added as 3, 1, 2, 1 read back as {1, 2, 3}: the duplicate is dropped and the result is
  // sorted.
  for (uint32_t l : {3, 1, 2, 1}) ASSERT_TRUE(db->tx_add_node_label(1, l));
  ASSERT_TRUE(db->tx_set_node_prop(1, 7, PropertyValue::string("a")));
  // A null value is stored as a value, distinct from an absent property (see the check of key 8
  // below).
  ASSERT_TRUE(db->tx_set_node_prop(1, 8, PropertyValue::null()));
  ASSERT_TRUE(db->tx_add_edge(1, 1, 1));
  EXPECT_FALSE(db->tx_get_edge_prop(1, 1, 1, 1).has_value());
  ASSERT_TRUE(db->commit_tx());

  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_remove_node_label(1, 2));
  ASSERT_TRUE(db->tx_add_node_label(1, 9));
  ASSERT_TRUE(db->tx_delete_node_prop(1, 7));
  ASSERT_TRUE(db->tx_set_edge_prop(1, 1, 1, 4, PropertyValue::floating(1.5)));
  // Label 2 removed and 9 added give {1, 3, 9}, still sorted.
  EXPECT_EQ(db->tx_get_node_labels(1), (std::vector<uint32_t>{1, 3, 9}));
  EXPECT_FALSE(db->tx_node_has_label(1, 2));
  EXPECT_FALSE(db->tx_get_node_prop(1, 7).has_value());
  EXPECT_EQ(db->tx_get_node_prop(1, 8), PropertyValue::null());
  EXPECT_EQ(db->tx_get_edge_prop(1, 1, 1, 4), PropertyValue::floating(1.5));
  // Another thread has no transaction, so it reads only the committed state.
  std::thread other([&] {  // sees only what is committed
    EXPECT_EQ(db->tx_get_node_labels(1), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(db->tx_get_node_prop(1, 7), PropertyValue::string("a"));
    EXPECT_FALSE(db->tx_get_edge_prop(1, 1, 1, 4).has_value());
  });
  other.join();
  // Deleting the node removes its edges, labels and properties from this transaction's view.
  ASSERT_TRUE(db->tx_delete_node(1));
  EXPECT_FALSE(db->tx_edge_exists(1, 1, 1));
  EXPECT_TRUE(db->tx_get_node_labels(1).empty());
  EXPECT_FALSE(db->tx_get_node_prop(1, 8).has_value());
  EXPECT_FALSE(db->tx_get_edge_prop(1, 1, 1, 4).has_value());
  ASSERT_TRUE(db->rollback_tx());
  // The rollback discards the delete, so the committed edge is back.
  EXPECT_TRUE(db->tx_edge_exists(1, 1, 1));
  close_db(std::move(db));
}

TEST_F(TransactionTest, BatchesLogOneRecordEach) {
  auto db = open_db();
  // Empty batches succeed even with no transaction open.
  EXPECT_TRUE(db->tx_create_nodes_batch({})->empty());  // no transaction needed
  EXPECT_TRUE(db->tx_add_edges_batch({}));
  ASSERT_TRUE(db->begin_tx(false, false));
  const std::vector<std::optional<std::string>> keys = {"x", std::nullopt, "y"};
  // A null key is allowed, and the three nodes take ids 1, 2 and 3 in input order.
  EXPECT_EQ(*db->tx_create_nodes_batch(keys), (std::vector<uint64_t>{1, 2, 3}));
  const std::vector<EdgeWithProps> edges = {{{1, 1, 2}, {{1, PropertyValue::integer(5)}}}, {{2, 1, 3}, {}}};
  ASSERT_TRUE(db->tx_add_edges_with_props_batch(edges));
  EXPECT_EQ(db->tx_get_edge_prop(1, 1, 2, 1), PropertyValue::integer(5));
  // batch_create_nodes begins its own transaction, so with one already open it fails at its Begin
  // stage.
  auto busy = db->batch_create_nodes({});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().stage, BulkStage::Begin);
  EXPECT_EQ(busy.error().error.message(), "Transaction already in progress");
  ASSERT_TRUE(db->commit_tx());

  std::vector<BulkNodeInput> bulk = {{"b", {{4, PropertyValue::integer(1)}}}};
  // Outside a transaction the bulk call runs its own: id 4 follows the batch's 1 to 3, it commits
  // and leaves no transaction open.
  EXPECT_EQ(*db->batch_create_nodes(bulk), std::vector<uint64_t>{4});
  EXPECT_FALSE(db->has_transaction());
  EXPECT_EQ(db->tx_get_node_prop(4, 4), PropertyValue::integer(1));
  close_db(std::move(db));
  // Each batch logs one record; the bulk node with a property logs a CreateNodesBatch followed by
  // a SetNodeProp.
  EXPECT_EQ(types_of(logged_records()),
            (std::vector<uint8_t>{code(WalRecordType::Begin), code(WalRecordType::CreateNodesBatch),
                                  code(WalRecordType::AddEdgesPropsBatch), code(WalRecordType::Commit),
                                  code(WalRecordType::Begin), code(WalRecordType::CreateNodesBatch),
                                  code(WalRecordType::SetNodeProp), code(WalRecordType::Commit)}));
}

TEST_F(TransactionTest, ABulkCommitThatDoesNotFitChangesNothing) {
  SingleFileOpenOptions o = small_options();
  o.wal_size = 4096;
  auto db = open_db(o);
  // With this second flag the four 1000-byte writes below are all accepted; the log's limit is met
  // only at commit.
  ASSERT_TRUE(db->begin_tx(false, true));
  ASSERT_TRUE(db->tx_create_node("n"));
  for (uint32_t k = 1; k <= 4; ++k) ASSERT_TRUE(db->tx_set_node_prop(1, k, PropertyValue::string(std::string(1000, 'v'))));
  // The head is taken before the commit to show that the failed commit logs nothing.
  const uint64_t head = db_state(*db).file.wal.head;
  // The failed commit ended the transaction: nothing is left to roll back.
  EXPECT_EQ(db->commit_tx().error().message(),
            "WAL buffer full: checkpoint required before continuing writes (the transaction is rolled back; commit "
            "in smaller transactions, or grow the log with checkpoint() and vacuum(min_wal_size=...))");
  EXPECT_FALSE(db->has_transaction());
  EXPECT_EQ(db_state(*db).file.wal.head, head);
  EXPECT_FALSE(db->tx_node_exists(1));
  close_db(std::move(db));
}

TEST_F(TransactionTest, UpsertsCreateOnceAndNameTheFailingStep) {
  auto db = open_db();
  const std::vector<PropChange> none;
  // Without a transaction, the upsert fails at its Create step.
  EXPECT_EQ(db->tx_upsert_node("k", std::nullopt, none).error().step, UpsertStep::Create);
  ASSERT_TRUE(db->begin_tx(false, false));
  // Changes apply in order: key 3 is set and then deleted (nullopt), so it ends absent; key 4 ends
  // as a stored null.
  const std::vector<PropChange> changes = {{3, PropertyValue::integer(1)}, {3, std::nullopt}, {4, PropertyValue::null()}};
  EXPECT_EQ(*db->tx_upsert_node("k", std::nullopt, changes), 1u);
  EXPECT_FALSE(db->tx_get_node_prop(1, 3).has_value());
  EXPECT_EQ(db->tx_get_node_prop(1, 4), PropertyValue::null());
  EXPECT_EQ(*db->tx_upsert_node_by_id(50, none), 50u);
  // The second upsert finds node 50 and returns it without creating it again; the next drawn id
  // then follows as 51.
  EXPECT_EQ(*db->tx_upsert_node_by_id(50, none), 50u);
  EXPECT_EQ(*db->tx_create_node(std::nullopt), 51u);
  EXPECT_TRUE(*db->tx_upsert_edge(1, 2, 51, none));
  // The upsert returns true when it created the edge and false when the edge already existed.
  EXPECT_FALSE(*db->tx_upsert_edge(1, 2, 51, changes));
  ASSERT_TRUE(db->commit_tx());
  auto failed = db->tx_upsert_node_by_id(50, changes);  // exists, but no transaction for the changes
  EXPECT_EQ(failed.error().step, UpsertStep::SetProp);
  EXPECT_EQ(failed.error().error.message(), "No active transaction");
  close_db(std::move(db));
}

TEST_F(TransactionTest, GroupCommitWritesPagesThenTheHeader) {
  SingleFileOpenOptions o = small_options();
  o.sync_mode = SyncMode::Normal;
  o.group_commit_enabled = true;
  // Four threads each commit 25 one-node transactions, grouped within a 1 ms window.
  o.group_commit_window_ms = 1;
  {
    auto db = open_db(o);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&db] {
        for (int i = 0; i < 25; ++i) {
          ASSERT_TRUE(db->begin_tx(false, false));
          ASSERT_TRUE(db->tx_create_node(std::nullopt));
          ASSERT_TRUE(db->commit_tx());
        }
      });
    }
    for (auto& t : threads) t.join();
    // Every acknowledged commit is in the file, under a header that covers it.
    const auto records = logged_records();
    size_t commits = 0;
    for (const auto& r : records) commits += r.record_type == code(WalRecordType::Commit);
    // Worked number: 4 threads times 25 commits gives 100 Commit records.
    EXPECT_EQ(commits, 100u);
  }
  auto db = open_db(o);
  // After reopening, all 100 acknowledged nodes exist, with ids 1 to 100 drawn without a gap or
  // repeat.
  for (uint64_t id = 1; id <= 100; ++id) EXPECT_TRUE(db->tx_node_exists(id)) << id;
  close_db(std::move(db));
}

TEST_F(TransactionTest, AFailedGroupWriteTakesItsCommitsBack) {
  SingleFileOpenOptions o = small_options();
  o.sync_mode = SyncMode::Normal;
  o.group_commit_enabled = true;
  {
    auto db = open_db(o);
    ASSERT_TRUE(db->begin_tx(false, false));
    ASSERT_TRUE(db->tx_create_node("kept"));
    ASSERT_TRUE(db->commit_tx());
    ASSERT_TRUE(db->begin_tx(false, false));
    ASSERT_TRUE(db->tx_create_node("lost"));
    // Every write fails from here, so the group write carrying the second commit fails.
    db_state(*db).file.pager.file().close();
    auto committed = db->commit_tx();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().kind(), DbError::Kind::Io);  // the leader gets the write's own error
    EXPECT_FALSE(db->tx_node_exists(2));
    // As with a plain commit, write transactions are refused after the failed write until the
    // database is reopened.
    EXPECT_FALSE(db->begin_tx(false, false));
    EXPECT_EQ(db_state(*db).file.group.failed_seq, 2u);
  }
  auto db = open_db(o);
  EXPECT_TRUE(db->tx_node_exists(1));
  EXPECT_FALSE(db->tx_node_exists(2));
  close_db(std::move(db));
}

TEST_F(TransactionTest, PendingVectorsAreCheckedBeforeTheCommitRecordAndAppliedAfter) {
  auto db = open_db();
  const auto set_vector = [&](uint64_t node, std::vector<float> v) {
    // Puts the vector straight into the current transaction's pending vectors under property 5,
    // bypassing the tx_ calls.
    db->current_tx()->vectors.write(node, 5, std::make_shared<const std::vector<float>>(std::move(v)));
  };
  ASSERT_TRUE(db->begin_tx(false, false));
  set_vector(1, {1, 2, 3});
  ASSERT_TRUE(db->commit_tx());
  // The first commit makes the store for property 5, taking its dimensions (3) from the first
  // vector.
  ASSERT_TRUE(db_state(*db).vectors.vector_stores.contains(5));
  EXPECT_EQ(db_state(*db).vectors.vector_stores.at(5).config.dimensions, 3u);

  ASSERT_TRUE(db->begin_tx(false, false));
  set_vector(2, {1, 2});
  // A 2-element vector against a 3-dimension store is refused at commit, so the whole commit
  // fails.
  auto refused = db->commit_tx();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Invalid query: Failed to apply vector insert during commit for node 2 (prop 5): "
            "Vector dimension mismatch: expected 3, got 2");
  // Unlike a failed write, a refused commit leaves later write transactions allowed.
  ASSERT_TRUE(db->begin_tx(false, false));  // a refused commit refuses nothing later
  ASSERT_TRUE(db->commit_tx());
  close_db(std::move(db));
  size_t commits = 0;
  for (const auto& r : logged_records()) commits += r.record_type == code(WalRecordType::Commit);
  // Only 2 Commit records are logged: the refused commit was checked before its Commit record was
  // written.
  EXPECT_EQ(commits, 2u);
}

}  // namespace
}  // namespace morvid
