// MVCC wired into the engine: the collector's life with the database, the
// logical commit clock in the header, conflicts through commit, write and read
// sets of the operations, withdrawn commits, and snapshot reads across
// threads (each transaction on a thread of its own).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/mvcc/mvcc_manager.h"
#include "core/single_file/db_internal.h"
#include "core/tx/read_view.h"
#include "core/view/edge_reads.h"
#include "core/view/graph_view.h"
#include "core/view/node_reads.h"
#include "core/view/ordered_edge_walk.h"
#include "single_file_test_support.h"

namespace morvid {
namespace {

// Runs closures one at a time on a thread of its own, so that each test
// thread holds its own transaction.
class Worker {
 public:
  // The thread is started in the member initializer, and thread_ is declared last, so mutex_, cv_,
  // tasks_ and done_ are already constructed before loop() first touches them.
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard hold(mutex_);
      // done_ is set under the lock, so loop() sees it either before waiting or through the
      // predicate after the notify below; a flag set without the lock could slip between its check
      // and its wait.
      done_ = true;
    }
    cv_.notify_all();
    // Tasks still queued when done_ is set are run before the thread exits, because loop() returns
    // only once the queue is empty; join then waits for that.
    thread_.join();
  }

  template <typename F>
  auto run(F f) -> decltype(f()) {
    // The packaged_task carries f's return value, or any exception it throws, back to this thread
    // through the future.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard hold(mutex_);
      // The queued closure holds task by reference; this relies on run() staying blocked in
      // result.get() below until the worker has invoked it, so the task outlives its use.
      tasks_.emplace_back([&task] { task(); });
    }
    cv_.notify_all();
    // Blocks the calling thread until the worker has run the closure, so each run() call is
    // finished before the test moves on, and the steps of different workers happen in the test's
    // written order.
    return result.get();
  }

 private:
  void loop() {
    std::unique_lock hold(mutex_);
    for (;;) {
      // The predicate covers spurious wakeups and a notify that came before this wait began.
      cv_.wait(hold, [this] { return done_ || !tasks_.empty(); });
      // Reached with an empty queue only when done_ is set, since the wait returns otherwise only
      // for a queued task.
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // The lock is released while the task runs, so run() on the test thread can enqueue and the
      // destructor can set done_ without waiting for a long task.
      hold.unlock();
      task();
      hold.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool done_ = false;
  std::thread thread_;
};

class MvccEngineTest : public SingleFileTest {
 protected:
  // MVCC on and automatic checkpoints off, so no checkpoint runs between a test's steps; the
  // one-minute collector interval means that, after the pass made during open, no background pass
  // is expected within a short test.
  static SingleFileOpenOptions mvcc_options() {
    SingleFileOpenOptions o = small_options();
    o.mvcc = true;
    o.auto_checkpoint = false;
    o.mvcc_gc_interval_ms = 60000;
    return o;
  }

  // -1 means no value and -2 a value that is not an integer, so a test can tell these apart from
  // stored numbers; a stored -1 or -2 would read the same.
  static int64_t int_prop(const SingleFileDB& db, uint64_t node, uint32_t key) {
    auto v = db.tx_get_node_prop(node, key);
    if (!v) return -1;
    auto i = v->if_int();
    return i ? *i : -2;
  }

  // A failed ASSERT here returns only from this helper, not from the calling test, which goes on
  // after the failure has been reported.
  static void commit(SingleFileDB& db) {
    auto r = db.commit_tx();
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  // Gathered into a set of text forms, so comparisons ignore order and duplicate keys.
  static std::set<std::string> texts(const ConflictKeySet& keys) {
    std::set<std::string> out;
    for (const auto& k : keys) out.insert(conflict_key_text(k));
    return out;
  }

  // The read and write sets of an Active transaction.
  static std::pair<std::set<std::string>, std::set<std::string>> sets_of(SingleFileDB& db, uint64_t txid) {
    // The TxManager lock is held for the lookup and while both sets are copied into strings; a
    // txid without a record yields two empty sets.
    auto hold = db_state(db).mvcc->lock_tx_manager();
    const auto& records = db_state(db).mvcc->tx_manager().records();
    auto it = records.find(txid);
    if (it == records.end()) return {};
    return {texts(it->second.read_set), texts(it->second.write_set)};
  }
};

TEST_F(MvccEngineTest, TheCollectorLivesFromOpenToCloseAndStopsAtOnce) {
  // An hour's interval: close and release must not wait it out. The bound
  // is far below it, so that a busy machine cannot reach it otherwise.
  SingleFileOpenOptions hourly = mvcc_options();
  // One hour in milliseconds.
  hourly.mvcc_gc_interval_ms = 3'600'000;
  auto db = open_db(hourly);
  ASSERT_TRUE(db_state(*db).mvcc);
  EXPECT_EQ(db_state(*db).mvcc->stats().gc_runs, 1u);  // the first pass ran during open

  const auto t0 = std::chrono::steady_clock::now();
  close_db(std::move(db));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::minutes(1));

  auto again = open_db(hourly);
  const auto t1 = std::chrono::steady_clock::now();
  // Releasing through reset() instead of close_db: the destructor must also stop the collector
  // without waiting out its interval.
  again.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::minutes(1));

  // The second flag asks for bulk load; the temporary database lives until the end of this full
  // expression.
  auto bulk = open_db(mvcc_options())->begin_tx(false, true);
  ASSERT_FALSE(bulk.has_value());
  EXPECT_EQ(bulk.error().message(), "Invalid query: bulk load requires MVCC disabled");
  // Opened without the MVCC option, the database creates no manager at all.
  EXPECT_FALSE(db_state(*open_db(small_options())).mvcc);
}

