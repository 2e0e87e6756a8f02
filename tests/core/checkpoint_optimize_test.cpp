// Optimize: a checkpoint with the caller's section compression, for that one
// snapshot only.
#include <atomic>
#include <thread>

#include "core/db/log_gate.h"
#include "core/single_file/db_internal.h"
#include "interrupting_hooks.h"
#include "single_file_test_support.h"

namespace morvid {
namespace {

// Fixture with nothing of its own: each test opens the default database through SingleFileTest's
// open_db.
class OptimizeTest : public SingleFileTest {};

// The compression code of the string-bytes section (10), large and repetitive.
uint32_t string_section_compression(SingleFileDB& db) { return db_state(db).graph.snapshot->section_entry(10).compression; }

// Each optimize writes one new snapshot, so the header generation rises by exactly one per case,
// and the reopen after each case shows the file itself holds that snapshot.
TEST_F(OptimizeTest, WritesTheSnapshotWithEachCompression) {
  auto db = open_db();
  ASSERT_TRUE(db->begin_tx(false, false));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(db->tx_create_node("a-rather-long-repeated-key-" + std::to_string(i)));
  ASSERT_TRUE(db->commit_tx());
  struct Case {
    std::optional<CompressionOptions> compression;
    CompressionType expected;
  };
  // The optimize's compression applies only when enabled is true and the type is not None; a
  // nullopt or a disabled option writes the section uncompressed.
  const Case cases[] = {
      {std::nullopt, CompressionType::None},
      {CompressionOptions{false, CompressionType::Zstd, 64, 3}, CompressionType::None},
      {CompressionOptions{true, CompressionType::None, 64, 3}, CompressionType::None},
      {CompressionOptions{true, CompressionType::Zstd, 64, 3}, CompressionType::Zstd},
      {CompressionOptions{true, CompressionType::Gzip, 64, 6}, CompressionType::Gzip},
      {CompressionOptions{true, CompressionType::Deflate, 64, 1}, CompressionType::Deflate},
  };
  // Nothing has been checkpointed yet, so the first optimize takes the generation from 0 to 1.
  uint64_t generation = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.expected));
    ASSERT_TRUE(db->optimize(c.compression));
    EXPECT_EQ(db_state(*db).file.header.snapshot_generation, ++generation);
    EXPECT_EQ(string_section_compression(*db), static_cast<uint32_t>(c.expected));
    const SnapshotReader& r = *db_state(*db).graph.snapshot;
    // Node ids start at 1 and physical slots at 0, so the 50th key created (index 49) belongs to
    // node 50.
    EXPECT_EQ(r.node_key(*r.phys_of_node(50)), "a-rather-long-repeated-key-49");
    close_db(std::move(db));
    db = open_db();
    EXPECT_TRUE(db->tx_node_exists(50));
  }
  // The next checkpoint compresses as the database says again.
  ASSERT_TRUE(db->checkpoint());
  // A plain checkpoint goes back to the database's own setting, which open_db's defaults make
  // Zstd, although the last optimize asked for Deflate.
  EXPECT_EQ(string_section_compression(*db), static_cast<uint32_t>(CompressionType::Zstd));
  ASSERT_TRUE(db->begin_tx(true, false));
  // Optimize refuses while any transaction is open on the database, even a read-only one.
  EXPECT_EQ(db->optimize(std::nullopt).error().message(), "Transaction already in progress");
  ASSERT_TRUE(db->rollback_tx());
  close_db(std::move(db));
}

