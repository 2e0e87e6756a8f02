// The order of commits that share a group write, forced through the named
// points of the commit path (HeldPoints) rather than left to a race: the
// commits merge into memory in the order of their Commit records whichever
// thread wakes first, the thread that merges for others hands the role on,
// and a write that fails part way fails every commit it covered.
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "interrupting_hooks.h"
#include "platform/fault_env.h"
#include "single_file_test_support.h"

namespace morvid {
namespace {

// A cue one thread gives and another waits for.
struct Cue {
  std::latch latch{1};
  void give() { latch.count_down(); }
  void wait() { latch.wait(); }
};

class CommitOrderTest : public SingleFileTest {
 protected:
  // Group commit with a window that ends only once no other write
  // transaction is open: which commits share a write is the test's choice.
  static SingleFileOpenOptions group_options() {
    SingleFileOpenOptions o = small_options();
    o.auto_checkpoint = false;
    o.sync_mode = SyncMode::Normal;
    o.group_commit_enabled = true;
    o.group_commit_window_ms = 60'000;
    return o;
  }
};

// What the reverse-order cases read: nodes 1 and 2, the edge 1 -> 2, and the
// property p of node 1.
struct Seen {
  bool node1 = false;
  bool node2 = false;
  bool edge = false;
  std::optional<PropertyValue> p;
  friend bool operator==(const Seen&, const Seen&) = default;
};

Seen seen(SingleFileDB& db, uint32_t p, uint32_t e) {
  return Seen{db.tx_node_exists(1), db.tx_node_exists(2), db.tx_edge_exists(1, e, 2), db.tx_get_node_prop(1, p)};
}

// A leads the group write that covers A and B, and is held once written and
// before its merge turn; B wakes and returns first. B's call must not return
// before A's changes are merged beneath its own: memory then shows the log's
// order, and reads the same after a reopen.
TEST_F(CommitOrderTest, TwoCoveredCommitsWokenInReverseOrderMergeInLogOrder) {
  struct Case {
    const char* name;
    std::function<void(SingleFileDB&, uint32_t p, uint32_t e)> a;
    std::function<void(SingleFileDB&, uint32_t p, uint32_t e)> b;
    Seen expected;
  };
  const std::vector<Case> cases = {
      {"the later value of a property",
       [](SingleFileDB& db, uint32_t p, uint32_t) { EXPECT_TRUE(db.tx_set_node_prop(1, p, PropertyValue::integer(1))); },
       [](SingleFileDB& db, uint32_t p, uint32_t) { EXPECT_TRUE(db.tx_set_node_prop(1, p, PropertyValue::integer(2))); },
       Seen{true, true, false, PropertyValue::integer(2)}},
      {"a property removed after it was set",
       [](SingleFileDB& db, uint32_t p, uint32_t) { EXPECT_TRUE(db.tx_set_node_prop(1, p, PropertyValue::integer(1))); },
       [](SingleFileDB& db, uint32_t p, uint32_t) { EXPECT_TRUE(db.tx_delete_node_prop(1, p)); },
       Seen{true, true, false, std::nullopt}},
      {"a node deleted after an edge was added at it",
       [](SingleFileDB& db, uint32_t, uint32_t e) { EXPECT_TRUE(db.tx_add_edge(1, e, 2)); },
       [](SingleFileDB& db, uint32_t, uint32_t) { EXPECT_TRUE(db.tx_delete_node(2)); },
       Seen{true, false, false, std::nullopt}},
  };
  enum { kA = 1, kB = 2 };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("reverse-") + std::to_string(&c - cases.data()) + ".morvid";
    uint32_t p = 0, e = 0;
    Seen in_memory;
    {
      auto db = open_db(group_options(), name.c_str());
      ASSERT_TRUE(db);
      p = *db->propkey_get_or_create("p");
      e = *db->etype_get_or_create("e");
      ASSERT_TRUE(commit_one_node(*db, "one"));
      ASSERT_TRUE(commit_one_node(*db, "two"));

      HeldPoints points;
      points.hold("group.lead", kA);
      points.hold("merge.turn", kA);
      Cue a_wrote, b_wrote, b_commits;
      Status a_result, b_result;
      std::thread a([&] {
        HeldPoints::who = kA;
        EXPECT_TRUE(db->begin_tx(false, false));
        c.a(*db, p, e);
        a_wrote.give();
        b_wrote.wait();  // B is open, so A's commit leads a group for it to join
        auto committed = db->commit_tx();
        if (!committed) a_result = fail(committed.error());
      });
      std::thread b([&] {
        HeldPoints::who = kB;
        a_wrote.wait();
        EXPECT_TRUE(db->begin_tx(false, false));
        c.b(*db, p, e);
        b_wrote.give();
        b_commits.wait();
        auto committed = db->commit_tx();
        if (!committed) b_result = fail(committed.error());
      });
      points.wait_passed("group.lead", kA);
      b_commits.give();
      points.wait_passed("group.follow", kB);
      points.release("group.lead", kA);  // A's write covers both
      points.wait_passed("merge.turn", kA);
      b.join();
      EXPECT_TRUE(b_result) << b_result.error().message();
      in_memory = seen(*db, p, e);
      EXPECT_EQ(in_memory, c.expected);
      points.release("merge.turn", kA);
      a.join();
      EXPECT_TRUE(a_result) << a_result.error().message();
      EXPECT_EQ(seen(*db, p, e), in_memory);
      close_db(std::move(db));
    }
    auto db = open_db(group_options(), name.c_str());
    ASSERT_TRUE(db);
    EXPECT_EQ(seen(*db, p, e), in_memory);
    close_db(std::move(db));
  }
}

// One write covers 40 commits. The leader merges its own and 32 others' in
// log order, while their threads are held before their turn, then hands the
// role to the owner of the next one, which merges the rest once it goes on.
TEST_F(CommitOrderTest, TheThreadMergingForOthersHandsTheRoleOnAfter32Merges) {
  constexpr int kThreads = 40;
  constexpr int kMergedByLeader = 1 + 32;
  auto db = open_db(group_options());
  ASSERT_TRUE(db);
  HeldPoints points;
  points.hold("group.lead", 0);
  for (int i = 1; i < kThreads; ++i) points.hold("merge.turn", i);
  std::latch all_open(kThreads);
  std::vector<std::unique_ptr<Cue>> commit(kThreads);
  for (auto& cue : commit) cue = std::make_unique<Cue>();
  std::vector<uint64_t> node(kThreads);
  std::vector<Status> result(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      HeldPoints::who = i;
      EXPECT_TRUE(db->begin_tx(false, false));
      node[i] = db->tx_create_node("n" + std::to_string(i)).value_or(0);
      all_open.count_down();
      commit[i]->wait();
      auto committed = db->commit_tx();
      if (!committed) result[i] = fail(committed.error());
    });
  }
  all_open.wait();
  // Numbered in the order 0, 1, ..., 39: the leader first, then each
  // follower once the one before it waits.
  commit[0]->give();
  points.wait_passed("group.lead", 0);
  for (int i = 1; i < kThreads; ++i) {
    commit[i]->give();
    points.wait_passed("group.follow", i);
  }
  points.release("group.lead", 0);
  threads[0].join();
  EXPECT_TRUE(result[0]) << result[0].error().message();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(db->tx_node_exists(node[i]), i < kMergedByLeader) << i;

  for (int i = 1; i < kThreads; ++i) points.release("merge.turn", i);
  for (int i = 1; i < kThreads; ++i) {
    threads[i].join();
    EXPECT_TRUE(result[i]) << i << ": " << result[i].error().message();
  }
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(db->tx_node_exists(node[i])) << i;
  close_db(std::move(db));
  db = open_db(group_options());
  ASSERT_TRUE(db);
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(db->tx_node_exists(node[i])) << i;
  close_db(std::move(db));
}

