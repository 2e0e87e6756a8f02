// Node vectors in transactions: checks and texts of a set, pending reads,
// the stores after commit and after the log replay, and node deletion.
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/single_file/db_internal.h"
#include "core/vectors/pending_vectors.h"
#include "core/wal/payload.h"
#include "single_file_test_support.h"

namespace morvid {
namespace {

using Floats = std::vector<float>;

class TxVectorTest : public SingleFileTest {
 protected:
  static std::optional<Floats> get(const SingleFileDB& db, uint64_t node, uint32_t key) {
    auto v = db.tx_get_node_vector(node, key);
    if (!v) return std::nullopt;
    return *v;
  }
  static std::string set_error(SingleFileDB& db, uint64_t node, uint32_t key, Floats v) {
    auto st = db.tx_set_node_vector(node, key, v);
    return st ? "ok" : st.error().message();
  }
  // Nodes 1..count in the calling thread's transaction: a vector reads as
  // none for an id no node has.
  static void make_nodes(SingleFileDB& db, uint64_t count) {
    for (uint64_t id = 1; id <= count; ++id) ASSERT_TRUE(db.tx_create_node_with_id(id, std::nullopt));
  }
  static void commit(SingleFileDB& db) {
    auto st = db.commit_tx();
    ASSERT_TRUE(st) << st.error().message();
  }
  size_t records_of(WalRecordType type) {
    size_t n = 0;
    for (const auto& r : logged_records()) n += r.record_type == code(type);
    return n;
  }
};

const Floats kNormalized = {0.6f, 0.8f};  // [3, 4] as the store keeps it

TEST_F(TxVectorTest, PendingValuesThenTheStoresNormalisedCopyThenTheReplayedOne) {
  auto db = open_db();
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_create_node_with_id(7, std::nullopt));
  commit(*db);
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_set_node_vector(7, 2, Floats{3, 4}));
  EXPECT_EQ(get(*db, 7, 2), (Floats{3, 4}));
  EXPECT_TRUE(db->tx_has_node_vector(7, 2));
  EXPECT_FALSE(db->tx_has_node_vector(7, 3));
  EXPECT_TRUE(db_state(*db).vectors.vector_stores.empty());  // nothing reaches a store before commit
  commit(*db);
  EXPECT_EQ(get(*db, 7, 2), kNormalized);
  const VectorManifest& store = db_state(*db).vectors.vector_stores.at(2);
  EXPECT_EQ(store.config, default_vector_store_config(2));
  close_db(std::move(db));

  const auto records = logged_records();
  ASSERT_EQ(types_of(records), (std::vector<uint8_t>{code(WalRecordType::Begin), code(WalRecordType::CreateNode),
                                                     code(WalRecordType::Commit), code(WalRecordType::Begin),
                                                     code(WalRecordType::SetNodeVector), code(WalRecordType::Commit)}));
  Bytes payload;
  append_set_node_vector_payload(payload, 7, 2, Floats{3, 4});
  EXPECT_EQ(records[4].payload, payload);
  EXPECT_EQ(payload.size(), 16u + 8u);

  db = open_db();
  EXPECT_EQ(get(*db, 7, 2), kNormalized);
  EXPECT_EQ(db_state(*db).vectors.vector_stores.at(2).config, default_vector_store_config(2));
  close_db(std::move(db));
}

