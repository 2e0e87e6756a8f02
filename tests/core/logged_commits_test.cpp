// What a database tells about the committed transactions its log holds:
// which ones, and the records of those after a given transaction.
#include <optional>
#include <vector>

#include "core/wal/record.h"
#include "single_file_test_support.h"

namespace morvid {
namespace {

class LoggedCommitsTest : public SingleFileTest {
 protected:
  // One committed transaction creating a node; its txid.
  static uint64_t commit_one(SingleFileDB& db) {
    const uint64_t txid = *db.begin_tx(false, false);
    EXPECT_TRUE(db.tx_create_node(std::nullopt));
    EXPECT_TRUE(db.commit_tx());
    return txid;
  }
  static uint64_t roll_back_one(SingleFileDB& db) {
    const uint64_t txid = *db.begin_tx(false, false);
    EXPECT_TRUE(db.tx_create_node(std::nullopt));
    EXPECT_TRUE(db.rollback_tx());
    return txid;
  }
  // The txids of the records a commit hands out; each frame parses.
  static std::vector<uint64_t> frame_txids(const Bytes& records) {
    std::vector<uint64_t> out;
    for (uint64_t pos = 0; pos < records.size();) {
      const std::optional<WalFrameView> f = parse_wal_frame(records, pos);
      if (!f) {
        ADD_FAILURE() << "unparsable frame at " << pos;
        break;
      }
      out.push_back(f->txid);
      pos = f->next_offset;
    }
    return out;
  }
};

TEST_F(LoggedCommitsTest, CommitsSinceATransactionFollowTheCommitOrder) {
  auto db = open_db();
  const uint64_t a = commit_one(*db);
  const uint64_t gone = roll_back_one(*db);
  const uint64_t b = commit_one(*db);
  const uint64_t c = commit_one(*db);

  const auto held = db->commits_in_log();
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(held->txids, (std::vector<uint64_t>{a, b, c}));
  EXPECT_LE(held->base_txid, a);

  struct Case {
    std::optional<uint64_t> since;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {std::nullopt, {a, b, c}},  // every commit
      {a, {b, c}},                // after a held one, in commit order
      {c, {}},                    // after the last
      {gone, {b, c}},             // not held (rolled back): the larger txids
      {0, {a, b, c}},
  };
  for (const Case& k : cases) {
    const auto since = db->commits_since(k.since);
    ASSERT_TRUE(since) << since.error().message();
    std::vector<uint64_t> got;
    for (const LoggedCommit& commit : *since) {
      got.push_back(commit.txid);
      EXPECT_EQ(frame_txids(commit.records), std::vector<uint64_t>{commit.txid}) << "txid " << commit.txid;
    }
    EXPECT_EQ(got, k.want) << "since " << (k.since ? std::to_string(*k.since) : "none");
  }
}

TEST_F(LoggedCommitsTest, ACheckpointMovesTheCommitsBelowTheBase) {
  auto db = open_db();
  const uint64_t a = commit_one(*db);
  ASSERT_TRUE(db->checkpoint());
  const uint64_t b = commit_one(*db);
  const auto held = db->commits_in_log();
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(held->txids, std::vector<uint64_t>{b});
  EXPECT_GT(held->base_txid, a);
  const auto since = db->commits_since(a);
  ASSERT_TRUE(since);
  ASSERT_EQ(since->size(), 1u);
  EXPECT_EQ((*since)[0].txid, b);
}

}  // namespace
}  // namespace morvid
