// The blocking checkpoint: the header it writes, where it places the new
// snapshot, the graph it collects, its refusals, and the way out of a full log.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <tuple>
#include <thread>

#include "core/db/log_gate.h"
#include "core/header.h"
#include "core/maintenance/auto_checkpoint.h"
#include "core/maintenance/background_checkpoint.h"
#include "core/maintenance/checkpoint.h"
#include "core/single_file/collect_db_stats.h"
#include "core/single_file/db_internal.h"
#include "core/snapshot/reader.h"
#include "core/snapshot/writer.h"
#include "core/vectors/store_sections.h"
#include "interrupting_hooks.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "single_file_test_support.h"

namespace morvid {
namespace {

class CheckpointTest : public SingleFileTest {
 protected:
  DbHeader file_header(const char* name = "db.morvid") {
    const Bytes file = file_bytes(path(name));
    auto h = parse_header(ByteSpan(file).first(4096));
    EXPECT_TRUE(h) << h.error().message();
    return h ? *h : DbHeader{};
  }

  static void commit(SingleFileDB& db, const std::function<void()>& body) {
    ASSERT_TRUE(db.begin_tx(false, false));
    body();
    auto st = db.commit_tx();
    ASSERT_TRUE(st) << st.error().message();
  }

  // The snapshot the header names, as many bytes as `expected` holds, and
  // `expected` itself, with their creation time and checksum zeroed (the only
  // bytes that differ between two writes of one graph).
  std::pair<Bytes, Bytes> stored_and_expected(const DbHeader& h, Bytes expected) {
    const Bytes file = file_bytes(path("db.morvid"));
    const uint64_t start = 4096 * h.snapshot_start_page;
    if (file.size() < start + expected.size()) return {Bytes{}, std::move(expected)};
    Bytes stored(file.begin() + start, file.begin() + start + expected.size());
    for (Bytes* b : {&expected, &stored}) {
      std::fill(b->begin() + 24, b->begin() + 32, 0);  // created_at_ns
      std::fill(b->end() - 4, b->end(), 0);            // checksum trailer
    }
    return {std::move(stored), std::move(expected)};
  }

  static void checkpoint(SingleFileDB& db) {
    auto st = db.checkpoint();
    ASSERT_TRUE(st) << st.error().message();
  }