TEST_F(TxVectorTest, RefusedVectorsWithTheirTextsAndNothingLogged) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto db = open_db();
  EXPECT_EQ(set_error(*db, 1, 1, {1}), "No active transaction");
  EXPECT_EQ(db->tx_delete_node_vector(1, 1).error().message(), "No active transaction");
  ASSERT_TRUE(db->begin_tx(true, false));
  EXPECT_EQ(set_error(*db, 1, 1, {1}), "Database is read-only");
  EXPECT_EQ(db->tx_delete_node_vector(1, 1).error().message(), "Database is read-only");
  ASSERT_TRUE(db->commit_tx());

  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_set_node_vector(1, 1, Floats{1, 2}));  // key 1 gets a store of 2
  commit(*db);

  const struct {
    uint32_t key;
    Floats values;
    const char* error;
  } cases[] = {
      {2, {0.0f, -0.0f}, "Invalid query: Invalid vector: Vector is all zeros"},
      {2, {}, "Invalid query: Invalid vector: Vector is all zeros"},
      {2, {static_cast<float>(1e-50)}, "Invalid query: Invalid vector: Vector is all zeros"},
      {2, {0, nan}, "Invalid query: Invalid vector: Vector contains NaN"},
      {2, {1, nan, inf}, "Invalid query: Invalid vector: Vector contains NaN"},
      {2, {inf, nan}, "Invalid query: Invalid vector: Vector contains Infinity"},
      {2, {-inf}, "Invalid query: Invalid vector: Vector contains Infinity"},
      {1, {1, 2, 3}, "Vector dimension mismatch: expected 2, got 3"},
      {1, {}, "Vector dimension mismatch: expected 2, got 0"},
      {1, {nan}, "Vector dimension mismatch: expected 2, got 1"},  // the length is checked first
      {1, {0, 0}, "Invalid query: Invalid vector: Vector is all zeros"},
  };
  ASSERT_TRUE(db->begin_tx(false, false));
  for (const auto& c : cases) EXPECT_EQ(set_error(*db, 5, c.key, c.values), c.error) << c.key;
  EXPECT_TRUE(db->current_tx()->vectors.writes().empty());
  EXPECT_FALSE(db->tx_has_node_vector(5, 2));
  commit(*db);
  EXPECT_FALSE(db_state(*db).vectors.vector_stores.contains(2));  // no refused vector created a store
  close_db(std::move(db));
  EXPECT_EQ(records_of(WalRecordType::SetNodeVector), 1u);
}

TEST_F(TxVectorTest, OneTransactionsVectorsOfAKeyShareOneLength) {
  auto db = open_db();
  ASSERT_TRUE(db->begin_tx(false, false));
  make_nodes(*db, 2);
  ASSERT_TRUE(db->tx_delete_node_vector(9, 4));  // a pending deletion constrains nothing
  ASSERT_TRUE(db->tx_set_node_vector(1, 4, Floats{1, 2, 3}));
  EXPECT_EQ(set_error(*db, 2, 4, {1, 2, 3, 4}), "Vector dimension mismatch: expected 3, got 4");
  EXPECT_EQ(set_error(*db, 1, 4, {1, 2, 3, 4, 5}), "Vector dimension mismatch: expected 3, got 5");
  ASSERT_TRUE(db->tx_set_node_vector(2, 4, Floats{0, 0, 1}));
  ASSERT_TRUE(db->tx_set_node_vector(1, 5, Floats{1}));  // another key, another length
  commit(*db);
  EXPECT_EQ(db_state(*db).vectors.vector_stores.at(4).config.dimensions, 3u);
  EXPECT_EQ(db_state(*db).vectors.vector_stores.at(5).config.dimensions, 1u);
  EXPECT_EQ(get(*db, 2, 4), (Floats{0, 0, 1}));
  close_db(std::move(db));
}

TEST_F(TxVectorTest, DeletesAndTheOrderOfWritesInOneTransaction) {
  auto db = open_db();
  ASSERT_TRUE(db->begin_tx(false, false));
  make_nodes(*db, 3);
  ASSERT_TRUE(db->tx_set_node_vector(1, 1, Floats{3, 4}));
  ASSERT_TRUE(db->tx_delete_node_vector(1, 1));
  EXPECT_FALSE(db->tx_has_node_vector(1, 1));
  EXPECT_FALSE(get(*db, 1, 1));
  ASSERT_TRUE(db->tx_delete_node_vector(2, 1));  // never had one
  ASSERT_TRUE(db->tx_delete_node_vector(3, 1));
  ASSERT_TRUE(db->tx_set_node_vector(3, 1, Floats{1, 0}));
  EXPECT_TRUE(db->tx_has_node_vector(3, 1));
  commit(*db);
  EXPECT_FALSE(db->tx_has_node_vector(1, 1));
  EXPECT_EQ(get(*db, 3, 1), (Floats{1, 0}));

  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_delete_node_vector(3, 1));
  EXPECT_FALSE(db->tx_has_node_vector(3, 1));  // the pending delete hides the committed vector
  ASSERT_TRUE(db->rollback_tx());
  EXPECT_TRUE(db->tx_has_node_vector(3, 1));

  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_delete_node_vector(3, 9));  // a key without a store: no store is made
  commit(*db);
  EXPECT_FALSE(db_state(*db).vectors.vector_stores.contains(9));
  close_db(std::move(db));
  EXPECT_EQ(records_of(WalRecordType::DelNodeVector), 5u);  // the rolled-back one included
}

