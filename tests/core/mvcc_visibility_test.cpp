// Snapshot visibility through the MVCC API, with readers, writers and
// committers on different threads.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "mvcc_test_support.h"

namespace morvid {
namespace {

using mvcc_test::MiniDb;
using mvcc_test::Tx;

// Runs `fn` on a thread of its own and waits for it.
void on_thread(const std::function<void()>& fn) { std::thread(fn).join(); }

constexpr uint32_t kP = 7;      // property key
constexpr uint32_t kL = 3;      // label
const EdgeKey kE{1, 5, 2};      // edge between the two seeded nodes

// Nodes 1 and 2, node 1 with kP = 10 and label kL, edge 1 -5-> 2.
void seed(MiniDb& db) {
  auto tx = db.begin();
  db.create_node(*tx, 1);
  db.create_node(*tx, 2);
  db.set_prop(*tx, 1, kP, 10);
  db.add_label(*tx, 1, kL);
  db.add_edge(*tx, kE);
  ASSERT_TRUE(db.commit(std::move(tx)).has_value());
}

struct View {
  bool node1 = false;
  bool node9 = false;
  std::optional<int64_t> p;
  std::vector<uint32_t> labels;
  bool edge = false;
  bool edge_1_to_9 = false;
};

View read_view(MiniDb& db, const Tx* tx) {
  View v;
  v.node1 = db.node_exists(tx, 1);
  v.node9 = db.node_exists(tx, 9);
  v.p = db.prop(tx, 1, kP);
  v.labels = db.labels(tx, 1);
  v.edge = db.edge_exists(tx, kE);
  v.edge_1_to_9 = db.edge_exists(tx, EdgeKey{1, 5, 9});
  return v;
}

void expect_view(const View& got, const View& want, const std::string& who) {
  EXPECT_EQ(got.node1, want.node1) << who;
  EXPECT_EQ(got.node9, want.node9) << who;
  EXPECT_EQ(got.p, want.p) << who;
  EXPECT_EQ(got.labels, want.labels) << who;
  EXPECT_EQ(got.edge, want.edge) << who;
  EXPECT_EQ(got.edge_1_to_9, want.edge_1_to_9) << who;
}

const View kSeeded{true, false, 10, {kL}, true, false};

struct Case {
  const char* name;
  std::function<void(MiniDb&)> writer;  // runs after the old reader began
  View after;                           // what a reader that begins afterwards sees
};

void commit_ok(MiniDb& db, std::unique_ptr<Tx> tx) { ASSERT_TRUE(db.commit(std::move(tx)).has_value()); }

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"property changed",
       [](MiniDb& db) {
         auto tx = db.begin();
         db.set_prop(*tx, 1, kP, 11);
         commit_ok(db, std::move(tx));
       },
       {true, false, 11, {kL}, true, false}},
      {"property deleted",
       [](MiniDb& db) {
         auto tx = db.begin();
         db.set_prop(*tx, 1, kP, std::nullopt);
         commit_ok(db, std::move(tx));
       },
       {true, false, std::nullopt, {kL}, true, false}},
      {"rolled back",
       [](MiniDb& db) {
         auto tx = db.begin();
         db.set_prop(*tx, 1, kP, 99);
         db.delete_node(*tx, 2);
         db.rollback(std::move(tx));
       },
       kSeeded},
      {"commit that failed to log",
       [](MiniDb& db) {
         auto tx = db.begin();
         db.set_prop(*tx, 1, kP, 99);
         EXPECT_FALSE(db.commit(std::move(tx), /*log_fails=*/true).has_value());
       },
       kSeeded},
      {"node deleted",
       [](MiniDb& db) {
         auto tx = db.begin();
         db.delete_node(*tx, 1);
         commit_ok(db, std::move(tx));
       },
       {false, false, std::nullopt, {}, false, false}},
      {"node and edge created",
       [](MiniDb& db) {
         auto tx = db.begin();
         db.create_node(*tx, 9);
         db.add_edge(*tx, EdgeKey{1, 5, 9});
         commit_ok(db, std::move(tx));
       },
       {true, true, 10, {kL}, true, true}},
      {"edge deleted",
       [](MiniDb& db) {
         auto tx = db.begin();
         db.delete_edge(*tx, kE);
         commit_ok(db, std::move(tx));
       },
       {true, false, 10, {kL}, false, false}},
      {"label removed and another added",
       [](MiniDb& db) {
         auto tx = db.begin();
         db.remove_label(*tx, 1, kL);
         db.add_label(*tx, 1, kL + 1);
         commit_ok(db, std::move(tx));
       },
       {true, false, 10, {kL + 1}, true, false}},
      {"two commits in a row",
       [](MiniDb& db) {
         for (int64_t v : {20, 30}) {
           auto tx = db.begin();
           db.set_prop(*tx, 1, kP, v);
           commit_ok(db, std::move(tx));
         }
       },
       {true, false, 30, {kL}, true, false}},
  };
  return table;
}

// An old reader begins on one thread, the writer works on a second, and a
// third begins afterwards: the old reader keeps the seeded view, the new one
// sees the writer's result, and so does a read outside any transaction.
TEST(MvccVisibility, ReadersKeepTheStateTheyBeganWith) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    MiniDb db;
    seed(db);
    std::unique_ptr<Tx> old_reader;
    on_thread([&] { old_reader = db.begin(); });
    on_thread([&] { c.writer(db); });
    View old_view, new_view, no_tx_view;
    on_thread([&] { old_view = read_view(db, old_reader.get()); });
    on_thread([&] {
      auto fresh = db.begin();
      new_view = read_view(db, fresh.get());
      db.rollback(std::move(fresh));
    });
    on_thread([&] { no_tx_view = read_view(db, nullptr); });
    expect_view(old_view, kSeeded, "old reader");
    expect_view(new_view, c.after, "new reader");
    expect_view(no_tx_view, c.after, "read without transaction");
    db.rollback(std::move(old_reader));
  }
}