TEST_F(MvccEngineTest, TheHeaderKeepsTheLogicalCommitTime) {
  {
    auto db = open_db(mvcc_options());
    // The first two write commits take stamps 1 and 2, so the logical clock counts commits from 1.
    for (uint64_t expected : {1, 2}) {
      ASSERT_TRUE(db->begin_tx(false, false));
      ASSERT_TRUE(db->tx_create_node(std::nullopt));
      commit(*db);
      EXPECT_EQ(db_state(*db).file.header.last_commit_time, expected);
    }
    // Read-only and rolled-back transactions take no timestamp.
    ASSERT_TRUE(db->begin_tx(true, false));
    // A read-only commit: the header stamp must stay at 2 (checked after the rollback below).
    commit(*db);
    ASSERT_TRUE(db->begin_tx(false, false));
    ASSERT_TRUE(db->tx_create_node(std::nullopt));
    ASSERT_TRUE(db->rollback_tx());
    EXPECT_EQ(db_state(*db).file.header.last_commit_time, 2u);
    EXPECT_EQ(file_bytes(path("db.morvid")).size() > 0, true);
    close_db(std::move(db));
  }
  // Reopened: the clock starts past the two replayed commits.
  auto db = open_db(mvcc_options());
  // A write commit after reopening, to see where the restored clock goes on.
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_create_node(std::nullopt));
  commit(*db);
  // 3 is the two restored commits plus this one; a clock that restarted from zero would give 1.
  EXPECT_EQ(db_state(*db).file.header.last_commit_time, 3u);

  // Without MVCC it is a wall-clock time.
  close_db(std::move(db));
  // Same settings as mvcc_options() except MVCC, so only MVCC accounts for the different stamp.
  SingleFileOpenOptions plain = small_options();
  plain.auto_checkpoint = false;
  auto wall = open_db(plain);
  ASSERT_TRUE(wall->begin_tx(false, false));
  ASSERT_TRUE(wall->tx_create_node(std::nullopt));
  commit(*wall);
  // The bound is far above any logical count this test reaches, so it tells a wall-clock stamp
  // from a commit count.
  EXPECT_GT(db_state(*wall).file.header.last_commit_time, 1'600'000'000'000u);
}