  // After a failed checkpoint and a stop (nodes 1-100 and 101-3100 with
  // 4096-byte texts, 3101 committed after the failure): every commit is
  // found again, and a checkpoint and a reopen keep them.
  void expect_every_commit_after_a_stop(const SingleFileOpenOptions& o, const std::string& name) {
    auto db = open_db(o, name.c_str());
    ASSERT_TRUE(db);
    for (const uint64_t id : {1ull, 100ull, 101ull, 3100ull, 3101ull}) EXPECT_TRUE(db->tx_node_exists(id)) << id;
    EXPECT_EQ(db->tx_get_node_prop(3100, 1)->as_string().size(), 4096u);
    checkpoint(*db);
    close_db(std::move(db));
    db = open_db(o, name.c_str());
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->tx_node_exists(3101));
    EXPECT_EQ(db->tx_get_node_prop(3100, 1)->as_string().size(), 4096u);
    close_db(std::move(db));
  }
};

TEST_F(CheckpointTest, HeaderNamesTheNewSnapshotAndAnEmptyLog) {
  auto db = open_db();  // 16 log pages of 4096 bytes
  commit(*db, [&] {
    ASSERT_TRUE(db->tx_create_node("a"));
    ASSERT_TRUE(db->tx_create_node("b"));
    ASSERT_TRUE(db->tx_add_edge(1, 1, 2));
  });
  const DbHeader before = file_header();
  ASSERT_GT(before.head, 0u);
  checkpoint(*db);
  const DbHeader h = file_header();
  EXPECT_EQ(h.change_counter, before.change_counter + 1);
  EXPECT_EQ(h.snapshot_start_page, 17u);
  EXPECT_GE(h.snapshot_page_count, 1u);
  EXPECT_EQ(h.total_pages, 17 + h.snapshot_page_count);
  EXPECT_EQ(h.snapshot_generation, 1u);
  EXPECT_EQ(h.head, 0u);
  EXPECT_EQ(h.tail, 0u);
  EXPECT_EQ(h.primary_head, 0u);
  EXPECT_EQ(h.secondary_head, 49152u);  // three quarters of the region
  EXPECT_EQ(h.secondary_active, 0);
  EXPECT_EQ(h.background_checkpoint, 0);
  EXPECT_EQ(h.max_node_id, 2u);
  EXPECT_EQ(h.next_txid, db_state(*db).txs.next_tx_id.load());
  EXPECT_EQ(h.last_commit_time, before.last_commit_time);
  EXPECT_EQ(db_state(*db).file.header, h);
  EXPECT_FALSE(should_checkpoint(db_state(*db).file, 0.000001));

  const DbStats stats = collect_db_stats(db_state(*db));
  EXPECT_EQ(stats.snapshot_gen, 1u);
  EXPECT_EQ(stats.snapshot_nodes, 2u);
  EXPECT_EQ(stats.snapshot_edges, 1u);
  EXPECT_EQ(stats.delta_nodes_created, 0u);
  EXPECT_EQ(stats.wal_bytes, 0u);
  close_db(std::move(db));

  EXPECT_TRUE(logged_records().empty());  // a reopen replays nothing
  db = open_db();
  EXPECT_TRUE(db->tx_edge_exists(1, 1, 2));
  EXPECT_EQ(db_state(*db).graph.delta().created_count(), 0u);
  close_db(std::move(db));
}

// The live snapshot is never written over: the next one goes past it, the one
// after that back right after the log, and each keeps the graph.
TEST_F(CheckpointTest, NewSnapshotsAlternateAroundTheLiveOne) {
  auto db = open_db();
  commit(*db, [&] { ASSERT_TRUE(db->tx_create_node("a")); });
  checkpoint(*db);
  const DbHeader first = file_header();
  const Bytes file = file_bytes(path("db.morvid"));
  const Bytes first_pages(file.begin() + 4096 * first.snapshot_start_page,
                          file.begin() + 4096 * (first.snapshot_start_page + first.snapshot_page_count));

  checkpoint(*db);
  const DbHeader second = file_header();
  EXPECT_EQ(second.snapshot_start_page, first.snapshot_start_page + first.snapshot_page_count);
  EXPECT_EQ(second.snapshot_generation, 2u);
  const Bytes after = file_bytes(path("db.morvid"));
  EXPECT_TRUE(std::equal(first_pages.begin(), first_pages.end(), after.begin() + 4096 * first.snapshot_start_page));

  checkpoint(*db);
  const DbHeader third = file_header();
  EXPECT_EQ(third.snapshot_start_page, 17u);
  EXPECT_EQ(third.snapshot_generation, 3u);
  EXPECT_EQ(third.total_pages, 17 + third.snapshot_page_count);  // the file keeps its length
  EXPECT_EQ(file_bytes(path("db.morvid")).size(), after.size());
  EXPECT_TRUE(db->tx_node_exists(1));
  close_db(std::move(db));
  db = open_db();
  EXPECT_TRUE(db->tx_node_exists(1));
  close_db(std::move(db));
}

TEST_F(CheckpointTest, PlacementAvoidsTheLiveSnapshotAndTheReservedPages) {
  const uint64_t lock = kLockByteStart / 4096;  // the reserved page
  struct Case {
    uint64_t log_pages, live_start, live_pages, pages, expected;
  };
  const Case cases[] = {
      {16, 0, 0, 5, 17},                      // no snapshot: right after the log
      {16, 17, 5, 5, 22},                     // would overlap: past the live one
      {16, 22, 5, 5, 17},                     // fits below the live one
      {16, 22, 5, 6, 27},                     // one page too many to fit below
      {16, 17, 5, lock, lock + 1},            // would cross the reserved page
      {16, 17, lock - 18, 5, lock + 1},       // past the live one, then past the reserved page
      {16, lock + 1, 10, lock - 20, 17},      // below, ending before the reserved page
      {16, lock + 1, 10, lock, lock + 11},    // below would cross it, and the live one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.live_start << "+" << c.live_pages << " new " << c.pages);
    DbHeader h = new_header(4096, c.log_pages * 4096);
    h.snapshot_start_page = c.live_start;
    h.snapshot_page_count = c.live_pages;
    auto start = plan_snapshot_start(h, c.pages);
    ASSERT_TRUE(start) << start.error().message();
    EXPECT_EQ(*start, c.expected);
    EXPECT_FALSE(lock_page_range(4096).overlaps(*start, c.pages));
  }
  DbHeader h = new_header(4096, 16 * 4096);
  EXPECT_EQ(plan_snapshot_start(h, uint64_t{UINT32_MAX}).error().message(),
            "Internal error: Snapshot of 4294967295 pages from page 262145 exceeds 32-bit page numbers");
}

// The merged graph: deletions, removed labels and properties, an edge re-added
// over the snapshot's copy, a node id created again, and edges whose endpoint
// is missing or gone, which are left out instead of failing the checkpoint.
TEST_F(CheckpointTest, CollectsTheMergedGraph) {
  auto db = open_db();
  commit(*db, [&] {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(db->tx_create_node("n" + std::to_string(i + 1)));
    ASSERT_TRUE(db->tx_add_node_label(1, 1));
    ASSERT_TRUE(db->tx_add_node_label(1, 2));
    ASSERT_TRUE(db->tx_set_node_prop(1, 1, PropertyValue::integer(1)));
    ASSERT_TRUE(db->tx_set_node_prop(1, 2, PropertyValue::integer(2)));
    ASSERT_TRUE(db->tx_add_edge(1, 1, 2));
    ASSERT_TRUE(db->tx_set_edge_prop(1, 1, 2, 1, PropertyValue::string("old")));
    ASSERT_TRUE(db->tx_add_edge(3, 1, 4));
    ASSERT_TRUE(db->tx_add_edge(4, 1, 1));
    ASSERT_TRUE(db->tx_add_node_label(4, 1));
    ASSERT_TRUE(db->tx_set_node_prop(4, 1, PropertyValue::integer(4)));
  });
  checkpoint(*db);
  commit(*db, [&] {
    ASSERT_TRUE(db->tx_remove_node_label(1, 1));
    ASSERT_TRUE(db->tx_delete_node_prop(1, 1));
    ASSERT_TRUE(db->tx_set_node_prop(1, 3, PropertyValue::string("new")));
    ASSERT_TRUE(db->tx_delete_edge(1, 1, 2));
    ASSERT_TRUE(db->tx_add_edge(1, 1, 2));  // re-added over the snapshot's edge
    ASSERT_TRUE(db->tx_set_edge_prop(1, 1, 2, 2, PropertyValue::integer(9)));
    ASSERT_TRUE(db->tx_delete_node(3));
    ASSERT_TRUE(db->tx_delete_node(4));
    ASSERT_TRUE(db->tx_create_node_with_id(4, "again"));  // fresh: nothing of the old node 4
    ASSERT_TRUE(db->tx_add_edge(2, 1, 4));
    ASSERT_TRUE(db->tx_add_edge(2, 2, 99));  // an endpoint that never existed
    ASSERT_TRUE(db->tx_add_edge(99, 2, 2));
  });
  commit(*db, [&] {
    ASSERT_TRUE(db->tx_create_node("doomed"));  // id 5
    ASSERT_TRUE(db->tx_add_edge(1, 3, 5));
  });
  commit(*db, [&] { ASSERT_TRUE(db->tx_delete_node(5)); });
  checkpoint(*db);

  const auto check = [](SingleFileDB& d) {
    EXPECT_EQ(d.tx_get_node_labels(1), std::vector<uint32_t>{2});
    EXPECT_FALSE(d.tx_get_node_prop(1, 1));
    EXPECT_EQ(d.tx_get_node_prop(1, 2), PropertyValue::integer(2));
    EXPECT_EQ(d.tx_get_node_prop(1, 3), PropertyValue::string("new"));
    EXPECT_TRUE(d.tx_edge_exists(1, 1, 2));
    EXPECT_EQ(d.tx_get_edge_prop(1, 1, 2, 2), PropertyValue::integer(9));
    EXPECT_FALSE(d.tx_node_exists(3));
    EXPECT_TRUE(d.tx_node_exists(4));
    EXPECT_TRUE(d.tx_get_node_labels(4).empty());
    EXPECT_FALSE(d.tx_get_node_prop(4, 1));
    EXPECT_FALSE(d.tx_edge_exists(4, 1, 1));
    EXPECT_FALSE(d.tx_edge_exists(3, 1, 4));
    EXPECT_TRUE(d.tx_edge_exists(2, 1, 4));
    EXPECT_FALSE(d.tx_edge_exists(2, 2, 99));
    EXPECT_FALSE(d.tx_node_exists(5));
    EXPECT_FALSE(d.tx_edge_exists(1, 3, 5));
  };
  check(*db);
  const SnapshotReader& r = *db_state(*db).graph.snapshot;
  EXPECT_EQ(r.node_count(), 3u);  // 1, 2 and the new 4
  EXPECT_EQ(r.edge_count(), 2u);  // 1 -1-> 2 once, 2 -1-> 4
  EXPECT_EQ(r.node_key(*r.phys_of_node(4)), "again");
  close_db(std::move(db));
  db = open_db();
  check(*db);
  close_db(std::move(db));
}

// The bytes of the snapshot are exactly what the writer makes of the graph
// (but for its creation time and the checksum over it).
TEST_F(CheckpointTest, SnapshotBytesOfASmallGraph) {
  SingleFileOpenOptions o = small_options();
  o.checkpoint_compression.enabled = false;
  auto db = open_db(o);
  ASSERT_EQ(*db->label_get_or_create("Person"), 1u);
  ASSERT_EQ(*db->etype_get_or_create("KNOWS"), 1u);
  ASSERT_EQ(*db->propkey_get_or_create("age"), 1u);
  commit(*db, [&] {
    ASSERT_TRUE(db->tx_create_node("alice"));
    ASSERT_TRUE(db->tx_create_node("bob"));
    ASSERT_TRUE(db->tx_add_node_label(1, 1));
    ASSERT_TRUE(db->tx_set_node_prop(2, 1, PropertyValue::integer(30)));
    ASSERT_TRUE(db->tx_add_edge(1, 1, 2));
    ASSERT_TRUE(db->tx_set_edge_prop(1, 1, 2, 1, PropertyValue::floating(0.5)));
  });
  checkpoint(*db);
  const DbHeader h = file_header();
  close_db(std::move(db));

  SnapshotInput in;
  in.nodes.push_back(SnapshotNodeInput{{1}, "alice", {}, 1});
  in.nodes.push_back(SnapshotNodeInput{{}, "bob", {{1, PropertyValue::integer(30)}}, 2});
  in.edges.push_back(SnapshotEdgeInput{{{1, PropertyValue::floating(0.5)}}, 1, 2, 1});
  in.label_names = {{1, "Person"}};
  in.etype_names = {{1, "KNOWS"}};
  in.propkey_names = {{1, "age"}};
  in.generation = 1;
  const auto [stored, expected] = stored_and_expected(h, *write_snapshot(std::move(in)));
  ASSERT_EQ(h.snapshot_page_count, (expected.size() + 4095) / 4096);
  EXPECT_EQ(stored, expected);
  const Bytes file = file_bytes(path("db.morvid"));
  // The rest of the last page is zero.
  EXPECT_TRUE(std::all_of(file.begin() + 4096 * h.snapshot_start_page + expected.size(),
                          file.begin() + 4096 * (h.snapshot_start_page + h.snapshot_page_count),
                          [](uint8_t b) { return b == 0; }));
}

// Nodes whose 4096-byte texts make a snapshot of several MiB that
// compression does not shrink (each text is a different pseudo-random one).
void commit_large_texts(SingleFileDB& db, uint64_t nodes, uint32_t seed) {
  std::mt19937 rng(seed);
  ASSERT_TRUE(db.begin_tx(false, false));
  for (uint64_t i = 0; i < nodes; ++i) {
    std::string text(4096, ' ');
    for (char& c : text) c = static_cast<char>('a' + rng() % 26);
    const auto id = db.tx_create_node("big" + std::to_string(seed) + "-" + std::to_string(i));
    ASSERT_TRUE(id);
    ASSERT_TRUE(db.tx_set_node_prop(*id, 1, PropertyValue::string(std::move(text))));
  }
  ASSERT_TRUE(db.commit_tx());
}

SingleFileOpenOptions large_log_options(SingleFileOpenOptions o) {
  o.wal_size = 64 << 20;
  o.auto_checkpoint = false;
  return o;
}

// The place of a new snapshot is chosen before its size is known, as for one
// of the live one's size; one that outgrows the space ahead of the live one
// moves past it with the pages it has written so far, and ends up where a
// snapshot of its size belongs.
TEST_F(CheckpointTest, ASnapshotThatOutgrowsItsPlaceMovesPastTheLiveOne) {
  SingleFileOpenOptions o = large_log_options(small_options());
  o.checkpoint_compression.enabled = false;  // sizes as counted below
  auto db = open_db(o);
  commit_large_texts(*db, 1100, 1);  // 4.3 MiB: more than one batch of pages
  checkpoint(*db);
  checkpoint(*db);  // past the first: as much space free ahead of it
  const DbHeader live = file_header();
  ASSERT_EQ(live.snapshot_start_page, live.log_start_page + live.log_page_count + live.snapshot_page_count);
  commit_large_texts(*db, 1100, 2);
  checkpoint(*db);  // starts ahead of the live one, its first batch fits there, the second does not
  const DbHeader grown = file_header();
  EXPECT_GT(grown.snapshot_page_count, 2 * live.snapshot_page_count - 10);
  EXPECT_EQ(grown.snapshot_start_page, live.snapshot_start_page + live.snapshot_page_count);
  EXPECT_EQ(plan_snapshot_start(live, grown.snapshot_page_count).value(), grown.snapshot_start_page);
  close_db(std::move(db));
  db = open_db(o);
  ASSERT_TRUE(db);
  for (const uint64_t id : {1ull, 1100ull, 1101ull, 2200ull}) {
    ASSERT_TRUE(db->tx_node_exists(id)) << id;
    EXPECT_EQ(db->tx_get_node_prop(id, 1)->as_string().size(), 4096u) << id;
  }
  // The next one fits ahead of the live one again.
  checkpoint(*db);
  const DbHeader next = file_header();
  EXPECT_EQ(next.snapshot_start_page, live.log_start_page + live.log_page_count);
  EXPECT_EQ(plan_snapshot_start(grown, next.snapshot_page_count).value(), next.snapshot_start_page);
  close_db(std::move(db));
}

// A checkpoint whose snapshot pages fail to reach the file, early, midway or
// at the last page (the head), or any of whose flushes of them fails (the
// log's and each batch's, made beside the build, and the last), fails and
// names nothing: the live snapshot and every acknowledged commit are found
// again after a stop, and the next checkpoint succeeds.
TEST_F(CheckpointTest, AFailedSnapshotWriteAtAnyPointLeavesTheLiveSnapshot) {
  struct Case {
    std::string name;
    FileOp op;
    int64_t offset_from_start;  // of the write that fails, in the snapshot; -1: any
    uint64_t skip = 0;          // calls of `op` that succeed first
  };
  // Whether the checkpoint failed at the fault and the database went on:
  // false where it made fewer calls, or where the fault hit a flush past
  // the snapshot's (the header's, after which the handle takes no more
  // commits: tests of the header own that).
  const auto run = [&](const Case& c, const std::string& name) {
    SCOPED_TRACE(c.name);
    FaultEnv env;
    SingleFileOpenOptions o = large_log_options(small_options());
    o.env = &env;
    bool met = false;
    {
      auto db = open_db(o, name.c_str());
      EXPECT_TRUE(db);
      if (!db) return false;
      commit_large_texts(*db, 100, 2);
      checkpoint(*db);
      commit_large_texts(*db, 3000, 3);
      const Bytes file = file_bytes(path(name.c_str()));
      const DbHeader h = *parse_header(ByteSpan(file).first(4096));
      const uint64_t start = h.snapshot_start_page + h.snapshot_page_count;  // past the live one
      EXPECT_EQ(plan_snapshot_start(h, h.snapshot_page_count).value(), start);
      FaultPlan plan{c.op, c.skip};
      if (c.offset_from_start >= 0) plan.offset = 4096 * start + static_cast<uint64_t>(c.offset_from_start);
      env.arm(plan);
      met = !db->checkpoint();
      EXPECT_EQ(env.failures(), met ? 1u : 0u);
      env.heal();
      if (!met || !db->begin_tx(false, false)) return false;
      EXPECT_TRUE(db->tx_create_node("after"));
      EXPECT_TRUE(db->commit_tx());
      // Released without close: a stop.
    }
    o.env = nullptr;
    expect_every_commit_after_a_stop(o, name);
    return true;
  };
  const std::vector<Case> writes = {
      {"first batch of pages", FileOp::Write, 4096},
      {"a later batch", FileOp::Write, 4096 + (4 << 20)},
      {"the first page, written last", FileOp::Write, 0},
  };
  for (const Case& c : writes) {
    EXPECT_TRUE(run(c, "fail-" + std::to_string(&c - writes.data()) + ".morvid")) << c.name;
  }
  // Each flush in turn, from the first, up to the header's.
  uint64_t flushes = 0;
  while (flushes < 100 && run({"flush " + std::to_string(flushes), FileOp::Sync, -1, flushes},
                              "fail-flush-" + std::to_string(flushes) + ".morvid")) {
    ++flushes;
  }
  // The log's, one per batch of the snapshot's pages (of which there are
  // several), and the last.
  EXPECT_GE(flushes, 4u);
}

// Writes that reach the file with one byte turned over, as a failing disk or
// controller may leave them: the write itself reports success.
class FlippingEnv final : public Env {
 public:
  // The write covering file byte `at` is corrupted there (once).
  void arm(uint64_t at) {
    std::lock_guard lock(mutex_);
    at_ = at;
  }
  bool fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }

  Status write_at(int fd, const std::string& path, uint64_t offset, const void* buf, size_t len) override {
    std::optional<uint64_t> flip;
    {
      std::lock_guard lock(mutex_);
      if (at_ && *at_ >= offset && *at_ < offset + len) {
        flip = *at_ - offset;
        at_.reset();
        fired_ = true;
      }
    }
    if (!flip) return Env::write_at(fd, path, offset, buf, len);
    // Aligned as the caller's buffer may have to be (an uncached write).
    const size_t size = (len + 4095) / 4096 * 4096;
    std::unique_ptr<uint8_t, decltype(&std::free)> copy(static_cast<uint8_t*>(std::aligned_alloc(4096, size)),
                                                       &std::free);
    std::memcpy(copy.get(), buf, len);
    copy.get()[*flip] ^= 0x5A;
    return Env::write_at(fd, path, offset, copy.get(), len);
  }
  Status write_parts_at(int fd, const std::string& path, uint64_t offset,
                        std::span<const std::span<const uint8_t>> parts) override {
    for (const std::span<const uint8_t> part : parts) {
      MORVID_TRY(write_at(fd, path, offset, part.data(), part.size()));
      offset += part.size();
    }
    return {};
  }

 private:
  mutable std::mutex mutex_;
  std::optional<uint64_t> at_;
  bool fired_ = false;
};