TEST_F(TxVectorTest, AnotherThreadsUncommittedVectorIsInvisible) {
  auto db = open_db();
  ASSERT_TRUE(db->begin_tx(false, false));
  make_nodes(*db, 1);
  ASSERT_TRUE(db->tx_set_node_vector(1, 1, Floats{1, 0}));
  bool seen = true;
  std::thread([&] { seen = db->tx_has_node_vector(1, 1) || db->tx_get_node_vector(1, 1) != nullptr; }).join();
  EXPECT_FALSE(seen);
  commit(*db);
  std::thread([&] { seen = db->tx_has_node_vector(1, 1); }).join();
  EXPECT_TRUE(seen);
  close_db(std::move(db));
}

// A deleted node's vectors leave every store: they do not come back when the
// id is used again, nor after the log replay.
TEST_F(TxVectorTest, DeletingANodeRemovesItsVectorsForGood) {
  auto db = open_db();
  ASSERT_TRUE(db->begin_tx(false, false));
  const uint64_t a = *db->tx_create_node(std::nullopt);
  const uint64_t b = *db->tx_create_node(std::nullopt);
  ASSERT_TRUE(db->tx_set_node_vector(a, 1, Floats{3, 4}));
  ASSERT_TRUE(db->tx_set_node_vector(a, 2, Floats{1}));
  ASSERT_TRUE(db->tx_set_node_vector(b, 1, Floats{0, 1}));
  commit(*db);

  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_delete_node(a));
  EXPECT_FALSE(db->tx_has_node_vector(a, 1));  // hidden at once in the deleting transaction
  commit(*db);
  EXPECT_FALSE(db_state(*db).vectors.vector_stores.at(1).has_vector(a));
  EXPECT_FALSE(db_state(*db).vectors.vector_stores.at(2).has_vector(a));
  EXPECT_TRUE(db_state(*db).vectors.vector_stores.at(1).has_vector(b));

  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_upsert_node_by_id(a, {}));  // the same id, a fresh node
  commit(*db);
  EXPECT_FALSE(db->tx_has_node_vector(a, 1));
  EXPECT_FALSE(db->tx_has_node_vector(a, 2));

  // In one transaction: a vector set before the node's deletion goes with it,
  // one set after its re-creation stays.
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_set_node_vector(b, 2, Floats{5}));
  ASSERT_TRUE(db->tx_delete_node(b));
  ASSERT_TRUE(db->tx_create_node_with_id(b, std::nullopt));
  EXPECT_FALSE(db->tx_has_node_vector(b, 1));  // the old node's committed vector is not the new node's
  ASSERT_TRUE(db->tx_set_node_vector(b, 1, Floats{1, 0}));
  EXPECT_EQ(get(*db, b, 1), (Floats{1, 0}));
  EXPECT_FALSE(db->tx_has_node_vector(b, 2));
  commit(*db);
  EXPECT_EQ(get(*db, b, 1), (Floats{1, 0}));
  EXPECT_FALSE(db->tx_has_node_vector(b, 2));
  close_db(std::move(db));

  db = open_db();
  EXPECT_FALSE(db->tx_has_node_vector(a, 1));
  EXPECT_FALSE(db->tx_has_node_vector(a, 2));
  EXPECT_EQ(get(*db, b, 1), (Floats{1, 0}));
  EXPECT_FALSE(db->tx_has_node_vector(b, 2));
  EXPECT_FALSE(db_state(*db).vectors.vector_stores.at(1).has_vector(a));
  close_db(std::move(db));
}

// A vector of an id no node has, as the log's own writes (and builds that
// took such writes) leave it: it reads as none, the check lists it, and the
// next checkpoint leaves it out, so a node made later under the id starts
// without it. The set of a caller's own refuses such an id.
TEST_F(TxVectorTest, AVectorWithoutItsNodeIsHiddenListedAndDroppedByACheckpoint) {
  auto db = open_db();
  ASSERT_TRUE(db->begin_tx(false, false));
  make_nodes(*db, 1);
  EXPECT_EQ(db->tx_set_node_vector_checked(777, 1, Floats{1, 2}).error().message(), "Node not found: 777");
  ASSERT_TRUE(db->tx_set_node_vector_checked(1, 1, Floats{1, 0}));
  ASSERT_TRUE(db->tx_set_node_vector(777, 1, Floats{1, 2}));
  EXPECT_TRUE(db->vectors_without_node().empty());  // the transaction's own writes are not listed
  commit(*db);
  EXPECT_FALSE(db->tx_has_node_vector(777, 1));
  const std::vector<NodeVectorKey> stray = db->vectors_without_node();
  ASSERT_EQ(stray.size(), 1u);
  EXPECT_EQ(stray[0], (NodeVectorKey{777, 1}));
  close_db(std::move(db));

  db = open_db();  // the same after the log replay
  EXPECT_EQ(db->vectors_without_node(), stray);
  ASSERT_TRUE(db->checkpoint());
  EXPECT_TRUE(db->vectors_without_node().empty());
  EXPECT_FALSE(db_state(*db).vectors.vector_stores.at(1).has_vector(777));
  EXPECT_EQ(get(*db, 1, 1), (Floats{1, 0}));
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_create_node_with_id(777, std::nullopt));
  commit(*db);
  EXPECT_FALSE(db->tx_has_node_vector(777, 1));
  close_db(std::move(db));
}