// Leader L's Commit record sits in the first page of the group's write;
// followers F1 and F2 write pages of records after it, and the write fails
// at its second page. Every commit of the group is reported failed, none is
// in memory, later writes are refused, and none comes back at the reopen,
// though L's Commit record reached the file.
TEST_F(CommitOrderTest, AWriteThatFailsInTheMiddleOfAGroupFailsEveryCommitItCovered) {
  FaultEnv env;
  SingleFileOpenOptions o = group_options();
  o.env = &env;
  enum { kL = 0, kF1 = 1, kF2 = 2 };
  {
    auto db = open_db(o);
    ASSERT_TRUE(db);
    const uint32_t p = *db->propkey_get_or_create("p");
    ASSERT_TRUE(commit_one_node(*db, "kept"));  // node 1

    HeldPoints points;
    points.hold("group.lead", kL);
    std::latch all_open(3);
    Cue followers_write;
    std::vector<Status> result(3);
    std::vector<std::thread> threads;
    for (int i = kL; i <= kF2; ++i) {
      threads.emplace_back([&, i] {
        HeldPoints::who = i;
        EXPECT_TRUE(db->begin_tx(false, false));
        auto id = db->tx_create_node("n" + std::to_string(i));  // nodes 2, 3, 4
        all_open.count_down();
        if (i != kL) {
          followers_write.wait();
          EXPECT_TRUE(db->tx_set_node_prop(*id, p, PropertyValue::string(std::string(3000, 'x'))));
        } else {
          all_open.wait();
        }
        auto committed = db->commit_tx();
        if (!committed) result[i] = fail(committed.error());
      });
    }
    points.wait_passed("group.lead", kL);
    followers_write.give();
    points.wait_passed("group.follow", kF1);
    points.wait_passed("group.follow", kF2);
    env.arm({FileOp::Write, 1});
    points.release("group.lead", kL);
    for (auto& t : threads) t.join();
    EXPECT_EQ(env.failures(), 1u);
    env.heal();
    for (int i = kL; i <= kF2; ++i) {
      ASSERT_FALSE(result[i]) << i;
      EXPECT_EQ(result[i].error().message(), "IO error: Input/output error (os error 5)") << i;
    }
    EXPECT_TRUE(db->tx_node_exists(1));
    for (uint64_t n : {2, 3, 4}) EXPECT_FALSE(db->tx_node_exists(n)) << n;
    auto begun = db->begin_tx(false, false);
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().message(), "IO error: writes refused after a failed log write; reopen the database");
    // Released without close: nothing more is written.
  }
  o.env = nullptr;
  auto db = open_db(o);
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->tx_node_exists(1));
  for (uint64_t n : {2, 3, 4}) EXPECT_FALSE(db->tx_node_exists(n)) << n;
  close_db(std::move(db));
}

}  // namespace
}  // namespace morvid