TEST_F(MvccEngineTest, FirstCommitterWinsThroughCommit) {
  auto db = open_db(mvcc_options());
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_create_node(std::nullopt));  // node 1
  commit(*db);

  Worker a, b;
  // Each begin runs on its own worker, so the two transactions are open at once; the value is the
  // new txid.
  const uint64_t ta = *a.run([&] { return db->begin_tx(false, false); });
  const uint64_t tb = *b.run([&] { return db->begin_tx(false, false); });
  // Both transactions write the same key, nodeprop:1:1, with different values.
  ASSERT_TRUE(a.run([&] { return db->tx_set_node_prop(1, 1, PropertyValue::integer(10)); }));
  ASSERT_TRUE(b.run([&] { return db->tx_set_node_prop(1, 1, PropertyValue::integer(20)); }));
  // a commits first and so wins the key.
  EXPECT_TRUE(a.run([&] { return db->commit_tx(); }).has_value());
  auto lost = b.run([&] { return db->commit_tx(); });
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind(), DbError::Kind::Conflict);
  // The conflicting keys are listed in the text form made by conflict_key_text.
  EXPECT_EQ(lost.error().message(), "Transaction " + std::to_string(tb) + " conflict on keys: [\"nodeprop:1:1\"]");
  EXPECT_FALSE(db->has_transaction());
  // Read without a transaction on this thread, so the latest committed value is returned.
  EXPECT_EQ(int_prop(*db, 1, 1), 10);  // the loser's change is not applied
  EXPECT_NE(ta, tb);

  // Read-write: a transaction that read what another committed after its
  // start fails, though it wrote something else; a read-only one never does.
  a.run([&] { return db->begin_tx(false, false); });
  // The first flag makes b read-only.
  b.run([&] { return db->begin_tx(true, false); });
  // Both transactions read nodeprop:1:1, which puts it in their read sets.
  EXPECT_EQ(a.run([&] { return int_prop(*db, 1, 1); }), 10);
  EXPECT_EQ(b.run([&] { return int_prop(*db, 1, 1); }), 10);
  // The test thread commits a new value for that key after both a and b began.
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_set_node_prop(1, 1, PropertyValue::integer(30)));
  commit(*db);
  // a writes only nodeprop:1:2, a key nobody else touched.
  ASSERT_TRUE(a.run([&] { return db->tx_set_node_prop(1, 2, PropertyValue::integer(1)); }));
  auto rw = a.run([&] { return db->commit_tx(); });
  ASSERT_FALSE(rw.has_value());
  // The failure names the read key, not the one a wrote.
  EXPECT_NE(rw.error().message().find("conflict on keys: [\"nodeprop:1:1\"]"), std::string::npos);
  // b read the same key yet commits, being read-only.
  EXPECT_TRUE(b.run([&] { return db->commit_tx(); }).has_value());

  // A transaction that begins after the commit writes the same key freely.
  ASSERT_TRUE(db->begin_tx(false, false));
  // This transaction began after the previous commit, so writing nodeprop:1:1 raises no conflict.
  ASSERT_TRUE(db->tx_set_node_prop(1, 1, PropertyValue::integer(40)));
  commit(*db);
  EXPECT_EQ(int_prop(*db, 1, 1), 40);
}

TEST_F(MvccEngineTest, EveryWriteRecordsItsKeys) {
  auto db = open_db(mvcc_options());
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_create_node("alice"));  // 1
  commit(*db);

  // The txid is kept to find the transaction's record in sets_of().
  const uint64_t txid = *db->begin_tx(false, false);
  ASSERT_TRUE(db->tx_create_node("bob"));  // 2
  ASSERT_TRUE(db->tx_add_edge(1, 7, 2));
  ASSERT_TRUE(db->tx_set_edge_prop(1, 7, 2, 3, PropertyValue::integer(1)));
  ASSERT_TRUE(db->tx_delete_edge_prop(1, 7, 2, 4));
  ASSERT_TRUE(db->tx_add_node_label(2, 5));
  ASSERT_TRUE(db->tx_remove_node_label(2, 6));
  ASSERT_TRUE(db->tx_delete_node_prop(2, 8));
  ASSERT_TRUE(db->tx_delete_node(1));  // its key comes from the shared delta
  const EdgeKey batch[] = {{2, 9, 2}};
  ASSERT_TRUE(db->tx_add_edges_batch(batch));
  const std::optional<std::string> keys[] = {std::string("carol"), std::nullopt};
  ASSERT_TRUE(db->tx_create_nodes_batch(keys));  // 3, 4
  // Adding an edge (single or batch) writes the edge key and four neighbourhood keys, with and
  // without its label; a node created with a key writes node and key entries, one without a key
  // only its node entry; keys written more than once appear once in the set.
  const std::set<std::string> expected = {
      "node:2", "key:bob", "edge:1:7:2", "neighbors_out:1:*", "neighbors_in:2:*", "neighbors_out:1:7",
      "neighbors_in:2:7", "edgeprop:1:7:2:3", "edgeprop:1:7:2:4", "nodelabels:2", "nodelabel:2:5",
      "nodelabel:2:6", "nodeprop:2:8", "node:1", "neighbors_in:1:*", "nodelabels:1", "key:alice",
      "edge:2:9:2", "neighbors_out:2:*", "neighbors_out:2:9", "neighbors_in:2:9", "node:3", "key:carol", "node:4"};
  auto [reads, writes] = sets_of(*db, txid);
  EXPECT_EQ(writes, expected);
  // Writes alone put nothing in the read set.
  EXPECT_TRUE(reads.empty());
  ASSERT_TRUE(db->rollback_tx());
  // The rollback removes the transaction from the active count.
  EXPECT_EQ(db_state(*db).mvcc->stats().tx.active_transactions, 0u);
}