// A snapshot whose bytes read back other than they were written, early,
// midway, at its end or in its first page (written last), is never put in
// use: the checkpoint fails with nothing changed, the live snapshot and every
// acknowledged commit are found again after a stop, and the next checkpoint
// succeeds.
TEST_F(CheckpointTest, ASnapshotThatReadsBackWrongIsNeverPutInUse) {
  struct Case {
    const char* name;
    bool compressed;
    int64_t offset;  // in the new snapshot; negative: from its end
  };
  const std::vector<Case> cases = {
      {"first batch of pages", false, 4096 + 100},
      {"a later batch", false, 4096 + (4 << 20) + 100},
      {"the last bytes before the trailer", false, -5},
      {"the first page, written last", false, 4000},
      {"a compressed section", true, 4096 + (4 << 20) + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("flip-") + std::to_string(&c - cases.data()) + ".morvid";
    FlippingEnv env;
    SingleFileOpenOptions o = large_log_options(small_options());
    o.checkpoint_compression.enabled = c.compressed;
    const auto fill = [](SingleFileDB& db) {
      commit_large_texts(db, 100, 2);
      checkpoint(db);
      commit_large_texts(db, 3000, 3);
    };
    uint64_t offset = static_cast<uint64_t>(c.offset);
    if (c.offset < 0) {
      // From the end of the snapshot a twin of the database writes.
      const std::string twin = "twin-" + name;
      auto db = open_db(o, twin.c_str());
      ASSERT_TRUE(db);
      fill(*db);
      checkpoint(*db);
      close_db(std::move(db));
      const DbHeader h = file_header(twin.c_str());
      const Bytes file = file_bytes(path(twin.c_str()));
      auto reader = parse_snapshot_bytes(ByteSpan(file), nullptr, 4096 * h.snapshot_start_page);
      ASSERT_TRUE(reader);
      offset = (*reader)->length() - static_cast<uint64_t>(-c.offset);
    }
    o.env = &env;
    {
      auto db = open_db(o, name.c_str());
      ASSERT_TRUE(db);
      fill(*db);
      const DbHeader before = file_header(name.c_str());
      const uint64_t start = before.snapshot_start_page + before.snapshot_page_count;  // past the live one
      ASSERT_EQ(plan_snapshot_start(before, before.snapshot_page_count).value(), start);
      env.arm(4096 * start + offset);
      const Status st = db->checkpoint();
      ASSERT_TRUE(env.fired());
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().kind(), DbError::Kind::CrcMismatch) << st.error().message();
      const DbHeader after = file_header(name.c_str());
      EXPECT_EQ(after.snapshot_start_page, before.snapshot_start_page);
      EXPECT_EQ(after.snapshot_generation, before.snapshot_generation);
      commit(*db, [&] { ASSERT_TRUE(db->tx_create_node("after")); });
      // Released without close: a stop.
    }
    o.env = nullptr;
    expect_every_commit_after_a_stop(o, name);
  }
}