// ---- a transaction's pending writes, against a plain model ----

// The latest write of each (node, key); a node's deletion drops its writes
// and is kept for the stores.
struct PendingModel {
  std::map<std::pair<uint64_t, uint32_t>, std::optional<Floats>> writes;
  std::set<uint64_t> dropped;

  void write(uint64_t node, uint32_t key, std::optional<Floats> v) { writes[{node, key}] = std::move(v); }
  void drop(uint64_t node) {
    dropped.insert(node);
    std::erase_if(writes, [node](const auto& w) { return w.first.first == node; });
  }
};

// Writes, deletes and node deletions over a few ids and keys, so that they
// collide. A key's vectors share one length, as the live writes keep them.
void random_pending_ops(PendingVectors& p, PendingModel& m, std::mt19937& rng, int count) {
  for (int i = 0; i < count; ++i) {
    const uint64_t node = 1 + rng() % 5;
    const auto key = static_cast<uint32_t>(1 + rng() % 3);
    switch (rng() % 4) {
      case 0:
      case 1: {
        Floats v(key + 1, static_cast<float>(rng() % 7));
        p.write(node, key, std::make_shared<const Floats>(v));
        m.write(node, key, v);
        break;
      }
      case 2:
        p.write(node, key, nullptr);
        m.write(node, key, std::nullopt);
        break;
      case 3:
        p.drop_node(node);
        m.drop(node);
        break;
    }
  }
}

void expect_same_pending(const PendingVectors& p, const PendingModel& m) {
  EXPECT_EQ(p.writes().size(), m.writes.size());
  EXPECT_EQ(std::set<uint64_t>(p.dropped_nodes().begin(), p.dropped_nodes().end()), m.dropped);
  EXPECT_EQ(p.empty(), m.writes.empty() && m.dropped.empty());
  for (uint64_t node = 1; node <= 6; ++node) {
    for (uint32_t key = 1; key <= 4; ++key) {
      std::optional<std::optional<Floats>> want;  // nothing said, or the vector (absent: deleted)
      if (auto it = m.writes.find({node, key}); it != m.writes.end()) {
        want = it->second;
      } else if (m.dropped.contains(node)) {
        want = std::optional<Floats>{};
      }
      const std::optional<SharedVector> got = p.lookup(node, key);
      ASSERT_EQ(got.has_value(), want.has_value()) << node << "/" << key;
      if (!got) continue;
      ASSERT_EQ(*got != nullptr, want->has_value()) << node << "/" << key;
      if (*got) {
        EXPECT_EQ(**got, **want) << node << "/" << key;
      }
    }
  }
  for (uint32_t key = 1; key <= 4; ++key) {
    std::optional<size_t> want;
    for (const auto& [at, v] : m.writes) {
      if (at.second == key && v) want = v->size();
    }
    EXPECT_EQ(p.length_of(key), want) << key;
  }
}

TEST(PendingVectors, ReadLikeAPlainModelAndFoldLikeOneTransactionAfterAnother) {
  for (uint32_t seed = 0; seed < 500; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    PendingVectors earlier;
    PendingModel model;
    random_pending_ops(earlier, model, rng, static_cast<int>(rng() % 20));
    expect_same_pending(earlier, model);
    // A later transaction's writes folded in read as if made one by one
    // after the earlier ones (the log replay folds each committed
    // transaction so).
    PendingVectors later;
    random_pending_ops(later, model, rng, static_cast<int>(rng() % 20));
    earlier.absorb(std::move(later));
    expect_same_pending(earlier, model);
    EXPECT_TRUE(later.empty());
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace morvid