TEST_F(MvccEngineTest, ReadsJoinTheReadSetUnlessTheirOwnDeltaAnswers) {
  auto db = open_db(mvcc_options());
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_create_node(std::nullopt));  // 1
  ASSERT_TRUE(db->tx_add_node_label(1, 4));
  ASSERT_TRUE(db->tx_create_node(std::nullopt));  // 2
  commit(*db);

  // Read-only, so only reads can enter its record.
  const uint64_t txid = *db->begin_tx(true, false);
  EXPECT_TRUE(db->tx_node_exists(1));
  EXPECT_FALSE(db->tx_edge_exists(1, 2, 2));
  EXPECT_FALSE(db->tx_node_has_label(1, 9));  // recorded although false
  // Listing labels records nodelabels:1 and also nodelabel:1:4 for the label returned.
  EXPECT_EQ(db->tx_get_node_labels(1), std::vector<uint32_t>{4});
  EXPECT_EQ(db->tx_get_node_labels(77), std::vector<uint32_t>{});  // never used: still recorded
  // A property read that finds nothing is still recorded.
  EXPECT_FALSE(db->tx_get_node_prop(2, 3));
  EXPECT_FALSE(db->tx_get_edge_prop(1, 2, 2, 3));
  // Each read above contributes one key, node existence and edge existence included.
  const std::set<std::string> expected = {"node:1",        "edge:1:2:2",   "nodelabels:1",   "nodelabel:1:9",
                                          "nodelabel:1:4", "nodelabels:77", "nodeprop:2:3", "edgeprop:1:2:2:3"};
  EXPECT_EQ(sets_of(*db, txid).first, expected);
  commit(*db);

  // A node whose chain shows its deletion reads as gone, and its label list
  // records nothing (the reader keeps the deletion recorded in the chains).
  Worker reader;
  // This reader begins before node 2 is deleted, so the deletion has to be kept in the version
  // chains for it.
  reader.run([&] { return db->begin_tx(true, false); });
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_delete_node(2));
  commit(*db);
  // Begins after the deletion was committed.
  const uint64_t own = *db->begin_tx(false, false);
  ASSERT_TRUE(db->tx_create_node(std::nullopt));  // 3, answered by the own delta
  // Node 2 reads as deleted, and its label list records no key.
  EXPECT_TRUE(db->tx_get_node_labels(2).empty());
  // Node 3 exists only in this transaction's own delta, so the answer records no key.
  EXPECT_TRUE(db->tx_node_exists(3));
  EXPECT_EQ(sets_of(*db, own).first, std::set<std::string>{});
  ASSERT_TRUE(db->rollback_tx());
  // The older reader still sees node 2; its label list is empty because it never had labels.
  EXPECT_EQ(reader.run([&] { return db->tx_get_node_labels(2); }), std::vector<uint32_t>{});
  EXPECT_TRUE(reader.run([&] { return db->tx_node_exists(2); }));
  EXPECT_TRUE(reader.run([&] { return db->commit_tx(); }).has_value());
}