// The checkpoint streams the snapshot and the delta into the writer; a model
// of the same graph handed to the writer whole must give the same bytes.
// Random writes over several checkpoints leave deletions, re-creations, label
// and property changes and re-added edges in the delta over a snapshot. A
// second graph has no edge properties: the delta's edges of created nodes
// then go to the writer as the delta's own columns.
TEST_F(CheckpointTest, StreamedSnapshotEqualsTheSnapshotOfTheGraphInMemory) {
  for (const bool edge_props : {true, false}) {
    SCOPED_TRACE(edge_props ? "with edge properties" : "without edge properties");
    SingleFileOpenOptions o = small_options();
    o.wal_size = 4 << 20;
    o.checkpoint_compression.enabled = false;
    std::filesystem::remove(path("db.morvid"));  // the first graph's file
    auto db = open_db(o);
    for (const char* name : {"A", "B", "C"}) ASSERT_TRUE(db->label_get_or_create(name));
    for (const char* name : {"R", "S"}) ASSERT_TRUE(db->etype_get_or_create(name));
    for (const char* name : {"p", "q", "r"}) ASSERT_TRUE(db->propkey_get_or_create(name));

    using Props = std::map<uint32_t, PropertyValue>;
    struct Node {
      std::set<uint32_t> labels;
      std::optional<std::string> key;
      Props props;
    };
    std::map<uint64_t, Node> nodes;
    std::map<std::tuple<uint64_t, uint32_t, uint64_t>, Props> edges;
    std::mt19937_64 rng(26);
    const auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    const auto any_node = [&] { return std::next(nodes.begin(), static_cast<long>(pick(nodes.size())))->first; };
    const auto value = [&]() -> PropertyValue {
      switch (pick(5)) {
        case 0: return PropertyValue::integer(static_cast<int64_t>(pick(100)));
        case 1: return PropertyValue::floating(static_cast<double>(pick(1000)) / 8);
        case 2: return PropertyValue::vector({1, static_cast<float>(pick(9))});
        case 3: return PropertyValue::string("edge only " + std::to_string(pick(30)));
        default: return PropertyValue::string("v" + std::to_string(pick(30)));
      }
    };
    uint64_t next_key = 0;
    std::vector<uint64_t> deleted;

    for (int round = 0; round < 4; ++round) {
      commit(*db, [&] {
        for (int op = 0; op < 400; ++op) {
          // Creations outnumber deletions and edges are added most, so the
          // graph grows over the rounds.
          static constexpr uint64_t kKinds[] = {0, 0, 0, 1, 2, 3, 3, 4, 4, 5, 6, 7, 8, 9};
          const uint64_t kind = nodes.size() < 8 ? 0 : kKinds[pick(std::size(kKinds))];
          if (kind == 0) {
            std::optional<std::string> key;
            if (pick(2) == 0) key = "k" + std::to_string(next_key++);
            uint64_t id = 0;
            if (!deleted.empty() && pick(3) == 0) {
              id = deleted.back();
              deleted.pop_back();
              ASSERT_TRUE(db->tx_create_node_with_id(id, key));
            } else {
              id = *db->tx_create_node(key);
            }
            nodes[id] = Node{{}, key, {}};
          } else if (kind == 1) {
            const uint64_t id = any_node();
            ASSERT_TRUE(db->tx_delete_node(id));
            nodes.erase(id);
            std::erase_if(edges, [&](const auto& e) { return std::get<0>(e.first) == id || std::get<2>(e.first) == id; });
            deleted.push_back(id);
          } else if (kind == 2 && !edges.empty()) {
            const auto it = std::next(edges.begin(), static_cast<long>(pick(edges.size())));
            const auto [src, etype, dst] = it->first;
            ASSERT_TRUE(db->tx_delete_edge(src, etype, dst));
            edges.erase(it);
          } else if (kind <= 4) {
            const auto e = std::make_tuple(any_node(), static_cast<uint32_t>(1 + pick(2)), any_node());
            if (edges.contains(e)) {  // deleted and added again: a fresh edge without properties
              ASSERT_TRUE(db->tx_delete_edge(std::get<0>(e), std::get<1>(e), std::get<2>(e)));
            }
            ASSERT_TRUE(db->tx_add_edge(std::get<0>(e), std::get<1>(e), std::get<2>(e)));
            edges[e] = {};
          } else if (kind == 5 && edge_props && !edges.empty()) {
            auto it = std::next(edges.begin(), static_cast<long>(pick(edges.size())));
            const auto key = static_cast<uint32_t>(1 + pick(3));
            const auto& [src, etype, dst] = it->first;
            if (pick(4) == 0) {
              ASSERT_TRUE(db->tx_delete_edge_prop(src, etype, dst, key));
              it->second.erase(key);
            } else {
              const PropertyValue v = value();
              ASSERT_TRUE(db->tx_set_edge_prop(src, etype, dst, key, v));
              it->second[key] = v;
            }
          } else if (kind <= 7) {
            const uint64_t id = any_node();
            const auto key = static_cast<uint32_t>(1 + pick(3));
            if (pick(4) == 0) {
              ASSERT_TRUE(db->tx_delete_node_prop(id, key));
              nodes[id].props.erase(key);
            } else {
              PropertyValue v = value();
              // Vector values of nodes would make vector stores, which the model leaves out.
              if (v.tag() == PropTag::Vector || (v.tag() == PropTag::String && v.as_string().starts_with("edge"))) {
                v = PropertyValue::boolean(pick(2) == 0);
              }
              ASSERT_TRUE(db->tx_set_node_prop(id, key, v));
              nodes[id].props[key] = v;
            }
          } else {
            const uint64_t id = any_node();
            const auto label = static_cast<uint32_t>(1 + pick(3));
            if (pick(2) == 0) {
              ASSERT_TRUE(db->tx_remove_node_label(id, label));
              nodes[id].labels.erase(label);
            } else {
              ASSERT_TRUE(db->tx_add_node_label(id, label));
              nodes[id].labels.insert(label);
            }
          }
        }
      });
      checkpoint(*db);
      const DbHeader h = file_header();

      SnapshotInput in;
      for (const auto& [id, node] : nodes) {
        SnapshotNodeInput n{{node.labels.begin(), node.labels.end()}, node.key, {}, id};
        for (const auto& [key, v] : node.props) n.props.emplace_back(key, v);
        in.nodes.push_back(std::move(n));
      }
      for (const auto& [e, props] : edges) {
        SnapshotEdgeInput edge{{}, std::get<0>(e), std::get<2>(e), std::get<1>(e)};
        for (const auto& [key, v] : props) edge.props.emplace_back(key, v);
        in.edges.push_back(std::move(edge));
      }
      in.label_names = {{1, "A"}, {2, "B"}, {3, "C"}};
      in.etype_names = {{1, "R"}, {2, "S"}};
      in.propkey_names = {{1, "p"}, {2, "q"}, {3, "r"}};
      in.generation = h.snapshot_generation;
      const auto [stored, expected] = stored_and_expected(h, *write_snapshot(std::move(in)));
      ASSERT_EQ(stored, expected) << "round " << round;
    }
  }
}