// Three readers at three points of a history each see their own state.
TEST(MvccVisibility, EachReaderSeesItsOwnPointOfHistory) {
  MiniDb db;
  seed(db);
  std::unique_ptr<Tx> r1, r2;
  on_thread([&] { r1 = db.begin(); });
  on_thread([&] {
    auto tx = db.begin();
    db.set_prop(*tx, 1, kP, 20);
    commit_ok(db, std::move(tx));
  });
  on_thread([&] { r2 = db.begin(); });
  on_thread([&] {
    auto tx = db.begin();
    db.set_prop(*tx, 1, kP, 30);
    db.delete_node(*tx, 2);
    commit_ok(db, std::move(tx));
  });
  EXPECT_EQ(db.prop(r1.get(), 1, kP), 10);
  EXPECT_EQ(db.prop(r2.get(), 1, kP), 20);
  EXPECT_EQ(db.prop(nullptr, 1, kP), 30);
  EXPECT_TRUE(db.node_exists(r1.get(), 2));
  EXPECT_TRUE(db.node_exists(r2.get(), 2));
  EXPECT_FALSE(db.node_exists(nullptr, 2));
  // A reader's own change shows over everything else.
  db.set_prop(*r1, 1, kP, 5);
  EXPECT_EQ(db.prop(r1.get(), 1, kP), 5);
  db.rollback(std::move(r1));
  db.rollback(std::move(r2));
}

// Once an item has a chain, every later commit to it adds a version, even
// with no other transaction open; otherwise a later reader would take the
// chain's stale newest version over the shared delta.
TEST(MvccVisibility, ChainsKeepGrowingWithoutOtherReaders) {
  MiniDb db;
  seed(db);
  auto reader = db.begin();
  auto w1 = db.begin();
  db.set_prop(*w1, 1, kP, 20);
  commit_ok(db, std::move(w1));  // reader active: chain made
  db.rollback(std::move(reader));
  auto w2 = db.begin();
  db.set_prop(*w2, 1, kP, 30);
  commit_ok(db, std::move(w2));  // nobody else active
  auto later = db.begin();
  EXPECT_EQ(db.prop(later.get(), 1, kP), 30);
  EXPECT_EQ(db.prop(nullptr, 1, kP), 30);
  db.rollback(std::move(later));
}

// With nobody else active and no chain, a commit records nothing.
TEST(MvccVisibility, NoVersionsWithoutReaders) {
  MiniDb db;
  seed(db);
  auto tx = db.begin();
  db.set_prop(*tx, 1, kP, 11);
  db.delete_node(*tx, 2);
  commit_ok(db, std::move(tx));
  auto hold = db.mvcc.lock_versions();
  VersionCounts c = db.mvcc.versions().counts();
  EXPECT_EQ(c.node_chains + c.edge_chains + c.node_prop_versions + c.node_label_versions, 0u);
}

// A transaction that begins while a commit is between its conflict check
// and its publication starts below that commit, so it never sees the commit
// appear halfway through.
TEST(MvccVisibility, BeginDuringACommitStartsBeforeIt) {
  MiniDb db;
  seed(db);
  auto writer = db.begin();
  db.set_prop(*writer, 1, kP, 11);
  CommitTicket ticket = db.mvcc.commit(writer->txid).value();
  auto reader = db.begin();
  EXPECT_LE(reader->start_ts, ticket.commit_ts);
  EXPECT_EQ(db.prop(reader.get(), 1, kP), 10);
  {
    std::unique_lock<std::shared_mutex> hold(db.delta_mutex);
    db.mvcc.record_commit_versions(ticket, writer->delta, db.shared, nullptr);
    merge_tx_delta(db.shared, std::move(writer->delta), [](uint64_t, uint32_t, uint64_t) { return false; });
  }
  EXPECT_EQ(db.prop(reader.get(), 1, kP), 10);
  EXPECT_EQ(db.prop(nullptr, 1, kP), 11);
  db.rollback(std::move(reader));
}

// Writers increment one counter on two threads while a third reads: every
// committed increment is counted once (conflicts are retried) and a reader
// sees the same value throughout its transaction.
TEST(MvccVisibility, ConcurrentIncrementsAndRepeatableReads) {
  MiniDb db;
  seed(db);
  constexpr int kPerWriter = 200;
  std::atomic<int> conflicts{0};
  auto writer = [&] {
    for (int done = 0; done < kPerWriter;) {
      auto tx = db.begin();
      int64_t v = db.prop(tx.get(), 1, kP).value_or(0);
      db.mvcc.record_read(tx->txid, ConflictKey::node_prop(1, kP));
      db.set_prop(*tx, 1, kP, v + 1);
      if (db.commit(std::move(tx)).has_value()) {
        ++done;
      } else {
        ++conflicts;
      }
    }
  };
  std::atomic<bool> stop{false};
  std::atomic<int> unstable{0};
  auto reader = [&] {
    while (!stop.load()) {
      auto tx = db.begin();
      auto first = db.prop(tx.get(), 1, kP);
      for (int i = 0; i < 5; ++i) {
        if (db.prop(tx.get(), 1, kP) != first) ++unstable;
      }
      db.rollback(std::move(tx));
    }
  };
  std::thread r(reader);
  std::thread a(writer), b(writer);
  a.join();
  b.join();
  stop = true;
  r.join();
  EXPECT_EQ(db.prop(nullptr, 1, kP), 10 + 2 * kPerWriter);
  EXPECT_EQ(unstable.load(), 0);
}

}  // namespace
}  // namespace morvid