TEST_F(MvccEngineTest, ACommitThatCannotBeLoggedLeavesNoConflictKeys) {
  auto db = open_db(mvcc_options());
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_create_node(std::nullopt));  // 1
  commit(*db);

  Worker other;
  // An open reader on another thread keeps MVCC bookkeeping active across the failed commit.
  other.run([&] { return db->begin_tx(true, false); });  // keeps a reader active
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_set_node_prop(1, 1, PropertyValue::integer(5)));
  // One record that leaves 16 bytes: too little for the Commit record.
  const uint64_t room = db_state(*db).file.wal.room();
  // The arithmetic below expects room to be a multiple of 8.
  ASSERT_EQ(room % 8, 0u);
  // A frame of this payload takes payload + overhead bytes, which leaves exactly 16 bytes of room.
  const uint64_t payload = room - 16 - kWalFrameOverhead;
  // The string is 17 bytes shorter than the payload, the part the rest of the record takes, as the
  // next assertion checks.
  ASSERT_TRUE(db->tx_set_node_prop(99, 1, PropertyValue::string(std::string(payload - 17, 'x'))));
  ASSERT_EQ(db_state(*db).file.wal.room(), 16u);
  // The Commit record does not fit in the 16 bytes left, so the commit fails before it is logged.
  auto failed = db->commit_tx();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), DbError::Kind::WalBufferFull);
  {
    auto hold = db_state(*db).mvcc->lock_tx_manager();
    // The failed commit publishes no conflict key, so later writers of nodeprop:1:1 are not
    // refused on its account.
    EXPECT_FALSE(db_state(*db).mvcc->tx_manager().committed_writes().contains(ConflictKey::node_prop(1, 1)));
  }
  // The clock stays at the one earlier commit.
  EXPECT_EQ(db_state(*db).file.header.last_commit_time, 1u);
  EXPECT_FALSE(db->tx_get_node_prop(1, 1));
  // The other reader still commits normally after the failure.
  EXPECT_TRUE(other.run([&] { return db->commit_tx(); }).has_value());
}

TEST_F(MvccEngineTest, ReadersSeeWhatWasCommittedBeforeTheyBegan) {
  auto db = open_db(mvcc_options());
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_create_node("a"));  // 1
  ASSERT_TRUE(db->tx_create_node("b"));  // 2
  ASSERT_TRUE(db->tx_set_node_prop(1, 1, PropertyValue::integer(1)));
  ASSERT_TRUE(db->tx_add_node_label(1, 3));
  ASSERT_TRUE(db->tx_add_edge(1, 5, 2));
  ASSERT_TRUE(db->tx_set_edge_prop(1, 5, 2, 6, PropertyValue::integer(7)));
  commit(*db);

  Worker old_reader, writer, late_reader;
  // Begins before the writer's commit, so its snapshot holds the seeded state.
  old_reader.run([&] { return db->begin_tx(true, false); });
  writer.run([&] { return db->begin_tx(false, false); });
  ASSERT_TRUE(writer.run([&] { return db->tx_set_node_prop(1, 1, PropertyValue::integer(2)); }));
  ASSERT_TRUE(writer.run([&] { return db->tx_remove_node_label(1, 3); }));
  ASSERT_TRUE(writer.run([&] { return db->tx_add_node_label(1, 4); }));
  ASSERT_TRUE(writer.run([&] { return db->tx_delete_node(2); }));
  ASSERT_TRUE(writer.run([&] { return db->tx_create_node("c"); }));  // 3
  // Uncommitted: nobody else sees it.
  EXPECT_EQ(int_prop(*db, 1, 1), 1);
  // The writer sees its own uncommitted value through its delta.
  EXPECT_EQ(writer.run([&] { return int_prop(*db, 1, 1); }), 2);
  ASSERT_TRUE(writer.run([&] { return db->commit_tx(); }).has_value());
  // Begins after the commit, so its snapshot includes the writer's changes.
  late_reader.run([&] { return db->begin_tx(true, false); });

  // The old reader: the state at its start, node 2 with its edge included.
  old_reader.run([&] {
    EXPECT_EQ(int_prop(*db, 1, 1), 1);
    EXPECT_EQ(db->tx_get_node_labels(1), std::vector<uint32_t>{3});
    EXPECT_TRUE(db->tx_node_has_label(1, 3));
    EXPECT_FALSE(db->tx_node_has_label(1, 4));
    EXPECT_TRUE(db->tx_node_exists(2));
    EXPECT_TRUE(db->tx_edge_exists(1, 5, 2));
    auto weight = db->tx_get_edge_prop(1, 5, 2, 6);
    EXPECT_TRUE(weight && weight->if_int() && *weight->if_int() == 7);
    EXPECT_FALSE(db->tx_node_exists(3));
    return 0;
  });
  // The late reader and a read without a transaction: the new state.
  for (Worker* w : {&late_reader, static_cast<Worker*>(nullptr)}) {
    auto check = [&] {
      EXPECT_EQ(int_prop(*db, 1, 1), 2);
      EXPECT_EQ(db->tx_get_node_labels(1), std::vector<uint32_t>{4});
      EXPECT_FALSE(db->tx_node_exists(2));
      EXPECT_FALSE(db->tx_edge_exists(1, 5, 2));
      EXPECT_FALSE(db->tx_get_edge_prop(1, 5, 2, 6));
      EXPECT_TRUE(db->tx_node_exists(3));
      return 0;
    };
    if (w) {
      w->run(check);
    } else {
      check();
    }
  }
  EXPECT_TRUE(old_reader.run([&] { return db->commit_tx(); }).has_value());
  EXPECT_TRUE(late_reader.run([&] { return db->commit_tx(); }).has_value());
}