// Vector stores travel in sections 27 and 28: after the checkpoint they are
// read lazily from the new snapshot. A vector-valued property under the same
// key stays a property: the store holds its own, normalised copy.
TEST_F(CheckpointTest, VectorStoresGoIntoTheSnapshotAndAreReadBack) {
  auto db = open_db();
  commit(*db, [&] {
    ASSERT_TRUE(db->tx_create_node("v"));
    ASSERT_TRUE(db->tx_set_node_prop(1, 5, PropertyValue::vector({1, 2, 3})));
    ASSERT_TRUE(db->tx_set_node_prop(1, 6, PropertyValue::integer(6)));
    std::lock_guard lock(db->current_tx()->mutex);
    db->current_tx()->vectors.write(1, 5, std::make_shared<const std::vector<float>>(std::vector<float>{1, 2, 3}));
  });
  ASSERT_EQ(db_state(*db).vectors.vector_stores.count(5), 1u);
  auto stored = db_state(*db).vectors.vector_stores.at(5).vector_of_node(1);  // as the store keeps it (normalised)
  ASSERT_TRUE(stored);
  const std::vector<float> expected(stored->begin(), stored->end());
  checkpoint(*db);
  const auto expect_vector = [&expected](SingleFileDB& d) {
    DbState& s = db_state(d);
    EXPECT_TRUE(s.vectors.vector_stores.empty());
    ASSERT_EQ(s.vectors.lazy_vector_stores.count(5), 1u);
    const SnapshotReader& r = *s.graph.snapshot;
    EXPECT_EQ(r.node_prop(*r.phys_of_node(1), 5), PropertyValue::vector({1, 2, 3}));
    EXPECT_EQ(r.node_prop(*r.phys_of_node(1), 6), PropertyValue::integer(6));
    auto blob = r.section_data(28);
    ASSERT_TRUE(blob);
    ASSERT_TRUE(materialize_vector_store_entry(blob->bytes, s.vectors.vector_stores, s.vectors.lazy_vector_stores, 5));
    auto v = s.vectors.vector_stores.at(5).vector_of_node(1);
    ASSERT_TRUE(v);
    EXPECT_EQ(std::vector<float>(v->begin(), v->end()), expected);
  };
  expect_vector(*db);
  checkpoint(*db);  // the loaded store goes into the next snapshot again
  expect_vector(*db);
  close_db(std::move(db));
  db = open_db();
  expect_vector(*db);
  close_db(std::move(db));
}

TEST_F(CheckpointTest, RefusesWhileAnyTransactionIsOpen) {
  auto db = open_db();
  commit(*db, [&] { ASSERT_TRUE(db->tx_create_node("a")); });
  ASSERT_TRUE(db->begin_tx(true, false));
  EXPECT_EQ(db->checkpoint().error().message(), "Transaction already in progress");
  EXPECT_EQ(db->background_checkpoint().error().message(), "Transaction already in progress");
  ASSERT_TRUE(db->rollback_tx());

  std::atomic<int> step{0};
  std::thread other([&] {
    ASSERT_TRUE(db->begin_tx(false, false));
    ASSERT_TRUE(db->tx_create_node("other"));
    step = 1;
    while (step != 2) std::this_thread::yield();
    ASSERT_TRUE(db->commit_tx());
  });
  while (step != 1) std::this_thread::yield();
  // This thread has none: the refusal says whose transaction is meant.
  constexpr std::string_view kOthers = "Transaction already in progress: another thread's transaction is open";
  EXPECT_EQ(db->checkpoint().error().message(), kOthers);
  EXPECT_EQ(db->background_checkpoint().error().message(), kOthers);
  EXPECT_EQ(db->checkpoint().error().kind(), DbError::Kind::TransactionInProgress);
  EXPECT_EQ(db_state(*db).checkpoints.checkpoint_state, CheckpointState::Idle);
  step = 2;
  other.join();
  EXPECT_EQ(file_header().snapshot_generation, 0u);
  close_db(std::move(db));
  db = open_db();
  EXPECT_TRUE(db->tx_node_exists(2));  // the other thread's records were kept
  close_db(std::move(db));

  SingleFileOpenOptions ro = small_options();
  ro.read_only = true;
  db = open_db(ro);
  EXPECT_EQ(db->checkpoint().error().message(), "Database is read-only");
  EXPECT_EQ(db->background_checkpoint().error().message(), "Database is read-only");
  close_db(std::move(db));
}

// A commit between leaving the open transactions and reaching the shared
// delta is neither carried over nor collected: while one is under way a
// checkpoint neither starts nor switches, so emptying the log cannot drop it.
// A checkpoint the caller asks for waits for it at the log's gate
// (it only finishes, and the caller cannot see it) rather than refuse.
TEST_F(CheckpointTest, ACommitUnderWayHoldsCheckpointsOffAndNothingIsLost) {
  SingleFileOpenOptions o = small_options();
  o.wal_size = 1 << 20;
  o.auto_checkpoint = false;
  // A group commit flushes between its Commit record and its merge: the
  // widest such moment.
  o.sync_mode = SyncMode::Normal;
  o.group_commit_enabled = true;
  auto db = open_db(o);
  commit(*db, [&] { ASSERT_TRUE(db->tx_create_node("first")); });
  DbState& state = db_state(*db);
  const std::vector<std::function<Status()>> asked = {[&] { return db->checkpoint(); },
                                                      [&] { return db->background_checkpoint(); }};
  for (size_t i = 0; i < asked.size(); ++i) {
    SharedPass commit_under_way(state.log_gate);
    ASSERT_TRUE(commit_under_way.enter());
    Status st;
    std::atomic<bool> returned{false};
    std::thread asker([&] {
      st = asked[i]();
      returned = true;
    });
    while (!state.log_gate.exclusive_claimed() && !returned) std::this_thread::yield();
    EXPECT_FALSE(returned);
    EXPECT_EQ(file_header().snapshot_generation, i);  // it cannot start before the commit is done
    commit_under_way.leave();
    asker.join();
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(file_header().snapshot_generation, i + 1);
    EXPECT_FALSE(state.log_gate.exclusive_claimed());
  }

  // Commits racing checkpoints of both kinds: every acknowledged one is there
  // after a reopen.
  constexpr int kCommits = 300;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kCommits; ++i) {
      commit(*db, [&] { ASSERT_TRUE(db->tx_create_node_with_id(100 + i, std::nullopt)); });
    }
    done = true;
  });
  for (int round = 0; !done; ++round) {
    const Status st = round % 2 ? db->checkpoint() : db->background_checkpoint();
    if (!st) {
      EXPECT_EQ(st.error().kind(), DbError::Kind::TransactionInProgress) << st.error().message();
    }
  }
  writer.join();
  EXPECT_EQ(db_state(*db).log_gate.shared_entries(), 0u);
  close_db(std::move(db));
  db = open_db(o);
  for (int i = 0; i < kCommits; ++i) EXPECT_TRUE(db->tx_node_exists(100 + i)) << i;
  EXPECT_TRUE(db->tx_node_exists(1));
  close_db(std::move(db));
}