TEST_F(OptimizeTest, ASparseNodeIdMapIsCompressedWhateverTheCallerChose) {
  auto db = open_db();
  const auto id_map_compression = [&] {
    return static_cast<CompressionType>(db_state(*db).graph.snapshot->section_entry(section::kNodeIdMap).compression);
  };
  ASSERT_TRUE(db->begin_tx(false, false));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(db->tx_create_node("a-rather-long-repeated-key-" + std::to_string(i)));
  ASSERT_TRUE(db->commit_tx());
  // Dense ids: the map is stored as asked, and read in place.
  ASSERT_TRUE(db->optimize(std::nullopt));
  EXPECT_EQ(id_map_compression(), CompressionType::None);
  // One node at id ten million makes the map sparse: 51 nodes spread over ids up to 10'000'000.
  constexpr uint64_t kFar = 10'000'000;
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_upsert_node_by_id(kFar, {}));
  ASSERT_TRUE(db->commit_tx());
  struct Case {
    std::optional<CompressionOptions> compression;
    CompressionType map;
    CompressionType strings;
  };
  // With no usable caller choice the sparse map still gets Zstd; an enabled caller choice (Gzip)
  // is used for the map as well as the strings.
  const Case cases[] = {
      {std::nullopt, CompressionType::Zstd, CompressionType::None},
      {CompressionOptions{false, CompressionType::Gzip, 64, 3}, CompressionType::Zstd, CompressionType::None},
      {CompressionOptions{true, CompressionType::Gzip, 64, 6}, CompressionType::Gzip, CompressionType::Gzip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.strings));
    ASSERT_TRUE(db->optimize(c.compression));
    EXPECT_EQ(id_map_compression(), c.map);
    EXPECT_EQ(string_section_compression(*db), static_cast<uint32_t>(c.strings));
    // The whole snapshot stays under 1 MiB although ids reach ten million, so the gap costs little
    // space.
    EXPECT_LT(db_state(*db).file.header.snapshot_page_count * db_state(*db).file.header.page_size, uint64_t{1} << 20);
    const SnapshotReader& r = *db_state(*db).graph.snapshot;
    // kFar is the 51st node, so it takes slot 50, right after nodes 1..50 in slots 0..49.
    EXPECT_EQ(r.phys_of_node(kFar), 50u);
    EXPECT_EQ(r.node_key(*r.phys_of_node(50)), "a-rather-long-repeated-key-49");
    EXPECT_FALSE(r.phys_of_node(kFar - 1));
    close_db(std::move(db));
    db = open_db();
    EXPECT_TRUE(db->tx_node_exists(kFar));
    EXPECT_FALSE(db->tx_node_exists(51));
  }
  close_db(std::move(db));
}

// The gate held on another thread keeps optimize waiting; the hooks end that wait, and the call
// must fail as interrupted without writing.
TEST_F(OptimizeTest, WaitsForACheckpointUnderWayInARegionThatCtrlCEnds) {
  auto db = open_db();
  ASSERT_TRUE(db->begin_tx(false, false));
  ASSERT_TRUE(db->tx_create_node("n"));
  ASSERT_TRUE(db->commit_tx());
  // A checkpoint on another thread that holds the log's gate until told.
  LogGate& gate = db_state(*db).log_gate;
  std::atomic<int> step{0};
  std::thread checkpoint([&] {
    // Holding the gate exclusively, as a checkpoint does, until the main thread sets step to 2.
    ExclusivePass pass(gate);
    ASSERT_TRUE(pass.enter());
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
  });
  while (step.load() != 1) std::this_thread::yield();
  {
    InterruptingHooks hooks(3);
    auto interrupted = db->optimize(std::nullopt);
    ASSERT_FALSE(interrupted);
    EXPECT_TRUE(is_interrupted_wait_error(interrupted.error()));
    // Exactly one interruptible wait region was entered during the call.
    EXPECT_EQ(hooks.regions(), 1);
  }
  EXPECT_EQ(db_state(*db).file.header.snapshot_generation, 0u);  // nothing written
  step = 2;
  checkpoint.join();
  // Once the gate is released, the same call goes through and writes generation 1.
  ASSERT_TRUE(db->optimize(std::nullopt));
  EXPECT_EQ(db_state(*db).file.header.snapshot_generation, 1u);
  close_db(std::move(db));
}

}  // namespace
}  // namespace morvid