// What one thread sees through the graph queries, taken in one view.
struct QuerySight {
  std::vector<uint64_t> nodes;
  uint64_t node_count = 0;
  std::vector<EdgeTriple> edges;
  uint64_t edge_count = 0;
  std::vector<AdjEntry> out_of_1, in_of_2;
  // "b" is node 2, deleted later, and "d" node 3, created later, so one lookup loses a node and
  // the other gains one.
  std::optional<uint64_t> by_key_b, by_key_d;
  std::optional<std::string> key_of_2;
  std::optional<int64_t> prop_of_1, edge_prop;

  // Returns the first integer value stored under key; nullopt when the list is absent, the key is
  // missing, or its value is not an integer.
  static std::optional<int64_t> int_in(const std::optional<PropList>& props, uint32_t key) {
    if (!props) return std::nullopt;
    for (const auto& [k, v] : *props) {
      if (k == key && v.if_int()) return *v.if_int();
    }
    return std::nullopt;
  }

  static QuerySight take(SingleFileDB& db) {
    // Every query goes through this one ReadView, so all fields come from the same view for the
    // calling thread.
    ReadView q(db_state(db));
    const GraphView& v = q.view();
    QuerySight s;
    s.nodes = list_nodes(v);
    s.node_count = count_nodes(v);
    s.edges = list_edges(v);
    s.edge_count = count_edges(v);
    s.out_of_1 = out_edges(v, 1);
    s.in_of_2 = in_edges(v, 2);
    s.by_key_b = get_node_by_key(v, "b");
    s.by_key_d = get_node_by_key(v, "d");
    s.key_of_2 = node_key(v, 2);
    s.prop_of_1 = int_in(node_props(v, 1), 1);
    s.edge_prop = int_in(edge_props(v, 1, 5, 2), 6);
    return s;
  }
};

