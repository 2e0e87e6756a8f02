/*
 * Exercises the transaction manager on its own. The tests cover how conflict keys print and
 * compare, the first-committer-wins check, taking back a commit whose logging failed, handing out
 * txids from two counters, and pruning records and committed writes. Each test follows the
 * engine's order: begin, record_write or record_read, commit, then publish_commit or
 * withdraw_commit. A successful commit returns a ticket with its commit timestamp, and later
 * begins are checked against it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "core/mvcc/tx_manager.h"

namespace morvid {
namespace {

// Each key kind has its own prefix. The largest uint64_t prints in full decimal, with no sign and
// no truncation.
TEST(MvccConflictKey, Texts) {
  struct Row {
    ConflictKey key;
    const char* text;
  };
  const Row rows[] = {
      {ConflictKey::node(1), "node:1"},
      {ConflictKey::edge(1, 2, 3), "edge:1:2:3"},
      {ConflictKey::node_prop(1, 1), "nodeprop:1:1"},
      {ConflictKey::edge_prop(1, 2, 3, 4), "edgeprop:1:2:3:4"},
      {ConflictKey::key("alice"), "key:alice"},
      {ConflictKey::neighbors_out(5, std::nullopt), "neighbors_out:5:*"},
      {ConflictKey::neighbors_out(5, 0), "neighbors_out:5:0"},
      {ConflictKey::neighbors_in(6, 2), "neighbors_in:6:2"},
      {ConflictKey::node_labels(7), "nodelabels:7"},
      {ConflictKey::node_label(7, 3), "nodelabel:7:3"},
      {ConflictKey::node_vector(7, 3), "nodevector:7:3"},
      {ConflictKey::node(std::numeric_limits<uint64_t>::max()), "node:18446744073709551615"},
  };
  for (const Row& r : rows) EXPECT_EQ(conflict_key_text(r.key), r.text);
  // An absent edge type equals only an absent one; type 0 is a type.
  EXPECT_FALSE(ConflictKey::neighbors_out(5, std::nullopt) == ConflictKey::neighbors_out(5, 0));
  // A key built from a literal equals one built from std::string with the same text.
  EXPECT_TRUE(ConflictKey::key("a") == ConflictKey::key(std::string("a")));
  // Equal numbers under different kinds are different keys, so a property write never conflicts
  // with a label or vector write.
  EXPECT_FALSE(ConflictKey::node_prop(1, 2) == ConflictKey::node_label(1, 2));
  EXPECT_FALSE(ConflictKey::node_prop(1, 2) == ConflictKey::node_vector(1, 2));
}

TEST(MvccTxManager, FirstCommitterWinsWithTheExactMessage) {
  TxManager tm(1, 1);
  TxBegin a = tm.begin();
  TxBegin b = tm.begin();
  // Both transactions begin before any commit, so they share a start timestamp and get consecutive
  // txids.
  EXPECT_EQ(a.start_ts, b.start_ts);
  EXPECT_EQ(b.txid, a.txid + 1);
  tm.record_write(a.txid, ConflictKey::node_prop(1, 1));
  tm.record_write(b.txid, ConflictKey::node_prop(1, 1));
  tm.record_read(b.txid, ConflictKey::node_prop(1, 1));  // read and written: listed once
  ASSERT_TRUE(tm.commit(a.txid, 0).has_value());
  tm.publish_commit(a.txid);
  auto second = tm.commit(b.txid, 0);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), DbError::Kind::Conflict);
  // The message names b's txid, which is 2 here because a took 1. The key appears once, even
  // though b both read and wrote it.
  EXPECT_EQ(second.error().message(), "Transaction 2 conflict on keys: [\"nodeprop:1:1\"]");
  // A failed commit drops the loser's record.
  EXPECT_FALSE(tm.records().contains(b.txid));
  // The failed commit did not move the clock.
  EXPECT_EQ(tm.current_ts(), 2u);
}

// Each row has a winner that commits a write to k. The loser either wrote k, only read k, or began
// after the winner was published; only the last row may commit.
TEST(MvccTxManager, ConflictRules) {
  struct Row {
    const char* name;
    bool read_only_key;     // the loser only read the key
    bool loser_begins_late; // the loser begins after the winner committed
    bool expect_conflict;
  };
  const Row rows[] = {
      {"write-write", false, false, true},
      {"read-write", true, false, true},
      {"begun after the commit", false, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TxManager tm(1, 1);
    ConflictKey k = ConflictKey::edge(1, 2, 3);
    TxBegin winner = tm.begin();
    TxBegin loser{};
    if (!r.loser_begins_late) loser = tm.begin();
    tm.record_write(winner.txid, k);
    ASSERT_TRUE(tm.commit(winner.txid, 0).has_value());
    tm.publish_commit(winner.txid);
    if (r.loser_begins_late) loser = tm.begin();
    if (r.read_only_key) {
      tm.record_read(loser.txid, k);
      // The loser's write goes to an unrelated key, so any conflict can only come from its read of
      // k.
      tm.record_write(loser.txid, ConflictKey::node(9));
    } else {
      tm.record_write(loser.txid, k);
    }
    // A conflict shows as a failed commit.
    EXPECT_EQ(!tm.commit(loser.txid, 0).has_value(), r.expect_conflict);
  }
}

TEST(MvccTxManager, InternalErrors) {
  TxManager tm(1, 1);
  // An unknown txid gives an internal error, not a conflict.
  auto missing = tm.commit(42, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Internal error: Transaction 42 not found");
}

// A commit whose log write failed takes its keys back: a later transaction
// that began before it does not conflict with a commit that never happened.
TEST(MvccTxManager, WithdrawnCommitLeavesNoPhantomKeys) {
  TxManager tm(1, 1);
  ConflictKey k = ConflictKey::node_prop(1, 1);
  TxBegin early = tm.begin();
  ASSERT_TRUE(tm.commit(early.txid, 0).has_value());  // sets nothing, holds ts 1
  tm.publish_commit(early.txid);

  TxBegin a = tm.begin();
  TxBegin b = tm.begin();
  tm.record_write(a.txid, k);
  tm.record_write(b.txid, k);
  auto ticket = tm.commit(a.txid, 0);
  ASSERT_TRUE(ticket.has_value());
  EXPECT_EQ(tm.read_ts(), ticket->commit_ts);  // held below the in-flight commit
  // The withdrawal here goes by txid, while MiniDb withdraws through the manager with its ticket.
  tm.withdraw_commit(a.txid);
  // The key, the commit timestamp and the record are all taken back.
  EXPECT_FALSE(tm.committed_writes().contains(k));
  EXPECT_FALSE(tm.commit_times().contains(ticket->commit_ts));
  EXPECT_FALSE(tm.records().contains(a.txid));
  // b wrote the same key and began before a's commit, yet b commits.
  EXPECT_TRUE(tm.commit(b.txid, 0).has_value());
}

// A withdrawn commit restores the timestamp the key had before.
TEST(MvccTxManager, WithdrawRestoresThePreviousStamp) {
  TxManager tm(1, 1);
  ConflictKey k = ConflictKey::node(3);
  TxBegin first = tm.begin();
  tm.record_write(first.txid, k);
  // The first commit stamps k with ts1.
  uint64_t ts1 = tm.commit(first.txid, 0)->commit_ts;
  tm.publish_commit(first.txid);
  TxBegin second = tm.begin();
  tm.record_write(second.txid, k);
  ASSERT_TRUE(tm.commit(second.txid, 0).has_value());
  tm.withdraw_commit(second.txid);
  // Withdrawing restores ts1 instead of erasing the key, so the first commit still conflicts with
  // transactions that began before it.
  EXPECT_EQ(tm.committed_writes().at(k), ts1);
}

// The database counter also hands out txids (name definitions); begin draws
// from both so that no id is given twice and neither counter moves back.
TEST(MvccTxManager, TxidsComeFromBothCounters) {
  // Each begin takes the larger of the two counters and moves the database counter past the txid
  // it gives. db_next at 20 gives a the txid 20 and moves db_next to 21. After 21 is taken, b gets
  // 22. behind at 3 lags the 22 already given, so c gets 23 and behind rises to 24.
  TxManager tm(5, 1);
  std::atomic<uint64_t> db_next{20};
  TxBegin a = tm.begin(&db_next);
  EXPECT_EQ(a.txid, 20u);
  EXPECT_EQ(db_next.load(), 21u);
  db_next.fetch_add(1);  // a name definition takes 21
  TxBegin b = tm.begin(&db_next);
  EXPECT_EQ(b.txid, 22u);
  std::atomic<uint64_t> behind{3};
  TxBegin c = tm.begin(&behind);
  EXPECT_EQ(c.txid, 23u);
  EXPECT_EQ(behind.load(), 24u);
  // Raising never lowers, so 10 leaves 24 in place.
  raise_atomic_to(behind, 10);
  EXPECT_EQ(behind.load(), 24u);
  std::atomic<uint64_t> top{std::numeric_limits<uint64_t>::max()};
  TxManager tm2(1, 1);
  // At the top of the range the txid is the maximum, and the counter stays there instead of
  // wrapping to 0.
  EXPECT_EQ(tm2.begin(&top).txid, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(top.load(), std::numeric_limits<uint64_t>::max());
}

TEST(MvccTxManager, CommittedRecordsStayWhileOthersAreActive) {
  TxManager tm(1, 1);
  TxBegin a = tm.begin();
  TxBegin b = tm.begin();
  auto ticket = tm.commit(a.txid, 0);
  ASSERT_TRUE(ticket.has_value());
  // b is still active when a commits, so the ticket reports others_active.
  EXPECT_TRUE(ticket->others_active);
  tm.publish_commit(a.txid);
  EXPECT_EQ(tm.records().at(a.txid).status, TxStatus::Committed);
  tm.abort(b.txid);
  // Once b ends, no active transaction holds a's record, so pruning below the minimum active
  // timestamp empties the records.
  tm.prune_below(tm.min_active_ts());
  EXPECT_TRUE(tm.records().empty());
}

TEST(MvccTxManager, CommittedWritesArePrunedToTheTarget) {
  TxManager tm(1, 1);
  // The loop commits Limit + 1 distinct keys, one past the limit, which brings the table down to
  // the target size. The oldest keys go and the newest stays.
  for (size_t i = 0; i <= TxManager::kCommittedWritesLimit; ++i) {
    TxBegin t = tm.begin();
    tm.record_write(t.txid, ConflictKey::node(i));
    ASSERT_TRUE(tm.commit(t.txid, 0).has_value());
    tm.publish_commit(t.txid);
  }
  EXPECT_EQ(tm.stats().committed_writes_size, TxManager::kCommittedWritesTarget);
  EXPECT_EQ(tm.stats().committed_writes_pruned, TxManager::kCommittedWritesLimit + 1 - TxManager::kCommittedWritesTarget);
  EXPECT_TRUE(tm.committed_writes().contains(ConflictKey::node(TxManager::kCommittedWritesLimit)));
  EXPECT_FALSE(tm.committed_writes().contains(ConflictKey::node(0)));
}

}  // namespace
}  // namespace morvid