// Holds a beginning transaction inside its question whether commits' records
// are read, once armed, until released: the moment between choosing its place
// in the transaction order and its first record.
class PausingHooks final : public EngineHooks {
 public:
  bool reads_commit_records() const override {
    std::unique_lock lock(mutex_);
    if (armed_) {
      armed_ = false;
      paused_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !paused_; });
    }
    return false;
  }
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  void wait_paused() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return paused_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    paused_ = false;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable bool armed_ = false;
  mutable bool paused_ = false;
};

// A checkpoint of any kind that empties the log while a transaction is
// beginning: the transaction's records, logged after it, stay readable in the
// new log, and the reopen finds its commit.
TEST_F(CheckpointTest, ATransactionBeginningAsTheLogIsEmptiedKeepsItsRecords) {
  const std::vector<std::pair<const char*, std::function<Status(SingleFileDB&)>>> kinds = {
      {"blocking", [](SingleFileDB& db) { return db.checkpoint(); }},
      {"background", [](SingleFileDB& db) { return db.background_checkpoint(); }},
      {"blocking carrying", [](SingleFileDB& db) {
         return checkpoint_with_compression(db_state(db), std::nullopt, OpenTransactions::Carry);
       }},
      {"background carrying",
       [](SingleFileDB& db) { return background_checkpoint(db_state(db), OpenTransactions::Carry); }},
  };
  for (const auto& [kind, run] : kinds) {
    SCOPED_TRACE(kind);
    const std::string name = std::string(kind) + ".morvid";
    SingleFileOpenOptions o = small_options();
    o.auto_checkpoint = false;
    auto hooks = std::make_shared<PausingHooks>();
    auto opened = SingleFileDB::open(path(name.c_str()), o, hooks);
    ASSERT_TRUE(opened) << opened.error().message();
    std::unique_ptr<SingleFileDB> db = std::move(*opened);
    commit(*db, [&] { ASSERT_TRUE(db->tx_create_node_with_id(1, std::nullopt)); });
    hooks->arm();
    std::thread writer([&] { commit(*db, [&] { ASSERT_TRUE(db->tx_create_node_with_id(2, std::nullopt)); }); });
    hooks->wait_paused();
    const Status st = run(*db);
    hooks->release();
    writer.join();
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(file_header(name.c_str()).snapshot_generation, 1u);
    close_db(std::move(db));
    db = open_db(o, name.c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(db->tx_node_exists(1));
    EXPECT_TRUE(db->tx_node_exists(2));
    close_db(std::move(db));
  }
}

// A new name is logged, then entered in its dictionary. A checkpoint of any
// kind that noted the log's end between the two would write a snapshot
// without the name and empty the log that holds it: it waits for the name as
// for a commit under way, and the reopen finds the name under its id.
TEST_F(CheckpointTest, ANameBeingDefinedIsInTheCheckpointThatEmptiesItsLog) {
  const std::vector<std::pair<const char*, std::function<Status(SingleFileDB&)>>> kinds = {
      {"blocking", [](SingleFileDB& db) { return db.checkpoint(); }},
      {"background", [](SingleFileDB& db) { return db.background_checkpoint(); }},
      {"automatic", [](SingleFileDB& db) { return run_automatic_checkpoint(db_state(db)); }},
  };
  constexpr int kDefiner = 1;
  for (const auto& [kind, run] : kinds) {
    SCOPED_TRACE(kind);
    const std::string name = std::string(kind) + ".morvid";
    SingleFileOpenOptions o = small_options();
    o.auto_checkpoint = false;
    auto db = open_db(o, name.c_str());
    commit(*db, [&] { ASSERT_TRUE(db->tx_create_node("first")); });
    Result<uint32_t> defined = 0u;
    Status st;
    std::atomic<bool> returned{false};
    {
      HeldPoints points;
      points.hold("name.logged", kDefiner);
      std::thread definer([&] {
        HeldPoints::who = kDefiner;
        defined = db->label_get_or_create("late");
      });
      points.wait_passed("name.logged", kDefiner);
      std::thread checkpointer([&] {
        st = run(*db);
        returned = true;
      });
      // Until the checkpoint returned, or waits for the name to be entered.
      const DbState& state = db_state(*db);
      while (!returned && !(state.log_gate.exclusive_claimed() && state.log_gate.shared_entries() != 0)) {
        std::this_thread::yield();
      }
      points.release("name.logged", kDefiner);
      definer.join();
      checkpointer.join();
    }
    ASSERT_TRUE(defined) << defined.error().message();
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(file_header(name.c_str()).snapshot_generation, 1u);
    close_db(std::move(db));
    db = open_db(o, name.c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->label_id_by_name("late"), *defined);
    EXPECT_EQ(*db->label_get_or_create("next"), *defined + 1);
    close_db(std::move(db));
  }
}

// A write transaction begun while a checkpoint the caller asked for holds
// the log's gate waits for the checkpoint, which then neither refuses for it nor
// loses it.
TEST_F(CheckpointTest, ATransactionBegunDuringACheckpointWaitsForIt) {
  SingleFileOpenOptions o = small_options();
  o.auto_checkpoint = false;
  auto db = open_db(o);
  commit(*db, [&] { ASSERT_TRUE(db->tx_create_node("first")); });
  DbState& state = db_state(*db);
  LateThreadHooks hooks(LateThreadHooks::At::Check, [] { return false; });
  SharedPass commit_under_way(state.log_gate);  // keeps the checkpoint waiting at the gate
  ASSERT_TRUE(commit_under_way.enter());
  Status st;
  std::atomic<bool> begun{false};
  std::thread checkpointer([&] { st = db->checkpoint(); });
  while (!state.log_gate.exclusive_claimed()) std::this_thread::yield();
  std::thread writer([&] {
    LateThreadHooks::marked = true;
    ASSERT_TRUE(db->begin_tx(false, false));
    begun = true;
    ASSERT_TRUE(db->tx_create_node("second"));
    ASSERT_TRUE(db->commit_tx());
  });
  while (LateThreadHooks::marked_waits() == 0 && !begun) std::this_thread::yield();
  EXPECT_FALSE(begun);  // it waits for the checkpoint
  commit_under_way.leave();
  checkpointer.join();
  writer.join();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(file_header().snapshot_generation, 1u);
  close_db(std::move(db));
  db = open_db(o);
  EXPECT_TRUE(db->tx_node_exists(1));
  EXPECT_TRUE(db->tx_node_exists(2));
  close_db(std::move(db));
}

// A full log: roll back, checkpoint, write again.
TEST_F(CheckpointTest, RecoversFromAFullLog) {
  SingleFileOpenOptions o = small_options();
  o.wal_size = 4096;
  o.auto_checkpoint = false;
  auto db = open_db(o);
  commit(*db, [&] { ASSERT_TRUE(db->tx_create_node("kept")); });
  ASSERT_TRUE(db->begin_tx(false, false));
  Status st;
  while ((st = db->tx_set_node_prop(1, 1, PropertyValue::string(std::string(500, 'x'))))) {
  }
  EXPECT_EQ(st.error().kind(), DbError::Kind::WalBufferFull);
  (void)db->rollback_tx();  // its Rollback record may not fit either
  EXPECT_FALSE(db->has_transaction());
  checkpoint(*db);
  for (int i = 0; i < 3; ++i) {
    commit(*db, [&] { ASSERT_TRUE(db->tx_set_node_prop(1, 1, PropertyValue::integer(i))); });
  }
  close_db(std::move(db));
  db = open_db(o);
  EXPECT_EQ(db->tx_get_node_prop(1, 1), PropertyValue::integer(2));
  close_db(std::move(db));
}

// A write that finds the log full while another thread's automatic
// checkpoint holds the log's gate waits for that checkpoint, and so does a
// commit that finds the gate held; should the others fill the log again before
// this thread gets on, it makes room again itself: a transaction that alone
// fits is never refused for the records of others.
TEST_F(CheckpointTest, AWriteOrCommitThatFindsTheLogFilledAgainAfterAnotherCheckpointStillGetsRoom) {
  for (const bool at_commit : {false, true}) {
    SCOPED_TRACE(at_commit ? "the Commit record" : "the Begin record");
    const std::string name = at_commit ? "commit.morvid" : "begin.morvid";
    SingleFileOpenOptions o = small_options();
    o.checkpoint_threshold = std::nan("");  // only a full log checkpoints
    o.background_checkpoint = false;
    auto db = open_db(o, name.c_str());
    DbState& state = db_state(*db);
    // Transactions that begin and roll back, until not even a Begin or
    // Commit record fits (a Rollback record that does not fit is left out).
    const auto fill_log = [&] {
      std::thread filler([&] {
        for (;;) {
          {
            std::lock_guard log(state.file.log_mutex);
            if (state.file.wal.room() < frame_size(0)) return;
          }
          ASSERT_TRUE(db->begin_tx(false, false));
          ASSERT_TRUE(db->rollback_tx());
        }
      });
      filler.join();
    };

    // A writes (its Begin record finding no room), or has written and
    // commits once T holds the gate.
    std::atomic<bool> written{false}, go{false};
    Status a_result;
    std::thread a([&] {
      LateThreadHooks::marked = true;
      a_result = [&]() -> Status {
        if (at_commit) {
          MORVID_TRY(db->begin_tx(false, false));
          MORVID_TRY(db->tx_create_node_with_id(7, "a"));
        }
        written = true;
        while (!go) std::this_thread::yield();
        if (!at_commit) {
          MORVID_TRY(db->begin_tx(false, false));
          MORVID_TRY(db->tx_create_node_with_id(7, "a"));
        }
        MORVID_TRY(db->commit_tx());
        return {};
      }();
    });
    while (!written) std::this_thread::yield();
    if (!at_commit) fill_log();

    // T claims the gate, and waits for a commit under way.
    SharedPass commit_under_way(state.log_gate);
    ASSERT_TRUE(commit_under_way.enter());
    Status t_result;
    std::thread t([&] { t_result = run_automatic_checkpoint(state); });
    while (!state.log_gate.exclusive_claimed()) std::this_thread::yield();

    // A waits for T's checkpoint, and the log is full again by the time A
    // gets on.
    LateThreadHooks late(LateThreadHooks::At::Leave, [&] {
      fill_log();
      return false;
    });
    go = true;
    while (LateThreadHooks::marked_waits() == 0) std::this_thread::yield();
    commit_under_way.leave();
    t.join();
    a.join();
    EXPECT_TRUE(t_result) << t_result.error().message();
    EXPECT_TRUE(a_result) << a_result.error().message();
    EXPECT_EQ(file_header(name.c_str()).snapshot_generation, 2u);  // T's checkpoint, then A's
    close_db(std::move(db));
    db = open_db(o, name.c_str());
    EXPECT_TRUE(db->tx_node_exists(7));
    close_db(std::move(db));
  }
}

// The automatic checkpoint at commit, blocking flavour: every commit
// checkpoints with threshold 0; while another thread has a transaction it is
// skipped with the warning and the commit still succeeds.
TEST_F(CheckpointTest, AutomaticCheckpointRunsAtCommitAndCarriesOpenTransactionsOver) {
  SingleFileOpenOptions o = small_options();
  o.checkpoint_threshold = 0.0;
  o.background_checkpoint = false;
  auto db = open_db(o);
  commit(*db, [&] { ASSERT_TRUE(db->tx_create_node("a")); });
  EXPECT_EQ(file_header().snapshot_generation, 1u);

  std::atomic<int> step{0};
  std::thread other([&] {
    ASSERT_TRUE(db->begin_tx(false, false));
    ASSERT_TRUE(db->tx_create_node_with_id(10, "other"));
    step = 1;
    while (step != 2) std::this_thread::yield();
    ASSERT_TRUE(db->commit_tx());
  });
  while (step != 1) std::this_thread::yield();
  testing::internal::CaptureStderr();
  uint64_t b = 0;
  commit(*db, [&] { b = *db->tx_create_node("b"); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(file_header().snapshot_generation, 2u);
  // The open transaction's Begin and CreateNode records start the emptied
  // log (in its cached pages until a commit writes them).
  EXPECT_EQ(db_state(*db).file.wal.head, 24u + 48u);  // Begin; CreateNode of 17 payload bytes, padded
  step = 2;
  other.join();  // its commit checkpoints too
  EXPECT_EQ(file_header().snapshot_generation, 3u);
  close_db(std::move(db));
  db = open_db(o);
  EXPECT_TRUE(db->tx_node_exists(10));
  EXPECT_TRUE(db->tx_node_exists(b));
  close_db(std::move(db));
}

TEST_F(CheckpointTest, CloseWithThresholdCheckpointsFirst) {
  auto db = open_db();
  commit(*db, [&] { ASSERT_TRUE(db->tx_create_node("a")); });
  ASSERT_TRUE(SingleFileDB::close(std::move(db), 0.0));
  EXPECT_EQ(file_header().snapshot_generation, 1u);
  EXPECT_TRUE(logged_records().empty());
  // A refused checkpoint still lets close write the log and the header.
  SingleFileOpenOptions o = small_options();
  o.sync_mode = SyncMode::Off;
  db = open_db(o);
  commit(*db, [&] { ASSERT_TRUE(db->tx_create_node("b")); });
  ASSERT_TRUE(db->begin_tx(true, false));
  EXPECT_EQ(SingleFileDB::close(std::move(db), 0.0).error().message(), "Transaction already in progress");
  db = open_db();
  EXPECT_TRUE(db->tx_node_exists(2));
  close_db(std::move(db));
}

}  // namespace
}  // namespace morvid