TEST_F(MvccEngineTest, GraphQueriesSeeWhatWasCommittedBeforeTheReaderBegan) {
  auto db = open_db(mvcc_options());
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_create_node("a"));  // 1
  ASSERT_TRUE(db->tx_create_node("b"));  // 2
  ASSERT_TRUE(db->tx_set_node_prop(1, 1, PropertyValue::integer(1)));
  ASSERT_TRUE(db->tx_add_edge(1, 5, 2));
  ASSERT_TRUE(db->tx_set_edge_prop(1, 5, 2, 6, PropertyValue::integer(7)));
  commit(*db);

  Worker old_reader, writer, late_reader;
  old_reader.run([&] { return db->begin_tx(true, false); });
  // Node 2 goes with its edge (both only in the shared delta, so afterwards
  // only the chains remember them); node 3 and an edge to it come.
  writer.run([&] { return db->begin_tx(false, false); });
  ASSERT_TRUE(writer.run([&] { return db->tx_set_node_prop(1, 1, PropertyValue::integer(2)); }));
  ASSERT_TRUE(writer.run([&] { return db->tx_set_edge_prop(1, 5, 2, 6, PropertyValue::integer(8)); }));
  // The first commit changes node 1's property to 2 and the edge property to 8.
  ASSERT_TRUE(writer.run([&] { return db->commit_tx(); }).has_value());
  writer.run([&] { return db->begin_tx(false, false); });
  // The second commit removes node 2, its edge going with it, and creates node 3 with an edge from
  // node 1.
  ASSERT_TRUE(writer.run([&] { return db->tx_delete_node(2); }));
  ASSERT_TRUE(writer.run([&] { return db->tx_create_node("d"); }));  // 3
  ASSERT_TRUE(writer.run([&] { return db->tx_add_edge(1, 5, 3); }));
  ASSERT_TRUE(writer.run([&] { return db->commit_tx(); }).has_value());
  late_reader.run([&] { return db->begin_tx(true, false); });

  // Taken on the reader that began before both commits.
  const QuerySight old = old_reader.run([&] { return QuerySight::take(*db); });
  EXPECT_EQ(old.nodes, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(old.node_count, 2u);
  EXPECT_EQ(old.edges, (std::vector<EdgeTriple>{{1, 5, 2}}));
  EXPECT_EQ(old.edge_count, 1u);
  EXPECT_EQ(old.out_of_1, (std::vector<AdjEntry>{{5, 2}}));
  EXPECT_EQ(old.in_of_2, (std::vector<AdjEntry>{{5, 1}}));
  EXPECT_EQ(old.by_key_b, 2u);
  EXPECT_EQ(old.by_key_d, std::nullopt);
  EXPECT_EQ(old.key_of_2, "b");
  EXPECT_EQ(old.prop_of_1, 1);
  EXPECT_EQ(old.edge_prop, 7);  // the version the reader sees, not the newer committed value
  // A page boundary on an edge only the chains still hold continues after it.
  old_reader.run([&] {
    ReadView q(db_state(*db));
    OrderedEdgeWalk walk(q.view());
    // The edge removed by the later commit is still walked for the old reader.
    EXPECT_EQ(walk.next(), (EdgeTriple{1, 5, 2}));
    // Seeking past an edge that only the chains still hold must continue after it; 1-5-3 is not in
    // this snapshot, so the walk ends.
    walk.seek_past(EdgeTriple{1, 5, 2});
    EXPECT_EQ(walk.next(), std::nullopt);
    return 0;
  });

  for (Worker* w : {&late_reader, static_cast<Worker*>(nullptr)}) {
    // On the late reader, or for the null entry on the test thread without a transaction.
    const QuerySight now = w ? w->run([&] { return QuerySight::take(*db); }) : QuerySight::take(*db);
    EXPECT_EQ(now.nodes, (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(now.node_count, 2u);
    EXPECT_EQ(now.edges, (std::vector<EdgeTriple>{{1, 5, 3}}));
    EXPECT_EQ(now.edge_count, 1u);
    EXPECT_EQ(now.out_of_1, (std::vector<AdjEntry>{{5, 3}}));
    EXPECT_TRUE(now.in_of_2.empty());
    EXPECT_EQ(now.by_key_b, std::nullopt);
    EXPECT_EQ(now.by_key_d, 3u);
    EXPECT_EQ(now.key_of_2, std::nullopt);
    EXPECT_EQ(now.prop_of_1, 2);
    // The edge 1-5-2 is gone, so its property lookup finds nothing.
    EXPECT_EQ(now.edge_prop, std::nullopt);
  }
  EXPECT_TRUE(old_reader.run([&] { return db->commit_tx(); }).has_value());
  EXPECT_TRUE(late_reader.run([&] { return db->commit_tx(); }).has_value());
}

TEST_F(MvccEngineTest, ARecreatedNodeKeepsItsOldEdgesForOldReadersOnly) {
  auto db = open_db(mvcc_options());
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_create_node(std::nullopt));  // 1
  ASSERT_TRUE(db->tx_create_node(std::nullopt));  // 2
  ASSERT_TRUE(db->tx_add_edge(1, 5, 2));
  commit(*db);

  Worker old_reader;
  old_reader.run([&] { return db->begin_tx(true, false); });
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_delete_node(2));
  // Node 2 is deleted and recreated under the same id in one transaction.
  ASSERT_TRUE(db->tx_create_node_with_id(2, std::nullopt));
  commit(*db);

  // Returns node 1's out-edges, all edges, and whether the shared delta marks node 2 as deleted,
  // taken for the calling thread.
  const auto sight = [&] {
    ReadView q(db_state(*db));
    return std::tuple{out_edges(q.view(), 1), list_edges(q.view()), db_state(*db).graph.delta().is_node_deleted(2)};
  };
  // On the old reader, the edge to the former node 2 is still visible.
  auto [old_out, old_list, unused] = old_reader.run([&] {
    auto r = sight();
    EXPECT_TRUE(db->tx_edge_exists(1, 5, 2));
    return r;
  });
  EXPECT_EQ(old_out, (std::vector<AdjEntry>{{5, 2}}));
  EXPECT_EQ(old_list, (std::vector<EdgeTriple>{{1, 5, 2}}));
  auto [now_out, now_list, deleted] = sight();
  // The recreated node starts without the old edge.
  EXPECT_TRUE(now_out.empty());
  EXPECT_TRUE(now_list.empty());
  EXPECT_FALSE(db->tx_edge_exists(1, 5, 2));
  EXPECT_TRUE(db->tx_node_exists(2));
  EXPECT_TRUE(old_reader.run([&] { return db->commit_tx(); }).has_value());
}

TEST_F(MvccEngineTest, GraphQueriesRecordTheirReadKeys) {
  auto db = open_db(mvcc_options());
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_create_node("a"));  // 1
  ASSERT_TRUE(db->tx_create_node(std::nullopt));  // 2
  ASSERT_TRUE(db->tx_set_node_prop(1, 3, PropertyValue::integer(1)));
  ASSERT_TRUE(db->tx_add_edge(1, 5, 2));
  ASSERT_TRUE(db->tx_set_edge_prop(1, 5, 2, 4, PropertyValue::integer(1)));
  commit(*db);

  // A read-only transaction whose record the graph queries below will fill.
  const uint64_t txid = *db->begin_tx(true, false);
  {
    ReadView q(db_state(*db));
    const GraphView& v = q.view();
    // A key lookup that finds nothing still records key:zz.
    EXPECT_EQ(get_node_by_key(v, "zz"), std::nullopt);
    EXPECT_TRUE(node_props(v, 1));
    EXPECT_FALSE(node_props(v, 9));  // absent: nothing recorded
    EXPECT_TRUE(edge_props(v, 1, 5, 2));
    // Reading neighbours records the whole out-neighbourhood of node 2, even when empty.
    EXPECT_EQ(out_edges(v, 2).size(), 0u);
    EXPECT_EQ(in_edges(v, 9).size(), 0u);  // no such node: still its neighbourhood
    // Listing edges with label 5 records the (source, label) neighbourhood of the edge it returns,
    // neighbors_out:1:5.
    EXPECT_EQ(list_edges(v, 5).size(), 1u);
    EXPECT_EQ(list_nodes(v).size(), 2u);  // records nothing
    // Gathered in the view, recorded only when it ends (the TxManager is
    // never taken while the version store is held).
    EXPECT_EQ(static_cast<const MvccReadContext*>(q.view().mvcc)->reads.size(), 6u);
  }
  // One key for each of the six reads counted in the view above.
  const std::set<std::string> expected = {"key:zz", "nodeprop:1:3", "edgeprop:1:5:2:4", "neighbors_out:2:*",
                                          "neighbors_in:9:*", "neighbors_out:1:5"};
  // The keys reach the record when the ReadView is destroyed at the closing brace.
  EXPECT_EQ(sets_of(*db, txid).first, expected);
  commit(*db);

  // Without a transaction nothing is recorded anywhere.
  ReadView q(db_state(*db));
  // Queries still answer from committed data when this thread has no transaction.
  EXPECT_EQ(out_edges(q.view(), 1).size(), 1u);
}

}  // namespace
}  // namespace morvid
